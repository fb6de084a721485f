/*
 * Answers the store's repeated reads from values kept between commits. A read asks caches()
 * whether kept values may be used; if so it hands a loader to the matching cache together with
 * app_, and otherwise it reads directly. Apart from SyncCollection, which has a separate
 * single-row query, the same loader serves both ways. Those reads return shared pointers to const
 * values, so callers may hold a result while the cache moves on, but must not change it. A Store
 * copy shares its caches with the original, except one made by WithoutCaches.
 */
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "kiln/db/query.h"
#include "store/commit_cache.h"
#include "store/own_tables.h"
#include "store/rows.h"
#include "store/store.h"

namespace slot::store {

// Every synced collection by name; the names whose stored policy does not decode apart, so their
// lookups fail as a direct read does.
struct SyncCollections {
  std::map<std::string, store::SyncCollection, std::less<>> byName;
  std::set<std::string, std::less<>> undecodable;
};

// What the store keeps from one commit to the next. Every entry has the same single rule: it is
// current while the main database has not committed since it was loaded (CommitCached), which
// covers sync pages, schema applications, meta writes and resets alike.
struct CommitCaches {
  // Read without a lock, so it has to be set before the object is shared, as WithoutCaches does.
  bool enabled = true;
  CommitCached<std::optional<StoredManifest>> manifest;
  CommitCached<StateMap> states;
  CommitCached<SyncCollections> syncCollections;

  // Stores the whole Result, not just the record, so that "no such record" can be remembered like
  // a found one.
  CommitKeyed<Result<db::RecordMap>> gets{4096};
  CommitKeyed<Result<std::vector<db::RecordMap>>> filtered{4096};

  std::mutex listsMu;  // guards the map, not the entries
  std::map<std::string, std::unique_ptr<CommitCached<std::vector<db::RecordMap>>>, std::less<>> lists;

  // The lock covers only finding or adding the entry, so loading one list does not hold up lookups
  // of another. The returned reference outlives the lock because each entry sits behind its own
  // pointer and this method only adds entries.
  CommitCached<std::vector<db::RecordMap>>& list(std::string_view name) {
    std::lock_guard lock(listsMu);
    auto it = lists.find(name);
    if (it == lists.end()) {
      it = lists.emplace(std::string(name), std::make_unique<CommitCached<std::vector<db::RecordMap>>>()).first;
    }
    return *it->second;
  }
};

namespace {

// The plain columns are filled in before the policy is decoded, so even when err is set the result
// has its Name, which SyncCollection needs to list the undecodable ones.
store::SyncCollection syncFromRow(const detail::OwnRow& row, Error& err) {
  store::SyncCollection out;
  out.Name = row.Text(kSyncName);
  out.CollectionID = row.Text(kSyncCollectionID);
  out.SchemaSHA256 = row.Text(kSyncSchemaSHA);
  out.MutationPolicySHA256 = row.Text(kSyncPolicySHA);
  out.Status = row.Text(kSyncStatus);
  err = decodeJSON(row.Text(kSyncPolicy), out.MutationPolicy);
  return out;
}

}  // namespace

std::shared_ptr<CommitCaches> newCommitCaches() { return std::make_shared<CommitCaches>(); }

CommitCaches* Store::caches() const {
  // A transaction sees its own uncommitted writes and a read snapshot may lag behind the latest
  // commit, so neither may use or fill values that count as current for the main database. Null
  // tells the caller to read directly.
  if (!caches_ || !caches_->enabled || app_.IsTransactional() || app_.IsReadSnapshot()) return nullptr;
  return caches_.get();
}

// A copy without the catalog reader. Loaders use it so that a value placed in the shared caches
// does not come from a snapshot that this particular store happens to read through.
Store Store::root() const {
  Store s = *this;
  s.catalogReader_.reset();
  return s;
}

Store Store::WithoutCaches() const {
  Store s = *this;
  // Replaces the pointer instead of switching off the existing object, which other copies of the
  // store still use.
  s.caches_ = std::make_shared<CommitCaches>();
  s.caches_->enabled = false;
  return s;
}

Result<Snapshot> Store::OpenSnapshot(const kiln::Context& ctx) const {
  auto snap = app_.BeginReadSnapshot(ctx);
  if (!snap.ok()) return snap.error();
  Store reads = *this;
  // The database handle has to be taken before the snapshot is moved into the result below.
  reads.catalogReader_ = snap->db();
  return Snapshot(std::move(*snap), std::move(reads));
}

Result<std::shared_ptr<const StoredManifest>> Store::Manifest() const {
  auto load = [this]() -> Result<std::optional<StoredManifest>> {
    auto text = root().MetaJSON(kMetaManifest);
    if (!text.ok()) {
      // A missing manifest becomes an empty optional, a successful load, so absence can be cached
      // as well.
      if (text.error().Is(db::ErrNoRows())) return std::optional<StoredManifest>();
      return text.error();
    }
    StoredManifest m;
    if (Error err = decodeJSON(*text, m.Manifest)) return err;
    // The outcome of the storage check is kept beside the manifest and does not make the load
    // fail.
    m.Storage = m.Manifest.ValidateStorage();
    return std::optional<StoredManifest>(std::move(m));
  };
  std::shared_ptr<const std::optional<StoredManifest>> got;
  if (CommitCaches* c = caches(); c != nullptr) {
    auto cached = c->manifest.Get(app_, load);
    if (!cached.ok()) return cached.error();
    got = std::move(*cached);
  } else {
    auto fresh = load();
    if (!fresh.ok()) return fresh.error();
    got = std::make_shared<const std::optional<StoredManifest>>(std::move(*fresh));
  }
  // Turns the empty optional back into ErrNoRows, so callers see the same error with and without
  // caches.
  if (!got->has_value()) return db::ErrNoRows();
  // Shares ownership with the cached optional, so the pointer stays valid after a refresh.
  return std::shared_ptr<const StoredManifest>(got, &**got);
}

Result<std::shared_ptr<const StateMap>> Store::States() const {
  auto load = [this]() -> Result<StateMap> {
    auto all = Tables();
    if (!all.ok()) return all.error();
    StateMap out;
    // The map's pair builds its key before its value, so Table is copied before s is moved from.
    // If a table came twice, the first state would stay.
    for (auto& s : *all) out.emplace(s.Table, std::move(s));
    return out;
  };
  if (CommitCaches* c = caches(); c != nullptr) return c->states.Get(app_, load);
  auto fresh = load();
  if (!fresh.ok()) return fresh.error();
  return std::make_shared<const StateMap>(std::move(*fresh));
}

Result<store::SyncCollection> Store::SyncCollection(std::string_view name) const {
  if (CommitCaches* c = caches()) {
    auto all = c->syncCollections.Get(app_, [this]() -> Result<SyncCollections> {
      auto rows = detail::listOwnRows(app_, kSyncCollections);
      if (!rows.ok()) return rows.error();
      SyncCollections out;
      for (const auto& row : *rows) {
        Error err;
        store::SyncCollection sc = syncFromRow(row, err);
        if (err) {
          out.undecodable.insert(sc.Name);
        } else {
          out.byName.emplace(sc.Name, std::move(sc));
        }
      }
      return out;
    });
    if (!all.ok()) return all.error();
    auto it = (*all)->byName.find(name);
    if (it != (*all)->byName.end()) return it->second;
    // A name in neither set has no row. An undecodable one falls through to the direct read below,
    // which runs the decode again and returns its actual error instead of a false "no rows".
    if ((*all)->undecodable.count(name) == 0) return db::ErrNoRows();
  }
  auto row = detail::findOwnRow(app_, kSyncCollections, kSyncName, name);
  if (!row.ok()) return row.error();
  Error err;
  store::SyncCollection out = syncFromRow(*row, err);
  out.Name = std::string(name);
  if (err) return err;
  return out;
}

Result<std::shared_ptr<const std::vector<db::RecordMap>>> Store::CachedList(std::string_view name) const {
  auto load = [this, name]() -> Result<std::vector<db::RecordMap>> { return root().List(name); };
  if (CommitCaches* c = caches(); c != nullptr) return c->list(name).Get(app_, load);
  auto fresh = load();
  if (!fresh.ok()) return fresh.error();
  return std::make_shared<const std::vector<db::RecordMap>>(std::move(*fresh));
}

std::shared_ptr<const Result<db::RecordMap>> Store::RememberedGet(std::string_view name, std::string_view id) const {
  auto load = [this, name, id]() -> CommitKeyed<Result<db::RecordMap>>::Loaded {
    auto got = root().Get(name, id);
    // No record with that id is an answer too (until the next commit); other failures are not kept.
    const bool keep = got.ok() || got.error().Is(db::ErrNoRows());
    return {std::move(got), keep};
  };
  CommitCaches* c = caches();
  if (c == nullptr) return std::make_shared<const Result<db::RecordMap>>(load().value);
  // The NUL keeps the two parts apart: without it, name "ab" with id "c" and name "a" with id "bc"
  // would share one key.
  std::string key(name);
  key.push_back('\0');
  key.append(id);
  return c->gets.Get(app_, key, load);
}

std::shared_ptr<const Result<std::vector<db::RecordMap>>> Store::RememberedListFiltered(std::string_view name,
                                                                                       std::string_view filter,
                                                                                       std::string_view sort,
                                                                                       const db::Params& params) const {
  auto load = [&]() -> CommitKeyed<Result<std::vector<db::RecordMap>>>::Loaded {
    auto got = root().ListFiltered(name, filter, sort, params);
    // Only successful lists are kept, an empty one included; after an error the next call queries
    // again.
    const bool keep = got.ok();
    return {std::move(got), keep};
  };
  CommitCaches* c = caches();
  if (c == nullptr) return std::make_shared<const Result<std::vector<db::RecordMap>>>(load().value);
  // Every part of the question, each closed by a NUL (which none of them holds).
  std::string key;
  for (std::string_view part : {name, filter, sort}) {
    key.append(part);
    key.push_back('\0');
  }
  // Each parameter adds its name, a NUL, one character for the value's kind, the value as text and
  // a NUL. The kind matters because values of different kinds can have the same text, such as the
  // number 5 and the string "5", and may filter differently.
  for (const auto& [param, value] : params) {
    key.append(param);
    key.push_back('\0');
    key.push_back(static_cast<char>('0' + static_cast<int>(value.kind())));
    key.append(value.AsText());
    key.push_back('\0');
  }
  return c->filtered.Get(app_, key, load);
}

}  // namespace slot::store
