/*
 * Describes, as constant tables, which mirrored table, sort list, permission module, hotel path
 * and filter fields belong to a resource name, and answers lookups over them by linear scan. The
 * tables other than the device display one share the catalogue's names as their key, so a renamed
 * resource has to be renamed in each table that lists it, or its lookups quietly stop matching. A
 * miss is not an error: the caller gets null, false or an empty view. The id list parser stands
 * apart and uses none of the tables. Nothing here changes at run time, so calls may come in any
 * order.
 */
#include "localapi/resources.h"

#include <set>

#include <fmt/format.h>

#include "kiln/core/parse.h"

namespace slot::localapi {

namespace {

// The prefix cannot be derived from the resource name, so it is spelled out in each row: "apps"
// has the prefix "catalog", "devices" has "network_devices" and "virtual-rooms" has
// "room_virtuals". The status is empty for "space-execution-results" and "lifecycle-events". A
// sort list is made of comma-separated fields with a sign in front; where it ends in "+id", the
// record id settles ties between rows that are equal in the earlier fields.
constexpr NamedResource kCatalog[] = {
    {"space-execution-results",
     {"sys_ops_space_results", "space_results", "", "-space_results_executed_at,+id", "project_domain"}},
    {"users", {"sys_auth_users", "users", "users_status", "+users_username", "user_domain"}},
    {"login-ids", {"sys_auth_login_ids", "login_ids", "login_ids_status", "+login_ids_bound_at,+id", "user_domain"}},
    {"roles", {"sys_auth_roles", "roles", "roles_status", "+roles_code", "user_domain"}},
    {"permission-modules",
     {"sys_auth_permission_modules", "permission_modules", "permission_modules_status", "+permission_modules_sort",
      "user_domain"}},
    {"role-permissions",
     {"sys_auth_role_permissions", "role_permissions", "role_permissions_status",
      "+role_permissions_role,+role_permissions_module", "user_domain"}},
    {"user-apps",
     {"sys_auth_user_apps", "user_apps", "user_apps_status", "+user_apps_user,+user_apps_app,+id", "user_domain"}},
    {"user-roles",
     {"sys_auth_user_roles", "user_roles", "user_roles_status", "+user_roles_user,+user_roles_role,+id",
      "user_domain"}},
    {"apps", {"qeva_app_catalog", "catalog", "catalog_status", "+catalog_code", "project_domain"}},
    {"api-clients",
     {"sys_auth_api_clients", "api_clients", "api_clients_status", "+api_clients_client_id", "user_domain"}},
    {"hotel-groups",
     {"qeva_space_hotel_groups", "hotel_groups", "hotel_groups_status", "+hotel_groups_sort,+hotel_groups_code",
      "project_domain"}},
    {"hotels", {"qeva_space_hotels", "hotels", "hotels_status", "+hotels_sort,+hotels_code", "project_domain"}},
    {"buildings",
     {"qeva_space_buildings", "buildings", "buildings_status", "+buildings_sort,+buildings_code", "project_domain"}},
    {"floors", {"qeva_space_floors", "floors", "floors_status", "+floors_sort,+floors_code", "project_domain"}},
    {"room-types",
     {"qeva_space_room_types", "room_types", "room_types_status", "+room_types_code,+id", "project_domain"}},
    {"rooms", {"qeva_space_rooms", "rooms", "rooms_status", "+rooms_sort,+rooms_no", "project_domain"}},
    {"areas", {"qeva_space_areas", "areas", "areas_status", "+areas_sort,+areas_code", "project_domain"}},
    {"virtual-rooms",
     {"qeva_space_room_virtuals", "room_virtuals", "room_virtuals_status", "+room_virtuals_room,+id",
      "project_domain"}},
    {"devices",
     {"qeva_device_network_devices", "network_devices", "network_devices_status", "+network_devices_device_id_int",
      "device_domain"}},
    {"deployments",
     {"qeva_device_deployments", "deployments", "deployments_status", "-deployments_deployed_at", "device_domain"}},
    {"lifecycle-events",
     {"qeva_device_lifecycle_events", "lifecycle_events", "", "-lifecycle_events_occurred_at", "device_domain"}},
    {"resources", {"qeva_resource_library", "resources", "resources_status", "+resources_code", "config_domain"}},
    {"artifacts",
     {"qeva_device_artifacts", "artifacts", "artifacts_status", "-artifacts_published_at", "config_domain"}},
    {"device-trees", {"qeva_device_trees", "trees", "trees_status", "+trees_name", "project_domain"}},
    {"device-tree-nodes",
     {"qeva_device_tree_nodes", "tree_nodes", "tree_nodes_status", "+tree_nodes_sort", "device_domain"}},
    {"device-tree-bindings",
     {"qeva_device_tree_bindings", "tree_bindings", "tree_bindings_status", "+tree_bindings_device,+id",
      "device_domain"}},
    {"hotel-integrations",
     {"qeva_space_hotel_integrations", "hotel_integrations", "hotel_integrations_status",
      "+hotel_integrations_type", "project_domain"}},
};

// Shares no name with kHotelScoped. Together the two lists cover the catalogue except
// "space-execution-results" and "hotel-groups", which are in neither.
constexpr std::string_view kMachineOnly[] = {"apps",         "roles",     "users",      "resources",
                                             "user-apps",    "artifacts", "login-ids",  "user-roles",
                                             "api-clients",  "role-permissions", "permission-modules"};

// A path is a chain of relation fields joined by dots, read from the resource's own record towards
// the hotel. For "areas" it goes from the area to its room, the room's floor, the floor's building
// and last to buildings_hotel. "hotels" uses "id" because the record is itself the hotel.
constexpr HotelPath kHotelPaths[] = {
    {"hotels", "id"},
    {"buildings", "buildings_hotel"},
    {"floors", "floors_building.buildings_hotel"},
    {"room-types", "room_types_hotel"},
    {"rooms", "rooms_floor.floors_building.buildings_hotel"},
    {"areas", "areas_room.rooms_floor.floors_building.buildings_hotel"},
    {"virtual-rooms", "room_virtuals_room.rooms_floor.floors_building.buildings_hotel"},
    {"deployments", "deployments_room.rooms_floor.floors_building.buildings_hotel"},
    {"device-trees", "trees_hotel"},
    {"device-tree-nodes", "tree_nodes_tree.trees_hotel"},
    {"hotel-integrations", "hotel_integrations_hotel"},
};

// Wider than kHotelPaths: "devices", "lifecycle-events" and "device-tree-bindings" are listed here
// but have no path there. For these three hotelScopedResource is true while resourceHotelPath
// returns an empty view, so code that uses both has to handle that pair.
constexpr std::string_view kHotelScoped[] = {
    "hotels",        "buildings",       "floors",           "room-types",   "rooms",
    "areas",         "virtual-rooms",   "devices",          "deployments",  "lifecycle-events",
    "device-trees",  "device-tree-nodes", "device-tree-bindings", "hotel-integrations"};

// An alias has a meaning only together with its resource: "room" stands for areas_room,
// room_virtuals_room, deployments_room or trees_room, among others. Nor is the field always prefix
// plus alias, since "kind" of "devices" is network_devices_type while "kind" of "device-trees" is
// trees_kind.
constexpr FilterAlias kFilterFields[] = {
    {"space-execution-results", "key", "space_results_key"},
    {"space-execution-results", "actor", "space_results_actor"},
    {"space-execution-results", "target", "space_results_target"},
    {"login-ids", "user", "login_ids_user"},
    {"login-ids", "app", "login_ids_app"},
    {"user-apps", "user", "user_apps_user"},
    {"user-apps", "app", "user_apps_app"},
    {"role-permissions", "role", "role_permissions_role"},
    {"role-permissions", "module", "role_permissions_module"},
    {"user-roles", "user", "user_roles_user"},
    {"user-roles", "role", "user_roles_role"},
    {"user-roles", "hotel_group", "user_roles_hotel_group"},
    {"user-roles", "hotel", "user_roles_hotel"},
    {"user-roles", "building", "user_roles_building"},
    {"user-roles", "floor", "user_roles_floor"},
    {"user-roles", "room", "user_roles_room"},
    {"user-roles", "area", "user_roles_area"},
    {"hotels", "group", "hotels_group"},
    {"buildings", "hotel", "buildings_hotel"},
    {"floors", "building", "floors_building"},
    {"room-types", "hotel", "room_types_hotel"},
    {"rooms", "floor", "rooms_floor"},
    {"rooms", "room_type", "rooms_room_type"},
    {"rooms", "no", "rooms_no"},
    {"areas", "room", "areas_room"},
    {"virtual-rooms", "room", "room_virtuals_room"},
    {"virtual-rooms", "primary_room", "room_virtuals_primary_room"},
    {"devices", "kind", "network_devices_type"},
    {"devices", "host_number", "network_devices_host_number"},
    {"deployments", "device", "deployments_device"},
    {"deployments", "room", "deployments_room"},
    {"deployments", "area", "deployments_area"},
    {"deployments", "room_type", "deployments_room_type"},
    {"deployments", "status", "deployments_status"},
    {"lifecycle-events", "device", "lifecycle_events_device"},
    {"lifecycle-events", "type", "lifecycle_events_type"},
    {"device-trees", "hotel", "trees_hotel"},
    {"device-trees", "room_type", "trees_room_type"},
    {"device-trees", "room", "trees_room"},
    {"device-trees", "kind", "trees_kind"},
    {"device-tree-nodes", "tree", "tree_nodes_tree"},
    {"device-tree-nodes", "parent", "tree_nodes_parent"},
    {"api-clients", "app", "api_clients_app"},
    {"hotel-integrations", "hotel", "hotel_integrations_hotel"},
};

// These names do not occur in kCatalog, so findResource finds them only when it is given this
// table. Each sort list ends in "+id", which keeps the order fixed when codes or model numbers
// repeat.
constexpr NamedResource kIotDisplay[] = {
    {"types", {"qeva_device_iot_types", "", "", "+iot_types_code,+id", ""}},
    {"platforms", {"qeva_device_platforms", "", "", "+platforms_code,+id", ""}},
    {"products", {"qeva_device_products", "", "", "+products_vendor_id,+products_product_id,+id", ""}},
    {"models", {"qeva_device_models", "", "", "+models_model_no,+id", ""}},
};

// The parameter is a reference to the whole array, so the loop knows its length; the two name
// lists differ in size and each gets its own instance.
template <class List>
bool listed(const List& list, std::string_view name) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// The spans point at arrays with static storage, so a caller may keep one for as long as the
// program runs.
std::span<const NamedResource> resourceCatalog() { return kCatalog; }
std::span<const std::string_view> qevaMachineOnlyResource() { return kMachineOnly; }
std::span<const HotelPath> resourceHotelPaths() { return kHotelPaths; }
std::span<const std::string_view> hotelScopedResources() { return kHotelScoped; }
std::span<const FilterAlias> resourceFilterFields() { return kFilterFields; }
std::span<const NamedResource> iotDisplayResources() { return kIotDisplay; }

// The caller chooses the table, and the first matching row wins. "apps" is found in
// resourceCatalog() and gives null in iotDisplayResources().
const Resource* findResource(std::span<const NamedResource> table, std::string_view name) {
  for (const NamedResource& r : table) {
    // The address is that of the row inside the caller's table, which works because the loop
    // variable is a reference. The pointer lives as long as the table behind the span.
    if (r.name == name) return &r.row;
  }
  return nullptr;
}

bool machineOnlyResource(std::string_view name) { return listed(kMachineOnly, name); }

bool hotelScopedResource(std::string_view name) { return listed(kHotelScoped, name); }

// An empty result has two meanings: the name is unknown, or the resource has no path of its own,
// as with "devices".
std::string_view resourceHotelPath(std::string_view name) {
  for (const HotelPath& p : kHotelPaths) {
    if (p.resource == name) return p.path;
  }
  return {};
}

// Both parts have to match in the same row: "rooms" with "no" gives rooms_no, while "floors" with
// "no" gives an empty view.
std::string_view resourceFilterField(std::string_view name, std::string_view alias) {
  for (const FilterAlias& f : kFilterFields) {
    if (f.resource == name && f.alias == alias) return f.field;
  }
  return {};
}

kiln::Result<std::vector<std::string>> parseLocalIDList(std::string_view text, size_t max) {
  std::vector<std::string> out;
  // Blank text is an empty list and succeeds whatever max is, even 0.
  if (kiln::TrimSpace(text).empty()) return out;
  // Holds views into text, which outlives the call; the ids handed back are copies.
  std::set<std::string_view> seen;
  size_t start = 0;
  // start may equal the size when the text ends in a comma. substr accepts that position and
  // yields an empty piece, which is dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // Without this the last piece would leave comma at npos, and comma + 1 would wrap to 0 and
    // start the scan again.
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = kiln::TrimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty() || !seen.insert(piece).second) continue;
    // Tested after blanks and repeats are skipped and before the id is added, so exactly max
    // distinct ids pass. With max 2, "a, b,,a" gives a and b, and "a,b,a,c" fails at c.
    if (out.size() == max) return kiln::Error::New(fmt::format("筛选ID数量不能超过{}", max), kiln::ErrorKind::kInvalid);
    out.emplace_back(piece);
  }
  return out;
}

}  // namespace slot::localapi
