/*
 * Works out a user's level at a place by walking from the place up to its hotel and hotel groups,
 * then combining the user's bindings that cover it. A level question resolves the place, checks
 * the app's hotel restriction, loads roles and bindings once, and takes the lowest level granted.
 * Records pass through per-table caches that hand out pointers, and the prefetch functions merely
 * fill those caches ahead of a long list. Priming a table does not undo places, group walks,
 * bindings or levels already worked out, so tables must be seeded before the first question that
 * depends on them.
 */
#include "localapi/authorizer.h"

#include <boost/json/value.hpp>

#include "kiln/core/nil.h"
#include "kiln/core/parse.h"
#include "kiln/db/value.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

// The separator keeps the three parts apart: without it, kind "a" with id "bc" and kind "ab" with
// id "c" would share one key and so one cached level.
void appendLevelKey(std::string& key, std::string_view kind, std::string_view id, std::string_view module) {
  key.append(kind).push_back('\x1f');
  key.append(id).push_back('\x1f');
  key.append(module);
}

std::string levelKey(std::string_view kind, std::string_view id, std::string_view module) {
  std::string key;
  key.reserve(kind.size() + id.size() + module.size() + 2);
  appendLevelKey(key, kind, id, module);
  return key;
}

// One step of a place's walk up to its hotel.
struct Step {
  std::string_view kind;
  std::string_view table;
  std::string_view parentField;
  std::string_view parentKind;  // "hotel_group" hands over to the group walk
};

// Order matters to prefetchPlaces, which passes over the rows once: each row's parent kind must
// stand in a later row, so that parents found at one step are loaded at a following one. The hotel
// row comes last because both buildings and room types lead to it.
constexpr Step kSteps[] = {
    {kScopeArea, kTableAreas, "areas_room", kScopeRoom},
    {kScopeRoom, kTableRooms, "rooms_floor", kScopeFloor},
    {kScopeFloor, kTableFloors, "floors_building", kScopeBuilding},
    {kScopeBuilding, kTableBuildings, "buildings_hotel", kScopeHotel},
    {kScopeRoomType, kTableRoomTypes, "room_types_hotel", kScopeHotel},
    {kScopeHotel, kTableHotels, "hotels_group", kScopeHotelGroup},
};

// Null for an unknown kind and also for a hotel group, which has no row here because groupWalk
// climbs from group to group.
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
  // A blank code leaves the flag false, which lets settleApp read the manifest when the
  // restriction is first needed.
  loadedApp_ = !appCode_.empty();
}

RequestReadAuthorizer::Table& RequestReadAuthorizer::table(std::string_view name) {
  auto it = tables_.find(name);
  // tables_ is a std::map, so a reference to one table stays valid while others are added; callers
  // hold such references across further lookups.
  if (it == tables_.end()) it = tables_.emplace(std::string(name), Table{}).first;
  return it->second;
}

void RequestReadAuthorizer::prime(std::string_view name, std::vector<RecordMap> records) {
  prime(name, std::make_shared<const std::vector<RecordMap>>(std::move(records)));
}

void RequestReadAuthorizer::prime(std::string_view name, Records records) {
  if (name == chunkTable_) chunkRecords_ = nullptr;
  Table& t = table(name);
  // Pointers handed out by get may point into the old list, so it is kept alive here. Clearing the
  // index also forgets recorded misses, and the next lookup rebuilds it from the new list.
  if (t.list) retired_.push_back(std::move(t.list));
  t.list = std::move(records);
  t.index.clear();
  t.indexed = false;
}

void RequestReadAuthorizer::seedChunk(std::string_view name, Records records) {
  if (name == chunkTable_) chunkRecords_ = nullptr;
  Table& t = table(name);
  // The old list is released here unless someone else shares it, which keeps a long scan to about
  // one chunk in memory. The index still points into it until the next line clears it.
  t.list = std::move(records);
  t.index.clear();
  t.indexed = false;
}

// Compares addresses, not ids: a copy of a listed record does not count as seeded, even though its
// id is in the list.
bool RequestReadAuthorizer::seeded(std::string_view name, const RecordMap& record) {
  Table& t = table(name);
  if (!t.list || t.list->empty()) return false;
  const RecordMap* first = t.list->data();
  return &record >= first && &record < first + t.list->size();
}

RequestReadAuthorizer::Table& RequestReadAuthorizer::indexed(std::string_view name) {
  Table& t = table(name);
  if (!t.indexed) {
    // Without a list the index starts empty and is filled by get and preload. If the list holds an
    // id twice, the later record wins.
    t.indexed = true;
    if (t.list) {
      t.index.reserve(t.list->size());
      for (const RecordMap& r : *t.list) t.index.insert_or_assign(printed(r, "id"), &r);
    }
  }
  return t;
}

const std::vector<RecordMap>& RequestReadAuthorizer::list(std::string_view name) {
  Table& t = table(name);
  if (t.list) return *t.list;
  kiln::Result<std::vector<RecordMap>> read =
      name == kTableUserRoles
          ? mirror_.ListFiltered(name, "user_roles_user={:user}", "+id", {{"user", kiln::db::SqlValue(userID_)}})
          : mirror_.ListFiltered(name, "", "+id", {});
  // A failed read is stored as an empty list, so it is not tried again in this request. Priming
  // also resets the index, so later lookups see the list's records.
  prime(name, read.ok() ? std::move(*read) : std::vector<RecordMap>{});
  return *table(name).list;
}

const RecordMap* RequestReadAuthorizer::get(std::string_view name, std::string_view id) {
  if (kiln::IsNilOrEmpty(id)) return nullptr;
  Table& t = indexed(name);
  if (auto it = t.index.find(id); it != t.index.end()) return it->second;
  const RecordMap* found = nullptr;
  if (auto rec = mirror_.Get(name, id); rec.ok()) {
    fetched_.push_back(std::make_unique<RecordMap>(std::move(*rec)));
    found = fetched_.back().get();
  }
  // Misses are stored as null, so asking again for an absent or unreadable id costs no second
  // read.
  t.index.emplace(std::string(id), found);
  return found;
}

void RequestReadAuthorizer::preload(std::string_view name, const std::set<std::string, std::less<>>& ids) {
  Table& t = indexed(name);
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    // A recorded miss counts as seen, so only ids that have never been looked up go into the
    // batch.
    if (kiln::IsNilOrEmpty(id) || t.index.count(id) != 0) continue;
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

// Takes the places by value because it adds the parents it finds to them. If a whole read is not
// due or fails, the table falls back to a batch read of just the ids needed.
void RequestReadAuthorizer::prefetchPlaces(PendingPlaces pending, const kiln::Context* ctx) {
  // A request that has checked this many records reads each place table above them whole: the
  // later batches then read no place at all, however long the list.
  constexpr size_t kWholeFrom = 1000;
  for (const Step& step : kSteps) {
    auto ids = pending.find(step.kind);
    if (ids == pending.end()) continue;
    const bool whole = ctx != nullptr && listed_ >= kWholeFrom && readWhole(*ctx, step.table, step.parentField);
    if (!whole) preload(step.table, ids->second);
    std::string held;
    for (const std::string& id : ids->second) {
      if (const std::string* parent = parentOf(step.table, step.parentField, id, nullptr, held)) {
        // Inserting while looping is sound: the parent kind always differs from the kind being
        // looped over, so another set grows, and std::map keeps its iterators valid.
        pending[std::string(step.parentKind)].insert(*parent);
      }
    }
  }
  auto groups = pending.find(kScopeHotelGroup);
  if (groups == pending.end()) return;
  std::set<std::string, std::less<>> level = std::move(groups->second);
  std::set<std::string, std::less<>> seen;
  // Climbs one level of groups per round: three groups under one common parent cost two batches,
  // one of three ids and one of one id. The seen set stops the climb when groups form a cycle.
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
  // Set before the reads, so the tables are gone through once, even when some of them could not be
  // read.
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
    // Needed even though list filters by user, because a primed table may hold other users'
    // bindings.
    if (printed(b, "user_roles_user") != userID_) continue;
    if (printed(b, "user_roles_status") != "active") continue;
    if (!bindingActive(b, now)) continue;
    auto role = roles.find(printed(b, "user_roles_role"));
    if (role == roles.end() || printed(*role->second, "roles_status") != "active") continue;
    bindings_.push_back(b);
    BindingView v;
    v.scope = printed(b, "user_roles_scope");
    // The scope names the field that holds the target: scope "hotel" reads "user_roles_hotel". The
    // texts are taken out once because covers compares them for every place asked about.
    v.target = printed(b, "user_roles_" + v.scope);
    v.role = printed(b, "user_roles_role");
    v.children = truth(fieldOf(b, "user_roles_children"));
    bindingViews_.push_back(std::move(v));
  }
}

const std::vector<RecordMap>& RequestReadAuthorizer::bindings() {
  loadAuthorization();
  return bindings_;
}

// Gives "none" for an unknown role as well as for a module the role has no active row for.
std::string RequestReadAuthorizer::roleLevel(std::string_view roleID, std::string_view module) {
  loadAuthorization();
  auto role = roleLevels_.find(roleID);
  if (role == roleLevels_.end()) return std::string(kLevelNone);
  auto level = role->second.find(module);
  return level == role->second.end() ? std::string(kLevelNone) : level->second;
}

std::shared_ptr<const RequestReadAuthorizer::GroupSet> RequestReadAuthorizer::groupWalk(const std::string& start) {
  // A hit may be null, which means that this walk failed before and will not be repeated.
  if (auto it = walks_.find(start); it != walks_.end()) return it->second;
  auto groups = std::make_shared<GroupSet>();
  std::string cur = start;
  bool ok = true;
  // An empty start skips the loop and gives an empty set rather than null, so a hotel without a
  // group still resolves.
  while (!kiln::IsNilOrEmpty(cur)) {
    // A group met twice is treated like a missing one. With A under B and B under A, the walk adds
    // A and B, meets A again and fails.
    const RecordMap* group = groups->count(cur) != 0 ? nullptr : get(kTableHotelGroups, cur);
    if (group == nullptr) {  // a cycle or a missing group
      ok = false;
      break;
    }
    groups->insert(cur);
    cur = valueString(*group, "hotel_groups_parent");
  }
  // All or nothing: a walk that breaks halfway gives null, not the groups gathered so far, so no
  // binding can match on part of a chain.
  std::shared_ptr<const GroupSet> out = ok ? std::move(groups) : nullptr;
  walks_.emplace(start, out);
  return out;
}

// The place's ok stays false for an unknown kind, a missing record or a failure further up.
// Recursion through place ends because each step moves to a higher kind until the hotel hands over
// to groupWalk.
void RequestReadAuthorizer::resolve(std::string_view kind, std::string_view id, Place& p, const RecordMap* self) {
  p.kind = std::string(kind);
  p.id = std::string(id);
  if (kind == kScopeHotelGroup) {
    p.groups = groupWalk(p.id);
    p.ok = p.groups != nullptr;
    return;
  }
  const Step* step = stepFor(kind);
  if (step == nullptr) return;
  std::string parent;
  const std::string* found = parentOf(step->table, step->parentField, id, self, parent);
  if (found == nullptr) return;
  // The result may point at text in a whole-table map instead of the local string, so it is copied
  // only in that case.
  if (found != &parent) parent = *found;
  if (step->parentKind == kScopeHotelGroup) {
    p.groups = groupWalk(parent);
    p.ok = p.groups != nullptr;
    return;
  }
  const Place& up = place(step->parentKind, parent);
  // The pointer stays valid because places_ owns each place on the heap and drops none during the
  // request.
  p.parent = &up;
  p.groups = up.groups;
  p.ok = up.ok;
}

// Finds the first id not below the one sought. With ids "a1", "b2", "b3" and "b3" sought, the
// middle "b2" is smaller, so the search moves to index 2 and matches there.
const std::string* RequestReadAuthorizer::ParentMap::find(std::string_view id) const {
  size_t lo = 0;
  size_t hi = parentOf.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (this->id(mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == parentOf.size() || this->id(lo) != id) return nullptr;
  return &parents[parentOf[lo]];
}

bool RequestReadAuthorizer::readWhole(const kiln::Context& ctx, std::string_view tableName,
                                      std::string_view parentField) {
  if (wholes_.count(tableName) != 0) return true;
  // One attempt per table: after a failure later calls return false at once, and callers keep
  // reading by id.
  if (!wholesTried_.emplace(tableName).second) return false;
  ParentMap map;
  TextMap<uint32_t> parentIndex;
  std::string last;
  bool sorted = true;
  // Only the id and the parent are read.
  const std::vector<std::string> fields{"id", std::string(parentField)};
  kiln::Error err = mirror_.ScanFields(ctx, tableName, "", {}, "+id", fields,
                                       [&](const std::vector<const Value*>& rec) -> kiln::Error {
    const std::string id = printed(rec[0]);
    if (kiln::IsNilOrEmpty(id)) return {};
    // Ids are looked up by bisection: a reader whose id order is not byte order gets no map.
    if (!map.starts.empty() && !(last < id)) sorted = false;
    last = id;
    std::string parent = valueString(rec[1]);
    // Neighbours in id order often share their parent (the rooms of one floor).
    uint32_t at = map.parentOf.empty() ? 0 : map.parentOf.back();
    // Each distinct parent is stored once. Rooms r1 and r2 on floor f1 and r3 on f2 give parents
    // {f1, f2} and parentOf {0, 0, 1}; a run of equal neighbours needs no hash lookup.
    if (map.parentOf.empty() || map.parents[at] != parent) {
      auto it = parentIndex.find(parent);
      if (it == parentIndex.end()) {
        it = parentIndex.emplace(parent, static_cast<uint32_t>(map.parents.size())).first;
        map.parents.push_back(std::move(parent));
      }
      at = it->second;
    }
    map.starts.push_back(static_cast<uint32_t>(map.ids.size()));
    map.ids.append(id);
    map.parentOf.push_back(at);
    return {};
  });
  // Offsets are 32-bit, so a table with more id text than they can address is dropped. Testing
  // after the scan is enough, since nothing uses the map before this point.
  if (err || !sorted || map.ids.size() > UINT32_MAX) return false;
  // The closing offset gives the last id its end: for "r1r2r3" the starts become {0, 2, 4, 6}.
  map.starts.push_back(static_cast<uint32_t>(map.ids.size()));
  const ParentMap& kept = wholes_.emplace(std::string(tableName), std::move(map)).first->second;
  if (tableName == kTableRooms) roomFloors_ = &kept;
  return true;
}

// Looks in turn at the given record, the records already cached, the whole-table map and, if there
// is no map, the mirror. The result points either at held, and so lasts only as long as the
// caller's string, or into the map.
const std::string* RequestReadAuthorizer::parentOf(std::string_view tableName, std::string_view parentField,
                                                   std::string_view id, const RecordMap* self, std::string& held) {
  const RecordMap* rec = self;
  if (rec == nullptr && !kiln::IsNilOrEmpty(id)) {
    const ParentMap* whole = nullptr;
    if (tableName == kTableRooms) {
      whole = roomFloors_;
    } else if (!wholes_.empty()) {
      auto it = wholes_.find(tableName);
      if (it != wholes_.end()) whole = &it->second;
    }
    if (whole != nullptr) {
      // A place already seen by `get` is answered as `get` would; every other from the map.
      Table& t = indexed(tableName);
      auto it = t.index.find(id);
      // With a whole map present, an id found in neither place is taken as absent, and the mirror
      // is not asked.
      if (it == t.index.end()) return whole->find(id);
      rec = it->second;
      if (rec == nullptr) return nullptr;
    }
  }
  if (rec == nullptr) rec = get(tableName, id);
  if (rec == nullptr) return nullptr;
  held = valueString(*rec, parentField);
  return &held;
}

const std::string* RequestReadAuthorizer::roomFloor(std::string_view id, const RecordMap* self, std::string& held) {
  return parentOf(kTableRooms, "rooms_floor", id, self, held);
}

const RequestReadAuthorizer::Place& RequestReadAuthorizer::place(std::string_view kind, std::string_view id) {
  auto byKind = places_.find(kind);
  if (byKind == places_.end()) byKind = places_.emplace(std::string(kind), TextMap<std::unique_ptr<Place>>{}).first;
  // Places that failed to resolve are kept too, with ok false, so everything below them fails
  // without another read.
  if (auto it = byKind->second.find(id); it != byKind->second.end()) return *it->second;
  auto p = std::make_unique<Place>();
  resolve(kind, id, *p);
  // `resolve` may have added places of other kinds, never of this one below this place.
  return *byKind->second.emplace(std::string(id), std::move(p)).first->second;
}

// Groups are not links of this chain, so for a place in a hotel the groups must be looked up in
// the place's group set instead.
const std::string* RequestReadAuthorizer::entry(const Place& p, std::string_view kind) {
  for (const Place* n = &p; n != nullptr; n = n->parent) {
    if (n->kind == kind) return &n->id;
  }
  return nullptr;
}

ScopePath RequestReadAuthorizer::scopePath(std::string_view kind, std::string_view id) {
  Place p;
  resolve(kind, id, p);
  ScopePath out;
  if (!p.ok) return out;
  out.ok = true;
  for (const Place* n = &p; n != nullptr; n = n->parent) out.path.emplace(n->kind, n->id);
  if (p.groups) out.groups = *p.groups;
  return out;
}

void RequestReadAuthorizer::settleApp() {
  if (loadedApp_) return;
  // Set first, so that a manifest that cannot be read is tried once and the app stays unknown for
  // the request.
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
  // Starts as the strictest answer, with no hotels allowed; each branch that returns it unchanged
  // denies them all, as for an app with no catalog row.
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
        // One entry that is not text voids the whole list: ["h1", 7] allows no hotel, not just h1.
        // Empty texts are merely skipped.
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
  // An empty id stands for a place without a hotel, such as a hotel group, and is refused to an
  // app limited to certain hotels.
  return !hotelID.empty() && r.hotels.count(hotelID) != 0;
}

// A binding covers its own place, and the places below it only with children. Without children, a
// binding on hotel h1 covers h1 but not a room in it, and one on a group covers that group but
// neither its subgroups nor its hotels.
bool RequestReadAuthorizer::covers(const BindingView& b, std::string_view kind, std::string_view id,
                                   const Place& p) {
  if (b.scope == kScopeHotelGroup) {
    if (p.groups == nullptr || p.groups->count(b.target) == 0) return false;
    return (kind == kScopeHotelGroup && id == b.target) || b.children;
  }
  const std::string* at = entry(p, b.scope);
  if (at == nullptr || *at != b.target) return false;
  return b.scope == kind || b.children;
}

std::string RequestReadAuthorizer::effectiveLevel(std::string_view kind, std::string_view id,
                                                  std::string_view module) {
  return levelAt(kind, id, module, nullptr);
}

std::string RequestReadAuthorizer::levelAt(std::string_view kind, std::string_view id, std::string_view module,
                                           const RecordMap* self) {
  // Without a binding on a room, a room's level is its floor's for rooms: bindings above it cover
  // it only with children, whichever room it is. Kept per floor.
  if (kind == kScopeRoom && !roomBindings()) {
    // The floor pointer may refer to this string, so it has to live until the level is returned.
    std::string held;
    const std::string* floor = roomFloor(id, self, held);
    if (floor == nullptr) return std::string(kLevelNone);
    return levelOnFloor(*floor, module, id, self);
  }
  // Rooms and areas are asked for once each by long lists; keeping their levels would only cost.
  const bool keep = kind != kScopeRoom && kind != kScopeArea;
  if (keep) {
    if (const std::string* level = keptLevel(kind, id, module)) return *level;
  }
  std::string level = placeLevel(kind, id, module, self);
  if (keep) levels_.emplace(levelKey(kind, id, module), level);
  return level;
}

std::string RequestReadAuthorizer::levelOnFloor(std::string_view floor, std::string_view module,
                                                std::string_view roomID, const RecordMap* self) {
  // Kept under a kind of its own because a floor and its rooms can differ: a floor binding without
  // children covers the floor but not the rooms. The first room asked about settles the level for
  // the others on that floor.
  constexpr std::string_view kRoomInFloor = "room-in-floor";
  if (const std::string* level = keptLevel(kRoomInFloor, floor, module)) return *level;
  std::string level = placeLevel(kScopeRoom, roomID, module, self);
  levels_.emplace(levelKey(kRoomInFloor, floor, module), level);
  return level;
}

const std::string* RequestReadAuthorizer::keptLevel(std::string_view kind, std::string_view id,
                                                    std::string_view module) {
  // Reusing one buffer avoids building a new string for each lookup; the map is searched by view,
  // so a hit copies nothing.
  levelKey_.clear();
  appendLevelKey(levelKey_, kind, id, module);
  auto it = levels_.find(std::string_view(levelKey_));
  return it == levels_.end() ? nullptr : &it->second;
}

std::string RequestReadAuthorizer::placeLevel(std::string_view kind, std::string_view id, std::string_view module,
                                              const RecordMap* self) {
  // The place itself is not kept: a long list asks once for each of many places, while the
  // places above them (kept by `place`) are shared.
  Place p;
  resolve(kind, id, p, self);
  if (!p.ok) return std::string(kLevelNone);
  const std::string* hotel = entry(p, kScopeHotel);
  // Checked before any binding, so no role can open a hotel that the app may not see.
  if (!appHotelAllowed(hotel == nullptr ? std::string_view() : std::string_view(*hotel))) {
    return std::string(kLevelNone);
  }
  loadAuthorization();
  // Starts at the top level and is only lowered, so the weakest covering binding decides: ranks 2
  // and 1 give rank 1. The covered flag is essential, as without it a place that no binding covers
  // would keep the top level.
  std::string current(kLevelReadWriteControl);
  bool covered = false;
  for (const BindingView& b : bindingViews_) {
    if (!covers(b, kind, id, p)) continue;
    covered = true;
    std::string granted = roleLevel(b.role, module);
    if (rank(granted) < rank(current)) current = std::move(granted);
  }
  return covered ? current : std::string(kLevelNone);
}

// One room binding anywhere is enough to turn off the sharing of levels per floor, since rooms on
// the same floor may then differ.
bool RequestReadAuthorizer::roomBindings() {
  loadAuthorization();
  for (const BindingView& b : bindingViews_) {
    if (b.scope == kScopeRoom) return true;
  }
  return false;
}

std::vector<ModuleLevel> RequestReadAuthorizer::permissions(std::string_view hotelID) {
  std::vector<ModuleLevel> out;
  for (std::string_view m : kHotelModules) out.push_back({std::string(m), effectiveLevel(kScopeHotel, hotelID, m)});
  return out;
}

std::vector<std::string> RequestReadAuthorizer::hotelRoleCodes(std::string_view hotelID) {
  std::vector<std::string> codes;
  Place p;
  resolve(kScopeHotel, hotelID, p);
  if (!p.ok || !appHotelAllowed(hotelID)) return codes;
  loadAuthorization();
  // The set both removes duplicates, when several bindings carry the same role, and puts the codes
  // in byte order.
  std::set<std::string> found;
  for (const BindingView& b : bindingViews_) {
    // Counted at the hotel itself: a hotel binding, or a binding with children above it. A
    // hotel's place holds only the hotel, so bindings further down never count.
    if (!covers(b, kScopeHotel, hotelID, p)) continue;
    const RecordMap* role = get(kTableRoles, b.role);
    if (role == nullptr || printed(*role, "roles_status") != "active") continue;
    std::string code = valueString(*role, "roles_code");
    if (!code.empty()) found.insert(std::move(code));
  }
  codes.assign(found.begin(), found.end());
  return codes;
}

// One binding in force is enough, whatever its scope, and the app's hotel restriction plays no
// part. Unlike in placeLevel, the strongest role decides: ranks 1 and 3 give true.
bool RequestReadAuthorizer::canManageGlobal(std::string_view module) {
  for (const RecordMap& b : bindings()) {
    if (rank(roleLevel(printed(b, "user_roles_role"), module)) >= 3) return true;
  }
  return false;
}

}  // namespace slot::localapi
