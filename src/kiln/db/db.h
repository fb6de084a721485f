#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/query.h"
#include "kiln/db/sql_value.h"

namespace kiln::db {

namespace detail {
struct Core;
struct DbParts;
struct TxState;
struct SnapState;
class Connection;
}  // namespace detail

class Query;
class ReadSnapshot;
class DirLock;

// What a write-ahead log checkpoint did: the frames in the log and how many of them are now in the
// database file (all of them unless an open read snapshot still needs older pages).
struct WalCheckpoint {
  int logFrames = 0;
  int checkpointedFrames = 0;
};

// A handle on one database through which every query, lookup and save runs. It is one of three
// things, and every operation takes the right connection for it:
//   - the instance's root handle: reads use a pooled reader and see committed data only; a write
//     takes the single writer connection for one autocommit statement;
//   - a write transaction (RunInTransaction): everything runs on the writer connection inside the
//     transaction and sees its uncommitted changes;
//   - a read snapshot (BeginReadSnapshot): reads of one consistent snapshot; writes are refused.
// Handles are cheap to copy. A transaction or snapshot handle kept past its end fails every call.
class Db {
 public:
  Db() = default;

  Query NewQuery(std::string sql) const;

  bool IsTransactional() const { return tx_ != nullptr; }
  bool IsReadSnapshot() const { return snap_ != nullptr; }
  bool Valid() const { return core_ != nullptr; }

  // Runs fn inside one write transaction (BEGIN IMMEDIATE on the writer connection). An error or
  // exception from fn rolls back; otherwise the transaction commits. Called on a transaction
  // handle, it joins that transaction (fn gets the same handle). Waiting for the writer honours
  // ctx. A write through the root handle on a thread that already holds the transaction fails at
  // once instead of deadlocking.
  Error RunInTransaction(const std::function<Error(const Db& tx)>& fn) const;
  Error RunInTransaction(const Context& ctx, const std::function<Error(const Db& tx)>& fn) const;

  // On a transaction handle: cb runs once the outermost transaction has committed (empty error)
  // or rolled back (its error), on the same thread, before RunInTransaction returns. On any other
  // handle cb runs at once with an empty error, since each statement there commits by itself.
  void OnComplete(std::function<void(const Error&)> cb) const;

  // On a write transaction handle: the transaction's commit leaves the write-ahead log as it is
  // even when the log has grown past the automatic checkpoint size, so a large write commits
  // without also copying itself into the database file. The commit is exactly as durable (the log
  // is synced and replays after a crash); the copy happens at the caller's CheckpointWal() or, at
  // the latest, at the next commit. Refused on other handles.
  Error DeferWalCheckpoint() const;

  // Copies the write-ahead log into the database file as far as no open read snapshot still needs
  // it (a passive checkpoint), on the writer between transactions; the log file is cut back to its
  // size limit when the next write starts it over. Refused on a transaction or snapshot handle.
  Result<WalCheckpoint> CheckpointWal() const;
  Result<WalCheckpoint> CheckpointWal(const Context& ctx) const;

  // A read snapshot on a pooled reader. Refused on a transaction handle, whose reads must see the
  // transaction's own writes. With a context, every statement run through the snapshot that sets
  // no context of its own stops once ctx is cancelled or past its deadline.
  Result<ReadSnapshot> BeginReadSnapshot() const;
  Result<ReadSnapshot> BeginReadSnapshot(const Context& ctx) const;

  // Counts the committed writes of this database since it was opened: every committed
  // transaction and every write statement through the root handle. A value taken before a read
  // that is still current afterwards shows that nothing was committed in between, which is what
  // caches of committed data compare.
  uint64_t CommitGeneration() const;

  // A copy whose own committed writes leave CommitGeneration as it is: for a writer whose tables no
  // cache of committed data reads, so that its commits do not make those caches load again. A
  // transaction begun on the copy is left out as a whole, unless it creates, changes or drops a
  // collection; a transaction joined through the copy counts as the one who began it decided.
  // Caches that compare the generation stay right only while such a writer keeps to its own tables.
  Db WithoutCommitCount() const;
  bool CountsCommits() const { return countsCommits_; }

  // The data directory of the instance this handle belongs to.
  const std::filesystem::path& DataDir() const;
  std::filesystem::path StorageRoot() const;

 private:
  friend class Instance;
  friend class ReadSnapshot;
  // The storage package's own units reach the connection and transaction through this.
  friend struct detail::DbParts;
  Db(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::TxState> tx,
     std::shared_ptr<detail::SnapState> snap)
      : core_(std::move(core)), tx_(std::move(tx)), snap_(std::move(snap)) {}

  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::TxState> tx_;
  std::shared_ptr<detail::SnapState> snap_;
  bool countsCommits_ = true;
};

// A raw SQL statement with "{:name}" parameters, bound to the handle it was made on. Values only
// travel as bindings; every placeholder must be bound (a missing one is an error) and extra
// parameters are ignored. Prepared statements are cached per connection by their text.
class Query {
 public:
  Query& Bind(const Params& params);
  Query& Bind(std::string name, SqlValue value);
  // Long statements stop with the context's error once it is cancelled or past its deadline.
  Query& WithContext(Context ctx);

  // Runs the statement; returns the number of rows changed.
  Result<int64_t> Execute() const;
  // The first row, or ErrNoRows().
  Result<Row> One() const;
  Result<std::vector<Row>> All() const;
  // Calls fn for each row until it returns an error, which Each returns.
  Error Each(const std::function<Error(const Row&)>& fn) const;
  // As Each, but each row is read in place instead of being copied: the view and every column
  // view taken from it are valid only until fn returns. For large reads that only look at the
  // values.
  Error EachView(const std::function<Error(const RowView&)>& fn) const;

  const std::string& Sql() const { return sql_; }
  const Params& Bound() const { return params_; }

 private:
  friend class Db;
  Query(Db db, std::string sql) : db_(std::move(db)), sql_(std::move(sql)) {}
  Error run(bool write, const std::function<Error(const RowView&)>* fn, int64_t* changes, bool firstOnly) const;
  // The statement's column names, shared by the rows copied from one run.
  static std::shared_ptr<const std::vector<std::string>> columnNames(const RowView& row);

  Db db_;
  std::string sql_;
  Params params_;
  std::optional<Context> ctx_;
};

// One consistent read view over several queries. Commit() or the destructor ends it.
class ReadSnapshot {
 public:
  ReadSnapshot(ReadSnapshot&&) noexcept = default;
  ReadSnapshot& operator=(ReadSnapshot&&) noexcept;
  ~ReadSnapshot();

  const Db& db() const { return db_; }
  Query NewQuery(std::string sql) const { return db_.NewQuery(std::move(sql)); }
  Error Commit();

 private:
  friend class Db;
  explicit ReadSnapshot(Db db) : db_(std::move(db)) {}
  Db db_;
};

// File and directory names of a data directory.
inline constexpr std::string_view kMainDatabaseFile = "data.db";
inline constexpr std::string_view kStorageDirName = "storage";
inline constexpr std::string_view kLockFileName = ".lock";
// The session database lives in this subdirectory of the main data directory.
inline constexpr std::string_view kSessionRuntimeDirName = "session-runtime";

// Reader connections for a process whose request workers read concurrently: one per worker the
// HTTP server keeps running on this machine, plus a few for background readers.
int DefaultReaders();

struct InstanceConfig {
  std::filesystem::path dataDir;
  // Reader connections opened at bootstrap and kept open. When all are lent out, another is opened
  // on demand and closed when returned, which costs a full schema read: size this for the threads
  // that read at once.
  int readers = DefaultReaders();
  std::chrono::milliseconds busyTimeout{10000};
};

// The configuration of the session database that belongs to a main instance: same settings, the
// data directory's "session-runtime" subdirectory.
InstanceConfig SessionRuntimeConfig(const InstanceConfig& main);

// One database instance on a data directory: <dataDir>/data.db (WAL, synchronous=FULL), the record
// file storage under <dataDir>/storage, and an exclusive lock file <dataDir>/.lock held while
// bootstrapped, so only one process uses a data directory at a time.
class Instance {
 public:
  explicit Instance(InstanceConfig cfg);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Creates the data directory when missing, takes the lock, opens the database and creates the
  // storage layer's own tables, then loads the collection registry.
  Error Bootstrap();
  // Releases the databases and the lock. Handles still held fail afterwards.
  Error ResetBootstrapState();
  bool IsBootstrapped() const;

  const std::filesystem::path& DataDir() const { return cfg_.dataDir; }
  // The root handle. Only valid while bootstrapped.
  Db Root() const;

  // Test seam: while bootstrapped, hook is called with the program text of every statement run on
  // this instance ("{:name}" form), on the thread that runs it. An empty function removes it.
  void SetStatementHook(std::function<void(std::string_view sql)> hook);

 private:
  InstanceConfig cfg_;
  std::shared_ptr<detail::Core> core_;
  std::unique_ptr<DirLock> lock_;
};

}  // namespace kiln::db
