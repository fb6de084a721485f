/*
 * Builds the JSON that tells a user which app, hotel groups, hotels and role scopes apply to them,
 * and at what permission levels. On the main path, authorizationContext has scopes turn the user's
 * live role bindings into a sorted list, then looks up the groups and hotels bound to the user.
 * Both steps take their bindings from activeBindings. Levels shown for hotels come from a
 * RequestReadAuthorizer, while those in a scope entry are read by rolePermissions from the role's
 * own rows. The group and hotel lists are read once and primed into the authorizer and the term
 * resolver before the entries are built.
 */
#include "localapi/auth_context.h"

#include <algorithm>
#include <memory>
#include <set>

#include "kiln/core/nil.h"
#include "kiln/db/value.h"
#include "localapi/business_fields.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

json::object permissionsJSON(const std::vector<ModuleLevel>& levels) {
  json::object out;
  for (const ModuleLevel& l : levels) out[l.module] = l.level;
  return out;
}

// Ties a scope kind to the mirror table holding its records and to the prefix of that table's
// field names, from which scopeIdentity forms names such as "hotels_code".
struct ScopeTable {
  std::string_view kind, table, prefix;
};
constexpr ScopeTable kScopeTables[] = {
    {kScopeHotelGroup, kTableHotelGroups, "hotel_groups"}, {kScopeHotel, kTableHotels, "hotels"},
    {kScopeBuilding, kTableBuildings, "buildings"},        {kScopeFloor, kTableFloors, "floors"},
    {kScopeRoom, kTableRooms, "rooms"},                    {kScopeArea, kTableAreas, "areas"},
};

}  // namespace

// Returns the bindings that count now, together with the full role list they were checked against.
// If the query fails or the user id is empty, the roles are still filled and the bindings stay
// empty, so callers see a user without any binding.
AuthorizationContextBuilder::Bindings AuthorizationContextBuilder::activeBindings(std::string_view userID) const {
  Bindings out;
  out.roles = mustList(mirror_, kTableRoles);
  auto list = mirror_.ListFiltered(kTableUserRoles, "user_roles_user={:user}", "+id",
                                   {{"user", kiln::db::SqlValue(std::string(userID))}});
  if (!list.ok() || userID.empty()) return out;
  const auto roles = byID(out.roles);
  const kiln::Time now = clock_.Now();
  for (RecordMap& b : *list) {
    if (printed(b, "user_roles_user") != userID || printed(b, "user_roles_status") != "active") continue;
    if (!bindingActive(b, now)) continue;
    auto role = roles.find(printed(b, "user_roles_role"));
    // Every binding kept has a role present in out.roles; scopes depends on this when it looks the
    // role up again.
    if (role == roles.end() || printed(*role->second, "roles_status") != "active") continue;
    out.active.push_back(std::move(b));
  }
  return out;
}

json::object AuthorizationContextBuilder::authorizationContext(std::string_view userID, std::string_view appCode,
                                                               TermResolver& resolver) const {
  json::object app;
  app["allowed"] = true;
  app["code"] = appCode;
  json::array scopeList = scopes(userID, resolver);

  std::set<std::string, std::less<>> boundGroups, boundHotels;
  // Looping over a member of the returned temporary keeps the whole Bindings alive for the loop.
  // An accessor returning a reference in its place would not do so.
  for (const RecordMap& b : activeBindings(userID).active) {
    const std::string scope = printed(b, "user_roles_scope");
    if (scope == kScopeHotelGroup) boundGroups.insert(printed(b, "user_roles_hotel_group"));
    if (scope == kScopeHotel) boundHotels.insert(printed(b, "user_roles_hotel"));
  }

  // Held by shared pointer because the authorizer is primed with the same lists. The two indexes
  // point at records inside these vectors, so the vectors must not be changed from here on.
  auto groups = std::make_shared<std::vector<RecordMap>>(mustList(mirror_, kTableHotelGroups));
  auto hotels = std::make_shared<std::vector<RecordMap>>(mustList(mirror_, kTableHotels));
  const auto groupIndex = byID(*groups);
  const auto hotelIndex = byID(*hotels);
  resolver.prime(kTableHotelGroups, *groups);
  resolver.prime(kTableHotels, *hotels);

  RequestReadAuthorizer authz(mirror_, std::string(userID), appCode, clock_);
  authz.prime(kTableHotelGroups, groups);
  authz.prime(kTableHotels, hotels);

  json::array groupList, hotelList;
  // Asks with an empty hotel id to learn whether the app is open to hotels in general; a refusal
  // means it is restricted to listed hotels and takes the other branch.
  if (authz.appHotelAllowed("")) {
    for (const std::string& gid : boundGroups) {
      auto g = groupIndex.find(gid);
      if (g == groupIndex.end() || printed(*g->second, "hotel_groups_status") == "archived") continue;
      std::vector<const RecordMap*> members;
      for (const RecordMap& h : *hotels) {
        // Members include hotels in nested groups, because hotelInGroup climbs the parents.
        // Archived hotels are left out so that they cannot lower the group's minimum.
        if (printed(h, "hotels_status") != "archived" && hotelInGroup(h, gid, groupIndex)) members.push_back(&h);
      }
      json::array exceptions;
      for (const std::string& hid : boundHotels) {
        auto h = hotelIndex.find(hid);
        // A hotel bound on its own shows here even when archived.
        if (h != hotelIndex.end() && hotelInGroup(*h->second, gid, groupIndex)) {
          exceptions.push_back(hotelAuthorizationWith(authz, *h->second, resolver));
        }
      }
      json::object entry;
      entry["code"] = storedJSON(*g->second, "hotel_groups_code");
      entry["hotel_exceptions"] = std::move(exceptions);
      entry["name"] = resolver.localizedValue(kTableHotelGroups, *g->second, "hotel_groups_name_term",
                                              printed(*g->second, "hotel_groups_name"));
      entry["permissions"] = minimumHotelPermissionsWith(authz, members);
      groupList.push_back(std::move(entry));
    }
    // Bound hotels get a list of their own only when no group entry was made, for instance when
    // the bound groups are all archived or unknown. Archived hotels are skipped here, unlike among
    // the exceptions above.
    if (groupList.empty()) {
      for (const std::string& hid : boundHotels) {
        auto h = hotelIndex.find(hid);
        if (h == hotelIndex.end() || printed(*h->second, "hotels_status") == "archived") continue;
        hotelList.push_back(hotelAuthorizationWith(authz, *h->second, resolver));
      }
    }
  } else {
    // An app restricted to listed hotels shows only those hotels the user may work in.
    scopeList.clear();
    for (const RecordMap& h : *hotels) {
      if (archived(h)) continue;
      if (rank(authz.effectiveLevel(kScopeHotel, printed(h, "id"), kModuleProject)) == 0) continue;
      hotelList.push_back(hotelAuthorizationWith(authz, h, resolver));
    }
  }

  json::object out;
  out["app"] = std::move(app);
  out["hotel_groups"] = std::move(groupList);
  out["hotels"] = std::move(hotelList);
  out["scopes"] = std::move(scopeList);
  return out;
}

json::array AuthorizationContextBuilder::scopes(std::string_view userID, TermResolver& resolver) const {
  const Bindings bindings = activeBindings(userID);
  const auto roles = byID(bindings.roles);
  struct Entry {
    std::string key;
    json::object value;
  };
  std::vector<Entry> entries;
  for (const RecordMap& b : bindings.active) {
    const std::string kind = printed(b, "user_roles_scope");
    // The field name is built from the kind: scope "hotel" reads "user_roles_hotel". An unknown
    // kind or missing record gives an empty code and name, and the entry is still listed.
    auto [code, name] = scopeIdentity(kind, printed(b, "user_roles_" + kind), resolver);
    // Dereferenced without a check because activeBindings drops bindings whose role is not in this
    // same list.
    const RecordMap& role = *roles.find(printed(b, "user_roles_role"))->second;
    json::object e;
    e["children"] = truth(fieldOf(b, "user_roles_children"));
    e["code"] = code;
    e["name"] = name;
    e["permissions"] = rolePermissions(printed(role, "id"));
    e["role_code"] = storedJSON(role, "roles_code");
    e["role_name"] = storedJSON(role, "roles_name");
    e["scope"] = kind;
    // The sort key joins kind, code and role code without separators: "hotel", "H1" and "admin"
    // give "hotelH1admin". Entries with equal keys keep the order of the bindings query, thanks to
    // the stable sort.
    entries.push_back({kind + code + printed(role, "roles_code"), std::move(e)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  json::array out;
  for (Entry& e : entries) out.push_back(std::move(e.value));
  return out;
}

// Finds the code and display name of the record a binding points to. The name is the localized
// value of the table's first business field when it has one, with the plain name handed in
// alongside; if the name still comes out empty, the code stands in. Rooms take their code from
// "rooms_no", not from a "_code" field.
std::pair<std::string, std::string> AuthorizationContextBuilder::scopeIdentity(std::string_view kind,
                                                                               std::string_view id,
                                                                               TermResolver& resolver) const {
  const ScopeTable* st = nullptr;
  for (const ScopeTable& t : kScopeTables) {
    if (t.kind == kind) st = &t;
  }
  if (st == nullptr) return {};
  auto rec = mirror_.Get(st->table, id);
  if (!rec.ok()) return {};
  resolver.prime(st->table, std::vector<const RecordMap*>{&*rec});
  const std::string prefix(st->prefix);
  std::string code = printed(*rec, st->kind == kScopeRoom ? std::string("rooms_no") : prefix + "_code");
  std::string name = printed(*rec, prefix + "_name");
  const auto fields = businessFieldsFor(st->table);
  if (!fields.empty()) name = resolver.localizedValue(st->table, *rec, fields.front().relation, name);
  if (kiln::IsNilOrEmpty(name)) name = code;
  return {std::move(code), std::move(name)};
}

json::object AuthorizationContextBuilder::rolePermissions(std::string_view roleID) const {
  json::object out;
  // Each of the four modules starts at none, so one without a qualifying row still appears in the
  // result. A row whose module has another code adds a further key.
  for (std::string_view m : {kModuleConfig, kModuleDevice, kModuleProject, kModuleUser}) out[m] = kLevelNone;
  const std::vector<RecordMap> moduleList = mustList(mirror_, kTablePermissionModules);
  const auto modules = byID(moduleList);
  for (const RecordMap& row : mustList(mirror_, kTableRolePermissions)) {
    if (printed(row, "role_permissions_role") != roleID || printed(row, "role_permissions_status") != "active") {
      continue;
    }
    auto mod = modules.find(printed(row, "role_permissions_module"));
    if (mod == modules.end() || printed(*mod->second, "permission_modules_status") != "active") continue;
    // Later rows overwrite earlier ones: the last qualifying row of a module is shown.
    out[printed(*mod->second, "permission_modules_code")] = printed(row, "role_permissions_level");
  }
  return out;
}

json::object hotelAuthorizationWith(RequestReadAuthorizer& authz, const RecordMap& hotel,
                                    const TermResolver& resolver) {
  json::object out;
  out["code"] = storedJSON(hotel, "hotels_code");
  out["name"] = resolver.localizedValue(kTableHotels, hotel, "hotels_name_term", printed(hotel, "hotels_name"));
  out["permissions"] = permissionsJSON(authz.permissions(printed(hotel, "id")));
  return out;
}

json::object minimumHotelPermissionsWith(RequestReadAuthorizer& authz, const std::vector<const RecordMap*>& hotels) {
  json::object out;
  for (std::string_view m : {kModuleConfig, kModuleDevice, kModuleUser, kModuleProject}) {
    // Starts from read-write-control and only moves down: levels ranked 3, 1 and 2 leave the one
    // ranked 1. Without hotels nothing would lower it, so an empty group begins at none.
    std::string level(hotels.empty() ? kLevelNone : kLevelReadWriteControl);
    for (const RecordMap* h : hotels) {
      std::string l = authz.effectiveLevel(kScopeHotel, printed(*h, "id"), m);
      if (rank(l) < rank(level)) level = std::move(l);
    }
    out[m] = level;
  }
  return out;
}

// Climbs from the hotel's own group through the parents. With a hotel in G3, G3 under G2 and G2
// under G1, asking for G1 succeeds in the third round. The visited set ends the climb when parents
// form a loop. The match comes before the index lookup, so a hotel's direct group matches even if
// its record is absent.
bool hotelInGroup(const RecordMap& hotel, std::string_view groupID,
                  const std::map<std::string, const RecordMap*, std::less<>>& groups) {
  std::set<std::string, std::less<>> visited;
  std::string cur = printed(hotel, "hotels_group");
  while (true) {
    if (kiln::IsNilOrEmpty(cur) || visited.count(cur) != 0) return false;
    if (cur == groupID) return true;
    visited.insert(cur);
    auto g = groups.find(cur);
    if (g == groups.end()) return false;
    cur = printed(*g->second, "hotel_groups_parent");
  }
}

json::object currentUserJSON(const RecordMap* user) {
  json::object out;
  // Stands in for a missing user, so the result has the same three keys with or without a record.
  static const RecordMap none;
  const RecordMap& u = user == nullptr ? none : *user;
  out["display_name"] = storedJSON(u, "users_display_name");
  out["status"] = storedJSON(u, "users_status");
  out["username"] = storedJSON(u, "users_username");
  return out;
}

}  // namespace slot::localapi
