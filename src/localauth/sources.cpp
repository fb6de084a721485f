#include "localauth/sources.h"

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"
#include "kiln/core/parse.h"
#include "upstream/client.h"

namespace slot::localauth {

namespace db = kiln::db;

kiln::Result<std::string> StoreAuthSource::MetaJSON(std::string_view key) const { return store_.MetaJSON(key); }

kiln::Error StoreAuthSource::PutMetaJSON(std::string_view key, std::string_view json) const {
  return store_.PutMetaJSON(key, json);
}

kiln::Result<store::State> StoreAuthSource::ExistingState(std::string_view table) const {
  return store_.ExistingState(table);
}

kiln::Error StoreAuthSource::requireActive(std::string_view collection) const {
  auto sc = store_.SyncCollection(collection);
  if (!sc.ok() || sc->Status != store::kCollectionActive) {
    return kiln::Error::New("Collection未同步或已退役");
  }
  return {};
}

kiln::Result<db::RecordMap> StoreAuthSource::Get(std::string_view collection, std::string_view id) const {
  KILN_TRY(requireActive(collection));
  auto r = db::FindRecordById(store_.App(), collection, id);
  if (!r.ok()) return r.error();
  return r->PublicExport();
}

kiln::Result<std::vector<db::RecordMap>> StoreAuthSource::ListFiltered(std::string_view collection,
                                                                       std::string_view filter,
                                                                       std::string_view sort,
                                                                       const db::Params& params) const {
  KILN_TRY(requireActive(collection));
  auto c = db::FindCollectionByNameOrId(store_.App(), collection);
  if (!c.ok()) return c.error();
  kiln::filter::RecordQuery q;
  q.filter = std::string(filter);
  q.params = params;
  q.sort = kiln::TrimSpace(sort).empty() ? std::string("+id") : std::string(sort);
  auto sel = kiln::filter::NewRecordSelect(store_.App(), **c, q);
  if (!sel.ok()) return sel.error();
  std::vector<db::RecordMap> out;
  kiln::Error err = db::EachRecord(store_.App(), *c, *sel, [&](db::Record& r) {
    out.push_back(r.PublicExport());
    return kiln::Error();
  });
  if (err) return err;
  return out;
}

kiln::Result<std::optional<boost::json::object>> ClientKeySource::JWKS(const kiln::Context& ctx) {
  return client_.JWKS(ctx);
}

}  // namespace slot::localauth
