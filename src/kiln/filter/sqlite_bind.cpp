/*
 * Binds values to consecutive placeholders, choosing the SQLite call by the type each value holds.
 */
#include "kiln/filter/sqlite_bind.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace kiln::filter {

Error BindArgs(sqlite3_stmt* stmt, std::span<const Value> args, int first) {
  int index = first;
  for (const Value& v : args) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *b ? 1 : 0);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so `args` need not outlive this call. Passing
      // the length spares it a search for a terminating zero.
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    // Stops at the first failure; placeholders bound before it keep their values.
    if (rc != SQLITE_OK) {
      return Error::New(fmt::format("bind argument {}: {}", index, sqlite3_errstr(rc)), ErrorKind::kInvalid);
    }
    ++index;
  }
  return {};
}

}  // namespace kiln::filter
