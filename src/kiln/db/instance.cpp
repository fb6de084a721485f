/*
 * Opens and closes the main database of a data directory. Bootstrap locks the directory, makes the
 * files private, opens the writer, creates the system tables, opens the readers and loads the
 * collections, and publishes the core only once all of that has worked. A non-null core_ is what
 * marks the instance as bootstrapped. ResetBootstrapState undoes this by marking the core closed
 * and dropping its connections itself, without waiting for the last shared_ptr to go.
 */
#include <fmt/format.h>

#include "kiln/db/datadir.h"
#include "kiln/db/db.h"
#include "kiln/db/db_internal.h"

namespace kiln::db {

InstanceConfig SessionRuntimeConfig(const InstanceConfig& main) {
  InstanceConfig c = main;
  c.dataDir = main.dataDir / kSessionRuntimeDirName;
  return c;
}

namespace detail {

// May run on every start: IF NOT EXISTS and INSERT OR IGNORE leave existing tables and a stored
// schema_version as they are.
Error ensureSystemTables(Connection& c) {
  // _collections holds each collection's definition JSON; the name index makes names unique
  // ignoring case, as lookups by name ignore case.
  return c.Exec(
      "CREATE TABLE IF NOT EXISTS _collections ("
      " id TEXT PRIMARY KEY NOT NULL,"
      " name TEXT NOT NULL,"
      " definition TEXT NOT NULL,"
      " created TEXT DEFAULT '' NOT NULL,"
      " updated TEXT DEFAULT '' NOT NULL);"
      "CREATE UNIQUE INDEX IF NOT EXISTS _collections_name ON _collections (name COLLATE NOCASE);"
      "CREATE TABLE IF NOT EXISTS _kiln_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
      "INSERT OR IGNORE INTO _kiln_meta (key, value) VALUES ('schema_version', '1');");
}

}  // namespace detail


Instance::Instance(InstanceConfig cfg) : cfg_(std::move(cfg)) {}

Instance::~Instance() { (void)ResetBootstrapState(); }

bool Instance::IsBootstrapped() const { return core_ != nullptr; }

Db Instance::Root() const { return Db(core_, nullptr, nullptr); }

// A call after a successful one does nothing. Until the last two assignments the lock and the core
// are locals, so an early return leaves the instance not bootstrapped and a later call starts
// afresh.
Error Instance::Bootstrap() {
  if (core_) return {};
  if (cfg_.dataDir.empty()) return Error::New("data directory is not set", ErrorKind::kInvalid);
  if (Error err = EnsurePrivateDir(cfg_.dataDir)) return Wrap("prepare data directory", err);
  auto lock = DirLock::Acquire(cfg_.dataDir / kLockFileName);
  if (!lock.ok()) return lock.error();
  if (Error err = EnsurePrivateDir(cfg_.dataDir / kStorageDirName)) return Wrap("prepare file storage", err);

  auto core = std::make_shared<detail::Core>();
  core->cfg = cfg_;
  core->dbPath = cfg_.dataDir / kMainDatabaseFile;
  // SQLite makes its files readable by all under the usual umask, and gives the journal files the
  // database file's mode: the database is made (or kept) private before SQLite opens it.
  if (Error err = EnsurePrivateFile(core->dbPath, true)) return Wrap("protect main database", err);
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    auto side = core->dbPath;
    side += std::string(suffix);
    if (Error err = EnsurePrivateFile(side, false)) return Wrap("protect main database", err);
  }
  auto writer = detail::Connection::Open(core->dbPath, true, cfg_.busyTimeout);
  if (!writer.ok()) return Wrap("open main database", writer.error());
  core->writer = std::move(*writer);
  if (Error err = detail::ensureSystemTables(*core->writer)) return Wrap("create system tables", err);
  for (int i = 0; i < cfg_.readers; ++i) {
    auto r = detail::Connection::Open(core->dbPath, false, cfg_.busyTimeout);
    if (!r.ok()) return Wrap("open reader", r.error());
    core->idleReaders.push_back(std::move(*r));
  }
  // The Db is built on the local core because core_ is not set yet, so Root() would carry a null
  // one.
  auto reg = detail::loadRegistry(Db(core, nullptr, nullptr));
  if (!reg.ok()) return Wrap("load collections", reg.error());
  core->setRegistry(*reg);
  lock_ = std::move(*lock);
  core_ = std::move(core);
  return {};
}

// Has no effect before Bootstrap, and the hook lives in the core, so it must be set again after a
// reset. An empty function removes it.
void Instance::SetStatementHook(std::function<void(std::string_view sql)> hook) {
  if (!core_) return;
  std::lock_guard lock(core_->hookMu);
  core_->hasHook.store(static_cast<bool>(hook));
  core_->hook = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
}

Error Instance::ResetBootstrapState() {
  if (!core_) return {};
  // Moving core_ out first makes a repeated call, such as the destructor's after an explicit
  // reset, return at once.
  auto core = std::move(core_);
  core->closed.store(true);
  {
    // Wait for a transaction in flight, then close the writer.
    std::lock_guard w(core->writerMu);
    core->writer.reset();
  }
  {
    std::lock_guard r(core->readersMu);
    core->idleReaders.clear();
  }
  // The directory lock goes last, after the writer and the idle readers are closed.
  lock_.reset();
  return {};
}

}  // namespace kiln::db
