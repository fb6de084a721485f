// The per-record read rules of the request authorizer: which mirrored records a user may read,
// the place and hotel a record belongs to, and the partner's review predicates.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "localapi/authorizer.h"
#include "localapi/terms.h"
#include "kiln/core/nil.h"

namespace slot::localapi {

namespace {

constexpr std::string_view kTableSpaceResults = "sys_ops_space_results";
constexpr std::string_view kTableResources = "qeva_resource_library";
constexpr std::string_view kTableArtifacts = "qeva_device_artifacts";
constexpr std::string_view kTableArtifactScopes = "qeva_config_artifact_scopes";
constexpr std::string_view kTableDictionaries = "qeva_dictionaries";
constexpr std::string_view kTableDictionaryValues = "qeva_dictionary_values";
constexpr std::string_view kTableDeployments = "qeva_device_deployments";
constexpr std::string_view kTableTemplates = "qeva_config_templates";
constexpr std::string_view kTableScenes = "qeva_config_scenes";
constexpr std::string_view kTableTrees = "qeva_device_trees";
constexpr std::string_view kAdminRole = "SYS_ADMIN";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool flagSet(const RecordMap& record, std::string_view field) {
  const std::string text = printed(record, field);
  return text == "true" || text == "1";
}

// How a table's records name their place.
enum class ScopeRule { kOwnID, kField, kVia, kDevice, kDeviceOwnID };
struct ScopeRow {
  std::string_view table;
  ScopeRule rule;
  std::string_view kind;
  std::string_view field;      // the record's field (the id of the via record for kVia)
  std::string_view viaTable;   // kVia: the record named by `field`
  std::string_view viaField;   // kVia: the field of that record
};

constexpr ScopeRow kScopeRows[] = {
    {kTableHotelGroups, ScopeRule::kOwnID, kScopeHotelGroup, "", "", ""},
    {kTableHotels, ScopeRule::kOwnID, kScopeHotel, "", "", ""},
    {kTableBuildings, ScopeRule::kOwnID, kScopeBuilding, "", "", ""},
    {kTableFloors, ScopeRule::kOwnID, kScopeFloor, "", "", ""},
    {kTableRooms, ScopeRule::kOwnID, kScopeRoom, "", "", ""},
    {kTableAreas, ScopeRule::kOwnID, kScopeArea, "", "", ""},
    // Room types are read at their hotel, never as a place of their own.
    {kTableRoomTypes, ScopeRule::kField, kScopeHotel, "room_types_hotel", "", ""},
    {"qeva_space_room_virtuals", ScopeRule::kField, kScopeRoom, "room_virtuals_room", "", ""},
    {"qeva_space_hotel_integrations", ScopeRule::kField, kScopeHotel, "hotel_integrations_hotel", "", ""},
    {kTableDeployments, ScopeRule::kField, kScopeRoom, "deployments_room", "", ""},
    {kTableTrees, ScopeRule::kField, kScopeHotel, "trees_hotel", "", ""},
    {"qeva_device_tree_nodes", ScopeRule::kVia, kScopeHotel, "tree_nodes_tree", kTableTrees, "trees_hotel"},
    {"qeva_device_tree_bindings", ScopeRule::kDevice, "", "tree_bindings_device", "", ""},
    {"qeva_device_network_devices", ScopeRule::kDeviceOwnID, "", "", "", ""},
    {"qeva_device_lifecycle_events", ScopeRule::kDevice, "", "lifecycle_events_device", "", ""},
    {kTableTemplates, ScopeRule::kField, kScopeHotel, "templates_hotel", "", ""},
    {"qeva_config_loop_templates", ScopeRule::kVia, kScopeHotel, "loop_templates_template", kTableTemplates,
     "templates_hotel"},
    {"qeva_config_channels", ScopeRule::kVia, kScopeHotel, "channels_template", kTableTemplates, "templates_hotel"},
    {"qeva_config_air_definitions", ScopeRule::kVia, kScopeHotel, "air_definitions_template", kTableTemplates,
     "templates_hotel"},
    {"qeva_config_loop_types", ScopeRule::kField, kScopeHotel, "loop_types_hotel", "", ""},
    {kTableScenes, ScopeRule::kField, kScopeHotel, "scenes_hotel", "", ""},
    {"qeva_config_scene_actions", ScopeRule::kVia, kScopeHotel, "scene_actions_scene", kTableScenes, "scenes_hotel"},
};

// The field naming the place above a place of this kind, and that place's kind.
std::string_view parentFieldOf(std::string_view kind) {
  if (kind == kScopeArea) return "areas_room";
  if (kind == kScopeRoom) return "rooms_floor";
  if (kind == kScopeFloor) return "floors_building";
  if (kind == kScopeBuilding) return "buildings_hotel";
  if (kind == kScopeHotel) return "hotels_group";
  if (kind == kScopeHotelGroup) return "hotel_groups_parent";
  return {};
}
std::string_view parentKindOf(std::string_view kind) {
  if (kind == kScopeArea) return kScopeRoom;
  if (kind == kScopeRoom) return kScopeFloor;
  if (kind == kScopeFloor) return kScopeBuilding;
  if (kind == kScopeBuilding) return kScopeHotel;
  return kScopeHotelGroup;
}

const ScopeRow* scopeRowFor(std::string_view table) {
  for (const ScopeRow& r : kScopeRows) {
    if (r.table == table) return &r;
  }
  return nullptr;
}

// Tables whose records name their hotel in one of these fields, tried in this order.
constexpr std::string_view kDirectHotelTables[] = {kTableBuildings, kTableRoomTypes, "qeva_space_hotel_integrations",
                                                   kTableTrees,     kTableTemplates, kTableScenes};
constexpr std::string_view kDirectHotelFields[] = {"buildings_hotel", "room_types_hotel", "hotel_integrations_hotel",
                                                   "trees_hotel",     "templates_hotel",  "scenes_hotel"};

}  // namespace

bool RequestReadAuthorizer::canRead(std::string_view tableName, std::string_view module, const RecordMap& record) {
  if (tableName == kTableSpaceResults) return canReadSpaceResult(record);
  const std::string_view mod = module.empty() ? moduleFor(tableName) : module;

  if (startsWith(tableName, "sys_auth_")) {
    if (userID_.empty()) return false;
    if (tableName == kTableUsers) return printed(record, "id") == userID_;
    // Each of these tables names its owner in one field; another field ending in "_user" (an
    // approver, a creator) must never grant the read.
    std::string_view owner;
    if (tableName == kTableUserApps) owner = "user_apps_user";
    if (tableName == kTableUserRoles) owner = "user_roles_user";
    if (tableName == kTableLoginIDs) owner = "login_ids_user";
    if (owner.empty() || fieldOf(record, owner) == nullptr) return false;
    return printed(record, owner) == userID_;
  }
  if (tableName == kTableAppCatalog) {
    settleApp();
    if (appUnknown_) return false;
    return equalFold(printed(record, "catalog_code"), appCode_);
  }
  if (tableName == kTableDictionaries) return dictionaryVisible(&record);
  if (tableName == kTableDictionaryValues) {
    if (!valueString(record, "dictionary_values_deleted_at").empty()) return false;
    return dictionaryVisible(get(kTableDictionaries, printed(record, "dictionary_values_dictionary")));
  }
  if (tableName == kTableTerms) return true;
  if (tableName == kTableResources && flagSet(record, "resources_upgrade")) {
    if (flagSet(record, "resources_temporary")) {
      return !userID_.empty() && printed(record, "resources_owner") == userID_;
    }
    auto artifacts = resourceArtifacts(printed(record, "id"));
    if (!artifacts.ok()) return false;
    for (const RecordMap& a : *artifacts) {
      if (canRead(kTableArtifacts, kModuleConfig, a)) return true;
    }
    return false;
  }
  if (tableName == kTableArtifacts) {
    const std::string hotel = valueString(record, "artifacts_hotel");
    if (!hotel.empty()) {
      return rank(effectiveLevel(kScopeHotel, hotel, kModuleConfig)) > 0 &&
             rank(effectiveLevel(kScopeHotel, hotel, kModuleProject)) > 0;
    }
    for (const RecordMap& s : artifactScopes(printed(record, "id"))) {
      if (canRead(kTableArtifactScopes, kModuleConfig, s)) return true;
    }
    return false;
  }

  const ScopeRow* row = scopeRowFor(tableName);
  if (row != nullptr && (row->rule == ScopeRule::kDevice || row->rule == ScopeRule::kDeviceOwnID)) {
    // A device's place is held by deviceScopes_ and read in place; a record of the chunk being
    // checked comes with its place and floor looked up once by prefetchDeviceRooms.
    const DevicePlace* pre = chunkDevice(tableName, record);
    const RecordScope* scope =
        pre != nullptr ? pre->scope
                       : deviceScope(valueString(record, row->rule == ScopeRule::kDeviceOwnID ? "id" : row->field));
    if (scope == nullptr || scope->empty()) return readUnscoped(tableName, mod);
    auto level = [&](std::string_view m) {
      if (pre == nullptr || scope->kind != kScopeRoom || roomBindings()) return levelAt(scope->kind, scope->id, m, nullptr);
      return pre->hasFloor ? levelOnFloor(pre->floor, m, scope->id, nullptr) : std::string(kLevelNone);
    };
    if (rank(level(mod)) == 0) return false;
    return mod != kModuleConfig || rank(level(kModuleProject)) > 0;
  }
  const RecordScope scope = recordScope(tableName, record);
  if (!scope.empty()) {
    // A space record of the checked list is its own place: its parent is read from the record in
    // hand, which is the record `get` would find under its id (mirror ids are unique).
    const RecordMap* self =
        row != nullptr && row->rule == ScopeRule::kOwnID && seeded(tableName, record) ? &record : nullptr;
    if (rank(levelAt(scope.kind, scope.id, mod, self)) == 0) return false;
    return mod != kModuleConfig || rank(levelAt(scope.kind, scope.id, kModuleProject, self)) > 0;
  }
  return readUnscoped(tableName, mod);
}

std::optional<std::vector<std::string>> RequestReadAuthorizer::readRuleFields(std::string_view tableName) {
  const ScopeRow* row = scopeRowFor(tableName);
  if (row == nullptr) return std::nullopt;
  switch (row->rule) {
    case ScopeRule::kOwnID: {
      // The record is its own place: its id, and the parent its place is resolved through.
      std::vector<std::string> fields{"id"};
      if (const std::string_view parent = parentFieldOf(row->kind); !parent.empty()) fields.emplace_back(parent);
      return fields;
    }
    case ScopeRule::kField:
    case ScopeRule::kDevice:
      return std::vector<std::string>{"id", std::string(row->field)};
    case ScopeRule::kDeviceOwnID:
      return std::vector<std::string>{"id"};
    case ScopeRule::kVia:
      break;
  }
  return std::nullopt;
}

bool RequestReadAuthorizer::readUnscoped(std::string_view tableName, std::string_view mod) {
  if (mod == kModuleUser || startsWith(tableName, "sys_")) return false;
  // Records that belong to no place go by the user's first hotel with project access alone.
  const std::string* hotel = firstProjectHotel();
  if (hotel == nullptr) return false;
  if (mod == kModuleProject) return true;
  return rank(effectiveLevel(kScopeHotel, *hotel, mod)) > 0;
}

const std::string* RequestReadAuthorizer::firstProjectHotel() {
  if (!firstProjectHotel_) {
    std::optional<std::string> found;
    for (const RecordMap& h : list(kTableHotels)) {
      const std::string id = printed(h, "id");
      if (rank(effectiveLevel(kScopeHotel, id, kModuleProject)) > 0) {
        found = id;
        break;
      }
    }
    firstProjectHotel_.emplace(std::move(found));
  }
  return firstProjectHotel_->has_value() ? &**firstProjectHotel_ : nullptr;
}

kiln::Result<std::vector<RecordMap>> RequestReadAuthorizer::resourceArtifacts(const std::string& resourceID) {
  if (artifactsByResource_) {
    auto it = artifactsByResource_->find(resourceID);
    return it == artifactsByResource_->end() ? std::vector<RecordMap>{} : it->second;
  }
  return mirror_.ListFiltered(kTableArtifacts, "artifacts_resource={:id}", "+id",
                              {{"id", kiln::db::SqlValue(resourceID)}});
}

std::vector<RecordMap> RequestReadAuthorizer::artifactScopes(const std::string& artifactID) {
  if (scopesByArtifact_) {
    auto it = scopesByArtifact_->find(artifactID);
    return it == scopesByArtifact_->end() ? std::vector<RecordMap>{} : it->second;
  }
  auto scopes = mirror_.ListFiltered(kTableArtifactScopes,
                                     "artifact_scopes_artifact={:artifact} && artifact_scopes_status='active'", "+id",
                                     {{"artifact", kiln::db::SqlValue(artifactID)}});
  std::vector<RecordMap> out;
  if (!scopes.ok()) return out;
  for (RecordMap& s : *scopes) {
    // The filter already says so; checked again because the rule is about these values.
    if (printed(s, "artifact_scopes_artifact") == artifactID && printed(s, "artifact_scopes_status") == "active") {
      out.push_back(std::move(s));
    }
  }
  return out;
}

RecordScope RequestReadAuthorizer::recordScope(std::string_view tableName, const RecordMap& record) {
  if (tableName == kTableArtifactScopes) {
    const std::string kind = printed(record, "artifact_scopes_kind");
    if (kind == "hotel") return {std::string(kScopeHotel), valueString(record, "artifact_scopes_hotel")};
    if (kind == "template") {
      return {std::string(kScopeHotel),
              valueString(get(kTableTemplates, valueString(record, "artifact_scopes_template")), "templates_hotel")};
    }
    if (kind == "room_type") {
      return {std::string(kScopeHotel),
              valueString(get(kTableRoomTypes, valueString(record, "artifact_scopes_room_type")), "room_types_hotel")};
    }
    return {};
  }
  const ScopeRow* row = scopeRowFor(tableName);
  if (row == nullptr) return {};
  switch (row->rule) {
    case ScopeRule::kOwnID:
      return {std::string(row->kind), valueString(record, "id")};
    case ScopeRule::kField:
      return {std::string(row->kind), valueString(record, row->field)};
    case ScopeRule::kVia:
      return {std::string(row->kind), valueString(get(row->viaTable, valueString(record, row->field)), row->viaField)};
    case ScopeRule::kDevice:
      return activeDeviceScope(valueString(record, row->field));
    case ScopeRule::kDeviceOwnID:
      return activeDeviceScope(valueString(record, "id"));
  }
  return {};
}

void RequestReadAuthorizer::prefetchScopes(std::string_view tableName, const std::vector<RecordMap>& records) {
  prefetchScopesWith(nullptr, tableName, records);
}

void RequestReadAuthorizer::prefetchScopes(const kiln::Context& ctx, std::string_view tableName,
                                           const std::vector<RecordMap>& records) {
  listed_ += records.size();
  prefetchScopesWith(&ctx, tableName, records);
}

void RequestReadAuthorizer::prefetchScopesWith(const kiln::Context* ctx, std::string_view tableName,
                                               const std::vector<RecordMap>& records) {
  const ScopeRow* row = scopeRowFor(tableName);
  if (row == nullptr) return;
  if (row->rule == ScopeRule::kDevice || row->rule == ScopeRule::kDeviceOwnID) {
    // Device places come from per-device deployment reads unless every deployment is read.
    if (allDeployments_) {
      prefetchDeviceRooms(row->table, row->rule == ScopeRule::kDeviceOwnID ? "id" : row->field, records, ctx);
    }
    return;
  }
  if (row->rule == ScopeRule::kVia) {
    std::set<std::string, std::less<>> ids;
    for (const RecordMap& r : records) ids.insert(valueString(r, row->field));
    preload(row->viaTable, ids);
  }
  PendingPlaces pending;
  if (row->rule == ScopeRule::kOwnID) {
    // The records are their own places: start from the places above them.
    const std::string_view field = parentFieldOf(row->kind);
    if (field.empty()) return;
    std::unordered_set<std::string> parents;
    for (const RecordMap& r : records) parents.insert(valueString(r, field));
    pending[std::string(parentKindOf(row->kind))].insert(parents.begin(), parents.end());
  } else {
    for (const RecordMap& r : records) {
      RecordScope scope = recordScope(tableName, r);
      if (!scope.empty()) pending[scope.kind].insert(std::move(scope.id));
    }
  }
  prefetchPlaces(std::move(pending), ctx);
}

void RequestReadAuthorizer::bulkPreload(const kiln::Context& ctx, std::string_view tableName, size_t count) {
  // Below this many records the per-record reads cost less than reading the tables whole.
  constexpr size_t kBulkFrom = 50;
  if (count <= kBulkFrom) return;
  const ScopeRow* row = scopeRowFor(tableName);
  const bool devices = row != nullptr && (row->rule == ScopeRule::kDevice || row->rule == ScopeRule::kDeviceOwnID);
  const bool resources = tableName == kTableResources;
  const bool artifacts = resources || tableName == kTableArtifacts;
  if (devices && !allDeployments_) {
    // The first active deployment of each device in id order, as the per-device read takes it.
    // A deque grows without moving what it holds, so a long list is never held twice.
    std::deque<DeployedDevice> deployed;
    // Only the three fields this needs are read.
    kiln::Error err = mirror_.ScanFields(ctx, kTableDeployments, "deployments_status='active'", {}, "+id",
                                         {"deployments_status", "deployments_device", "deployments_room"},
                                         [&](const std::vector<const Value*>& d) -> kiln::Error {
                                           if (printed(d[0]) != "active") return {};
                                           std::string device = printed(d[1]);
                                           if (device.empty()) return {};
                                           deployed.push_back(
                                               {std::move(device), {std::string(kScopeRoom), printed(d[2])}});
                                           return {};
                                         });
    // A failed read leaves the per-device reads in place.
    if (!err) {
      auto byDevice = [](const DeployedDevice& a, const DeployedDevice& b) { return a.device < b.device; };
      // Stable, so each device's deployments stay in id order and the first is kept. Deployments
      // made in device order are often in order already.
      if (!std::is_sorted(deployed.begin(), deployed.end(), byDevice)) {
        std::stable_sort(deployed.begin(), deployed.end(), byDevice);
      }
      deployed.erase(std::unique(deployed.begin(), deployed.end(),
                                 [](const DeployedDevice& a, const DeployedDevice& b) { return a.device == b.device; }),
                     deployed.end());
      deployed.shrink_to_fit();
      deployed_ = std::move(deployed);
      deployedAt_ = 0;
      allDeployments_ = true;
    }
  }
  // Once the rooms of a long device list cost more read by id than every room's floor read once.
  constexpr size_t kRoomFloorsFrom = 1000;
  if (devices && allDeployments_ && deviceRoomsByID_ >= kRoomFloorsFrom) readWhole(ctx, kTableRooms, "rooms_floor");
  if (artifacts && !scopesByArtifact_) {
    TextMap<std::vector<RecordMap>> byArtifact;
    kiln::Error err = mirror_.Scan(ctx, kTableArtifactScopes, "artifact_scopes_status='active'", {}, "+id", 0,
                                   [&](RecordMap& s) -> kiln::Error {
                                     if (printed(s, "artifact_scopes_status") != "active") return {};
                                     byArtifact[printed(s, "artifact_scopes_artifact")].push_back(std::move(s));
                                     return {};
                                   });
    if (!err) scopesByArtifact_ = std::move(byArtifact);
  }
  if (resources && !artifactsByResource_) {
    TextMap<std::vector<RecordMap>> byResource;
    kiln::Error err = mirror_.Scan(ctx, kTableArtifacts, "", {}, "+id", 0, [&](RecordMap& a) -> kiln::Error {
      byResource[printed(a, "artifacts_resource")].push_back(std::move(a));
      return {};
    });
    if (!err) artifactsByResource_ = std::move(byResource);
  }
}

void RequestReadAuthorizer::prefetchDeviceRooms(std::string_view tableName, std::string_view deviceField,
                                                const std::vector<RecordMap>& records, const kiln::Context* ctx) {
  chunkRecords_ = nullptr;
  chunkDevices_.resize(records.size());
  std::set<std::string, std::less<>> roomIDs;
  bool placed = false;
  for (size_t i = 0; i < records.size(); ++i) {
    DevicePlace& d = chunkDevices_[i];
    d.scope = deviceScope(valueString(records[i], deviceField));
    d.hasFloor = false;
    if (d.scope == nullptr || d.scope->kind != kScopeRoom || d.scope->id.empty()) continue;
    placed = true;
    if (roomFloors_ == nullptr) roomIDs.insert(d.scope->id);
  }
  if (!roomIDs.empty()) {
    deviceRoomsByID_ += roomIDs.size();
    auto rooms = mirror_.GetMany(kTableRooms, std::vector<std::string>(roomIDs.begin(), roomIDs.end()));
    if (rooms.ok()) {
      // The rooms of this chunk's devices stand in the rooms cache until the next chunk's replace
      // them: a long device list never holds the rooms of all its devices.
      auto list = std::make_shared<std::vector<RecordMap>>();
      list->reserve(rooms->size());
      for (auto& [id, room] : *rooms) list->push_back(std::move(room));
      seedChunk(kTableRooms, std::move(list));
    }
  }
  // Each device's floor as its check finds it, looked up once here.
  PendingPlaces pending;
  std::set<std::string, std::less<>>& floors = pending[std::string(kScopeFloor)];
  std::string held;
  const std::string* previous = nullptr;
  for (DevicePlace& d : chunkDevices_) {
    if (d.scope == nullptr || d.scope->kind != kScopeRoom || d.scope->id.empty()) continue;
    const std::string* floor = roomFloor(d.scope->id, nullptr, held);
    if (floor == nullptr) continue;
    d.hasFloor = true;
    d.floor = *floor;
    // Devices in id order often lie on one floor: each floor goes into the set once per run.
    if (previous == nullptr || *previous != d.floor) floors.insert(d.floor);
    previous = &d.floor;
  }
  if (placed) prefetchPlaces(std::move(pending), ctx);
  // Valid while these records stay the table's seeded list (seedChunk and prime let it go).
  Table& t = table(tableName);
  if (t.list.get() == &records) {
    chunkTable_ = tableName;
    chunkRecords_ = &records;
  }
}

const RequestReadAuthorizer::DevicePlace* RequestReadAuthorizer::chunkDevice(std::string_view tableName,
                                                                            const RecordMap& record) const {
  if (chunkRecords_ == nullptr || tableName != chunkTable_ || chunkRecords_->size() != chunkDevices_.size()) {
    return nullptr;
  }
  const std::less<const RecordMap*> before;
  const RecordMap* first = chunkRecords_->data();
  if (before(&record, first) || !before(&record, first + chunkRecords_->size())) return nullptr;
  return &chunkDevices_[static_cast<size_t>(&record - first)];
}

RecordScope RequestReadAuthorizer::activeDeviceScope(std::string_view deviceID) {
  const RecordScope* scope = deviceScope(deviceID);
  return scope == nullptr ? RecordScope{} : *scope;
}

const RecordScope* RequestReadAuthorizer::findDeployed(std::string_view deviceID) {
  const size_t n = deployed_.size();
  auto before = [&](size_t i) { return std::string_view(deployed_[i].device) < deviceID; };
  // The first entry not before the device: at the last lookup's end or just after it when the
  // devices come in id order, else found by bisection.
  size_t at = deployedAt_;
  if (at < n && before(at)) ++at;
  if (!((at == n || !before(at)) && (at == 0 || before(at - 1)))) {
    at = static_cast<size_t>(std::partition_point(deployed_.begin(), deployed_.end(),
                                                  [&](const DeployedDevice& d) {
                                                    return std::string_view(d.device) < deviceID;
                                                  }) -
                             deployed_.begin());
  }
  deployedAt_ = at;
  return at < n && deployed_[at].device == deviceID ? &deployed_[at].scope : nullptr;
}

const RecordScope* RequestReadAuthorizer::deviceScope(std::string_view deviceID) {
  // A record that names no device has no deployment to look for.
  if (deviceID.empty()) return nullptr;
  // Once every deployment is read, its answer stands over one read before for the device alone.
  if (allDeployments_) {
    if (const RecordScope* found = findDeployed(deviceID)) return found;
  }
  if (!deviceScopes_.empty()) {
    if (auto it = deviceScopes_.find(deviceID); it != deviceScopes_.end()) return &it->second;
  }
  if (allDeployments_) return nullptr;
  auto deployments = mirror_.ListFiltered(kTableDeployments,
                                          "deployments_device={:device} && deployments_status='active'", "+id",
                                          {{"device", kiln::db::SqlValue(std::string(deviceID))}});
  if (!deployments.ok()) return nullptr;
  for (const RecordMap& d : *deployments) {
    if (printed(d, "deployments_device") != deviceID || printed(d, "deployments_status") != "active") continue;
    // A deployment without a room prints "<nil>", a place that never resolves: the device's
    // records are then unreadable instead of falling back to the user's first hotel.
    return &deviceScopes_.emplace(std::string(deviceID), RecordScope{std::string(kScopeRoom), printed(d, "deployments_room")})
                .first->second;
  }
  return nullptr;
}

std::string RequestReadAuthorizer::chainHotel(std::string_view parentTable, const RecordMap& record,
                                              std::string_view field) {
  const RecordMap* parent = get(parentTable, printed(record, field));
  // A broken link gives a text that equals no hotel id.
  if (parent == nullptr) return std::string(kiln::kNilText);
  return hotelFor(parentTable, parent);
}

std::string RequestReadAuthorizer::hotelFor(std::string_view tableName, const RecordMap* record) {
  if (record == nullptr) return {};
  if (tableName == kTableHotels) return printed(*record, "id");
  if (tableName == kTableFloors) {
    const RecordMap* building = get(kTableBuildings, printed(*record, "floors_building"));
    return building == nullptr ? std::string(kiln::kNilText) : printed(*building, "buildings_hotel");
  }
  if (tableName == kTableRooms) return chainHotel(kTableFloors, *record, "rooms_floor");
  if (tableName == kTableAreas) return chainHotel(kTableRooms, *record, "areas_room");
  if (tableName == kTableDeployments) return chainHotel(kTableRooms, *record, "deployments_room");
  if (tableName == "qeva_space_room_virtuals") return chainHotel(kTableRooms, *record, "room_virtuals_room");
  bool direct = false;
  for (std::string_view t : kDirectHotelTables) direct = direct || t == tableName;
  if (direct) {
    for (std::string_view f : kDirectHotelFields) {
      std::string hotel = valueString(*record, f);
      if (!hotel.empty()) return hotel;
    }
  }
  const RecordScope scope = recordScope(tableName, *record);
  if (scope.empty()) return {};
  if (scope.kind == kScopeHotel) return scope.id;
  const ScopePath path = scopePath(scope.kind, scope.id);
  if (!path.ok) return {};
  auto hotel = path.path.find(kScopeHotel);
  return hotel == path.path.end() ? std::string() : hotel->second;
}

bool RequestReadAuthorizer::configurationMatchesHotel(std::string_view resource, const RecordMap& record,
                                                      std::string_view hotelID) {
  if (resource == "resources") return true;
  if (resource == "artifacts") {
    for (const RecordMap& s : artifactScopes(printed(record, "id"))) {
      if (hotelFor(kTableArtifactScopes, &s) == hotelID) return true;
    }
    return false;
  }
  const std::string hotel = hotelFor(configurationTables(resource), &record);
  return hotel.empty() || hotel == hotelID;
}

bool RequestReadAuthorizer::dictionaryVisible(const RecordMap* dictionary) {
  if (dictionary == nullptr) return false;
  if (!valueString(*dictionary, "dictionaries_deleted_at").empty()) return false;
  const std::string scope = printed(*dictionary, "dictionaries_scope");
  if (scope == "public") return true;
  if (scope == "app") {
    const std::string app = appID();
    return !app.empty() && app == printed(*dictionary, "dictionaries_app");
  }
  return false;
}

std::string RequestReadAuthorizer::appID() {
  // An app that is not known owns no catalog row, even one whose code is blank.
  if (appCode_.empty()) return {};
  for (const RecordMap& c : list(kTableAppCatalog)) {
    if (equalFold(valueString(c, "catalog_code"), appCode_)) return printed(c, "id");
  }
  return {};
}

bool RequestReadAuthorizer::isAdminRole(const RecordMap& binding) {
  const RecordMap* role = get(kTableRoles, valueString(binding, "user_roles_role"));
  return role != nullptr && printed(*role, "roles_code") == kAdminRole && printed(*role, "roles_status") == "active";
}

bool RequestReadAuthorizer::canReviewRootGroup() {
  for (const RecordMap& b : bindings()) {
    if (isAdminRole(b)) return true;
  }
  return false;
}

bool RequestReadAuthorizer::canReviewSpace(std::string_view kind, std::string_view id) {
  if (kind == "root_group_request" && id.empty()) return canReviewRootGroup();
  if (rank(effectiveLevel(kind, id, kModuleProject)) < 3) return false;
  Place p;
  resolve(kind, id, p);
  if (!p.ok) return false;
  loadAuthorization();
  for (size_t i = 0; i < bindings_.size(); ++i) {
    if (isAdminRole(bindings_[i]) && covers(bindingViews_[i], kind, id, p)) return true;
  }
  return false;
}

bool RequestReadAuthorizer::canReadImagePicker(std::string_view hotelID) {
  settleApp();
  if (!zantoApp(appCode_)) return false;
  const RecordMap* hotel = get(kTableHotels, hotelID);
  if (hotel == nullptr || archived(*hotel)) return false;
  return rank(effectiveLevel(kScopeHotel, hotelID, kModuleProject)) >= 1 &&
         rank(effectiveLevel(kScopeHotel, hotelID, kModuleConfig)) >= 1;
}

bool RequestReadAuthorizer::canReadSpaceResult(const RecordMap& record) {
  if (!zantoApp(appCode_) || valueString(record, "space_results_app") != "zanto") return false;
  const std::string scope = valueString(record, "space_results_scope");
  const std::string target = valueString(record, "space_results_scope_target");
  if (scope != "root_group_creation") return rank(effectiveLevel(scope, target, kModuleProject)) > 0;
  return !target.empty() && valueString(record, "space_results_kind") == "hotel-groups" &&
         valueString(record, "space_results_action") == "create" && !userID_.empty() &&
         valueString(record, "space_results_actor") == userID_ && canReviewRootGroup();
}

}  // namespace slot::localapi
