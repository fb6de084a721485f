#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/db.h"
#include "kiln/db/collection.h"
#include "kiln/db/value.h"
#include "kiln/json/record.h"
#include "upstream/records.h"
#include "store/watchdog.h"

namespace slot::store {

namespace db = kiln::db;
using kiln::Error;
using kiln::Result;

// Table sync statuses.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusSyncing = "syncing";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusRetired = "retired";

// Statuses of a synced collection.
inline constexpr std::string_view kCollectionActive = "active";
inline constexpr std::string_view kCollectionRetired = "retired";

// Meta keys.
inline constexpr std::string_view kMetaManifest = "manifest";
inline constexpr std::string_view kMetaJWKS = "jwks";
inline constexpr std::string_view kMetaRuntimeCatalogPlan = "runtime_catalog_plan";
inline constexpr std::string_view kMetaRuntimeCatalogCheckpoint = "runtime_catalog_checkpoint";
// Followed by the chunk number.
inline constexpr std::string_view kMetaRuntimeCatalogChunkPrefix = "runtime_catalog_chunk:";

// Written to a table's last error when the manifest no longer lists it.
inline constexpr std::string_view kRetiredNote = "QEVA终端清单已移除，保留结构和数据供Relation退役";

// The sync state of one mirrored table (one row of slot_table_states).
struct State {
  std::string Table;
  int64_t Applied = 0;
  int64_t Target = 0;
  std::string Cursor;
  std::string Status;
  std::string LastError;
  kiln::Time LastSync;  // the zero time when the table never became ready

  friend bool operator==(const State&, const State&) = default;
};

// The JSON form the table and status routes write: member names as keys, in member order,
// LastSync in RFC 3339 UTC.
boost::json::object StateToJSON(const State& s);

// A record file that the mirror lacks.
struct FileRef {
  std::string Collection;  // the table name as the caller gave it (used in the download path)
  std::string RecordID;
  std::string Filename;
  std::string StorageKey;  // local collection id "/" record id "/" file name

  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// One row of slot_sync_collections, decoded.
struct SyncCollection {
  std::string Name;
  std::string CollectionID;
  std::string SchemaSHA256;
  std::string MutationPolicySHA256;
  upstream::MutationPolicy MutationPolicy;
  std::string Status;
};

// The stored manifest decoded, with the outcome of its storage check (Manifest::ValidateStorage),
// as of the last commit.
struct StoredManifest {
  upstream::Manifest Manifest;
  Error Storage;
};

// Every table state by table name.
using StateMap = std::map<std::string, State, std::less<>>;

struct CommitCaches;
std::shared_ptr<CommitCaches> newCommitCaches();
class Snapshot;

// Decodes a stored JSON value into target (lenient: undeclared members are skipped).
template <class T>
Error decodeJSON(std::string_view stored, T& target) {
  return kiln::json::DecodeInto(stored, target);
}

// "Collection未同步或已退役": the collection is not synced or is retired.
const Error& ErrCollectionUnavailable();

// The file names one field value holds: a list's elements (texts as they are, others in their
// default text form), a non-empty text as one name, nothing otherwise.
std::vector<std::string> fileNames(const boost::json::value* v);

// The queries GetMany runs: groups of at most 100 ids, "id = {:id_0} || id = {:id_1} ...".
inline constexpr size_t kGetManyGroup = 100;
struct ManyGroup {
  std::string filter;
  db::Params params;
};
std::vector<ManyGroup> getManyGroups(const std::vector<std::string>& ids);

// Counters of one page application, for the timing log and for tests.
struct PageStats {
  int64_t records = 0;
  int64_t written = 0;
  int64_t skipped = 0;
};

// The handle to the mirror: the main database, the session database once attached, the key that
// seals stored upstream tokens and, on the runtime catalog build's private copy only, a read
// snapshot. Cheap to copy; copies share the databases.
class Store {
 public:
  // Builds the store over the main database. The key must be the configured 32-byte session key;
  // any other key is refused ("invalid slot session key: ..."), which the caller treats as fatal.
  static Result<Store> New(db::Db app, std::string_view sessionKey);

  // A copy with the session database attached.
  Store WithRuntime(db::Db runtime) const;
  // A copy whose ExistingState and Meta read the given snapshot (the runtime catalog build's).
  Store WithCatalogReader(db::Db snapshot) const;
  // A copy with another schema watchdog (tests step its timer instead of waiting 30 s).
  Store WithSchemaWatchdog(WatchdogOptions opts) const;
  // A copy that reads everything afresh instead of from the caches below (for tests that compare
  // the two).
  Store WithoutCaches() const;

  // A read snapshot bound to ctx: every mirrored read and state, meta and synced-collection read
  // of the returned store sees one committed state and stops once ctx ends. For one request.
  Result<Snapshot> OpenSnapshot(const kiln::Context& ctx) const;

  const db::Db& App() const { return app_; }
  // The handle this copy's reads go through: its snapshot's on a snapshot copy, else App().
  const db::Db& ReadDb() const { return reader(); }
  const std::optional<db::Db>& RuntimeApp() const { return runtimeApp_; }
  const std::optional<db::Db>& CatalogReader() const { return catalogReader_; }
  const std::string& SessionKey() const { return sessionKey_; }

  // ---- table states ----
  // The table's state row id, making a "pending" row when there is none.
  Result<std::string> EnsureState(std::string_view table) const;
  // The table's state, made "pending" first when missing.
  Result<store::State> State(std::string_view table) const;
  // The table's state as stored; db::ErrNoRows() when there is none. Makes nothing.
  Result<store::State> ExistingState(std::string_view table) const;
  // Writes every member into the table's row (made first when missing). A zero LastSync keeps
  // the stored time.
  Error SetState(const store::State& s) const;
  // Every state, sorted by table name in byte order.
  Result<std::vector<store::State>> Tables() const;
  // Every state as of the last commit, kept in memory until the next commit: the applied versions
  // that every token check compares.
  Result<std::shared_ptr<const StateMap>> States() const;

  // ---- manifest and resets ----
  // Retires the sync collections and table states of every name not given, in one transaction.
  Error ReconcileManifest(const std::vector<std::string>& tables) const;
  // Empties the whole mirror, every meta value and the login sessions of both databases;
  // remember-me sessions and single sign-on states survive.
  Error ResetAll() const;
  // Empties one mirrored table (when its collection is active) and forgets its state.
  Error ResetTable(std::string_view table) const;

  // ---- meta values ----
  // Stores the JSON encoding of the value under the key, replacing the value of an existing key.
  // An empty JSON value (null, "", [] or {}) is refused.
  template <class T>
  Error PutMeta(std::string_view key, const T& value) const {
    auto text = kiln::json::Encode(value);
    if (!text.ok()) return text.error();
    return PutMetaJSON(key, *text);
  }
  // The same with a JSON text, stored as given once it parses.
  Error PutMetaJSON(std::string_view key, std::string_view json) const;
  // Decodes the value stored under the key into target; db::ErrNoRows() for a missing key.
  template <class T>
  Error Meta(std::string_view key, T& target) const {
    auto text = MetaJSON(key);
    if (!text.ok()) return text.error();
    return decodeJSON(*text, target);
  }
  // The stored JSON text; db::ErrNoRows() for a missing key.
  Result<std::string> MetaJSON(std::string_view key) const;
  // The stored manifest as of the last commit, decoded once per commit; db::ErrNoRows() when none
  // is stored, a decoding error when the stored text does not decode.
  Result<std::shared_ptr<const StoredManifest>> Manifest() const;

  // ---- schema application ----
  // Applies one schema response: local collections with the upstream's names and ids, their
  // synced-collection rows, and the retirement of rows the response no longer holds; all in one
  // transaction after checks that write nothing.
  Error ApplySchemas(std::string_view contractVersion, const std::vector<upstream::CollectionSchema>& schemas) const;
  // The synced collection of that name; db::ErrNoRows() when there is none. Readers treat the
  // collection as unavailable unless this succeeds with Status "active". Every synced collection
  // is kept in memory from one commit to the next.
  Result<store::SyncCollection> SyncCollection(std::string_view name) const;

  // ---- page application and record files ----
  // Writes one upstream page into the table's mirrored collection and advances its state, in one
  // transaction.
  Error ApplyPage(std::string_view table, int64_t target, std::string_view nextCursor, bool complete,
                  std::span<const boost::json::object> records, PageStats* stats = nullptr) const;
  // The record files of a page that the file storage lacks, in page and field order. A file name
  // that is not a safe path segment fails the whole call ("QEVA文件名无效: %s").
  Result<std::vector<FileRef>> MissingFiles(std::string_view table, std::span<const boost::json::object> records) const;
  // Stores one downloaded record file under its storage key.
  Error PutSyncedFile(const FileRef& file, std::string_view data) const;

  // ---- mirrored reads (only of active synced collections; else ErrCollectionUnavailable()) ----
  // The record's public export; the framework's no-rows error when there is none.
  Result<db::RecordMap> Get(std::string_view name, std::string_view id) const;
  // The records with these ids (trimmed, blanks and repeats dropped), by id; missing ids are absent.
  Result<std::map<std::string, db::RecordMap>> GetMany(std::string_view name, const std::vector<std::string>& ids) const;
  // Every record matching the filter, sorted by the sort expression ("+id" when blank).
  Result<std::vector<db::RecordMap>> ListFiltered(std::string_view name, std::string_view filter, std::string_view sort,
                                                  const db::Params& params) const;
  // Every record, by id.
  Result<std::vector<db::RecordMap>> List(std::string_view name) const;
  // Every record by id as of the last commit, kept in memory until the next commit. For small
  // tables that many requests read whole (the app catalog); never for a table that grows with the
  // site.
  Result<std::shared_ptr<const std::vector<db::RecordMap>>> CachedList(std::string_view name) const;

 private:
  Store() = default;
  Result<db::CollectionPtr> activeCollection(std::string_view name) const;
  // The handle reads go through: the snapshot on a snapshot or catalog copy, else the main one.
  const db::Db& reader() const { return catalogReader_ ? *catalogReader_ : app_; }
  // The caches, or null when this copy reads afresh (disabled, or a store over a transaction,
  // whose reads must see its own writes).
  CommitCaches* caches() const;
  // This copy without a snapshot: what the caches load, so that they hold the last commit.
  Store root() const;

  db::Db app_;
  std::optional<db::Db> runtimeApp_;
  std::optional<db::Db> catalogReader_;
  std::string sessionKey_;
  std::shared_ptr<const WatchdogOptions> watchdog_;
  std::shared_ptr<CommitCaches> caches_;
};

// A store whose reads all run in one read transaction, ended when this object goes.
class Snapshot {
 public:
  Snapshot(Snapshot&&) noexcept = default;
  Snapshot& operator=(Snapshot&&) noexcept = default;
  const Store& Reads() const { return store_; }

 private:
  friend class Store;
  Snapshot(db::ReadSnapshot snap, Store store) : snap_(std::move(snap)), store_(std::move(store)) {}
  db::ReadSnapshot snap_;
  Store store_;
};

// Creates whichever of the store's own tables are missing in the main database. An existing
// table is left exactly as it is.
Error Ensure(const db::Db& app);

}  // namespace slot::store
