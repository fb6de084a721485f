#pragma once

// Internals shared by the storage package's translation units. Not for other packages.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"
#include "kiln/db/value.h"

namespace kiln::db {
namespace detail {

// The collections of one database as last committed.
struct Registry {
  std::vector<CollectionPtr> all;  // sorted by name
};

Error sqliteError(sqlite3* db, int rc, std::string_view what);

// Ids as one JSON array text, for a single `json_each` parameter instead of one placeholder each.
std::string jsonArrayOf(const std::vector<std::string>& ids);
// The ids a relation value names: a list as it is, a non-empty text alone, nothing otherwise.
std::vector<std::string> listValue(const Value& v);

// One SQLite connection with its prepared-statement cache.
// The writer checkpoints the write-ahead log in a commit that leaves it at this many pages or more.
inline constexpr int kWalAutoCheckpointPages = 1000;

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const std::filesystem::path& path, bool writer,
                                                  std::chrono::milliseconds busyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }
  // Runs statements without parameters (DDL, pragmas, BEGIN/COMMIT).
  Error Exec(const char* sql);

  // A prepared statement for sql, from the cache when it is not already in use. The statement
  // goes back to the cache (reset, bindings cleared) when the handle is destroyed.
  struct Stmt;
  Result<Stmt> Prepare(const std::string& sql);
  // Runs one statement without parameters through the statement cache, reading past any rows:
  // for the short statements every request runs (a read snapshot's BEGIN, first read and COMMIT).
  Error ExecCached(const std::string& sql);

  // Cancellation of the statements run while a context is set.
  void SetContext(const Context* ctx);
  bool Interrupted() const { return interrupted_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static int progress(void* self);

  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
    std::shared_ptr<const std::vector<std::string>> columns;
    std::vector<std::string> paramNames;  // "{:name}" names, in SQLite's parameter order
  };
  friend struct Stmt;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<CacheEntry>> cache_;
  const Context* ctx_ = nullptr;
  bool interrupted_ = false;
};

struct Connection::Stmt {
  sqlite3_stmt* stmt = nullptr;
  CacheEntry* entry = nullptr;  // null when not cached
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : stmt(std::exchange(o.stmt, nullptr)), entry(std::exchange(o.entry, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();
};

struct Core {
  InstanceConfig cfg;
  std::filesystem::path dbPath;

  // The single writer, taken by transactions and by root-handle writes.
  std::unique_ptr<Connection> writer;
  std::timed_mutex writerMu;
  std::atomic<std::thread::id> writerOwner{};

  std::mutex readersMu;
  std::vector<std::unique_ptr<Connection>> idleReaders;

  std::mutex registryMu;
  std::shared_ptr<const Registry> registry;
  // Counts commits that changed collections, so a lazy load that raced with one is not kept.
  uint64_t registryGeneration = 0;

  std::atomic<bool> closed{false};
  // Committed writes; see Db::CommitGeneration. Bumped after the commit, never before, so a reader
  // that saw the old value may have read either state but will look again.
  std::atomic<uint64_t> commits{0};

  std::atomic<bool> hasHook{false};
  std::mutex hookMu;
  std::shared_ptr<const std::function<void(std::string_view)>> hook;
  void trace(std::string_view sql) {
    if (!hasHook.load(std::memory_order_relaxed)) return;
    std::shared_ptr<const std::function<void(std::string_view)>> h;
    {
      std::lock_guard lock(hookMu);
      h = hook;
    }
    if (h && *h) (*h)(sql);
  }

  Result<std::unique_ptr<Connection>> takeReader();
  void returnReader(std::unique_ptr<Connection> c);
  std::shared_ptr<const Registry> currentRegistry() {
    std::lock_guard lock(registryMu);
    return registry;
  }
  void setRegistry(std::shared_ptr<const Registry> r) {
    std::lock_guard lock(registryMu);
    registry = std::move(r);
    ++registryGeneration;
  }
  uint64_t generation() {
    std::lock_guard lock(registryMu);
    return registryGeneration;
  }
  // Keeps a lazily loaded registry only when no commit changed collections since `gen`.
  void setRegistryIfUnchanged(std::shared_ptr<const Registry> r, uint64_t gen) {
    std::lock_guard lock(registryMu);
    if (registryGeneration == gen && !registry) registry = std::move(r);
  }
};

struct TxState {
  Connection* conn = nullptr;
  bool ended = false;
  bool collectionsChanged = false;
  // Whether the commit bumps Core::commits (see Db::WithoutCommitCount).
  bool counted = true;
  bool deferWalCheckpoint = false;  // see Db::DeferWalCheckpoint
  std::vector<std::function<void(const Error&)>> onComplete;
};

struct SnapState {
  std::shared_ptr<Core> core;
  std::unique_ptr<Connection> conn;
  std::optional<Context> ctx;  // the default context of the snapshot's statements
  bool ended = false;
  ~SnapState();
  Error end();
};

// Runs sql (placeholders in order of first use) binding values by position; for the hot paths
// that would otherwise build a parameter map per row. Returns the number of rows changed.
Result<int64_t> execPositional(const Db& db, const std::string& sql, const std::vector<const SqlValue*>& values);

// Reads every collection definition through db (loads the registry).
Result<std::shared_ptr<const Registry>> loadRegistry(const Db& db);
// Creates the storage layer's own tables when missing.
Error ensureSystemTables(Connection& c);

}  // namespace detail

namespace detail {

// A connection lent to one statement (or to a transaction / snapshot for its lifetime).
struct Lease {
  Connection* conn = nullptr;
  std::function<void()> release;
  Lease() = default;
  Lease(Lease&& o) noexcept : conn(o.conn), release(std::exchange(o.release, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (release) release();
  }
};

// The inside of a handle, for the storage package's own units.
struct DbParts {
  // The connection the handle uses for a statement: the transaction's or snapshot's connection,
  // the writer (write=true) or a pooled reader.
  static Result<Lease> acquire(const Db& db, bool write, const Context* ctx);
  static Core& core(const Db& db) { return *db.core_; }
  static TxState* tx(const Db& db) { return db.tx_.get(); }
  // The context a read snapshot was opened with; null elsewhere.
  static const Context* snapshotContext(const Db& db);
};

}  // namespace detail

}  // namespace kiln::db
