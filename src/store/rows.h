#pragma once

// Row access to the store's own tables, shared by the store's translation units. Not for other
// packages.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"

namespace slot::store::detail {

namespace db = kiln::db;
using kiln::Error;
using kiln::Result;

using Columns = std::map<std::string, db::SqlValue, std::less<>>;

// One row of an own table: its id and the column values it holds (all of them when read).
struct OwnRow {
  std::string id;
  Columns values;
  bool isNew = true;

  std::string Text(std::string_view column) const;
  int64_t Int(std::string_view column) const;
};

// The first row whose column equals value; db::ErrNoRows() when none.
Result<OwnRow> findOwnRow(const db::Db& db, std::string_view table, std::string_view column,
                          std::string_view value);
// Every row of the table, in insertion order.
Result<std::vector<OwnRow>> listOwnRows(const db::Db& db, std::string_view table);

// Validates the row against its collection's fields (required flags, text limits in characters,
// JSON limits in bytes, whole numbers) and writes it: a new row gets a fresh id and every column
// (absent ones take their field's empty value), an existing row is updated in the columns it
// holds. A refused row fails with a validation error and nothing is written.
Error saveOwnRow(const db::Db& db, std::string_view table, OwnRow& row);

// Whether the collection is registered as a synced collection (under its name and id, in any
// status); db::ErrNoRows() when it is not.
Error requireSynced(const db::Db& db, const db::Collection& c);

// The first `limit` characters of text (whole UTF-8 sequences only).
std::string cutRunes(std::string_view text, size_t limit);

// The date column form "YYYY-MM-DD HH:MM:SS.mmmZ" in UTC, cut to the millisecond; "" for the zero
// time.
std::string formatDate(const kiln::Time& t);
// Reads the date column form (also RFC 3339); "" and unreadable text give the zero time.
kiln::Time parseDate(std::string_view text);

}  // namespace slot::store::detail
