/*
 * Answers lookups of collections by id or name from the _collections table and hands out shared
 * read-only objects. A lookup first asks useCache whether the handle may rely on the registry held
 * by the database core. If so, registryOf supplies that registry, loading it when none is held,
 * and the lookup scans it in memory. Otherwise a single lookup reads one row through findDirect,
 * while a full listing loads the table anew. Both paths build their objects in fromRow.
 */
#include "kiln/db/collections.h"
#include "kiln/core/ascii.h"

#include <fmt/format.h>

#include <algorithm>

#include "kiln/db/db_internal.h"

namespace kiln::db {

namespace {

// The row's columns are written over the same members of the decoded JSON, so id, name and times
// agree with what the queries filter and sort on.
Result<CollectionPtr> fromRow(const Row& row) {
  auto c = std::make_shared<Collection>();
  if (Error err = DecodeCollectionJSONOver(*c, row.Text("definition"))) {
    return Wrap(fmt::format("decode collection {}", row.Text("name")), err);
  }
  c->id = row.Text("id");
  c->name = row.Text("name");
  c->created = row.Text("created");
  c->updated = row.Text("updated");
  return CollectionPtr(std::move(c));
}

// Inside a transaction that changed collections, or on a snapshot, the registry cache may not
// match what this handle sees, so such handles read the table.
bool useCache(const Db& db) {
  if (db.IsReadSnapshot()) return false;
  if (auto* tx = detail::DbParts::tx(db)) return !tx->collectionsChanged;
  return true;
}

Result<std::shared_ptr<const detail::Registry>> registryOf(const Db& db) {
  if (!db.Valid()) return Error::New("database is not open", ErrorKind::kDependencyUnavailable);
  if (useCache(db)) {
    if (auto reg = detail::DbParts::core(db).currentRegistry()) return reg;
    // Taken before the table is read, so that a load overtaken by a change carries the older
    // generation when it is offered to the cache.
    uint64_t gen = detail::DbParts::core(db).generation();
    auto reg = detail::loadRegistry(db);
    if (!reg.ok()) return reg.error();
    // A load made inside a transaction goes to its caller only, as other handles may not share
    // that view.
    if (!db.IsTransactional()) detail::DbParts::core(db).setRegistryIfUnchanged(*reg, gen);
    return *reg;
  }
  return detail::loadRegistry(db);
}

}  // namespace

// With two members refused the text reads "invalid collection: id: Invalid collection id.; name:
// Reserved collection name.", in key order because the map is sorted.
Error NewValidationError(std::string_view what, ValidationErrors errs) {
  std::string text(what);
  bool first = true;
  for (const auto& [k, v] : errs.errors) {
    text += first ? ": " : "; ";
    first = false;
    text += k + ": " + v;
  }
  return Error::WithPayload(std::move(text), std::move(errs), ErrorKind::kInvalid);
}

namespace detail {

// One row that fails to decode fails the whole load, so a registry is never returned with
// collections left out.
Result<std::shared_ptr<const Registry>> loadRegistry(const Db& db) {
  auto reg = std::make_shared<Registry>();
  Error err = db.NewQuery("SELECT id, name, definition, created, updated FROM _collections ORDER BY name")
                  .Each([&](const Row& row) -> Error {
                    auto c = fromRow(row);
                    if (!c.ok()) return c.error();
                    reg->all.push_back(std::move(*c));
                    return {};
                  });
  if (err) return err;
  return std::shared_ptr<const Registry>(std::move(reg));
}

}  // namespace detail

namespace {

// Outside the cache (a transaction that changed collections, a snapshot), one row is read rather
// than every definition decoded. An id match wins over a name match.
Result<CollectionPtr> findDirect(const Db& db, std::string_view key, bool byName) {
  std::string sql =
      "SELECT id, name, definition, created, updated FROM _collections WHERE id = {:key}";
  if (byName) sql += " OR name = {:key} COLLATE NOCASE";
  // The comparison gives 1 for the id match and 0 for a name match, so descending order puts the
  // id match first.
  sql += " ORDER BY id = {:key} DESC LIMIT 1";
  auto row = db.NewQuery(std::move(sql)).Bind("key", std::string(key)).One();
  if (!row.ok()) return row.error();
  return fromRow(*row);
}

}  // namespace

Result<CollectionPtr> FindCollectionByNameOrId(const Db& db, std::string_view nameOrId) {
  if (db.Valid() && !useCache(db)) return findDirect(db, nameOrId, true);
  auto reg = registryOf(db);
  if (!reg.ok()) return reg.error();
  for (const auto& c : (*reg)->all) {
    if (c->id == nameOrId) return c;
  }
  // Names get their own pass, so that a name match early in the list cannot hide an id match
  // further on.
  for (const auto& c : (*reg)->all) {
    if (EqualFoldASCII(c->name, nameOrId)) return c;
  }
  return ErrNoRows();
}

Result<CollectionPtr> FindCollectionById(const Db& db, std::string_view id) {
  if (db.Valid() && !useCache(db)) return findDirect(db, id, false);
  auto reg = registryOf(db);
  if (!reg.ok()) return reg.error();
  for (const auto& c : (*reg)->all) {
    if (c->id == id) return c;
  }
  return ErrNoRows();
}

Result<std::vector<CollectionPtr>> FindAllCollections(const Db& db) {
  auto reg = registryOf(db);
  if (!reg.ok()) return reg.error();
  return (*reg)->all;
}

}  // namespace kiln::db
