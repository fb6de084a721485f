/*
 * Builds a catalog view of public dictionaries and what they refer to, from locally synced tables.
 * Manifest, table states and rows are all read through one snapshot, so the versions in the view
 * belong to the rows beside them. The steps run in a fixed order: dictionaries decide which values
 * are taken, and those values supply the resource and term ids to look up. Entries therefore stand
 * in that order too, by id within each table, and are encoded before the snapshot is committed.
 */
#include "store/catalog/dictionary_catalog.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <unordered_set>

#include "kiln/db/collections.h"
#include "kiln/db/record.h"
#include "kiln/db/value.h"
#include "store/catalog/runtime_catalog.h"

namespace slot::store {

namespace {

namespace rc = slot::runtimecatalog;

constexpr std::string_view kDictionaries = "qeva_dictionaries";
constexpr std::string_view kValues = "qeva_dictionary_values";
constexpr std::string_view kTerms = "qeva_i18n_terms";
constexpr std::string_view kResources = "qeva_resource_library";

// Ids per lookup query.
constexpr size_t kManyBatch = 100;

// A record of an active mirrored collection as its public export, as a JSON object.
using Rec = boost::json::object;

Error notSynced() { return Error::New("Collection未同步或已退役", kiln::ErrorKind::kNotFound); }

// The collection of an active synced table, read through the snapshot.
Result<kiln::db::CollectionPtr> activeCollection(const kiln::db::Db& db, std::string_view table) {
  // A missing status row, a status other than active and a missing collection all give the same
  // not-found error; other database errors pass through unchanged.
  auto row = db.NewQuery(
                   "SELECT slot_sync_collections_status AS status FROM slot_sync_collections "
                   "WHERE slot_sync_collections_name = {:name} LIMIT 1")
                 .Bind("name", table)
                 .One();
  if (!row.ok()) {
    if (row.error().Is(kiln::db::ErrNoRows())) return notSynced();
    return row.error();
  }
  if (row->Text("status") != kCollectionActive) return notSynced();
  auto c = kiln::db::FindCollectionByNameOrId(db, table);
  if (!c.ok()) return c.error().Is(kiln::db::ErrNoRows()) ? notSynced() : c.error();
  return c;
}

// `where` goes into the SQL text as it stands, so values must come in through `params` and never
// be written into the clause. The binary collation gives byte order on id whatever collation the
// column declares.
Result<std::vector<Rec>> query(const kiln::db::Db& db, const kiln::db::CollectionPtr& c, const std::string& where,
                               const kiln::db::Params& params) {
  std::vector<Rec> out;
  auto q = db.NewQuery(fmt::format("SELECT * FROM {} {} ORDER BY \"id\" COLLATE BINARY",
                                   kiln::db::QuoteIdentUnchecked(c->name), where));
  q.Bind(params);
  Error err = q.Each([&](const kiln::db::Row& row) -> Error {
    auto rec = kiln::db::Record::FromRow(c, row);
    if (!rec.ok()) return rec.error();
    out.push_back(kiln::db::ToJSON(rec->PublicExport()));
    return {};
  });
  if (err) return err;
  return out;
}

// Every record of the table in id order.
Result<std::vector<Rec>> list(const kiln::db::Db& db, std::string_view table) {
  auto c = activeCollection(db, table);
  if (!c.ok()) return c.error();
  return query(db, *c, "", {});
}

// The records with these ids (trimmed; blank and repeated ids dropped; missing ones absent), in id order.
Result<std::vector<Rec>> getMany(const kiln::db::Db& db, std::string_view table, const std::set<std::string>& ids) {
  // The collection is checked before the ids are looked at, so an inactive table is an error even
  // when `ids` is empty.
  auto c = activeCollection(db, table);
  if (!c.ok()) return c.error();
  std::vector<Rec> out;
  std::vector<std::string> batch;
  // Queries the collected batch and empties it for the next one. Two ids give the clause `"id" IN
  // ({:id0},{:id1})`, with each id bound under its own name.
  auto run = [&]() -> Error {
    if (batch.empty()) return {};
    kiln::db::Params params;
    std::string in;
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string name = fmt::format("id{}", i);
      if (!in.empty()) in += ",";
      in += "{:" + name + "}";
      params.emplace(name, batch[i]);
    }
    auto recs = query(db, *c, "WHERE \"id\" IN (" + in + ")", params);
    if (!recs.ok()) return recs.error();
    for (auto& r : *recs) out.push_back(std::move(r));
    batch.clear();
    return {};
  };
  // Trimming into a second set merges ids that differ only in outer blanks, such as "a" and " a".
  // The set's byte order matches the query's, so batches appended one after another stay in id
  // order overall.
  std::set<std::string> trimmed;
  for (const auto& id : ids) {
    const size_t b = id.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    trimmed.insert(id.substr(b, id.find_last_not_of(" \t\r\n") - b + 1));
  }
  for (const auto& id : trimmed) {
    batch.push_back(id);
    if (batch.size() == kManyBatch) KILN_TRY(run());
  }
  // Runs the remainder: 250 ids make queries of 100, 100 and 50. After exactly 200 the batch is
  // empty and this returns without a query.
  KILN_TRY(run());
  return out;
}

// A member the record lacks is written as null, so entries of one table have the same keys.
rc::Entry pick(std::string_view entity, const Rec& rec, std::initializer_list<std::string_view> members) {
  rc::Entry e;
  e.Entity = std::string(entity);
  e.Data["id"] = catalogString(rec, "id");
  for (auto m : members) {
    const auto* v = rec.if_contains(m);
    e.Data[m] = v ? *v : boost::json::value(nullptr);
  }
  return e;
}

}  // namespace

Result<rc::View> DictionaryCatalog(const Store& s, const rc::View* current) {
  auto snap = s.App().BeginReadSnapshot();
  if (!snap.ok()) return snap.error();
  const Store r = s.WithCatalogReader(snap->db());
  const kiln::db::Db& db = snap->db();

  upstream::Manifest manifest;
  if (Error err = r.Meta(kMetaManifest, manifest)) return err;
  rc::View view;
  view.SourceInstance = manifest.SourceInstance;
  view.SourceGeneration = manifest.SourceGeneration;
  view.ManifestVersion = manifest.ManifestVersion;
  view.TerminalID = manifest.TerminalID;
  view.AppCode = manifest.AppCode;
  // The version map is optional and must exist before the loop below writes through it.
  view.TableVersions.emplace();
  for (auto table : {kDictionaries, kValues, kTerms, kResources}) {
    auto st = r.ExistingState(table);
    // A missing state row is not returned as a database error; it falls through to the "not ready"
    // error, which names the table.
    if (!st.ok() && !st.error().Is(kiln::db::ErrNoRows())) return st.error();
    if (!st.ok() || st->Status != kStatusReady) {
      return Error::New(fmt::format("dictionary table not ready: {}", table));
    }
    (*view.TableVersions)[std::string(table)] = st->Applied;
  }

  if (current != nullptr) {
    rc::View probe = view;
    // A higher source generation alone must not force a rebuild. With 7 stored and 5 in `current`,
    // the probe compares as 5; with 4 stored it stays 4. The view returned on a match keeps the
    // generation of `current`.
    if (probe.SourceGeneration >= current->SourceGeneration) probe.SourceGeneration = current->SourceGeneration;
    if (rc::SameIdentity(probe, *current)) {
      rc::View same = *current;
      same.Entries.clear();
      return same;
    }
  }

  auto dictionaries = list(db, kDictionaries);
  if (!dictionaries.ok()) return dictionaries.error();
  std::unordered_set<std::string> included;
  for (const auto& d : *dictionaries) {
    if (catalogString(d, "dictionaries_scope") != "public" || !catalogString(d, "dictionaries_deleted_at").empty()) {
      continue;
    }
    // Values are matched against these ids, so values of a private or deleted dictionary are left
    // out with it.
    included.insert(catalogString(d, "id"));
    view.Entries.push_back(pick(kDictionaries, d, {"dictionaries_code"}));
  }

  auto values = list(db, kValues);
  if (!values.ok()) return values.error();
  std::set<std::string> resourceIds;
  std::set<std::string> termIds;
  for (const auto& v : *values) {
    if (!included.contains(catalogString(v, "dictionary_values_dictionary")) ||
        !catalogString(v, "dictionary_values_deleted_at").empty()) {
      continue;
    }
    // Disabled values are kept and carry their enabled field; only deleted ones are skipped.
    view.Entries.push_back(pick(kValues, v,
                                {"dictionary_values_dictionary", "dictionary_values_value",
                                 "dictionary_values_name_term", "dictionary_values_sort", "dictionary_values_enabled",
                                 "dictionary_values_icon_type", "dictionary_values_icon_name",
                                 "dictionary_values_icon_resource"}));
    // Blank ids may enter both sets, since getMany drops them.
    resourceIds.insert(catalogString(v, "dictionary_values_icon_resource"));
    termIds.insert(catalogString(v, "dictionary_values_name_term"));
  }

  auto resources = getMany(db, kResources, resourceIds);
  if (!resources.ok()) return resources.error();
  for (const auto& res : *resources) {
    const std::string type = catalogString(res, "resources_type");
    // A value still carries its icon resource id when the resource is filtered out here or
    // missing, so a reader must expect ids without an entry.
    if (catalogString(res, "resources_status") != "active" || (type != "icon" && type != "image")) continue;
    view.Entries.push_back(pick(kResources, res, {"resources_sha256", "resources_mime_type"}));
  }

  auto terms = getMany(db, kTerms, termIds);
  if (!terms.ok()) return terms.error();
  for (const auto& t : *terms) view.Entries.push_back(pick(kTerms, t, {"terms_zh_cn", "terms_en_us", "terms_zh_tw"}));

  if (Error err = rc::EncodeEntries(view)) return err;
  if (Error err = snap->Commit()) return err;
  return view;
}

}  // namespace slot::store
