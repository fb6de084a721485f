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
#include "store/meta.h"
#include "store/page.h"
#include "store/reads.h"
#include "store/states.h"
#include "store/watchdog.h"

namespace slot::store {

namespace db = kiln::db;
using kiln::Error;
using kiln::Result;

struct CommitCaches;
std::shared_ptr<CommitCaches> newCommitCaches();
class Snapshot;

// The handle to the mirror: the main database, the session database once attached, the key that
// seals stored upstream tokens and, on the runtime catalog build's private copy only, a read
// snapshot. Cheap to copy; copies share the databases. Its operations come in groups; the values
// each group reads and writes are declared in the header named beside the group.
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
  // Whether this copy answers from the caches below; callers that keep answers of their own
  // derived from committed data follow it.
  bool Caching() const { return caches() != nullptr; }

  // A read snapshot bound to ctx: every mirrored read and state, meta and synced-collection read
  // of the returned store sees one committed state and stops once ctx ends. For one request.
  Result<Snapshot> OpenSnapshot(const kiln::Context& ctx) const;

  const db::Db& App() const { return app_; }
  // The handle this copy's reads go through: its snapshot's on a snapshot copy, else App().
  const db::Db& ReadDb() const { return reader(); }
  const std::optional<db::Db>& RuntimeApp() const { return runtimeApp_; }
  const std::optional<db::Db>& CatalogReader() const { return catalogReader_; }
  const std::string& SessionKey() const { return sessionKey_; }

  // ---- table states (states.h) ----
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

  // ---- meta values (meta.h) ----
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

  // ---- page application and record files (page.h) ----
  // Writes one upstream page into the table's mirrored collection and advances its state, in one
  // transaction.
  Error ApplyPage(std::string_view table, int64_t target, std::string_view nextCursor, bool complete,
                  std::span<const boost::json::object> records, PageStats* stats = nullptr) const;
  // The record files of a page that the file storage lacks, in page and field order. A file name
  // that is not a safe path segment fails the whole call ("QEVA文件名无效: %s").
  Result<std::vector<FileRef>> MissingFiles(std::string_view table, std::span<const boost::json::object> records) const;
  // Stores one downloaded record file under its storage key.
  Error PutSyncedFile(const FileRef& file, std::string_view data) const;

  // ---- mirrored reads (reads.h) ----
  // Only of active synced collections; else ErrCollectionUnavailable().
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
  // Get and ListFiltered as of the last commit, each answer kept until the next commit (a few
  // thousand at most; failures are not kept, "no such record" is): for the lookups that every request repeats, such as
  // the caller's own login rows. Read afresh on a copy without caches.
  std::shared_ptr<const Result<db::RecordMap>> RememberedGet(std::string_view name, std::string_view id) const;
  std::shared_ptr<const Result<std::vector<db::RecordMap>>> RememberedListFiltered(std::string_view name,
                                                                                  std::string_view filter,
                                                                                  std::string_view sort,
                                                                                  const db::Params& params) const;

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
