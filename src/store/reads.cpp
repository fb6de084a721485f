/*
 * Serves reads of mirrored collections. A name is first checked against its sync status, then
 * resolved to a local collection, and the records found leave as public exports. Single, batched
 * and filtered reads all pass through that one check, so a retired collection is refused even
 * though its local table is still there. The id grouping is separate from this path: it only
 * builds filter text and parameters.
 */
#include <fmt/format.h>

#include <set>

#include "kiln/core/parse.h"
#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"
#include "store/store.h"

namespace slot::store {

const Error& ErrCollectionUnavailable() {
  static const Error& e = Error::Immortal("Collection未同步或已退役", kiln::ErrorKind::kNotFound);
  return e;
}

namespace {

// The ids trimmed, in first-seen order, without blanks or repeats.
std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : ids) {
    std::string id(kiln::TrimSpace(std::string_view(raw)));
    // The insert reports false for an id already seen, so {" a", "b", "a ", ""} gives {"a", "b"}.
    if (id.empty() || !seen.insert(id).second) continue;
    unique.push_back(std::move(id));
  }
  return unique;
}

}  // namespace

// Cuts the cleaned ids into runs of kGetManyGroup: 250 distinct ids give groups of 100, 100 and
// 50, and a list of blanks gives no group at all.
std::vector<ManyGroup> getManyGroups(const std::vector<std::string>& ids) {
  const std::vector<std::string> unique = uniqueIDs(ids);
  std::vector<ManyGroup> out;
  for (size_t start = 0; start < unique.size(); start += kGetManyGroup) {
    ManyGroup g;
    for (size_t i = start; i < unique.size() && i < start + kGetManyGroup; ++i) {
      // Numbering restarts at id_0 in each group, because each filter travels with its own params.
      const std::string param = fmt::format("id_{}", i - start);
      if (!g.filter.empty()) g.filter += " || ";
      g.filter += "id = {:" + param + "}";
      g.params.emplace(param, unique[i]);
    }
    out.push_back(std::move(g));
  }
  return out;
}

Result<db::CollectionPtr> Store::activeCollection(std::string_view name) const {
  // The lookup's own error is not passed on: to a reader an unknown and a retired collection are
  // the same.
  auto sc = SyncCollection(name);
  // The status must be tested here, since retiring changes only the sync row and the lookup below
  // would still find the table.
  if (!sc.ok() || sc->Status != kCollectionActive) return ErrCollectionUnavailable();
  auto coll = db::FindCollectionByNameOrId(app_, name);
  if (!coll.ok()) return coll.error();
  return *coll;
}

Result<db::RecordMap> Store::Get(std::string_view name, std::string_view id) const {
  auto coll = activeCollection(name);
  if (!coll.ok()) return coll.error();
  auto rec = db::FindRecordById(reader(), *coll, id);
  if (!rec.ok()) return rec.error();
  return rec->PublicExport();
}

Result<std::map<std::string, db::RecordMap>> Store::GetMany(std::string_view name,
                                                             const std::vector<std::string>& ids) const {
  auto coll = activeCollection(name);
  if (!coll.ok()) return coll.error();
  std::map<std::string, db::RecordMap> out;
  // One statement for any number of ids.
  Error err = db::EachRecordByIds(reader(), *coll, uniqueIDs(ids), [&](db::Record& r) -> Error {
    // Keyed by the record's own id, so the result is in id order and not in the order asked for.
    out.insert_or_assign(r.Id(), r.PublicExport());
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::vector<db::RecordMap>> Store::ListFiltered(std::string_view name, std::string_view filter,
                                                       std::string_view sort, const db::Params& params) const {
  auto coll = activeCollection(name);
  if (!coll.ok()) return coll.error();
  kiln::filter::RecordQuery q;
  q.filter = std::string(filter);
  q.params = params;
  // A sort of blanks alone counts as none and falls back to the id, which keeps the order of the
  // result fixed.
  q.sort = kiln::TrimSpace(sort).empty() ? std::string("+id") : std::string(sort);
  // These filters are the server's own, never a caller's text.
  q.options.allowHidden = true;
  auto sel = kiln::filter::NewRecordSelect(app_, **coll, q);
  if (!sel.ok()) return sel.error();
  std::vector<db::RecordMap> out;
  Error err = db::EachRecord(reader(), *coll, *sel, [&](db::Record& r) -> Error {
    out.push_back(r.PublicExport());
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::vector<db::RecordMap>> Store::List(std::string_view name) const { return ListFiltered(name, "", "+id", {}); }

}  // namespace slot::store
