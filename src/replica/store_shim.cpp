/*
 * Writes and clears the runtime catalog's stored plan and checkpoint, and decides whether a new
 * manifest assigns the catalog's tables differently. One fixed table list drives both the
 * membership test and that comparison, which first reduces each manifest to a map from table name
 * to collection id. The store is passed into each call that needs it, and nothing is remembered
 * between calls.
 */
#include "replica/store_shim.h"

#include <algorithm>
#include <array>

#include "kiln/db/query.h"

namespace slot::replica::shim {

namespace {

// Change the 16 together with the list: with fewer names the array would be padded with empty
// ones, and an empty table name would then match.
constexpr std::array<std::string_view, 16> kRuntimeCatalogTables = {
    "qeva_space_hotels",          "qeva_space_buildings",        "qeva_space_floors",
    "qeva_space_room_types",      "qeva_space_rooms",            "qeva_space_areas",
    "qeva_space_room_virtuals",   "qeva_device_network_devices", "qeva_device_deployments",
    "qeva_config_templates",      "qeva_config_loop_types",      "qeva_config_loop_templates",
    "qeva_config_channels",       "qeva_config_air_definitions", "qeva_config_scenes",
    "qeva_config_scene_actions"};

// Other tables are dropped here, so changes to them never count. A name listed twice keeps its
// last id.
std::map<std::string, std::string> catalogAssignment(const upstream::Manifest& m) {
  std::map<std::string, std::string> out;
  for (const auto& t : m.Tables) {
    if (IsRuntimeCatalogTable(t.Collection)) out[t.Collection] = t.CollectionID;
  }
  return out;
}

}  // namespace

kiln::Error SetRuntimeCatalogPlan(const store::Store& s, const RuntimeCatalogPlan& plan) {
  return s.PutMeta(store::kMetaRuntimeCatalogPlan, plan);
}

// One statement removes the checkpoint and its chunks, so neither is left without the other. The
// number of rows deleted is not looked at.
kiln::Error ClearRuntimeCatalog(const store::Store& s) {
  auto n = s.App()
               .NewQuery("DELETE FROM slot_meta WHERE slot_meta_key = {:key} OR slot_meta_key LIKE {:chunks}")
               .Bind("key", std::string(store::kMetaRuntimeCatalogCheckpoint))
               .Bind("chunks", std::string(store::kMetaRuntimeCatalogChunkPrefix) + "%")
               .Execute();
  return n.ok() ? kiln::Error() : n.error();
}

bool IsRuntimeCatalogTable(std::string_view table) {
  return std::find(kRuntimeCatalogTables.begin(), kRuntimeCatalogTables.end(), table) != kRuntimeCatalogTables.end();
}

// Walks the earlier assignment only. From {A: 1}, {A: 3} or an empty map is a change, while {A: 1,
// B: 2} is not, since B is merely new.
bool RuntimeCatalogAssignmentChanged(const upstream::Manifest& before, const upstream::Manifest& after) {
  const auto a = catalogAssignment(after);
  for (const auto& [name, id] : catalogAssignment(before)) {
    auto it = a.find(name);
    if (it == a.end() || it->second != id) return true;
  }
  return false;
}

kiln::Result<runtimecatalog::View> DictionaryCatalog(const store::Store&, const runtimecatalog::View&) {
  return kiln::Error::New("dictionary catalog build unavailable");
}

kiln::Result<std::vector<store::FileRef>> MissingFiles(const store::Store&, std::string_view,
                                                       const std::vector<boost::json::object>&) {
  return std::vector<store::FileRef>{};
}

kiln::Error PutSyncedFile(const store::Store&, const store::FileRef&, std::string_view) { return {}; }

}  // namespace slot::replica::shim
