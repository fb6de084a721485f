#include "localauth/sources.h"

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

kiln::Result<db::RecordMap> StoreAuthSource::Get(std::string_view collection, std::string_view id) const {
  return store_.Get(collection, id);
}

kiln::Result<std::vector<db::RecordMap>> StoreAuthSource::ListFiltered(std::string_view collection,
                                                                       std::string_view filter,
                                                                       std::string_view sort,
                                                                       const db::Params& params) const {
  return store_.ListFiltered(collection, filter, sort, params);
}

kiln::Result<std::optional<boost::json::object>> ClientKeySource::JWKS(const kiln::Context& ctx) {
  return client_.JWKS(ctx);
}

}  // namespace slot::localauth
