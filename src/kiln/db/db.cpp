/*
 * Runs SQL for database handles on SQLite connections: a single mutex-guarded writer and a pool of
 * readers. A query asks acquire for a lease, which picks the connection from the handle's state
 * (transaction, snapshot or root), then prepares, binds and steps the statement on it, and the
 * lease's release callback hands a root-handle connection back. Write transactions hold the writer
 * from BEGIN to COMMIT or ROLLBACK, and snapshots keep one reader until they end. Handles share
 * their state through shared pointers, so ending a transaction or snapshot shows at once in every
 * copy of its handle. A commit counter tells caches when committed data may have changed.
 */
#include "kiln/db/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "kiln/db/datadir.h"
#include "kiln/db/db_internal.h"

namespace kiln::db {

using detail::Connection;
using detail::Core;

namespace {

const Error& errClosed() {
  static const Error& e = Error::Immortal("database is not open", ErrorKind::kDependencyUnavailable);
  return e;
}

// Takes the writer mutex, honouring ctx while waiting. Fails at once when this thread already
// holds it (a write through the root handle inside the thread's own transaction would otherwise
// wait for itself forever).
Error lockWriter(Core& core, const Context* ctx) {
  // Reading the owner without the mutex is enough: a thread's own id is stored only by that
  // thread, so a match cannot come from another thread's race.
  if (core.writerOwner.load() == std::this_thread::get_id()) {
    return Error::New("database writer is held by this thread's transaction; use the transaction handle",
                      ErrorKind::kConflict);
  }
  if (ctx == nullptr) {
    core.writerMu.lock();
  } else {
    // The wait is cut into 20 ms slices, so a cancelled ctx is noticed after about one slice. ctx
    // is consulted only after a failed try, which means a free mutex is taken without looking at
    // it.
    while (!core.writerMu.try_lock_for(std::chrono::milliseconds(20))) {
      if (Error err = ctx->Err()) return err;
    }
  }
  // Tested under the mutex because the database may have been closed while this thread was
  // waiting. The failure path has to unlock by itself, as the caller gets an error and will not
  // call unlockWriter.
  if (core.closed.load() || !core.writer) {
    core.writerMu.unlock();
    return errClosed();
  }
  core.writerOwner.store(std::this_thread::get_id());
  return {};
}

void unlockWriter(Core& core) {
  // The owner is cleared before the unlock. In the other order this store could wipe out the id
  // that the next holder has just written, and that thread's nested writes would then wait on
  // themselves.
  core.writerOwner.store(std::thread::id{});
  core.writerMu.unlock();
}

}  // namespace

namespace detail {

// Takes the most recently returned idle reader, or opens a new connection when none is idle. The
// open happens outside readersMu, so a slow open does not hold up threads that return or take
// pooled readers.
Result<std::unique_ptr<Connection>> Core::takeReader() {
  {
    std::lock_guard lock(readersMu);
    if (closed.load()) return errClosed();
    if (!idleReaders.empty()) {
      auto c = std::move(idleReaders.back());
      idleReaders.pop_back();
      return c;
    }
  }
  // Never wait for a reader: a thread holding a snapshot may also read through the root handle,
  // and waiting would let a few such threads starve each other.
  return Connection::Open(dbPath, false, cfg.busyTimeout);
}

void Core::returnReader(std::unique_ptr<Connection> c) {
  std::lock_guard lock(readersMu);
  // A reader that is not put back is destroyed with the unique_ptr. With readers = 12 and 15 lent
  // out, the first 12 returned to an empty pool stay and the other 3 are dropped.
  if (closed.load() || static_cast<int>(idleReaders.size()) >= cfg.readers) return;
  idleReaders.push_back(std::move(c));
}

SnapState::~SnapState() { (void)end(); }

// Ends the snapshot once; a later call, including the destructor's, finds ended set and returns no
// error.
Error SnapState::end() {
  if (ended) return {};
  ended = true;
  Error err;
  if (conn) {
    // Autocommit is off exactly while a transaction is open, so COMMIT is sent only when there is
    // something to end. The reader goes back to the pool only after that succeeds, since a reader
    // still inside a transaction would show its next user the old snapshot.
    if (sqlite3_get_autocommit(conn->raw()) == 0) err = conn->ExecCached("COMMIT");
    if (err) (void)conn->Exec("ROLLBACK");
    if (!err) {
      core->returnReader(std::move(conn));
    } else {
      conn.reset();
    }
  }
  return err;
}

}  // namespace detail

// ---- Db ----

int DefaultReaders() {
  // The HTTP server keeps at least 8 workers and grows to one per core before it adds more under
  // starvation; the replication manager and the catalog builds read beside them.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // With 4 cores this gives 8 + 4 = 12, with 16 cores 16 + 4 = 20. hardware_concurrency may return
  // 0 when unknown, which also ends at 12.
  return std::max(8, cores) + 4;
}

// The pointer leads into the shared snapshot state, so it is valid only while a handle on that
// snapshot is alive. Query keeps its own copy of the handle, which covers a run.
const Context* detail::DbParts::snapshotContext(const Db& db) {
  return db.snap_ && db.snap_->ctx ? &*db.snap_->ctx : nullptr;
}

Query Db::NewQuery(std::string sql) const { return Query(*this, std::move(sql)); }

const std::filesystem::path& Db::DataDir() const {
  static const std::filesystem::path empty;
  return core_ ? core_->cfg.dataDir : empty;
}

std::filesystem::path Db::StorageRoot() const { return DataDir() / kStorageDirName; }

// Chooses the connection for one statement. Transaction and snapshot leases only borrow a
// connection that the shared state keeps, so they carry no release callback; root leases carry one
// that unlocks the writer or returns the reader.
Result<detail::Lease> detail::DbParts::acquire(const Db& db, bool write, const Context* ctx) {
  const auto& core_ = db.core_;
  const auto& tx_ = db.tx_;
  const auto& snap_ = db.snap_;
  if (!core_) return errClosed();
  if (ctx) {
    if (Error err = ctx->Err()) return err;
  }
  Lease lease;
  if (tx_) {
    if (tx_->ended) return Error::New("transaction has already ended", ErrorKind::kInvalid);
    lease.conn = tx_->conn;
    return Result<Lease>(std::move(lease));
  }
  if (snap_) {
    if (snap_->ended) return Error::New("read snapshot has already ended", ErrorKind::kInvalid);
    if (write) return Error::New("a read snapshot cannot write", ErrorKind::kInvalid);
    lease.conn = snap_->conn.get();
    return Result<Lease>(std::move(lease));
  }
  if (core_->closed.load()) return errClosed();
  if (write) {
    KILN_TRY(lockWriter(*core_, ctx));
    lease.conn = core_->writer.get();
    auto core = core_;
    // The count goes up before the writer is unlocked, so the next writer cannot start before this
    // write has been counted. The captured core keeps the mutex and counter alive until the
    // callback has run.
    lease.release = [core, counted = db.countsCommits_] {
      // An autocommit statement has committed (or failed) by now; counting a failure too only
      // costs a cache a needless look.
      if (counted) core->commits.fetch_add(1, std::memory_order_acq_rel);
      unlockWriter(*core);
    };
    return Result<Lease>(std::move(lease));
  }
  auto reader = core_->takeReader();
  if (!reader.ok()) return reader.error();
  lease.conn = reader->get();
  auto core = core_;
  // std::function needs a copyable callable, and a lambda holding a unique_ptr is not one, hence
  // the shared_ptr around it.
  auto holder = std::make_shared<std::unique_ptr<Connection>>(std::move(*reader));
  lease.release = [core, holder] { core->returnReader(std::move(*holder)); };
  return Result<Lease>(std::move(lease));
}

Error Db::RunInTransaction(const std::function<Error(const Db& tx)>& fn) const {
  return RunInTransaction(Context::Background(), fn);
}

Error Db::RunInTransaction(const Context& ctx, const std::function<Error(const Db& tx)>& fn) const {
  if (!core_) return errClosed();
  if (snap_) return Error::New("a read snapshot cannot start a write transaction", ErrorKind::kInvalid);
  if (tx_) {
    if (tx_->ended) return Error::New("transaction has already ended", ErrorKind::kInvalid);
    // A joined call neither begins nor commits. Its error goes back to the caller, and the
    // transaction rolls back only if the outermost fn returns an error too; an exception passes
    // through to the outermost call's handlers.
    return fn(*this);
  }
  KILN_TRY(lockWriter(*core_, &ctx));
  Core& core = *core_;
  auto tx = std::make_shared<detail::TxState>();
  tx->conn = core.writer.get();
  tx->counted = countsCommits_;
  // IMMEDIATE takes SQLite's write lock at the start, so a lock conflict shows up here, before fn
  // has run, rather than at its first write.
  Error err = tx->conn->Exec("BEGIN IMMEDIATE");
  if (!err) {
    Db txDb(core_, tx, nullptr);
    try {
      err = fn(txDb);
    } catch (const std::exception& e) {
      err = Error::New(fmt::format("transaction aborted: {}", e.what()));
    } catch (...) {
      err = Error::New("transaction aborted by an exception");
    }
    if (!err) {
      // A deferred checkpoint only switches off the copy that would run inside this commit.
      const bool defer = tx->deferWalCheckpoint;
      if (defer) sqlite3_wal_autocheckpoint(tx->conn->raw(), 0);
      err = tx->conn->Exec("COMMIT");
      // The setting belongs to the long-lived writer connection, so it is restored whether or not
      // COMMIT succeeded; otherwise later transactions would run without automatic checkpoints.
      if (defer) sqlite3_wal_autocheckpoint(tx->conn->raw(), detail::kWalAutoCheckpointPages);
      if (err) err = Wrap("commit", err);
    }
    // Some failures make SQLite roll back by itself, which turns autocommit on again. ROLLBACK is
    // sent only if the transaction is still open, including after a failed COMMIT.
    if (err && sqlite3_get_autocommit(tx->conn->raw()) == 0) (void)tx->conn->Exec("ROLLBACK");
  }
  // Set before the writer is released, so a handle that fn kept is refused instead of using the
  // connection under the next writer.
  tx->ended = true;
  // A collection change counts even for a handle from WithoutCommitCount.
  if (!err && (tx->counted || tx->collectionsChanged)) core.commits.fetch_add(1, std::memory_order_acq_rel);
  if (!err && tx->collectionsChanged) {
    // Reload while still holding the writer, so no later commit can be overtaken by this reload.
    auto reg = detail::loadRegistry(Db(core_, nullptr, nullptr));
    core.setRegistry(reg.ok() ? *reg : nullptr);  // null: the next lookup loads it again
  }
  unlockWriter(core);
  // The callbacks run after the unlock, so one of them may write through the root handle without
  // being refused as the writer's owner.
  for (auto& cb : tx->onComplete) {
    try {
      cb(err);
    } catch (...) {  // a completion callback cannot undo the outcome; nothing to report it to
    }
  }
  return err;
}

void Db::OnComplete(std::function<void(const Error&)> cb) const {
  // Once the transaction has ended, cb runs directly instead of joining the list, so a callback
  // that registers another does not grow the vector being iterated.
  if (tx_ && !tx_->ended) {
    tx_->onComplete.push_back(std::move(cb));
    return;
  }
  cb(Error());
}

Db Db::WithoutCommitCount() const {
  Db out = *this;
  out.countsCommits_ = false;
  return out;
}

Error Db::DeferWalCheckpoint() const {
  if (!tx_) return Error::New("only a write transaction can defer its checkpoint", ErrorKind::kInvalid);
  if (tx_->ended) return Error::New("transaction has already ended", ErrorKind::kInvalid);
  // The flag sits in the shared transaction state and is read just before COMMIT, so it may be set
  // at any point in fn, also from a joined call.
  tx_->deferWalCheckpoint = true;
  return {};
}

Result<WalCheckpoint> Db::CheckpointWal() const { return CheckpointWal(Context::Background()); }

Result<WalCheckpoint> Db::CheckpointWal(const Context& ctx) const {
  if (!core_) return errClosed();
  if (tx_ || snap_) return Error::New("a checkpoint runs between transactions, on the root handle", ErrorKind::kInvalid);
  KILN_TRY(lockWriter(*core_, &ctx));
  WalCheckpoint out;
  const int rc = sqlite3_wal_checkpoint_v2(core_->writer->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &out.logFrames,
                                           &out.checkpointedFrames);
  Error err;
  // The error is built before the unlock, because the connection's error details may change as
  // soon as another thread uses the writer.
  if (rc != SQLITE_OK) err = detail::sqliteError(core_->writer->raw(), rc, "checkpoint write-ahead log");
  unlockWriter(*core_);
  if (err) return err;
  return out;
}

uint64_t Db::CommitGeneration() const { return core_ ? core_->commits.load(std::memory_order_acquire) : 0; }

Result<ReadSnapshot> Db::BeginReadSnapshot(const Context& ctx) const {
  if (Error err = ctx.Err()) return err;
  auto snap = BeginReadSnapshot();
  if (!snap.ok()) return snap.error();
  // The context is stored after the snapshot is open, so it governs later statements and not the
  // opening read. Being in the shared state, it applies to every copy of the handle.
  snap->db_.snap_->ctx = ctx;
  return snap;
}

Result<ReadSnapshot> Db::BeginReadSnapshot() const {
  if (!core_) return errClosed();
  if (tx_) return Error::New("a read snapshot cannot be opened inside a write transaction", ErrorKind::kInvalid);
  if (snap_) return Error::New("already a read snapshot", ErrorKind::kInvalid);
  auto reader = core_->takeReader();
  if (!reader.ok()) return reader.error();
  auto snap = std::make_shared<detail::SnapState>();
  snap->core = core_;
  snap->conn = std::move(*reader);
  // A deferred transaction takes its snapshot at its first read, so read once now: later commits
  // by others stay invisible from here on.
  Error err = snap->conn->ExecCached("BEGIN");
  if (!err) err = snap->conn->ExecCached("SELECT 1 FROM sqlite_master LIMIT 1");
  if (err) {
    // Marking it ended keeps the destructor from passing this reader to the pool; it is destroyed
    // with the state instead.
    snap->ended = true;
    return err;
  }
  return ReadSnapshot(Db(core_, nullptr, std::move(snap)));
}

// ---- ReadSnapshot ----

ReadSnapshot& ReadSnapshot::operator=(ReadSnapshot&& other) noexcept {
  // The old snapshot is ended explicitly, since replacing db_ only drops one reference and a Query
  // made from it may hold another. Without the self-check, assigning a snapshot to itself would
  // end it.
  if (this != &other) {
    (void)Commit();
    db_ = std::move(other.db_);
  }
  return *this;
}

ReadSnapshot::~ReadSnapshot() { (void)Commit(); }

Error ReadSnapshot::Commit() {
  // A moved-from snapshot has a null snap_, so its destructor does nothing here.
  if (!db_.snap_) return {};
  return db_.snap_->end();
}

// ---- Query ----

Query& Query::Bind(const Params& params) {
  for (const auto& [k, v] : params) params_[k] = v;
  return *this;
}

Query& Query::Bind(std::string name, SqlValue value) {
  params_[std::move(name)] = std::move(value);
  return *this;
}

Query& Query::WithContext(Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}

namespace {

int bindOne(sqlite3_stmt* stmt, int i, const SqlValue& v) {
  switch (v.kind()) {
    case SqlValue::Kind::kNull:
      return sqlite3_bind_null(stmt, i);
    case SqlValue::Kind::kInt:
      return sqlite3_bind_int64(stmt, i, v.AsInt());
    case SqlValue::Kind::kDouble:
      return sqlite3_bind_double(stmt, i, v.AsDouble());
    case SqlValue::Kind::kText: {
      const std::string& s = *v.TextPtr();
      // SQLITE_STATIC means SQLite keeps the pointer without copying, so the string must stay
      // alive and unchanged until the statement is finished. Here it belongs to the Query's
      // params_ or to the caller of execPositional.
      return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
  }
  return SQLITE_MISUSE;
}

Error bindAll(sqlite3_stmt* stmt, const Params& params) {
  int n = sqlite3_bind_parameter_count(stmt);
  // Walks the statement's parameters, numbered from 1, and not the supplied ones, so extra values
  // go unnoticed. A name used twice in the SQL has one number and is bound once. The prefix
  // character is skipped for the look-up: ":id" is found as "id".
  for (int i = 1; i <= n; ++i) {
    const char* raw = sqlite3_bind_parameter_name(stmt, i);
    if (raw == nullptr || raw[0] == '\0' || raw[0] == '?') {
      return Error::New("positional parameters are not supported; use {:name}", ErrorKind::kInvalid);
    }
    std::string_view name(raw + 1);
    auto it = params.find(name);
    if (it == params.end()) {
      return Error::New(fmt::format("missing parameter {}", name), ErrorKind::kInvalid);
    }
    int rc = bindOne(stmt, i, it->second);
    if (rc != SQLITE_OK) return detail::sqliteError(sqlite3_db_handle(stmt), rc, "bind parameter");
  }
  return {};
}

ColumnView columnView(sqlite3_stmt* stmt, int i) {
  // One look-up of the column, then its value read directly: the connection is held by this
  // thread for the whole statement, so the unprotected value is safe to read here.
  sqlite3_value* v = sqlite3_column_value(stmt, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return ColumnView::Int(static_cast<int64_t>(sqlite3_value_int64(v)));
    case SQLITE_FLOAT:
      return ColumnView::Double(sqlite3_value_double(v));
    case SQLITE_NULL:
      return ColumnView();
    default: {
      // Text and blobs alike, as their bytes; the pointer stays valid until the next step.
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      int len = sqlite3_value_bytes(v);
      // SQLite returns a null pointer for a zero-length blob; that becomes empty text, distinct
      // from the NULL case above.
      return ColumnView::Text(p ? std::string_view(p, static_cast<size_t>(len)) : std::string_view());
    }
  }
}

}  // namespace

// Shared path of the Query methods. The write flag alone selects the connection on a root handle;
// the SQL text is not examined. The lease is declared first and so destroyed last, after the
// statement and the context guard are done with the connection.
Error Query::run(bool write, const std::function<Error(const RowView&)>* fn, int64_t* changes,
                 bool firstOnly) const {
  // The query's own context replaces the snapshot's; the two are not combined.
  const Context* ctx = ctx_ ? &*ctx_ : detail::DbParts::snapshotContext(db_);
  auto lease = detail::DbParts::acquire(db_, write, ctx);
  if (!lease.ok()) return lease.error();
  Connection* conn = lease->conn;
  detail::DbParts::core(db_).trace(sql_);
  auto stmt = conn->Prepare(sql_);
  if (!stmt.ok()) return stmt.error();
  sqlite3_stmt* s = stmt->stmt;
  KILN_TRY(bindAll(s, params_));
  // Detaches the context on every way out, as the connection outlives this call and would
  // otherwise keep a pointer to a context that may be gone.
  struct CtxGuard {
    Connection* c;
    bool on;
    ~CtxGuard() {
      if (on) c->SetContext(nullptr);
    }
  } guard{conn, ctx != nullptr};
  if (ctx) conn->SetContext(ctx);
  while (true) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // An interrupted step is reported as the context's own error, so callers see the
      // cancellation or deadline and not a generic SQLite failure.
      if (ctx && conn->Interrupted()) {
        if (Error err = ctx->Err()) return err;
      }
      return detail::sqliteError(conn->raw(), rc, "run statement");
    }
    // Without a callback, rows are dropped but stepping goes on until the statement is done.
    if (fn == nullptr) continue;
    const RowView row(s, static_cast<size_t>(sqlite3_column_count(s)));
    KILN_TRY((*fn)(row));
    if (firstOnly) return {};
  }
  // Read while the lease is still held, before another writer can change the connection's count.
  if (changes) *changes = sqlite3_changes64(conn->raw());
  return {};
}

std::string_view RowView::Name(size_t i) const {
  const char* nm = sqlite3_column_name(stmt_, static_cast<int>(i));
  return nm ? std::string_view(nm) : std::string_view();
}

ColumnView RowView::At(size_t i) const { return columnView(stmt_, static_cast<int>(i)); }

Row RowView::Copy(std::shared_ptr<const std::vector<std::string>> names) const {
  std::vector<SqlValue> values;
  values.reserve(size_);
  // Each value is copied out of the view because the column's bytes are lost at the next step.
  for (size_t i = 0; i < size_; ++i) values.push_back(At(i).Copy());
  return Row(std::move(names), std::move(values));
}

std::shared_ptr<const std::vector<std::string>> Query::columnNames(const RowView& row) {
  auto v = std::make_shared<std::vector<std::string>>();
  v->reserve(row.size());
  for (size_t i = 0; i < row.size(); ++i) v->emplace_back(row.Name(i));
  return v;
}

namespace detail {

Result<int64_t> execPositional(const Db& db, const std::string& sql, const std::vector<const SqlValue*>& values) {
  auto lease = DbParts::acquire(db, true, nullptr);
  if (!lease.ok()) return lease.error();
  Connection* conn = lease->conn;
  DbParts::core(db).trace(sql);
  auto stmt = conn->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  sqlite3_stmt* s = stmt->stmt;
  // Values are matched by position, so both too few and too many are refused. values[0] goes to
  // parameter 1.
  if (sqlite3_bind_parameter_count(s) != static_cast<int>(values.size())) {
    return Error::New("parameter count mismatch", ErrorKind::kInvalid);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    int rc = bindOne(s, static_cast<int>(i + 1), *values[i]);
    if (rc != SQLITE_OK) return sqliteError(conn->raw(), rc, "bind parameter");
  }
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqliteError(conn->raw(), rc, "run statement");
  return static_cast<int64_t>(sqlite3_changes64(conn->raw()));
}

}  // namespace detail

Result<int64_t> Query::Execute() const {
  int64_t changes = 0;
  KILN_TRY(run(true, nullptr, &changes, false));
  return changes;
}

Result<Row> Query::One() const {
  std::optional<Row> row;
  std::function<Error(const RowView&)> fn = [&](const RowView& r) {
    row = r.Copy(columnNames(r));
    return Error();
  };
  KILN_TRY(run(false, &fn, nullptr, true));
  if (!row) return ErrNoRows();
  return std::move(*row);
}

Result<std::vector<Row>> Query::All() const {
  std::vector<Row> rows;
  std::shared_ptr<const std::vector<std::string>> names;
  std::function<Error(const RowView&)> fn = [&](const RowView& r) {
    // The names are built at the first row and shared afterwards, so 1000 rows hold one list
    // between them; a different column count makes a new list.
    if (!names || names->size() != r.size()) names = columnNames(r);
    rows.push_back(r.Copy(names));
    return Error();
  };
  KILN_TRY(run(false, &fn, nullptr, false));
  return rows;
}

Error Query::Each(const std::function<Error(const Row&)>& fn) const {
  std::shared_ptr<const std::vector<std::string>> names;
  std::function<Error(const RowView&)> view = [&](const RowView& r) {
    if (!names || names->size() != r.size()) names = columnNames(r);
    // An error from fn travels back through run, which stops stepping and returns it.
    return fn(r.Copy(names));
  };
  return run(false, &view, nullptr, false);
}

Error Query::EachView(const std::function<Error(const RowView&)>& fn) const {
  return run(false, &fn, nullptr, false);
}

}  // namespace kiln::db
