/*
 * Brings the local mirror tables in line with a set of upstream collection schemas. The whole set
 * is checked first, which also fills a map by name and one by id. One transaction then creates a
 * bare shell for each missing collection, applies the definitions in name order and retires synced
 * collections that the set no longer names. The id map goes along to the definition step and the
 * name map decides what is retired. A collection whose definition, digests and status already
 * match is left alone.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "kiln/core/log.h"
#include "kiln/core/ascii.h"
#include "kiln/core/parse.h"
#include "kiln/db/collections.h"
#include "kiln/db/filesystem.h"
#include "kiln/db/query.h"
#include "kiln/json/parse.h"
#include "kiln/json/write.h"
#include "store/own_tables.h"
#include "store/rows.h"
#include "store/schema_internal.h"
#include "store/store.h"
#include "store/values.h"

namespace slot::store {

namespace json = boost::json;
using upstream::CollectionSchema;

// The one contract version accepted; the call and each schema in it must both carry it.
inline constexpr std::string_view kSchemaContract = "terminal.schema.v1";

namespace {

// Whether an upstream collection would take the place of a local table that is not a mirror:
// the store's own tables (every "slot_" name), the framework's system tables ("_" names), and
// any other local collection (app, spa and session tables) not registered as synced.
Result<bool> collidesWithLocalTable(const db::Db& db, std::string_view name) {
  if (IsReservedName(name) || name.starts_with("slot_") || name.starts_with("_")) return true;
  auto local = db::FindCollectionByNameOrId(db, name);
  if (!local.ok()) {
    if (local.error().Is(db::ErrNoRows())) return false;
    return local.error();
  }
  // ASCII case is ignored, so a local "orders" found for "Orders" counts as the same table.
  if (!kiln::EqualFoldASCII((*local)->name, name)) return false;  // matched an id, not a name
  auto row = detail::findOwnRow(db, kSyncCollections, kSyncName, (*local)->name);
  // A sync row in any status marks the table as a mirror, so a retired collection may come back
  // under its name.
  if (row.ok()) return false;
  if (row.error().Is(db::ErrNoRows())) return true;
  return row.error();
}

// Writes nothing to the database. The pointers put into byName lead into the caller's schemas,
// which must outlive the map and not move.
Error checkSchemas(const db::Db& db, std::string_view contract, const std::vector<CollectionSchema>& schemas,
                   std::map<std::string, const CollectionSchema*, std::less<>>& byName,
                   std::map<std::string, std::string, std::less<>>& byId) {
  if (contract != kSchemaContract) return Error::New(fmt::format("不支持QEVA结构契约{}", contract));
  for (const auto& s : schemas) {
    if (s.ContractVersion != contract || s.Collection.empty() || s.CollectionID.empty()) {
      return Error::New("QEVA结构契约缺少Collection身份");
    }
    // The id names the collection's file folder; one that is unsafe as a path segment on any
    // system would make its record files unreachable.
    if (db::ValidateStorageSegment(s.CollectionID)) {
      return Error::New(fmt::format("QEVA Collection ID {}无效", s.CollectionID));
    }
    auto collides = collidesWithLocalTable(db, s.Collection);
    if (!collides.ok()) return collides.error();
    if (*collides) return Error::New(fmt::format("QEVA Collection {}与插件内部表冲突", s.Collection));
    // One id under two names is refused. An exact repeat of name and id passes, and the later
    // entry replaces the earlier one in byName.
    if (auto it = byId.find(s.CollectionID); it != byId.end() && it->second != s.Collection) {
      return Error::New(fmt::format("QEVA Collection ID {}重复", s.CollectionID));
    }
    // The digest covers the text just as received; encoding it anew before this point could change
    // the bytes and break the match.
    if (sha256Text(s.Definition.text) != s.SchemaSHA256) {
      return Error::New(fmt::format("QEVA Collection {}结构摘要不一致", s.Collection));
    }
    if (s.MutationPolicy.text.empty() || !kiln::json::Parse(s.MutationPolicy.text).ok() ||
        sha256Text(s.MutationPolicy.text) != s.MutationPolicySHA256) {
      return Error::New(fmt::format("QEVA Collection {}写入策略摘要不一致", s.Collection));
    }
    byName.insert_or_assign(s.Collection, &s);
    byId.insert_or_assign(s.CollectionID, s.Collection);
  }
  // Needs its own pass once byName is complete, because a schema may depend on one that stands
  // later in the list.
  for (const auto& s : schemas) {
    for (const auto& dep : s.Dependencies) {
      if (byName.find(dep) == byName.end()) {
        return Error::New(fmt::format("QEVA Collection {}缺少Relation依赖{}", s.Collection, dep));
      }
    }
  }
  return {};
}

// Runs for the whole set before any definition is applied, so a definition can refer to a
// collection whose own turn comes later.
Error createShells(const db::Db& tx, const std::vector<CollectionSchema>& schemas) {
  for (const auto& s : schemas) {
    auto found = db::FindCollectionByNameOrId(tx, s.Collection);
    if (found.ok()) {
      if ((*found)->id != s.CollectionID) return Error::New(fmt::format("本地Collection {}已存在但ID与QEVA不一致", s.Collection));
      continue;
    }
    if (!found.error().Is(db::ErrNoRows())) return found.error();
    // The name is free but the id may not be. If upstream renames a collection and keeps its id,
    // the old local table is found here and the run fails instead of renaming it.
    auto other = db::FindCollectionById(tx, s.CollectionID);
    if (other.ok()) {
      return Error::New(fmt::format("QEVA Collection ID {}已被本地表{}占用", s.CollectionID, (*other)->name));
    }
    if (!other.error().Is(db::ErrNoRows())) return other.error();
    db::Collection shell;
    shell.id = s.CollectionID;
    shell.name = s.Collection;
    shell.type = std::string(db::kCollectionTypeBase);
    // The shell holds the id field alone; applyDefinition brings the rest.
    shell.fields.push_back(db::Collection::NewIdField());
    if (Error err = db::SaveCollection(tx, shell)) {
      return kiln::Wrap(fmt::format("创建QEVA Collection外壳{}", s.Collection), err);
    }
  }
  return {};
}

// Writes the synced-collection row of an applied schema as "active".
Error writeSyncRow(const db::Db& tx, const CollectionSchema& s) {
  detail::OwnRow row;
  auto found = detail::findOwnRow(tx, kSyncCollections, kSyncName, s.Collection);
  if (found.ok()) {
    // Taking over the found id turns the save into an update, so a collection keeps a single sync
    // row.
    row.id = found->id;
    row.isNew = false;
  } else if (!found.error().Is(db::ErrNoRows())) {
    return found.error();
  }
  auto policy = kiln::json::Parse(s.MutationPolicy.text);
  if (!policy.ok()) return kiln::Wrap(fmt::format("解析QEVA Collection {}写入策略", s.Collection), policy.error());
  // The policy is stored as written by the local encoder, while the digest column keeps the
  // upstream value, so hashing the stored text need not give that digest.
  auto policyText = kiln::json::Write(*policy);
  if (!policyText.ok()) return kiln::Wrap(fmt::format("解析QEVA Collection {}写入策略", s.Collection), policyText.error());
  row.values.emplace(std::string(kSyncName), s.Collection);
  row.values.emplace(std::string(kSyncCollectionID), s.CollectionID);
  row.values.emplace(std::string(kSyncSchemaSHA), s.SchemaSHA256);
  row.values.emplace(std::string(kSyncPolicySHA), s.MutationPolicySHA256);
  row.values.emplace(std::string(kSyncPolicy), *policyText);
  row.values.emplace(std::string(kSyncStatus), kCollectionActive);
  return detail::saveOwnRow(tx, kSyncCollections, row);
}

Error applyDefinition(const db::Db& tx, const CollectionSchema& s, const std::map<std::string, std::string, std::less<>>& ids) {
  auto loaded = db::FindCollectionById(tx, s.CollectionID);
  if (!loaded.ok()) return kiln::Wrap(fmt::format("读取QEVA Collection外壳{}", s.Collection), loaded.error());
  // A copy, so that decoding does not touch the loaded collection.
  db::Collection decoded = **loaded;
  if (Error err = db::DecodeCollectionJSONOver(decoded, s.Definition.text)) {
    return kiln::Wrap(fmt::format("解析QEVA Collection {}", s.Collection), err);
  }
  // The definition text carries its own name and id. They must agree with the entry around it, or
  // the save would hit a different collection than the one checked.
  if (decoded.name != s.Collection || decoded.id != s.CollectionID || decoded.type != db::kCollectionTypeBase) {
    return Error::New(fmt::format("QEVA Collection {}定义身份或类型无效", s.Collection));
  }
  // Has to come before both the comparison and the save, so that the two work on the same form of
  // the collection.
  decoded.UnsetRules();

  auto stored = db::FindCollectionById(tx, s.CollectionID);
  if (!stored.ok()) return stored.error();
  auto row = detail::findOwnRow(tx, kSyncCollections, kSyncName, s.Collection);
  if (!row.ok() && !row.error().Is(db::ErrNoRows())) return row.error();
  // Every part has to match for the skip. A collection that returns unchanged after being retired
  // still takes the full path, because its status is not active, and so does one where only the
  // policy digest differs.
  if (row.ok() && sameSchemaDefinition(**stored, decoded) && row->Text(kSyncSchemaSHA) == s.SchemaSHA256 &&
      row->Text(kSyncPolicySHA) == s.MutationPolicySHA256 && row->Text(kSyncStatus) == kCollectionActive) {
    return {};
  }

  kiln::log::Plain(fmt::format("同步结构更新开始 collection={}", s.Collection));
  const auto began = std::chrono::steady_clock::now();
  if (Error err = saveAuthoritativeSchema(tx, decoded, ids)) {
    return kiln::Wrap(fmt::format("应用QEVA Collection {}结构", s.Collection), err);
  }
  const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  kiln::log::Plain(fmt::format("同步结构更新结束 collection={} elapsed={}", s.Collection, kiln::FormatDuration(took)));
  // Comes last, so the digests are recorded only once the definition they stand for has been
  // saved.
  return writeSyncRow(tx, s);
}

}  // namespace

bool sameSchemaDefinition(const db::Collection& a, const db::Collection& b) {
  // Both sides go through the same encoder, so a parse of its output cannot fail; comparing the
  // objects rather than the texts keeps member order out of it.
  json::object x = a.ToJSON();
  json::object y = b.ToJSON();
  // Timestamps can differ while the structure is the same, so they must not count as a change.
  // Lists are still compared in order.
  for (auto* o : {&x, &y}) {
    o->erase("created");
    o->erase("updated");
  }
  return x == y;
}

Error Store::ApplySchemas(std::string_view contractVersion, const std::vector<CollectionSchema>& schemas) const {
  const WatchdogOptions opts = watchdog_ ? *watchdog_ : WatchdogOptions{};
  ActivityRegistry& reg = opts.registry ? *opts.registry : Activities();
  // Declared before the watchdog and so destroyed after it: on every return the watchdog is
  // stopped first, while the activity and its registry are still there.
  ActivityRegistry::Scope activity(reg, "schema apply", "check");
  struct StopWatchdog {
    std::function<void()> stop;
    // Covers the early error returns as well. The function must not be empty, since calling an
    // empty one throws, and a throw out of a destructor ends the program.
    ~StopWatchdog() { stop(); }
  } watchdog{watchSchemaApply(opts)};

  std::map<std::string, const CollectionSchema*, std::less<>> byName;
  std::map<std::string, std::string, std::less<>> byId;
  // Runs before the transaction opens, so a refused set never starts one.
  if (Error err = checkSchemas(app_, contractVersion, schemas, byName, byId)) return err;

  return app_.RunInTransaction([&](const db::Db& tx) -> Error {
    activity.Step("shells");
    if (Error err = createShells(tx, schemas)) return err;
    std::vector<const CollectionSchema*> ordered;
    ordered.reserve(schemas.size());
    for (const auto& s : schemas) ordered.push_back(&s);
    // Sorting pointers leaves the caller's list as it is. Name order makes the sequence of work
    // independent of the order in which upstream sent the schemas.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->Collection < b->Collection; });
    for (const auto* s : ordered) {
      activity.Step("definition collection=" + s->Collection);
      if (Error err = applyDefinition(tx, *s, byId)) return err;
    }
    activity.Step("retire");
    auto rows = detail::listOwnRows(tx, kSyncCollections);
    if (!rows.ok()) return rows.error();
    for (const auto& row : *rows) {
      // Rows written by the definition step are in this list too, but their names are in byName.
      // An empty set of schemas passes the checks and therefore retires every synced collection.
      if (byName.find(row.Text(kSyncName)) != byName.end()) continue;
      // Holds the status alone, so the save leaves the digests and the policy as they were; the
      // mirrored table and its records are not touched.
      detail::OwnRow upd;
      upd.id = row.id;
      upd.isNew = false;
      upd.values.emplace(std::string(kSyncStatus), kCollectionRetired);
      if (Error err = detail::saveOwnRow(tx, kSyncCollections, upd)) return err;
    }
    return {};
  });
}

}  // namespace slot::store
