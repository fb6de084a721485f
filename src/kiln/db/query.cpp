/*
 * Looks up columns in result rows and prepares SQL text by rewriting placeholders and quoting
 * identifiers. The row lookups build on Find, which tells an absent column from a NULL one, while
 * Get and OptText treat the two alike. RewritePlaceholders makes one pass from left to right and
 * copies quoted text and comments in whole stretches, so that a placeholder inside them stays as
 * it is.
 */
#include "kiln/db/query.h"

namespace kiln::db {

const Error& ErrNoRows() {
  static const Error& e = Error::Immortal("sql: no rows in result set", ErrorKind::kNoRows);
  return e;
}

// The match is exact, case included, and the first of several equal names wins. A
// default-constructed row has no name list.
const SqlValue* Row::Find(std::string_view column) const {
  if (!names_) return nullptr;
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return &values_[i];
  }
  return nullptr;
}

const SqlValue& Row::Get(std::string_view column) const {
  // Static, so that the returned reference stays valid after the call.
  static const SqlValue null;
  const SqlValue* v = Find(column);
  return v ? *v : null;
}

std::optional<std::string> Row::OptText(std::string_view column) const {
  const SqlValue* v = Find(column);
  if (!v || v->IsNull()) return std::nullopt;
  return v->AsText();
}

namespace {
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
}  // namespace

Result<RewrittenSql> RewritePlaceholders(std::string_view sql) {
  RewrittenSql out;
  out.sql.reserve(sql.size());
  size_t i = 0;
  const size_t n = sql.size();
  // Copies from i through the closing mark and moves i past it. Without a closing mark the rest is
  // copied unchanged and i becomes n, which ends the main loop.
  auto copyUntil = [&](std::string_view close) -> bool {
    size_t end = sql.find(close, i);
    if (end == std::string_view::npos) {
      out.sql.append(sql.substr(i));
      i = n;
      return false;
    }
    out.sql.append(sql.substr(i, end + close.size() - i));
    i = end + close.size();
    return true;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted text or identifier; a doubled quote inside is an escaped quote and is copied as two
      // consecutive literals, which this loop handles naturally.
      out.sql.push_back(c);
      // The opening quote must be passed first, or the search would find it as the closing one.
      ++i;
      copyUntil(std::string_view(&sql[i - 1], 1));
      continue;
    }
    if (c == '[') {
      copyUntil("]");
      continue;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      copyUntil("\n");
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      copyUntil("*/");
      continue;
    }
    if (c == '{' && i + 1 < n && sql[i + 1] == ':') {
      size_t j = i + 2;
      while (j < n && isIdentChar(sql[j])) ++j;
      // The last condition refuses an empty name, {:}, which fails the whole call like any other
      // malformed placeholder.
      if (j < n && sql[j] == '}' && j > i + 2) {
        std::string name(sql.substr(i + 2, j - i - 2));
        out.sql.push_back(':');
        out.sql.append(name);
        bool seen = false;
        // A repeated name is rewritten each time but listed once: a={:x} OR b={:x} gives a=:x OR
        // b=:x and the single name x.
        for (const auto& existing : out.names) seen = seen || existing == name;
        if (!seen) out.names.push_back(std::move(name));
        i = j + 1;
        continue;
      }
      return Error::New("invalid placeholder in statement", ErrorKind::kInvalid);
    }
    out.sql.push_back(c);
    ++i;
  }
  return out;
}

Result<std::string> QuoteIdent(std::string_view name) {
  if (name.empty()) return Error::New("invalid identifier", ErrorKind::kInvalid);
  for (char c : name) {
    if (!isIdentChar(c)) return Error::New("invalid identifier", ErrorKind::kInvalid);
  }
  return QuoteIdentUnchecked(name);
}

// Inner quotes are doubled, so a"b becomes "a""b".
std::string QuoteIdentUnchecked(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace kiln::db
