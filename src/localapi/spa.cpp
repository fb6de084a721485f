/*
 * Serves the POST operations of the spa billing service on its stored accounts, settings,
 * bindings, jobs and history. Control enters at API::SpaStorage, which tests the service token,
 * the state of the mirrored directory and the storage policy, in that order, before it looks at
 * the operation. It then carries out the operation on the common request record or hands over to a
 * handler with a body type of its own. Permission questions are answered from the mirror through
 * spaChecks, while the billing data is read and written through a spastore::Store built for the
 * request. Named store errors become specific replies; the rest are logged and answered with the
 * operation's general failure.
 */
#include "localapi/spa.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "kiln/core/ascii.h"
#include "kiln/core/log.h"
#include "kiln/db/query.h"
#include "kiln/http/event.h"
#include "kiln/json/record.h"
#include "localapi/api.h"
#include "localapi/envelope.h"
#include "localapi/permissions.h"
#include "localapi/sso.h"
#include "localapi/store_mirror.h"
#include "config/config.h"
#include "spastore/store.h"
#include "spastore/timestamp.h"
#include "store/store.h"
#include "upstream/client.h"
#include "upstream/errors.h"

namespace slot::localapi {

namespace {

// spaDirectoryReady walks this list, so a table added here closes all spa operations until that
// table is active and fully applied.
constexpr std::array<std::string_view, 5> kSpaDirectoryTables = {
    "qeva_app_catalog", "qeva_space_hotels", "qeva_space_buildings", "qeva_space_floors", "qeva_space_rooms"};
// Positions matter: spaCoreGranted keeps a flag array in step with this one. The grant attempt and
// presence collections are left out, so a manifest without them still opens the other operations.
constexpr std::array<std::string_view, 6> kSpaCoreCollections = {
    "misc_spa_stay_accounts", "misc_spa_operations",     "misc_spa_ledger",
    "misc_spa_jobs",          "misc_spa_hotel_settings", "misc_spa_valve_bindings"};
constexpr std::string_view kSpaNamespace = "misc";
constexpr std::string_view kSpaPrefix = "misc_";
// Takes the place of a room id in records that belong to the hotel as a whole.
constexpr std::string_view kHotelRoom = "_hotel";
constexpr std::chrono::seconds kSpaClaimLease{30};
// One day, 24 * 3600 seconds; the bound itself is accepted.
constexpr int64_t kSpaMaxRetrySeconds = 86400;

// The namespace of the billing service's collections: id "misc", prefix "misc_", the app a member.
const upstream::StorageNamespace* spaNamespace(const upstream::Manifest& m) {
  // The id and prefix have to match exactly, while the member is compared without regard to ASCII
  // case. The pointer returned points into the manifest and is good only while the manifest lives.
  for (const auto& ns : m.StorageNamespaces) {
    if (ns.ID != kSpaNamespace || ns.Prefix != kSpaPrefix) continue;
    for (const auto& member : ns.Members) {
      if (kiln::EqualFoldASCII(member, kSpaAppCode)) return &ns;
    }
  }
  return nullptr;
}

// A policy that keeps a collection to the billing service alone, by hotel.
bool policyConforms(const upstream::StoragePolicy& p) {
  // The version is compared as text, so "01" would not match. A single entry in Readers or Writers
  // fails the policy, even if it names the owner.
  return p.OwnerApp == kSpaAppCode && p.Scope == "hotel" && p.HotelField == "hotel_id" && p.SchemaVersion == "1" &&
         p.Readers.empty() && p.Writers.empty();
}

// The checks of one request: the billing service's authorizer over the mirror as of its last
// commit. Every request checks the same few directory records (catalog, hotel, room, floor,
// building, groups), so they come from the store's commit caches, which the spa store's own
// commits leave in place; a commit of the mirror is seen by the next request, as the directory
// and policy gates see it.
class spaChecks {
 public:
  spaChecks(const store::Store& mirror, const kiln::Clock& clock)
      : mirror_(mirror, {std::string(kTableAppCatalog)}), authz_(mirror_, "", kSpaAppCode, clock) {}
  spaChecks(const spaChecks&) = delete;
  spaChecks& operator=(const spaChecks&) = delete;
  RequestReadAuthorizer& authz() { return authz_; }

 private:
  // Has to be declared before authz_, which is constructed from it: members are initialised in the
  // order of declaration, whatever the initialiser list says.
  const CachedStoreMirror mirror_;
  RequestReadAuthorizer authz_;
};

// Accepts null, so the result of a lookup can be passed straight in and a missing record counts as
// not live.
bool live(const RecordMap* record) { return record != nullptr && !storeArchived(*record); }

// The app and the six core collections of a manifest whose storage document is valid.
bool spaCoreGranted(const upstream::Manifest& manifest) {
  bool app = false;
  for (const auto& c : manifest.ConsumerApps) {
    if (c.AppCode == kSpaAppCode && c.StorageNamespace == kSpaNamespace && c.LocalPrefix == kSpaPrefix) app = true;
  }
  if (!app) return false;
  // The flags add up over all matching namespaces, so the six collections need not sit in the same
  // one.
  std::array<bool, kSpaCoreCollections.size()> granted{};
  for (const auto& ns : manifest.StorageNamespaces) {
    if (ns.ID != kSpaNamespace || ns.Prefix != kSpaPrefix) continue;
    bool member = false;
    for (const auto& m : ns.Members) member = member || kiln::EqualFoldASCII(m, kSpaAppCode);
    if (!member) continue;
    for (const auto& p : ns.Policies) {
      for (size_t i = 0; i < kSpaCoreCollections.size(); ++i) {
        if (p.Collection != kSpaCoreCollections[i]) continue;
        // One policy that does not conform refuses the whole manifest, even if another policy for
        // the same collection would. spaPolicyGranted is looser and takes the first one that
        // conforms.
        if (!policyConforms(p)) return false;
        granted[i] = true;
      }
    }
  }
  for (bool g : granted) {
    if (!g) return false;
  }
  return true;
}

// The room type of a room, when it is a live room type of the hotel.
std::string roomTypeOf(RequestReadAuthorizer& authz, std::string_view hotelID, std::string_view roomID) {
  const std::string type = valueString(authz.get(kTableRooms, roomID), "rooms_room_type");
  if (type.empty()) return {};
  const RecordMap* rt = authz.get(kTableRoomTypes, type);
  // A room without a type, a type that is not live and a type of another hotel all end in the same
  // empty string. spaBindingsBatch relies on that: the type it is asked for is never empty, so
  // such a room cannot match.
  if (!live(rt) || valueString(rt, "room_types_hotel") != hotelID) return {};
  return type;
}

// Keyed by room id and by room type id. spaSettingsReferencesAllowed demands values above zero in
// both maps.
struct settingsMaps {
  std::map<std::string, int64_t> Rooms;
  std::map<std::string, int64_t> RoomTypes;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("rooms", &settingsMaps::Rooms), j::Field("room_types", &settingsMaps::RoomTypes));
  }
};
struct settingsVersion {
  spastore::Timestamp EffectiveAt;
  settingsMaps Settings;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("effective_at", &settingsVersion::EffectiveAt),
                     j::Field("settings", &settingsVersion::Settings));
  }
};
// Holds just the part of the settings payload that the check reads. What gets stored is the
// caller's own State, not a copy written back from this struct.
struct settingsState {
  std::vector<settingsVersion> Versions;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("versions", &settingsState::Versions));
  }
};

// kHotel and kHotelHistory pass the same hotel check. They differ in the room: kHotel replaces the
// caller's RoomID with kHotelRoom, while kHotelHistory leaves it alone because HotelHistory
// receives it.
enum class spaScope { kHotel, kHotelHistory, kRoom };

// The operations carried out on the route's own record, with the scope each is checked at.
std::optional<spaScope> commonOperation(std::string_view op) {
  // An empty result does not yet mean an unknown operation, since SpaStorage goes on to try those
  // with handlers of their own. An operation added here also needs a branch in SpaStorage, or it
  // passes all checks and is still answered as not found.
  if (op == "settings-load" || op == "settings-commit" || op == "settings-receipt" || op == "api-order") {
    return spaScope::kHotel;
  }
  if (op == "hotel-history") return spaScope::kHotelHistory;
  if (op == "binding-load" || op == "binding-commit" || op == "room-job-statuses" || op == "room-context" ||
      op == "load" || op == "commit" || op == "receipt" || op == "jobs-pending" || op == "job-claim" ||
      op == "job-finish" || op == "job-status" || op == "history") {
    return spaScope::kRoom;
  }
  return std::nullopt;
}

template <class T>
kiln::Error okRecord(kiln::http::RequestEvent& e, const T& record, const Failure& otherwise) {
  // The conversion comes before any answer, so a record that cannot be turned into JSON gets the
  // operation's failure reply.
  auto data = kiln::json::ToValue(record);
  if (!data.ok()) return fail(e, otherwise);
  return ok(e, *data);
}

// A store error that no row of the operation names: answered with the operation's last row, and
// logged by operation and place only (its text may carry what the caller sent).
kiln::Error storeFailure(kiln::http::RequestEvent& e, const Failure& f, std::string_view op, std::string_view hotelID,
                         std::string_view roomID) {
  kiln::log::Warn("spa store operation failed", {{"operation", op}, {"hotel_id", hotelID}, {"room_id", roomID}});
  return fail(e, f);
}
// For operations of hotel scope SpaStorage has already replaced RoomID, so the log shows "_hotel"
// as the room.
kiln::Error storeFailure(kiln::http::RequestEvent& e, const Failure& f, std::string_view op,
                         const spaStorageRequest& req) {
  return storeFailure(e, f, op, req.HotelID, req.RoomID);
}

// Creates the spa collections when needed; a failure is logged and answered with f.
std::optional<kiln::Error> ensureStorage(kiln::http::RequestEvent& e, const kiln::db::Db& app, std::string_view op,
                                         const Failure& f) {
  // An error that is not set tests as false. The empty optional therefore means "go on", and a
  // filled one is the reply the caller has to return.
  kiln::Error err = spastore::Ensure(app);
  if (!err) return std::nullopt;
  kiln::log::Warn("温泉存储未就绪", {{"operation", op}, {"error", err}});
  return fail(e, f);
}

// Lets spaDailySummary tell a query cut short by its request from one that failed in the store.
bool contextEnded(const kiln::Error& err) {
  return err.Is(kiln::ErrCanceled()) || err.Is(kiln::ErrDeadlineExceeded());
}

// Counts bytes, not characters: 42 characters of three UTF-8 bytes each make 126 and pass, 43 make
// 129 and fail.
bool idLength(std::string_view id) { return !id.empty() && id.size() <= 128; }

// Shared by the three commit operations. The three named conflicts are outcomes the caller can act
// on, so they get replies of their own and no log entry.
kiln::Error answerCommit(kiln::http::RequestEvent& e, std::string_view op, const spaStorageRequest& req,
                         const kiln::Result<spastore::Result>& res) {
  if (res.ok()) return okRecord(e, *res, kSpaCommitFailed);
  const kiln::Error& err = res.error();
  if (err.Is(spastore::ErrVersionConflict())) return fail(e, kSpaVersionConflict);
  if (err.Is(spastore::ErrRelayAlreadyBound())) return fail(e, kSpaRelayAlreadyBound);
  if (err.Is(spastore::ErrIdempotencyKeyReused())) return fail(e, kSpaIdempotencyConflict);
  return storeFailure(e, kSpaCommitFailed, op, req);
}

kiln::Error answerLoad(kiln::http::RequestEvent& e, std::string_view op, const spaStorageRequest& req,
                       const kiln::Result<spastore::State>& res) {
  if (!res.ok()) {
    // Nothing stored yet is a success, not an error: the caller gets a fresh state whose payload
    // is an empty object and can make its first commit from there.
    if (res.error().Is(kiln::db::ErrNoRows())) {
      spastore::State empty;
      empty.Payload = kiln::json::RawJson("{}");
      return okRecord(e, empty, kSpaLoadFailed);
    }
    return storeFailure(e, kSpaLoadFailed, op, req);
  }
  return okRecord(e, *res, kSpaLoadFailed);
}

// Receipts and API orders are looked up alike and differ in their replies, so the two failures
// come in as arguments. A key found with another digest is reported as a conflict, not as missing.
kiln::Error answerReceipt(kiln::http::RequestEvent& e, std::string_view op, const spaStorageRequest& req,
                          const kiln::Result<spastore::Result>& res, const Failure& notFound, const Failure& other) {
  if (res.ok()) return okRecord(e, *res, other);
  if (res.error().Is(spastore::ErrIdempotencyKeyReused())) return fail(e, kSpaIdempotencyConflict);
  if (res.error().Is(kiln::db::ErrNoRows())) return fail(e, notFound);
  return storeFailure(e, other, op, req);
}

// A history cursor: empty for the newest page, else a base-10 row number of at least 1.
bool historyCursorValid(std::string_view before) {
  if (before.empty()) return true;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(before.data(), before.data() + before.size(), n);
  // All parts of the test are needed: "12a" parses as 12 but stops early, a number too large for
  // 64 bits sets ec, and "0" or "-3" parse in full but fall below 1. A leading plus sign is
  // refused by from_chars itself.
  return ec == std::errc() && end == before.data() + before.size() && n >= 1;
}

// "history" and "hotel-history", after the common steps: the page, each entry with what the mirror
// says of its room.
kiln::Error spaHistory(kiln::http::RequestEvent& e, const spastore::Store& spa, RequestReadAuthorizer& authz,
                       std::string_view op, const spaStorageRequest& req) {
  if (!historyCursorValid(req.Before)) return fail(e, kSpaHistoryCursorInvalid);
  spastore::HistoryFilter f;
  f.Kind = req.Kind;
  f.From = req.From;
  f.To = req.To;
  f.CycleID = req.CycleID;
  f.StayID = req.StayID;
  f.Status = req.Status;
  f.Actor = req.Actor;
  f.SourceApp = req.SourceApp;
  f.ExternalOrderNo = req.ExternalOrderNo;
  // HistoryFiltered is held to a room that has passed the room check. For "hotel-history" RoomID
  // was not required and may be empty.
  auto page = op == "history" ? spa.HistoryFiltered(e.Ctx(), req.HotelID, req.RoomID, req.Before, f)
                              : spa.HotelHistory(e.Ctx(), req.HotelID, req.RoomID, req.Before, f);
  if (!page.ok()) {
    if (page.error().Is(spastore::ErrInvalidHistoryFilter())) return fail(e, kSpaHistoryFilterInvalid);
    return storeFailure(e, kSpaHistoryFailed, op, req);
  }
  for (spastore::HistoryEntry& entry : page->Items) {
    // The two fields are filled under different conditions. RoomAvailable needs the full
    // spaRoomAllowed test, while RoomNumber needs just a scope path that leads to this hotel, so
    // liveness is not asked of it here.
    entry.RoomAvailable = spaRoomAllowed(authz, req.HotelID, entry.RoomID);
    const ScopePath sp = authz.scopePath(kScopeRoom, entry.RoomID);
    auto hotel = sp.path.find(kScopeHotel);
    // Keeps the number of a room that now belongs to another hotel out of this hotel's page.
    if (sp.ok && hotel != sp.path.end() && hotel->second == req.HotelID) {
      entry.RoomNumber = valueString(authz.get(kTableRooms, entry.RoomID), "rooms_no");
    }
  }
  return okRecord(e, *page, kSpaHistoryFailed);
}

struct spaScanRequest {
  std::string After;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("after", &spaScanRequest::After));
  }
};

// The bodies of the operations with handlers of their own.
struct spaBindingsRequest {
  std::string HotelID;
  std::string RoomTypeID;
  std::vector<std::string> RoomIDs;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using R = spaBindingsRequest;
    return j::Fields(j::Field("hotel_id", &R::HotelID), j::Field("room_type_id", &R::RoomTypeID),
                     j::Field("room_ids", &R::RoomIDs));
  }
};

// Joining the two field tuples puts hotel_id and the filter's fields side by side in one JSON
// object, with no nesting. spaGrantRequest is built the same way.
struct spaEventsRequest : spastore::ProcessedEventFilter {
  std::string HotelID;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return std::tuple_cat(j::Fields(j::Field("hotel_id", &spaEventsRequest::HotelID)),
                          spastore::ProcessedEventFilter::JsonFields());
  }
};

// One body for three operations: the list reads Before, the retry reads Key, and the prepare step
// passes the object on as the Commit it derives from.
struct spaGrantRequest : spastore::Commit {
  std::string Before;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return std::tuple_cat(spastore::Commit::JsonFields(), j::Fields(j::Field("before", &spaGrantRequest::Before)));
  }
};

struct spaHotelRequest {
  std::string HotelID;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("hotel_id", &spaHotelRequest::HotelID));
  }
};

struct spaSummaryRequest {
  std::string HotelID;
  std::string From;
  std::string To;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using R = spaSummaryRequest;
    return j::Fields(j::Field("hotel_id", &R::HotelID), j::Field("from", &R::From), j::Field("to", &R::To));
  }
};

// Limits in bytes for the handlers that read their own small bodies. spaGrantAttempts uses
// kSpaMaxBody instead, because its body carries a whole commit.
constexpr int64_t kSpaBindingsBodyLimit = 16384;
constexpr int64_t kSpaPresenceBodyLimit = 8192;
constexpr int64_t kSpaEventsBodyLimit = 4096;
constexpr int64_t kSpaHotelBodyLimit = 1024;
constexpr int64_t kSpaSummaryBodyLimit = 2048;
// Fits the body limit: 100 ids of 128 bytes, each with two quotes and a comma, take 13100 bytes,
// which leaves room below 16384 for the hotel and room type as long as nothing needs escaping.
constexpr size_t kSpaMaxBatchRooms = 100;
constexpr size_t kSpaMaxCursor = 128;
// Not among the core collections, so the gate in SpaStorage says nothing about them; the handlers
// that use them ask spaPolicyStored.
constexpr std::string_view kGrantCollection = "misc_spa_grant_attempts";
constexpr std::string_view kPresenceCollection = "misc_spa_presence_observations";

}  // namespace

// Copies the ids as they stand at the time of the call. SpaStorage therefore calls it after the
// scope switch, when a settings commit already carries "_hotel" as its room.
spastore::Commit spaStorageRequest::commit() const {
  spastore::Commit c;
  c.HotelIdempotency = HotelIdempotency;
  c.ExpectedBindingVersion = ExpectedBindingVersion;
  c.HotelID = HotelID;
  c.RoomID = RoomID;
  c.Key = Key;
  c.Digest = Digest;
  c.ExpectedVersion = ExpectedVersion;
  c.State = State;
  c.Receipt = Receipt;
  c.Ledger = Ledger;
  c.Jobs = Jobs;
  return c;
}

// The states and synced collections come from the store's commit-refreshed caches: they answer the
// last commit, so a sync pass closes the gate as soon as it has committed its first step.
bool spaDirectoryReady(const store::Store* mirror) {
  if (mirror == nullptr) return false;
  auto states = mirror->States();
  if (!states.ok()) return false;
  for (std::string_view table : kSpaDirectoryTables) {
    auto sc = mirror->SyncCollection(table);
    if (!sc.ok() || sc->Status != store::kCollectionActive) return false;
    auto st = (*states)->find(table);
    // Status alone is not enough: a table marked "ready" with Applied 7 and Target 9 still lags
    // behind and keeps the gate closed.
    if (st == (*states)->end() || st->second.Status != "ready" || st->second.Applied != st->second.Target) {
      return false;
    }
  }
  return true;
}

bool spaPoliciesReady(const upstream::Manifest& manifest) {
  // Validates the manifest on each call, since it may be given one that has not been checked.
  // SpaStorage instead uses the validation result kept with the stored manifest.
  return !manifest.ValidateStorage() && spaCoreGranted(manifest);
}

// Looks in the first matching namespace and needs one conforming policy there for the collection.
bool spaPolicyGranted(const upstream::Manifest& manifest, std::string_view collection) {
  const upstream::StorageNamespace* ns = spaNamespace(manifest);
  if (ns == nullptr) return false;
  for (const auto& p : ns->Policies) {
    if (p.Collection == collection && policyConforms(p)) return true;
  }
  return false;
}

// Three conditions have to hold: the billing app has an active, unarchived catalogue row, the app
// is allowed at this hotel, and the hotel's own record is live.
bool spaHotelAllowed(RequestReadAuthorizer& authz, std::string_view hotelID) {
  bool enabled = false;
  for (const RecordMap& c : authz.list(kTableAppCatalog)) {
    if (valueString(&c, "catalog_code") == kSpaAppCode && valueString(&c, "catalog_status") == "active" &&
        !storeArchived(c)) {
      enabled = true;
      break;
    }
  }
  if (!enabled || !authz.appHotelAllowed(hotelID)) return false;
  return live(authz.get(kTableHotels, hotelID));
}

bool spaRoomAllowed(RequestReadAuthorizer& authz, std::string_view hotelID, std::string_view roomID) {
  if (!spaHotelAllowed(authz, hotelID)) return false;
  const ScopePath sp = authz.scopePath(kScopeRoom, roomID);
  if (!sp.ok) return false;
  auto at = [&](std::string_view kind) -> std::string {
    auto it = sp.path.find(kind);
    return it == sp.path.end() ? std::string() : it->second;
  };
  // A room that exists but hangs under another hotel is refused here, before its records are read.
  if (at(kScopeHotel) != hotelID) return false;
  // Every level is tested, because archiving a floor or building leaves the records of its rooms
  // as they were.
  return live(authz.get(kTableRooms, at(kScopeRoom))) && live(authz.get(kTableFloors, at(kScopeFloor))) &&
         live(authz.get(kTableBuildings, at(kScopeBuilding))) && live(authz.get(kTableHotels, at(kScopeHotel)));
}

spaContext spaRoomContext(RequestReadAuthorizer& authz, std::string_view hotelID, std::string_view roomID) {
  spaContext c;
  // A refused room yields the context as constructed, without ids. An allowed room may still have
  // an empty RoomTypeID when roomTypeOf finds no usable type.
  if (!spaRoomAllowed(authz, hotelID, roomID)) return c;
  c.Allowed = true;
  c.HotelID = hotelID;
  c.RoomID = roomID;
  c.RoomTypeID = roomTypeOf(authz, hotelID, roomID);
  return c;
}

bool spaSettingsReferencesAllowed(RequestReadAuthorizer& authz, std::string_view hotelID, std::string_view state) {
  settingsState s;
  if (kiln::json::DecodeInto(state, s, kiln::json::Mode::kLenient, kiln::json::KeyMatch::kExact)) return false;
  if (s.Versions.empty()) return false;
  for (size_t i = 0; i < s.Versions.size(); ++i) {
    if (s.Versions[i].EffectiveAt.IsZero()) return false;
    // Start times have to rise strictly, so 10:00, 12:00, 12:00 is refused at the third entry. The
    // first one has no predecessor and just has to be set.
    if (i > 0 && !(s.Versions[i - 1].EffectiveAt.time < s.Versions[i].EffectiveAt.time)) return false;
  }
  // References are checked in the last version alone. Earlier versions may name rooms that have
  // since been archived, and testing them would block all later commits for that hotel.
  const settingsMaps& last = s.Versions.back().Settings;
  for (const auto& [room, value] : last.Rooms) {
    if (value <= 0 || !spaRoomAllowed(authz, hotelID, room)) return false;
  }
  for (const auto& [type, value] : last.RoomTypes) {
    // The room types are tested directly against the mirror: there is no room here from which
    // spaRoomAllowed could start.
    if (value <= 0) return false;
    const RecordMap* rt = authz.get(kTableRoomTypes, type);
    if (!live(rt) || valueString(rt, "room_types_hotel") != hotelID) return false;
  }
  return true;
}

kiln::Error API::SpaStorage(kiln::http::RequestEvent& e) {
  (void)e.Response().Header().Set("Cache-Control", "no-store");

  const std::string configured = d_.env->Get(config::kSPAServiceTokenKey);
  // A configured token under 32 bytes counts as none, and the reply is the same whatever header
  // the request carries.
  if (configured.size() < 32) return fail(e, kSpaNotConfigured);
  const std::string_view auth = e.Request().Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The length is tested first, so substr has the full prefix to compare. The scheme is
  // case-sensitive and followed by one space; all that comes after it is the token.
  if (auth.size() < kBearer.size() || auth.substr(0, kBearer.size()) != kBearer ||
      !serviceTokenMatches(configured, auth.substr(kBearer.size()))) {
    return fail(e, kSpaAuthRequired);
  }

  if (d_.mirror == nullptr || !spaDirectoryReady(d_.store)) return fail(e, kSpaDirectoryNotReady);
  // Decoded and validated once per commit of the mirror, not per request.
  auto stored = d_.store->Manifest();
  // Storage holds the validation error kept with the manifest, and a set one refuses the request
  // before the policies are looked at.
  if (!stored.ok() || (*stored)->Storage || !spaCoreGranted((*stored)->Manifest)) return fail(e, kSpaPolicyRequired);

  const std::string op = e.PathValue("operation");
  if (op == "accounts-scan") return spaAccountsScan(e);
  const std::optional<spaScope> scope = commonOperation(op);
  // These handlers decode the body themselves with limits of their own, so the hand-over has to
  // come before ReadBody below.
  if (!scope) {
    if (op == "bindings-load") return spaBindingsBatch(e);
    if (op == "presence-observe") return spaPresence(e);
    if (op == "processed-events") return spaProcessedEvents(e);
    if (op == "grant-attempt-prepare" || op == "grant-attempt-list" || op == "grant-attempt-retry") {
      return spaGrantAttempts(e, op);
    }
    if (op == "recharge-apps") return spaRechargeApps(e);
    if (op == "daily-summary") return spaDailySummary(e);
    return fail(e, kSpaOperationNotFound);
  }

  // Asks for one byte more than is allowed, so that a body of exactly kSpaMaxBody passes and a
  // longer one shows itself by its size.
  auto body = e.ReadBody(kSpaMaxBody + 1);
  if (!body.ok() || static_cast<int64_t>(body->size()) > kSpaMaxBody) return fail(e, kSpaBodyTooLarge);
  spaStorageRequest req;
  if (decodeSPAText(*body, req)) return fail(e, kSpaBodyInvalid);
  if (req.HotelID.empty() || (*scope == spaScope::kRoom && req.RoomID.empty())) return fail(e, kSpaBodyInvalid);

  // Called after the permission checks, so a refused request creates no collections. A request
  // that has already ended returns its context error as it is, not a reply from the failure table.
  auto storageReady = [&]() -> std::optional<kiln::Error> {
    if (kiln::Error err = e.Ctx().Err()) return err;
    return ensureStorage(e, d_.store->App(), op, kSpaStorageNotReady);
  };
  const spastore::Store spa = spastore::Store::New(d_.store->App(), *d_.clock, *d_.random);
  {
    // Every check reads the mirror as of its last commit. The history pages enrich their entries
    // through the same checks; every other operation is done with them before its store call.
    spaChecks checks(*d_.store, *d_.clock);
    RequestReadAuthorizer& authz = checks.authz();
    // Answered ahead of the scope switch: a refused room is a successful reply whose record says
    // so, where the other room operations fail with kSpaRoomDenied.
    if (op == "room-context") return okRecord(e, spaRoomContext(authz, req.HotelID, req.RoomID), kSpaRoomDenied);

    switch (*scope) {
      case spaScope::kHotelHistory:
        if (!spaHotelAllowed(authz, req.HotelID)) return fail(e, kSpaHotelDenied);
        break;
      case spaScope::kHotel:
        if (!spaHotelAllowed(authz, req.HotelID)) return fail(e, kSpaHotelDenied);
        // Whatever room the caller sent is overwritten, so hotel-wide records are always addressed
        // under the same id. It must happen before req.commit() and before the receipt lookup,
        // which both read RoomID.
        req.RoomID = kHotelRoom;
        if (op == "settings-commit" && !spaSettingsReferencesAllowed(authz, req.HotelID, req.State.text)) {
          return fail(e, kSpaSettingsInvalid);
        }
        break;
      case spaScope::kRoom:
        if (!spaRoomAllowed(authz, req.HotelID, req.RoomID)) return fail(e, kSpaRoomDenied);
        break;
    }
    // Stays inside the block because the entries are enriched through authz, which ends with
    // checks at the closing brace.
    if (op == "history" || op == "hotel-history") {
      if (auto refused = storageReady()) return *refused;
      return spaHistory(e, spa, authz, op, req);
    }
  }
  if (auto refused = storageReady()) return *refused;

  if (op == "load") return answerLoad(e, op, req, spa.Load(req.HotelID, req.RoomID));
  if (op == "settings-load") return answerLoad(e, op, req, spa.LoadSettings(req.HotelID));
  if (op == "binding-load") return answerLoad(e, op, req, spa.LoadBinding(req.HotelID, req.RoomID));
  if (op == "commit") return answerCommit(e, op, req, spa.Commit(req.commit()));
  if (op == "settings-commit") return answerCommit(e, op, req, spa.CommitSettings(req.commit()));
  if (op == "binding-commit") return answerCommit(e, op, req, spa.CommitBinding(req.commit()));
  // Both use one lookup: a settings receipt is found under the room "_hotel", set by the scope
  // switch above, and a room's receipt under its own id.
  if (op == "receipt" || op == "settings-receipt") {
    return answerReceipt(e, op, req, spa.Receipt(req.HotelID, req.RoomID, req.Key, req.Digest), kSpaReceiptNotFound,
                         kSpaReceiptFailed);
  }
  if (op == "api-order") {
    return answerReceipt(e, op, req, spa.APIOrder(req.HotelID, req.Key, req.Digest), kSpaOrderNotFound,
                         kSpaOrderFailed);
  }
  if (op == "jobs-pending") {
    auto keys = spa.Pending(req.HotelID, req.RoomID);
    if (!keys.ok()) return storeFailure(e, kSpaPendingFailed, op, req);
    // With no pending jobs the reply is an empty array and still a success.
    boost::json::array out;
    for (const auto& k : *keys) out.emplace_back(k);
    return ok(e, out);
  }
  if (op == "job-claim") {
    // The claim is limited to 30 seconds. job-finish sends a lease token along, and a lease no
    // longer held is answered with kSpaJobLeaseLost.
    auto lease = spa.Claim(req.HotelID, req.RoomID, req.Key, kSpaClaimLease);
    if (lease.ok()) return okRecord(e, *lease, kSpaClaimFailed);
    if (lease.error().Is(spastore::ErrJobUnavailable())) return fail(e, kSpaJobBusy);
    if (lease.error().Is(kiln::db::ErrNoRows())) return fail(e, kSpaJobNotFound);
    return storeFailure(e, kSpaClaimFailed, op, req);
  }
  if (op == "job-finish") {
    // Checked before the value becomes a duration: 0 and 86400 pass, -1 and 86401 are refused.
    if (req.RetrySeconds < 0 || req.RetrySeconds > kSpaMaxRetrySeconds) return fail(e, kSpaRetryInvalid);
    kiln::Error err = spa.Finish(req.HotelID, req.RoomID, req.Key, req.LeaseToken, req.Result.text,
                                 std::chrono::seconds(req.RetrySeconds));
    if (!err) return ok(e, boost::json::object{{"saved", true}});
    if (err.Is(spastore::ErrJobLeaseLost())) return fail(e, kSpaJobLeaseLost);
    return storeFailure(e, kSpaFinishFailed, op, req);
  }
  if (op == "job-status") {
    auto st = spa.JobStatus(req.HotelID, req.RoomID, req.Key);
    if (st.ok()) return okRecord(e, *st, kSpaJobStatusFailed);
    if (st.error().Is(kiln::db::ErrNoRows())) return fail(e, kSpaJobNotFound);
    return storeFailure(e, kSpaJobStatusFailed, op, req);
  }
  if (op == "room-job-statuses") {
    auto st = spa.RoomJobStatuses(e.Ctx(), req.HotelID, req.RoomID);
    if (st.ok()) return okRecord(e, *st, kSpaRoomJobsFailed);
    return storeFailure(e, kSpaRoomJobsFailed, op, req);
  }
  // Catches an operation that commonOperation names but that has no branch above.
  return fail(e, kSpaOperationNotFound);
}

kiln::Error API::spaAccountsScan(kiln::http::RequestEvent& e) {
  spaScanRequest req;
  if (decodeSPABody(e, 1024, req) || req.After.size() > 128) return fail(e, kSpaBodyInvalid);
  if (auto refused = ensureStorage(e, d_.store->App(), "accounts-scan", kSpaStorageNotReady)) return *refused;
  auto page = spastore::Store::New(d_.store->App(), *d_.clock, *d_.random).Scan(req.After);
  if (!page.ok()) return storeFailure(e, kSpaScanFailed, "accounts-scan", "", "");
  spaChecks checks(*d_.store, *d_.clock);
  // The body names no hotel, so permission is checked per account after the page is read. Refused
  // accounts are dropped from the page, which may leave it short or empty even though more
  // accounts follow.
  std::erase_if(page->Items,
                [&](const spastore::AccountRef& a) { return !spaRoomAllowed(checks.authz(), a.HotelID, a.RoomID); });
  return okRecord(e, *page, kSpaScanFailed);
}

}  // namespace slot::localapi

namespace slot::localapi {

// A manifest that cannot be read counts as not granted, so the caller answers with the policy
// failure. The validation result is not looked at again, as SpaStorage has already refused an
// invalid manifest.
bool API::spaPolicyStored(std::string_view collection) const {
  auto stored = d_.store->Manifest();
  return stored.ok() && spaPolicyGranted((*stored)->Manifest, collection);
}

kiln::Error API::spaBindingsBatch(kiln::http::RequestEvent& e) {
  constexpr std::string_view op = "bindings-load";
  spaBindingsRequest req;
  // Only the upper bound of the list is tested, so an empty room_ids passes.
  if (decodeSPABody(e, kSpaBindingsBodyLimit, req) || !idLength(req.HotelID) || !idLength(req.RoomTypeID) ||
      req.RoomIDs.size() > kSpaMaxBatchRooms) {
    return fail(e, kSpaBodyInvalid);
  }
  {
    spaChecks checks(*d_.store, *d_.clock);
    if (!spaHotelAllowed(checks.authz(), req.HotelID)) return fail(e, kSpaBindingsHotelDenied);
    for (size_t i = 0; i < req.RoomIDs.size(); ++i) {
      const std::string& room = req.RoomIDs[i];
      // Searches just the ids before this one, so reaching position i means no repeat. For r1, r2,
      // r1 the third search stops at position 0 and the batch is refused. With at most 100 rooms
      // that is no more than 4950 comparisons.
      if (!idLength(room) ||
          std::find(req.RoomIDs.begin(), req.RoomIDs.begin() + i, room) != req.RoomIDs.begin() + i) {
        return fail(e, kSpaBindingsRoomsInvalid);
      }
      const spaContext c = spaRoomContext(checks.authz(), req.HotelID, room);
      // One room that is refused or of another type fails the whole batch; there is no partial
      // answer.
      if (!c.Allowed || c.RoomTypeID != req.RoomTypeID) return fail(e, kSpaBindingsRoomDenied);
    }
  }
  if (kiln::Error err = e.Ctx().Err()) return err;
  if (auto refused = ensureStorage(e, d_.store->App(), op, kSpaStorageNotReady)) return *refused;
  auto bindings = spastore::Store::New(d_.store->App(), *d_.clock, *d_.random).LoadBindings(req.HotelID, req.RoomIDs);
  if (!bindings.ok()) return storeFailure(e, kSpaBindingsFailed, op, req.HotelID, "");
  boost::json::object out;
  // The reply is an object keyed by room id. A single state that cannot be converted fails the
  // reply, and the log names its room.
  for (const auto& [room, state] : *bindings) {
    auto v = kiln::json::ToValue(state);
    if (!v.ok()) return storeFailure(e, kSpaBindingsFailed, op, req.HotelID, room);
    out[room] = std::move(*v);
  }
  return ok(e, out);
}

kiln::Error API::spaPresence(kiln::http::RequestEvent& e) {
  constexpr std::string_view op = "presence-observe";
  spastore::PresenceInput in;
  if (decodeSPABody(e, kSpaPresenceBodyLimit, in) || in.Validate()) return fail(e, kSpaBodyInvalid);
  // The temporary spaChecks lives until the end of the whole condition, long enough for the call.
  // Keeping the reference from authz() beyond this statement would leave it dangling.
  if (!spaRoomAllowed(spaChecks(*d_.store, *d_.clock).authz(), in.HotelID, in.RoomID)) {
    return fail(e, kSpaRoomDenied);
  }
  if (!spaPolicyStored(kPresenceCollection)) return fail(e, kSpaPolicyRequired);
  // An ended request gets a timeout reply of its own here, unlike spaBindingsBatch, which returns
  // the context error.
  if (e.Ctx().Err()) return fail(e, kSpaPresenceTimeout);
  if (auto refused = ensureStorage(e, d_.store->App(), op, kSpaStorageNotReady)) return *refused;
  auto res = spastore::Store::New(d_.store->App(), *d_.clock, *d_.random).ObservePresence(e.Ctx(), in);
  if (!res.ok()) return storeFailure(e, kSpaPresenceFailed, op, in.HotelID, in.RoomID);
  return okRecord(e, *res, kSpaPresenceFailed);
}

kiln::Error API::spaProcessedEvents(kiln::http::RequestEvent& e) {
  constexpr std::string_view op = "processed-events";
  spaEventsRequest req;
  if (decodeSPABody(e, kSpaEventsBodyLimit, req) || !idLength(req.HotelID)) return fail(e, kSpaEventsBodyInvalid);
  // Views the request as its base type, so Validate and ProcessedEvents see the filter fields
  // while the hotel is passed separately.
  const spastore::ProcessedEventFilter& filter = req;
  if (filter.Validate()) return fail(e, kSpaEventFilterInvalid);
  {
    spaChecks checks(*d_.store, *d_.clock);
    // The room is optional: an empty one means the whole hotel, and a given one has to pass the
    // room check too.
    if (!spaHotelAllowed(checks.authz(), req.HotelID) ||
        (!req.RoomID.empty() && !spaRoomAllowed(checks.authz(), req.HotelID, req.RoomID))) {
      return fail(e, kSpaEventsDenied);
    }
  }
  if (auto refused = ensureStorage(e, d_.store->App(), op, kSpaEventsStorageNotReady)) return *refused;
  auto page = spastore::Store::New(d_.store->App(), *d_.clock, *d_.random).ProcessedEvents(e.Ctx(), req.HotelID, filter);
  if (!page.ok()) return storeFailure(e, kSpaEventsFailed, op, req.HotelID, req.RoomID);
  return okRecord(e, *page, kSpaEventsFailed);
}

kiln::Error API::spaGrantAttempts(kiln::http::RequestEvent& e, std::string_view op) {
  spaGrantRequest req;
  if (decodeSPABody(e, kSpaMaxBody, req)) return fail(e, kSpaBodyInvalid);
  if (!idLength(req.HotelID) || !idLength(req.RoomID) || req.Before.size() > kSpaMaxCursor) {
    return fail(e, kSpaBodyInvalid);
  }
  if (!spaRoomAllowed(spaChecks(*d_.store, *d_.clock).authz(), req.HotelID, req.RoomID)) {
    return fail(e, kSpaRoomDenied);
  }
  if (!spaPolicyStored(kGrantCollection)) return fail(e, kSpaPolicyRequired);
  if (e.Ctx().Err()) return fail(e, kSpaGrantTimeout);
  if (auto refused = ensureStorage(e, d_.store->App(), op, kSpaStorageNotReady)) return *refused;
  const spastore::Store spa = spastore::Store::New(d_.store->App(), *d_.clock, *d_.random);

  // Each branch answers its own success and leaves its failure here, so the three share one
  // mapping of errors to replies below.
  kiln::Error err;
  if (op == "grant-attempt-list") {
    auto page = spa.GrantAttemptList(e.Ctx(), req.HotelID, req.RoomID, req.Before);
    if (page.ok()) return okRecord(e, *page, kSpaGrantFailed);
    err = page.error();
  } else if (op == "grant-attempt-retry") {
    auto attempt = spa.RetryGrant(e.Ctx(), req.HotelID, req.RoomID, req.Key);
    if (attempt.ok()) return okRecord(e, *attempt, kSpaGrantFailed);
    err = attempt.error();
  } else {
    // The plain else stands for "grant-attempt-prepare", since SpaStorage sends just three names.
    // A fourth name added there without a branch here would run as a prepare.
    auto proposal = spa.PrepareGrantProposal(req);
    if (proposal.ok()) {
      auto v = kiln::json::ToValue(*proposal);
      if (!v.ok()) return fail(e, kSpaGrantFailed);
      return ok(e, boost::json::object{{"proposal", std::move(*v)}});
    }
    err = proposal.error();
  }
  if (err.Is(kiln::db::ErrNoRows())) return fail(e, kSpaGrantNotFound);
  if (err.Is(spastore::ErrVersionConflict())) return fail(e, kSpaGrantVersionConflict);
  if (err.Is(spastore::ErrIdempotencyKeyReused())) return fail(e, kSpaGrantIdempotencyConflict);
  return storeFailure(e, kSpaGrantFailed, op, req.HotelID, req.RoomID);
}

kiln::Error API::spaRechargeApps(kiln::http::RequestEvent& e) {
  spaHotelRequest req;
  if (decodeSPABody(e, kSpaHotelBodyLimit, req) || !idLength(req.HotelID)) return fail(e, kSpaBodyInvalid);
  if (!spaHotelAllowed(spaChecks(*d_.store, *d_.clock).authz(), req.HotelID)) {
    return fail(e, kSpaRechargeHotelDenied);
  }
  // Tested after the hotel check, so a caller without access to the hotel learns that first.
  if (d_.client == nullptr) return fail(e, kSpaRechargeUnavailable);
  // The wait is derived from the request's own context, so the lookup ends at whichever limit
  // comes first. release() gives the timer back as soon as the call returns.
  auto [ctx, release] = e.Ctx().WithTimeout(d_.spaRechargeWait);
  auto apps = d_.client->FetchSpaRechargeApps(ctx, req.HotelID);
  release();
  if (!apps.ok()) {
    const upstream::HTTPError* h = apps.error().As<upstream::HTTPError>();
    // h is null when the failure was not an HTTP answer, so it has to be tested before Status. A
    // 403 is passed on as a refusal without a log entry; the rest is logged and reported as
    // unavailable.
    if (h != nullptr && h->Status == 403) return fail(e, kSpaRechargeUpstreamDenied);
    kiln::log::Warn("recharge authorization lookup failed", {{"hotel_id", req.HotelID}, {"error", apps.error()}});
    return fail(e, kSpaRechargeUnavailable);
  }
  return okRecord(e, *apps, kSpaRechargeUnavailable);
}

kiln::Error API::spaDailySummary(kiln::http::RequestEvent& e) {
  constexpr std::string_view op = "daily-summary";
  spaSummaryRequest req;
  if (decodeSPABody(e, kSpaSummaryBodyLimit, req) || !idLength(req.HotelID)) return fail(e, kSpaBodyInvalid);
  // The window is tested before the hotel, so a malformed from or to gets its own reply and costs
  // no lookup in the mirror.
  if (!spastore::DailySummaryWindow(req.From, req.To).ok()) return fail(e, kSpaSummaryWindowInvalid);
  if (!spaHotelAllowed(spaChecks(*d_.store, *d_.clock).authz(), req.HotelID)) {
    return fail(e, kSpaHotelDenied);
  }
  if (e.Ctx().Err()) return fail(e, kSpaSummaryTimeout);
  if (auto refused = ensureStorage(e, d_.store->App(), op, kSpaStorageNotReady)) return *refused;
  auto summary =
      spastore::Store::New(d_.store->App(), *d_.clock, *d_.random).DailySummary(e.Ctx(), req.HotelID, req.From, req.To);
  if (summary.ok()) return okRecord(e, *summary, kSpaSummaryFailed);
  // The request may also end during the query. That gets the same timeout reply as the test before
  // it and skips the log entry that storeFailure would write.
  if (contextEnded(summary.error())) return fail(e, kSpaSummaryTimeout);
  return storeFailure(e, kSpaSummaryFailed, op, req.HotelID, "");
}

}  // namespace slot::localapi
