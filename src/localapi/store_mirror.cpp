#include "localapi/store_mirror.h"

#include "upstream/records.h"

namespace slot::localapi {

kiln::Result<RecordMap> StoreMirror::Get(std::string_view table, std::string_view id) const {
  return store_.Get(table, id);
}

kiln::Result<std::map<std::string, RecordMap>> StoreMirror::GetMany(std::string_view table,
                                                                    const std::vector<std::string>& ids) const {
  return store_.GetMany(table, ids);
}

kiln::Result<std::vector<RecordMap>> StoreMirror::ListFiltered(std::string_view table, std::string_view filter,
                                                               std::string_view sort,
                                                               const kiln::db::Params& params) const {
  return store_.ListFiltered(table, filter, sort, params);
}

kiln::Result<std::string> StoreMirror::ManifestAppCode() const {
  upstream::Manifest m;
  if (auto err = store_.Meta(store::kMetaManifest, m)) return err;
  return m.AppCode;
}

}  // namespace slot::localapi
