#include <fmt/format.h>

#include "kiln/db/db_internal.h"

namespace kiln::db::detail {

Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrorKind kind = ErrorKind::kIO;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      kind = ErrorKind::kConflict;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      kind = ErrorKind::kDependencyUnavailable;
      break;
    case SQLITE_ERROR:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      kind = ErrorKind::kInvalid;
      break;
    default:
      break;
  }
  return Error::New(fmt::format("{}: {}", what, msg ? msg : "unknown error"), kind);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::filesystem::path& path, bool writer,
                                                     std::chrono::milliseconds busyTimeout) {
  sqlite3* raw = nullptr;
  // Each connection is used by one thread at a time (the writer under its mutex, readers lent out
  // one at a time), so SQLite's own per-connection mutex is not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLite takes UTF-8 file names on every system; path::string() would be the ANSI code page
  // on Windows.
  std::u8string u8 = path.u8string();
  std::string name(u8.begin(), u8.end());
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(raw, rc, "open database");
    sqlite3_close_v2(raw);
    return err;
  }
  std::unique_ptr<Connection> c(new Connection(raw));
  sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
  sqlite3_extended_result_codes(raw, 1);
  if (writer) {
    // synchronous=FULL: an acknowledged commit must survive a power loss (the spa ledger holds
    // money). foreign_keys stays off: relations are checked by the collection layer. The WAL file
    // is cut back to 64 MiB after a checkpoint, so one large pass does not leave it at its peak.
    KILN_TRY(c->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; "
                     "PRAGMA temp_store=MEMORY; PRAGMA journal_size_limit=67108864;"));
    // Set explicitly, as a transaction that defers its checkpoint puts this value back afterwards.
    sqlite3_wal_autocheckpoint(raw, kWalAutoCheckpointPages);
  } else {
    KILN_TRY(c->Exec("PRAGMA query_only=1; PRAGMA temp_store=MEMORY;"));
  }
  return c;
}

Connection::~Connection() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e->stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

Error Connection::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return sqliteError(nullptr, rc, text);
  }
  return {};
}

Result<Connection::Stmt> Connection::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->inUse) {
    Stmt s;
    s.stmt = it->second->stmt;
    s.entry = it->second.get();
    s.entry->inUse = true;
    return s;
  }
  auto rewritten = RewritePlaceholders(sql);
  if (!rewritten.ok()) return rewritten.error();
  sqlite3_stmt* stmt = nullptr;
  const std::string& text = rewritten->sql;
  int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db_, rc, "prepare statement");
  if (stmt == nullptr) return Error::New("prepare statement: empty statement", ErrorKind::kInvalid);
  Stmt s;
  s.stmt = stmt;
  if (it == cache_.end()) {
    // The cache holds the statements of a bounded set of program texts; it is flushed rather than
    // grown without bound when callers build many distinct texts.
    if (cache_.size() >= 512) {
      for (auto i = cache_.begin(); i != cache_.end();) {
        if (!i->second->inUse) {
          sqlite3_finalize(i->second->stmt);
          i = cache_.erase(i);
        } else {
          ++i;
        }
      }
    }
    auto e = std::make_unique<CacheEntry>();
    e->stmt = stmt;
    e->inUse = true;
    s.entry = e.get();
    cache_.emplace(sql, std::move(e));
  }
  return s;
}

Error Connection::ExecCached(const std::string& sql) {
  auto s = Prepare(sql);
  if (!s.ok()) return s.error();
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(s->stmt);
  if (rc != SQLITE_DONE) return sqliteError(db_, rc, "run statement");
  return {};
}

Connection::Stmt::~Stmt() {
  if (stmt == nullptr) return;
  if (entry) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    entry->inUse = false;
  } else {
    sqlite3_finalize(stmt);
  }
}

int Connection::progress(void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->ctx_ && c->ctx_->Done()) {
    c->interrupted_ = true;
    return 1;
  }
  return 0;
}

void Connection::SetContext(const Context* ctx) {
  ctx_ = ctx;
  interrupted_ = false;
  // Checked every 1000 virtual-machine steps: often enough that a cancelled request stops a
  // long scan promptly, rarely enough to cost nothing measurable.
  sqlite3_progress_handler(db_, ctx ? 1000 : 0, ctx ? &Connection::progress : nullptr, ctx ? this : nullptr);
}

}  // namespace kiln::db::detail
