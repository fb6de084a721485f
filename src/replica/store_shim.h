#pragma once

// Store operations the sync pass needs that the store does not offer yet: the runtime catalog
// plan, the checkpoint clear, the catalog table list and assignment check, the dictionary catalog
// build and the record files of a page. Each does the least the pass needs and is replaced by the
// store's own operation as it arrives.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/json/record.h"
#include "runtimecatalog/catalog.h"
#include "store/store.h"
#include "upstream/records.h"

namespace slot::replica::shim {

// The meta value "runtime_catalog_plan".
struct RuntimeCatalogPlan {
  bool Blocked = false;
  std::int64_t ManifestVersion = 0;
  std::optional<std::map<std::string, std::int64_t>> Targets;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("blocked", &RuntimeCatalogPlan::Blocked),
                     j::Field("manifest_version", &RuntimeCatalogPlan::ManifestVersion),
                     j::Field("targets", &RuntimeCatalogPlan::Targets));
  }
};

kiln::Error SetRuntimeCatalogPlan(const store::Store& s, const RuntimeCatalogPlan& plan);
kiln::Error ClearRuntimeCatalog(const store::Store& s);
bool IsRuntimeCatalogTable(std::string_view table);
bool RuntimeCatalogAssignmentChanged(const upstream::Manifest& before, const upstream::Manifest& after);
kiln::Result<runtimecatalog::View> DictionaryCatalog(const store::Store& s, const runtimecatalog::View& current);

kiln::Result<std::vector<store::FileRef>> MissingFiles(const store::Store& s, std::string_view table,
                                                       const std::vector<boost::json::object>& records);
kiln::Error PutSyncedFile(const store::Store& s, const store::FileRef& file, std::string_view data);

}  // namespace slot::replica::shim
