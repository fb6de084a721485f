#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/sql_value.h"

struct sqlite3_stmt;

namespace kiln::db {

// The error every single-row lookup returns when nothing matches. Test it with err.Is(ErrNoRows()).
const Error& ErrNoRows();

// One result row: column name to value, in the statement's column order.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::string& Name(size_t i) const { return (*names_)[i]; }
  const SqlValue& At(size_t i) const { return values_[i]; }
  // Null when the row has no such column.
  const SqlValue* Find(std::string_view column) const;
  // A NULL value when the row has no such column.
  const SqlValue& Get(std::string_view column) const;
  std::string Text(std::string_view column) const { return Get(column).AsText(); }
  int64_t Int(std::string_view column) const { return Get(column).AsInt(); }
  double Double(std::string_view column) const { return Get(column).AsDouble(); }
  bool IsNull(std::string_view column) const { return Get(column).IsNull(); }
  // The column as nullable text (absent or NULL gives nullopt).
  std::optional<std::string> OptText(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

// The current row of a running statement, read in place. It exists only for the duration of the
// callback it is passed to: the column views it hands out point into the statement's buffers and
// are invalid once the callback returns (copy what must outlive it with ColumnView::Copy or Copy).
class RowView {
 public:
  RowView(const RowView&) = delete;
  RowView& operator=(const RowView&) = delete;

  size_t size() const { return size_; }
  std::string_view Name(size_t i) const;
  ColumnView At(size_t i) const;
  // The row as owned values, with the given column names (which must be the statement's).
  Row Copy(std::shared_ptr<const std::vector<std::string>> names) const;

 private:
  friend class Query;
  RowView(sqlite3_stmt* stmt, size_t size) : stmt_(stmt), size_(size) {}
  sqlite3_stmt* stmt_;
  size_t size_;
};

// Rewrites "{:name}" placeholders to SQLite's ":name" and lists the names, in order of first use.
// Placeholders inside '…' or "…" literals, [..] / `..` identifiers and comments are left alone.
struct RewrittenSql {
  std::string sql;
  std::vector<std::string> names;
};
Result<RewrittenSql> RewritePlaceholders(std::string_view sql);

// Double-quotes an identifier after checking it is a plain name (ASCII letters, digits and
// underscores). Identifiers that reach SQL always come from a schema.
Result<std::string> QuoteIdent(std::string_view name);
// Quotes without checking; for names already validated by the collection model.
std::string QuoteIdentUnchecked(std::string_view name);

}  // namespace kiln::db
