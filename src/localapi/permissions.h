#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/timefmt.h"
#include "localapi/mirror.h"
#include "localapi/values.h"

namespace slot::localapi {

// Permission levels, lowest first. Only `rank` compares them.
inline constexpr std::string_view kLevelNone = "none";
inline constexpr std::string_view kLevelRead = "read";
inline constexpr std::string_view kLevelReadControl = "read_control";
inline constexpr std::string_view kLevelReadWriteControl = "read_write_control";

// Permission modules.
inline constexpr std::string_view kModuleProject = "project_domain";
inline constexpr std::string_view kModuleDevice = "device_domain";
inline constexpr std::string_view kModuleConfig = "config_domain";
inline constexpr std::string_view kModuleUser = "user_domain";

// The order in which a hotel's permission map is computed.
inline constexpr std::string_view kHotelModules[] = {kModuleProject, kModuleDevice, kModuleConfig, kModuleUser};

// Scope kinds of the hotel space.
inline constexpr std::string_view kScopeHotelGroup = "hotel_group";
inline constexpr std::string_view kScopeHotel = "hotel";
inline constexpr std::string_view kScopeBuilding = "building";
inline constexpr std::string_view kScopeFloor = "floor";
inline constexpr std::string_view kScopeRoom = "room";
inline constexpr std::string_view kScopeArea = "area";
inline constexpr std::string_view kScopeRoomType = "room_type";

// Mirrored tables the authorization model reads.
inline constexpr std::string_view kTableUsers = "sys_auth_users";
inline constexpr std::string_view kTableUserRoles = "sys_auth_user_roles";
inline constexpr std::string_view kTableUserApps = "sys_auth_user_apps";
inline constexpr std::string_view kTableLoginIDs = "sys_auth_login_ids";
inline constexpr std::string_view kTableRoles = "sys_auth_roles";
inline constexpr std::string_view kTablePermissionModules = "sys_auth_permission_modules";
inline constexpr std::string_view kTableRolePermissions = "sys_auth_role_permissions";
inline constexpr std::string_view kTableAppCatalog = "qeva_app_catalog";
inline constexpr std::string_view kTableHotelGroups = "qeva_space_hotel_groups";
inline constexpr std::string_view kTableHotels = "qeva_space_hotels";
inline constexpr std::string_view kTableBuildings = "qeva_space_buildings";
inline constexpr std::string_view kTableFloors = "qeva_space_floors";
inline constexpr std::string_view kTableRooms = "qeva_space_rooms";
inline constexpr std::string_view kTableAreas = "qeva_space_areas";
inline constexpr std::string_view kTableRoomTypes = "qeva_space_room_types";
inline constexpr std::string_view kTableTerms = "qeva_i18n_terms";

// 0 for "none" and every unknown text, 1 "read", 2 "read_control", 3 "read_write_control".
int rank(std::string_view level);

// The permission module a mirrored table's records belong to.
std::string_view moduleFor(std::string_view table);

// The plain text of a field of a record, or "" without a record.
std::string valueString(const RecordMap* record, std::string_view field);

// Records by the text of their id; a later record with the same id replaces an earlier one.
std::map<std::string, const RecordMap*, std::less<>> byID(const std::vector<RecordMap>& records);

// Every record of the table by id; empty when the read fails.
std::vector<RecordMap> mustList(const MirrorReader& mirror, std::string_view table);

// True for the printed texts "1" and "true" (any case); a missing or null value is false.
bool truth(const Value* v);

// Whether a role binding is within its validity bounds at `now` (bounds inclusive). An unset
// bound ("", "<nil>", the zero date) does not restrict; a bound that reads neither as RFC 3339
// nor in the framework's date form keeps the binding out of force.
bool bindingActive(const RecordMap& binding, kiln::Time now);

// Archived or deleted: a "*_status" field printed "archived", or a "*_deleted_at" field holding
// a set date.
bool storeArchived(const RecordMap& record);

// The archived test of the mirror: a "*_status" field printed "archived".
bool archived(const RecordMap& record);

// Whether the app code is the Zanto partner app's: "zanto" ignoring case.
bool zantoApp(std::string_view appCode);

// Equality ignoring case by Unicode simple case folding (app codes and catalog codes), the same
// rule wherever the local API compares app codes.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace slot::localapi
