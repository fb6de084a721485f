#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/timefmt.h"
#include "localapi/mirror.h"
#include "localapi/permissions.h"
#include "localapi/values.h"

namespace slot::localapi {

// A place of the hotel space resolved to its ancestors.
struct ScopePath {
  // Scope kind to id, from the place up to its hotel (no hotel for a hotel group).
  std::map<std::string, std::string, std::less<>> path;
  // The hotel groups on the chain above the place (for a group: itself and its ancestors).
  std::set<std::string, std::less<>> groups;
  bool ok = false;
};

// A record's place: both empty when it has none.
struct RecordScope {
  std::string kind;
  std::string id;
  bool empty() const { return kind.empty() || id.empty(); }
};

// One module's level at a hotel.
struct ModuleLevel {
  std::string module;
  std::string level;
};

// Hashing for unordered maps keyed by text that are looked up with string_views.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Authorizes the reads of one request for one user: effective levels at places of the hotel space
// under permission modules, the app's hotel restriction, and the per-record read rules. Everything
// it reads is cached for the rest of the request (a failed read counts as empty), so a list of
// records costs each table at most one read. Never shared between requests or threads.
class RequestReadAuthorizer {
 public:
  using Records = std::shared_ptr<const std::vector<RecordMap>>;

  // An app code that is blank after trimming is settled later from the stored manifest.
  RequestReadAuthorizer(const MirrorReader& mirror, std::string userID, std::string_view appCode = {},
                        const kiln::Clock& clock = kiln::SystemClock());

  const std::string& userID() const { return userID_; }
  // The app code as held: empty until settled when none was given.
  const std::string& appCode() const { return appCode_; }

  // ---- caches ----
  // Seeds one table: every later `list` of it returns exactly these records, and `get` finds
  // them first.
  void prime(std::string_view table, std::vector<RecordMap> records);
  void prime(std::string_view table, Records records);
  // Seeds one table with the chunk of a scan being checked, as `prime` does, but lets the
  // previous chunk go: for a caller that checks a table chunk by chunk and keeps no record of an
  // earlier chunk that this authorizer handed out.
  void seedChunk(std::string_view table, Records records);
  // Before a list of `count` records of the table is checked: when the rules for the table read a
  // device's active deployment, an artifact's active scopes or an upgrade resource's artifacts
  // for every record, and the list is long, reads those tables once, whole, so that the checks
  // ask no further. Changes no answer. Reads bound to `ctx`.
  void bulkPreload(const kiln::Context& ctx, std::string_view table, size_t count);
  // The table's records by id (the user's own bindings only for the role-binding table).
  const std::vector<RecordMap>& list(std::string_view table);
  // One record by id; null for an empty id, "<nil>", or a record that cannot be read.
  const RecordMap* get(std::string_view table, std::string_view id);
  // Reads in batches the records of these ids that `get` has not seen yet, misses included, so
  // that later `get`s of them are answered from the cache.
  void preload(std::string_view table, const std::set<std::string, std::less<>>& ids);
  // Reads in batches the places that these records of the table lie in, and the places above
  // them up to their hotel groups, so that checking a long list costs a few reads per level
  // instead of one per distinct parent. Changes no answer.
  void prefetchScopes(std::string_view table, const std::vector<RecordMap>& records);
  // The same for a caller that checks a long list batch by batch: once the request has checked
  // many records, each place table above them is read once, whole, into a compact map of each
  // place's parent, so that later batches read no place at all. Reads bound to `ctx`.
  void prefetchScopes(const kiln::Context& ctx, std::string_view table, const std::vector<RecordMap>& records);

  // ---- permission model ----
  void loadAuthorization();
  // The user's bindings in force, in binding id order (loads them first).
  const std::vector<RecordMap>& bindings();
  ScopePath scopePath(std::string_view kind, std::string_view id);
  // Whether the current app may see the hotel; given "" whether it sees every hotel.
  bool appHotelAllowed(std::string_view hotelID);
  std::string effectiveLevel(std::string_view kind, std::string_view id, std::string_view module);
  // The levels at a hotel under project, device, config and user domain, in that order.
  std::vector<ModuleLevel> permissions(std::string_view hotelID);
  bool canManageGlobal(std::string_view module);
  // The distinct role codes, in byte order, of the user's bindings that hold at the hotel itself:
  // a binding on the hotel, or with children on a group of its chain. Empty when the hotel does
  // not resolve or the app may not see it.
  std::vector<std::string> hotelRoleCodes(std::string_view hotelID);
  // The level a role grants under a module code ("none" when it grants none).
  std::string roleLevel(std::string_view roleID, std::string_view module);

  // ---- record read rules ----
  // Whether the user may read the record; an empty module means the table's own module.
  bool canRead(std::string_view table, std::string_view module, const RecordMap& record);
  // The fields of the table's records that canRead reads under any module, when the table's rule
  // reads a few fixed ones: a record that holds only these (as its export holds them) is answered
  // as the whole record is, also while a chunk of such records is seeded. None for a table whose
  // rule reads more.
  static std::optional<std::vector<std::string>> readRuleFields(std::string_view table);
  RecordScope recordScope(std::string_view table, const RecordMap& record);
  RecordScope activeDeviceScope(std::string_view deviceID);
  std::string hotelFor(std::string_view table, const RecordMap* record);
  bool configurationMatchesHotel(std::string_view resource, const RecordMap& record, std::string_view hotelID);
  bool dictionaryVisible(const RecordMap* dictionary);
  std::string appID();
  bool canReviewRootGroup();
  bool canReviewSpace(std::string_view kind, std::string_view id);
  bool canReadSpaceResult(const RecordMap& record);
  // Whether the Zanto app's user may pick images for the hotel: the hotel exists and is not
  // archived, and the user reads it under both the project and the config domain.
  bool canReadImagePicker(std::string_view hotelID);

 private:
  struct Table {
    Records list;
    // id to record; null marks a recorded miss. Built from the list on the first lookup.
    TextMap<const RecordMap*> index;
    bool indexed = false;
  };
  // The app's hotel restriction, worked out once.
  struct AppRestriction {
    bool all = false;
    std::set<std::string, std::less<>> hotels;
  };

  using GroupSet = std::set<std::string, std::less<>>;
  // A resolved place: its kind and id, the place above it (none at a hotel or a group), and the
  // hotel groups above it (shared along the chain).
  struct Place {
    std::string kind;
    std::string id;
    const Place* parent = nullptr;
    std::shared_ptr<const GroupSet> groups;
    bool ok = false;
  };
  // A binding in force, its texts read once.
  struct BindingView {
    std::string scope;
    std::string target;  // the text of user_roles_<scope>
    std::string role;
    bool children = false;
  };

  // Resolves a place, keeping the places above it (and, through `place`, itself) for the request.
  // `self`, when given, is the place's own record (a record of the list being checked).
  void resolve(std::string_view kind, std::string_view id, Place& out, const RecordMap* self = nullptr);
  const Place& place(std::string_view kind, std::string_view id);
  std::shared_ptr<const GroupSet> groupWalk(const std::string& start);
  static const std::string* entry(const Place& p, std::string_view kind);
  static bool covers(const BindingView& b, std::string_view kind, std::string_view id, const Place& p);

  Table& table(std::string_view name);
  Table& indexed(std::string_view name);
  // Whether the record is one of the table's cached list (so `get` of its id finds it).
  bool seeded(std::string_view name, const RecordMap& record);
  std::string levelAt(std::string_view kind, std::string_view id, std::string_view module, const RecordMap* self);
  // The level the bindings give at the place, resolved afresh.
  std::string placeLevel(std::string_view kind, std::string_view id, std::string_view module, const RecordMap* self);
  void prefetchScopesWith(const kiln::Context* ctx, std::string_view table, const std::vector<RecordMap>& records);
  // Whether one of the user's bindings in force is on a room.
  bool roomBindings();
  using PendingPlaces = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
  // Preloads places by kind, then the places above them, level by level. With a context, a place
  // table is read whole instead once the request has checked many records (see wholeFrom).
  void prefetchPlaces(PendingPlaces pending, const kiln::Context* ctx = nullptr);
  void settleApp();
  const AppRestriction& restriction();
  bool isAdminRole(const RecordMap& binding);
  const std::string* firstProjectHotel();
  bool readUnscoped(std::string_view table, std::string_view module);
  std::vector<RecordMap> artifactScopes(const std::string& artifactID);
  // With every deployment read: makes sure the floors of these records' devices' rooms (the
  // device named by the field) are known, and reads the places above them. The first chunks read
  // their rooms by id, as the rooms cache of the chunk; a long list then reads every room's floor
  // once (see wholes_). Keeps each record's device place and floor for its check (chunkDevices_).
  void prefetchDeviceRooms(std::string_view table, std::string_view deviceField,
                           const std::vector<RecordMap>& records, const kiln::Context* ctx);
  // Reads the parent field of every place of a table into wholes_, once per request; a failed
  // read leaves none (and the per-batch reads in place). Whether the table has one after.
  bool readWhole(const kiln::Context& ctx, std::string_view table, std::string_view parentField);
  // The parent field of the place with this id in its table, as `get` would find its record
  // (`self` when given); null when there is no such place.
  const std::string* parentOf(std::string_view table, std::string_view parentField, std::string_view id,
                              const RecordMap* self, std::string& held);
  // The floor field of the room with this id, as parentOf answers it.
  const std::string* roomFloor(std::string_view id, const RecordMap* self, std::string& held);
  // The device's active deployment's place, as held in deployed_ or deviceScopes_; null when it
  // has none.
  const RecordScope* deviceScope(std::string_view deviceID);
  // The device's entry in deployed_; null when it has none.
  const RecordScope* findDeployed(std::string_view deviceID);
  // What prefetchDeviceRooms learnt of a record of the chunk being checked: null when the record
  // is not one of it.
  struct DevicePlace;
  const DevicePlace* chunkDevice(std::string_view table, const RecordMap& record) const;
  // The level at a room on this floor when no binding lies on a room.
  std::string levelOnFloor(std::string_view floor, std::string_view module, std::string_view roomID,
                           const RecordMap* self);
  // The cached level under this key, or null; the key is built in levelKey_.
  const std::string* keptLevel(std::string_view kind, std::string_view id, std::string_view module);
  // The artifacts that name an upgrade resource, in id order.
  kiln::Result<std::vector<RecordMap>> resourceArtifacts(const std::string& resourceID);
  std::string chainHotel(std::string_view parentTable, const RecordMap& record, std::string_view field);

  const MirrorReader& mirror_;
  std::string userID_;
  const kiln::Clock& clock_;

  std::map<std::string, Table, std::less<>> tables_;
  // Lists replaced by `prime` stay alive, so records handed out earlier stay valid.
  std::vector<Records> retired_;
  // Records read one by one through `get`.
  std::vector<std::unique_ptr<RecordMap>> fetched_;

  TextMap<std::string> levels_;
  // Places by kind, then id.
  std::map<std::string, TextMap<std::unique_ptr<Place>>, std::less<>> places_;
  // Group walks by their first group; null marks a walk that failed (a cycle or a missing group).
  TextMap<std::shared_ptr<const GroupSet>> walks_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> roleLevels_;
  std::vector<RecordMap> bindings_;
  std::vector<BindingView> bindingViews_;
  bool loadedAuth_ = false;

  std::string appCode_;
  bool loadedApp_ = false;
  // The manifest could not be read while the app was unknown: no hotel is allowed.
  bool appUnknown_ = false;
  std::optional<AppRestriction> restriction_;

  // Devices' places read one device at a time.
  TextMap<RecordScope> deviceScopes_;
  // Once every active deployment is read: each device's first active deployment in deployment
  // id order, by device id in byte order; a device missing from it has none (or, when it was
  // read before on its own, the place deviceScopes_ holds). A list, not a map: a long device
  // list asks for its devices in id order, so each is found at or just after the one before.
  struct DeployedDevice {
    std::string device;
    RecordScope scope;
  };
  std::deque<DeployedDevice> deployed_;
  // Where the last lookup in deployed_ ended.
  size_t deployedAt_ = 0;
  bool allDeployments_ = false;
  // Read whole by bulkPreload: the active scopes by artifact, the artifacts by upgrade resource.
  std::optional<TextMap<std::vector<RecordMap>>> scopesByArtifact_;
  std::optional<TextMap<std::vector<RecordMap>>> artifactsByResource_;
  std::optional<std::optional<std::string>> firstProjectHotel_;
  // Place tables read whole (every room's floor for a long device list, the places above a long
  // list's records): each kept compactly, the place ids back to back in byte order (place i spans
  // starts[i] to starts[i + 1]), each with the index of its parent text.
  struct ParentMap {
    std::string ids;
    std::vector<uint32_t> starts;
    std::vector<uint32_t> parentOf;
    std::vector<std::string> parents;
    std::string_view id(size_t i) const { return std::string_view(ids).substr(starts[i], starts[i + 1] - starts[i]); }
    // The parent text of the place with this id; null when the table has no such place.
    const std::string* find(std::string_view id) const;
  };
  std::map<std::string, ParentMap, std::less<>> wholes_;
  // Tables whose whole read was tried (once per request).
  std::set<std::string, std::less<>> wholesTried_;
  // The rooms map, once read (it is asked for every device of a long list).
  const ParentMap* roomFloors_ = nullptr;
  // Rooms of device places read by id so far in this request.
  size_t deviceRoomsByID_ = 0;
  // Records whose places were prefetched with a context in this request.
  size_t listed_ = 0;
  struct DevicePlace {
    const RecordScope* scope = nullptr;  // null: no active deployment
    bool hasFloor = false;               // whether the room exists
    std::string floor;
  };
  // The chunk prefetchDeviceRooms last saw, valid while it stays the table's seeded list.
  std::string_view chunkTable_;
  const std::vector<RecordMap>* chunkRecords_ = nullptr;
  std::vector<DevicePlace> chunkDevices_;
  // A reused buffer for level keys.
  std::string levelKey_;
};

}  // namespace slot::localapi
