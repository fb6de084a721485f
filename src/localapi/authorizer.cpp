#include "localapi/authorizer.h"

#include <boost/json/value.hpp>

#include "kiln/core/parse.h"
#include "kiln/db/value.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

std::string levelKey(std::string_view kind, std::string_view id, std::string_view module) {
  std::string key;
  key.reserve(kind.size() + id.size() + module.size() + 2);
  key.append(kind).push_back('\x1f');
  key.append(id).push_back('\x1f');
  key.append(module);
  return key;
}

// One step of a place's walk up to its hotel.
struct Step {
  std::string_view kind;
  std::string_view table;
  std::string_view parentField;
  std::string_view parentKind;  // "hotel_group" hands over to the group walk
};

constexpr Step kSteps[] = {
    {kScopeArea, kTableAreas, "areas_room", kScopeRoom},
    {kScopeRoom, kTableRooms, "rooms_floor", kScopeFloor},
    {kScopeFloor, kTableFloors, "floors_building", kScopeBuilding},
    {kScopeBuilding, kTableBuildings, "buildings_hotel", kScopeHotel},
    {kScopeRoomType, kTableRoomTypes, "room_types_hotel", kScopeHotel},
    {kScopeHotel, kTableHotels, "hotels_group", kScopeHotelGroup},
};

const Step* stepFor(std::string_view kind) {
  for (const Step& s : kSteps) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

}  // namespace

RequestReadAuthorizer::RequestReadAuthorizer(const MirrorReader& mirror, std::string userID, std::string_view appCode,
                                             const kiln::Clock& clock)
    : mirror_(mirror), userID_(std::move(userID)), clock_(clock) {
  appCode_ = std::string(kiln::TrimSpace(appCode));
  loadedApp_ = !appCode_.empty();
}

RequestReadAuthorizer::Table& RequestReadAuthorizer::table(std::string_view name) {
  auto it = tables_.find(name);
  if (it == tables_.end()) it = tables_.emplace(std::string(name), Table{}).first;
  return it->second;
}

void RequestReadAuthorizer::prime(std::string_view name, std::vector<RecordMap> records) {
  prime(name, std::make_shared<const std::vector<RecordMap>>(std::move(records)));
}

void RequestReadAuthorizer::prime(std::string_view name, Records records) {
  Table& t = table(name);
  if (t.list) retired_.push_back(std::move(t.list));
  t.list = std::move(records);
  t.index.clear();
  for (const RecordMap& r : *t.list) t.index[printed(r, "id")] = &r;
}

const std::vector<RecordMap>& RequestReadAuthorizer::list(std::string_view name) {
  Table& t = table(name);
  if (t.list) return *t.list;
  kiln::Result<std::vector<RecordMap>> read =
      name == kTableUserRoles
          ? mirror_.ListFiltered(name, "user_roles_user={:user}", "+id", {{"user", kiln::db::SqlValue(userID_)}})
          : mirror_.ListFiltered(name, "", "+id", {});
  prime(name, read.ok() ? std::move(*read) : std::vector<RecordMap>{});
  return *table(name).list;
}

const RecordMap* RequestReadAuthorizer::get(std::string_view name, std::string_view id) {
  if (id.empty() || id == "<nil>") return nullptr;
  Table& t = table(name);
  if (auto it = t.index.find(id); it != t.index.end()) return it->second;
  const RecordMap* found = nullptr;
  if (auto rec = mirror_.Get(name, id); rec.ok()) {
    fetched_.push_back(std::make_unique<RecordMap>(std::move(*rec)));
    found = fetched_.back().get();
  }
  t.index.emplace(std::string(id), found);
  return found;
}

void RequestReadAuthorizer::preload(std::string_view name, const std::set<std::string, std::less<>>& ids) {
  Table& t = table(name);
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    if (id.empty() || id == "<nil>" || t.index.count(id) != 0) continue;
    missing.push_back(id);
  }
  if (missing.empty()) return;
  auto found = mirror_.GetMany(name, missing);
  for (const std::string& id : missing) {
    const RecordMap* rec = nullptr;
    if (found.ok()) {
      if (auto it = found->find(id); it != found->end()) {
        fetched_.push_back(std::make_unique<RecordMap>(std::move(it->second)));
        rec = fetched_.back().get();
      }
    }
    // A failed batch is recorded as misses, as a failed single read would be.
    t.index.emplace(id, rec);
  }
}

void RequestReadAuthorizer::prefetchPlaces(std::map<std::string, std::set<std::string, std::less<>>, std::less<>> pending) {
  for (const Step& step : kSteps) {
    auto ids = pending.find(step.kind);
    if (ids == pending.end()) continue;
    preload(step.table, ids->second);
    for (const std::string& id : ids->second) {
      if (const RecordMap* rec = get(step.table, id)) {
        pending[std::string(step.parentKind)].insert(valueString(*rec, step.parentField));
      }
    }
  }
  auto groups = pending.find(kScopeHotelGroup);
  if (groups == pending.end()) return;
  std::set<std::string, std::less<>> level = std::move(groups->second);
  std::set<std::string, std::less<>> seen;
  while (!level.empty()) {
    preload(kTableHotelGroups, level);
    std::set<std::string, std::less<>> next;
    for (const std::string& id : level) {
      seen.insert(id);
      if (const RecordMap* g = get(kTableHotelGroups, id)) {
        std::string parent = valueString(*g, "hotel_groups_parent");
        if (!parent.empty() && seen.count(parent) == 0) next.insert(std::move(parent));
      }
    }
    level = std::move(next);
  }
}

void RequestReadAuthorizer::loadAuthorization() {
  if (loadedAuth_) return;
  loadedAuth_ = true;
  const auto roles = byID(list(kTableRoles));
  const auto modules = byID(list(kTablePermissionModules));
  for (const RecordMap& row : list(kTableRolePermissions)) {
    if (printed(row, "role_permissions_status") != "active") continue;
    auto mod = modules.find(printed(row, "role_permissions_module"));
    const std::string code = mod == modules.end() ? std::string() : valueString(*mod->second, "permission_modules_code");
    if (code.empty()) continue;
    auto& levels = roleLevels_[printed(row, "role_permissions_role")];
    // The first active row of a role and module decides.
    if (levels.count(code) != 0) continue;
    levels.emplace(code, printed(row, "role_permissions_level"));
  }
  // A caller without a user id (the spa service's hotel checks) holds no bindings at all.
  if (userID_.empty()) return;
  const kiln::Time now = clock_.Now();
  for (const RecordMap& b : list(kTableUserRoles)) {
    if (printed(b, "user_roles_user") != userID_) continue;
    if (printed(b, "user_roles_status") != "active") continue;
    if (!bindingActive(b, now)) continue;
    auto role = roles.find(printed(b, "user_roles_role"));
    if (role == roles.end() || printed(*role->second, "roles_status") != "active") continue;
    bindings_.push_back(b);
  }
}

const std::vector<RecordMap>& RequestReadAuthorizer::bindings() {
  loadAuthorization();
  return bindings_;
}

std::string RequestReadAuthorizer::roleLevel(std::string_view roleID, std::string_view module) {
  loadAuthorization();
  auto role = roleLevels_.find(roleID);
  if (role == roleLevels_.end()) return std::string(kLevelNone);
  auto level = role->second.find(module);
  return level == role->second.end() ? std::string(kLevelNone) : level->second;
}

ScopePath RequestReadAuthorizer::scopePath(std::string_view kind, std::string_view id) {
  const std::string key = levelKey(kind, id, "");
  if (auto it = paths_.find(key); it != paths_.end()) return it->second;

  ScopePath out;
  std::string groupID;
  bool walk = false;
  if (kind == kScopeHotelGroup) {
    out.path.emplace(std::string(kScopeHotelGroup), std::string(id));
    groupID = std::string(id);
    walk = true;
  } else {
    std::string curKind(kind), curID(id);
    while (true) {
      const Step* step = stepFor(curKind);
      if (step == nullptr) break;
      const RecordMap* rec = get(step->table, curID);
      if (rec == nullptr) break;
      out.path.emplace(curKind, curID);
      std::string parent = valueString(*rec, step->parentField);
      if (step->parentKind == kScopeHotelGroup) {
        groupID = std::move(parent);
        walk = true;
        break;
      }
      curKind = std::string(step->parentKind);
      curID = std::move(parent);
    }
  }
  if (walk) {
    out.ok = true;
    while (!groupID.empty() && groupID != "<nil>") {
      const RecordMap* group = out.groups.count(groupID) != 0 ? nullptr : get(kTableHotelGroups, groupID);
      if (group == nullptr) {  // a cycle or a missing group
        out.ok = false;
        break;
      }
      out.groups.insert(groupID);
      groupID = valueString(*group, "hotel_groups_parent");
    }
  }
  if (!out.ok) {
    out.path.clear();
    out.groups.clear();
  }
  paths_.emplace(key, out);
  return out;
}

void RequestReadAuthorizer::settleApp() {
  if (loadedApp_) return;
  loadedApp_ = true;
  auto code = mirror_.ManifestAppCode();
  if (code.ok()) {
    appCode_ = std::move(*code);
  } else {
    // Without a manifest the app is unknown, and an unknown app sees no hotel rather than all.
    appUnknown_ = true;
  }
}

const RequestReadAuthorizer::AppRestriction& RequestReadAuthorizer::restriction() {
  if (restriction_) return *restriction_;
  settleApp();
  AppRestriction r;
  if (appUnknown_) return restriction_.emplace(std::move(r));
  if (appCode_.empty()) {
    r.all = true;
    return restriction_.emplace(std::move(r));
  }
  const RecordMap* row = nullptr;
  for (const RecordMap& c : list(kTableAppCatalog)) {
    if (equalFold(valueString(c, "catalog_code"), appCode_)) {
      row = &c;
      break;
    }
  }
  if (row == nullptr) return restriction_.emplace(std::move(r));
  const Value* restricted = fieldOf(*row, "catalog_hotel_restricted");
  if (restricted == nullptr) {
    // The billing app must never see hotels unless its row says which; every other app whose
    // catalog lacks the field predates the restriction and sees all.
    r.all = !equalFold(appCode_, "SPA_BILLING_WEB");
    return restriction_.emplace(std::move(r));
  }
  if (!truth(restricted)) {
    r.all = true;
    return restriction_.emplace(std::move(r));
  }
  const Value* hotels = fieldOf(*row, "catalog_hotels");
  const json::value encoded = hotels == nullptr ? json::value(nullptr) : kiln::db::ToJSON(*hotels);
  if (encoded.is_array()) {
    std::set<std::string, std::less<>> ids;
    bool texts = true;
    for (const json::value& e : encoded.get_array()) {
      if (!e.is_string()) {
        texts = false;
        break;
      }
      if (!e.get_string().empty()) ids.emplace(e.get_string());
    }
    if (texts) r.hotels = std::move(ids);
  }
  return restriction_.emplace(std::move(r));
}

bool RequestReadAuthorizer::appHotelAllowed(std::string_view hotelID) {
  const AppRestriction& r = restriction();
  if (r.all) return true;
  return !hotelID.empty() && r.hotels.count(hotelID) != 0;
}

bool RequestReadAuthorizer::covers(const RecordMap& binding, std::string_view kind, std::string_view id,
                                   const ScopePath& path) const {
  const std::string scope = printed(binding, "user_roles_scope");
  const bool children = truth(fieldOf(binding, "user_roles_children"));
  if (scope == kScopeHotelGroup) {
    const std::string group = printed(binding, "user_roles_hotel_group");
    if (path.groups.count(group) == 0) return false;
    return (kind == kScopeHotelGroup && id == group) || children;
  }
  auto entry = path.path.find(scope);
  if (entry == path.path.end()) return false;
  if (printed(binding, "user_roles_" + scope) != entry->second) return false;
  return scope == kind || children;
}

std::string RequestReadAuthorizer::effectiveLevel(std::string_view kind, std::string_view id,
                                                  std::string_view module) {
  const std::string key = levelKey(kind, id, module);
  if (auto it = levels_.find(key); it != levels_.end()) return it->second;
  std::string level(kLevelNone);
  const ScopePath path = scopePath(kind, id);
  if (path.ok) {
    auto hotel = path.path.find(kScopeHotel);
    if (appHotelAllowed(hotel == path.path.end() ? std::string_view() : std::string_view(hotel->second))) {
      loadAuthorization();
      std::string current(kLevelReadWriteControl);
      bool covered = false;
      for (const RecordMap& b : bindings_) {
        if (!covers(b, kind, id, path)) continue;
        covered = true;
        std::string granted = roleLevel(printed(b, "user_roles_role"), module);
        if (rank(granted) < rank(current)) current = std::move(granted);
      }
      if (covered) level = std::move(current);
    }
  }
  levels_.emplace(key, level);
  return level;
}

std::vector<ModuleLevel> RequestReadAuthorizer::permissions(std::string_view hotelID) {
  std::vector<ModuleLevel> out;
  for (std::string_view m : kHotelModules) out.push_back({std::string(m), effectiveLevel(kScopeHotel, hotelID, m)});
  return out;
}

bool RequestReadAuthorizer::canManageGlobal(std::string_view module) {
  for (const RecordMap& b : bindings()) {
    if (rank(roleLevel(printed(b, "user_roles_role"), module)) >= 3) return true;
  }
  return false;
}

}  // namespace slot::localapi
