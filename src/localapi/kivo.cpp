/*
 * Answers a hotel lookup for the kivo-web client, by code or by name, from the local mirror, once
 * the upstream has confirmed both the client and its access to that hotel. KivoWebHotel checks the
 * query and headers first, then the client, then picks the hotel through kivoMatchHotel and asks
 * the upstream about access. Counting rooms and building the reply come last, so a refused caller
 * gets no hotel data. The reply starts as a copy of the stored fields, and the status histories
 * and group name then overwrite some of them.
 */
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "kiln/core/parse.h"
#include "kiln/core/unicase.h"
#include "kiln/core/utf8.h"
#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/envelope.h"
#include "localapi/partners.h"
#include "localapi/permissions.h"
#include "localapi/relay.h"
#include "localapi/request_id.h"
#include "upstream/client.h"
#include "upstream/paths.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

// Serves three purposes: it is compared, ignoring case, with the caller's source header and with
// the app_code the upstream reports, and it is sent upstream as the source.
constexpr std::string_view kKivoSource = "kivo-web";
// Inclusive limit: 255 passes and 256 is refused. A code is measured in bytes and a name in code
// points, so a name of 255 three-byte characters (765 bytes) still fits.
constexpr size_t kMaxQuery = 255;

// One blank-separated text, so the list reads as the reply's documentation does.
constexpr std::string_view kKivoHotelFieldText =
    "id hotels_group hotels_code hotels_name hotels_en_name hotels_tw_name hotels_contact_name "
    "hotels_contact_phone hotels_contact_email hotels_address hotels_province_code hotels_city_code "
    "hotels_county_code hotels_tz hotels_theme hotels_welcome_text hotels_goodbye_text hotels_day_start "
    "hotels_day_end hotels_sort hotels_note hotels_status hotels_ver hotels_sync_ver hotels_deleted_at "
    "hotels_name_term hotels_velmor_order_fulfill_org_unit_no hotels_velmor_order_fulfill_push_enabled "
    "hotels_logo hotels_business_attribute hotels_sales_contact hotels_technical_support hotels_project_type "
    "hotels_project_lifecycle hotels_service_status hotels_project_lifecycle_history "
    "hotels_service_status_history";

// Code points, an invalid byte counting as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // The minimum step of one byte guarantees progress, so the loop ends even if the decoder
    // reports size 0.
    s.remove_prefix(std::max<size_t>(kiln::DecodeRune(s).size, 1));
    ++n;
  }
  return n;
}

// Null in gives null out, so lookups can be nested without a check at each level; a missing parent
// reads like a missing member.
const json::value* member(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

// A text member, or nothing when absent, null or of another kind.
std::string_view text(const json::value* v) {
  // The view points into the JSON value and must not outlive the parsed document.
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

enum class ClientCheck { kPass, kNotKivo, kNoReadScope };

// The upstream's view of the client: an active kivo-web API client with a read or manage scope.
ClientCheck checkClient(std::string_view body) {
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (ec) return ClientCheck::kNotKivo;
  const json::value* data = member(&doc, "data");
  const json::value* authz = member(data, "authorization");
  // Identity is judged before scopes, so a foreign or inactive client gets kNotKivo even when it
  // also lacks a read scope. A missing member reads as empty text and fails these comparisons.
  if (text(member(member(data, "user"), "status")) != "active" ||
      !kiln::EqualFold(text(member(authz, "app_code")), kKivoSource) ||
      text(member(authz, "principal_type")) != "api_client") {
    return ClientCheck::kNotKivo;
  }
  const json::value* scopes = member(authz, "scopes");
  if (scopes == nullptr || !scopes->is_array()) return ClientCheck::kNoReadScope;
  // One matching scope is enough; entries that are not text are skipped, not treated as an error.
  for (const json::value& s : scopes->as_array()) {
    if (s.is_string() && (s.as_string() == "read" || s.as_string() == "manage")) return ClientCheck::kPass;
  }
  return ClientCheck::kNoReadScope;
}

// The failure with the status the upstream answered (401 or 403).
Failure withStatus(Failure f, int status) {
  f.status = status;
  return f;
}

// True just for text that is empty or all blanks. Null and values of other kinds give false, so
// false alone does not mean that there is text.
bool blankText(const Value* v) {
  const std::string* s = v == nullptr ? nullptr : v->As<std::string>();
  return s != nullptr && kiln::TrimSpace(*s).empty();
}

}  // namespace

// Split once, on the first call, and kept for the life of the process, so the returned span stays
// valid. The names must be separated by exactly one blank, because a double blank would yield an
// empty field name.
std::span<const std::string> kivoHotelFields() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> out;
    std::string_view rest = kKivoHotelFieldText;
    while (!rest.empty()) {
      const size_t blank = rest.find(' ');
      out.emplace_back(rest.substr(0, blank));
      // The last name has no blank after it: substr(0, npos) takes all of it, and rest must then
      // be emptied explicitly, since npos + 1 wraps to 0 and would repeat that name forever.
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    return out;
  }();
  return fields;
}

// A non-empty code decides alone and the name is ignored; codes match exactly, names ignoring
// case. The stored side is trimmed here, while code and name are expected already trimmed.
// Archived hotels are skipped before matching, so an archived namesake does not make a query
// ambiguous.
std::optional<RecordMap> kivoMatchHotel(const std::vector<RecordMap>& hotels, std::string_view code,
                                        std::string_view name) {
  const RecordMap* found = nullptr;
  for (const RecordMap& h : hotels) {
    if (archived(h)) continue;
    const bool match = !code.empty() ? kiln::TrimSpace(printed(h, "hotels_code")) == code
                                     : kiln::EqualFold(kiln::TrimSpace(printed(h, "hotels_name")), name);
    if (!match) continue;
    // Two hotels of one name or code: the query does not name one.
    if (found != nullptr) return std::nullopt;
    found = &h;
  }
  if (found == nullptr) return std::nullopt;
  // Returns a copy of the record, so the result does not depend on the list.
  return *found;
}

// Nothing stored, or an empty list, gives one baseline entry made from the current status: for
// "active" that is from "" to "active" with a null changed_at. A stored value that is not a list
// of objects is an error, not an empty history.
kiln::Result<json::array> kivoStatusHistory(const Value* stored, const Value* current) {
  json::array list;
  if (stored != nullptr && !stored->IsNull() && !blankText(stored)) {
    // A JSON field that holds nothing reads as null, like one never written.
    json::value doc = kiln::db::ToJSON(*stored);
    if (!doc.is_null()) {
      if (!doc.is_array()) return kiln::Error::New("状态流转历史不是列表");
      for (const json::value& entry : doc.as_array()) {
        if (!entry.is_object()) return kiln::Error::New("状态流转历史含有非对象项");
      }
      list = std::move(doc.as_array());
    }
  }
  const std::string* now = current == nullptr ? nullptr : current->As<std::string>();
  if (list.empty() && now != nullptr && !now->empty()) {
    list.push_back(json::object{{"changed_at", nullptr}, {"from", ""}, {"to", *now}, {"kind", "baseline"}});
  }
  return list;
}

// Code and name are trimmed up front, so a query of blanks counts as missing. The checks that need
// no upstream call come first.
kiln::Error API::KivoWebHotel(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  const std::string code = kiln::TrimSpace(e.Request().Query("code"));
  const std::string name = kiln::TrimSpace(e.Request().Query("hotel_name"));
  if (code.empty() && name.empty()) return fail(e, kHotelQueryRequired);
  if (code.size() > kMaxQuery || (code.empty() && runeCount(name) > kMaxQuery)) {
    return fail(e, kHotelQueryTooLong);
  }
  const std::optional<std::string_view> token = bearerToken(e);
  if (!token || token->empty()) return fail(e, kClientTokenRequired);
  if (!kiln::EqualFold(kiln::TrimSpace(e.Request().Header("X-QEVA-Source")), kKivoSource)) {
    return fail(e, kKivoOnly);
  }

  // The same request object goes with both upstream calls, so the client check and the hotel
  // access check carry the same token, source and request id.
  upstream::ProxyRequest req;
  req.Token = std::string(*token);
  req.Source = std::string(kKivoSource);
  req.RequestID = requestIDFor(e);
  auto me = d_.client->Proxy(e.Ctx(), "GET", "/api/qeva/v1/external/me", "", req);
  // Just 200, 401 and 403 are read as an answer about the client; a transport error or another
  // status means the check could not be made and must not pass as a refusal.
  if (!me.ok() || (me->Status != 200 && me->Status != 401 && me->Status != 403)) {
    return fail(e, kClientCheckUnavailable);
  }
  if (me->Status != 200) return fail(e, withStatus(kClientAuthFailed, me->Status));
  switch (checkClient(me->Body)) {
    case ClientCheck::kNotKivo:
      return fail(e, kKivoOnly);
    case ClientCheck::kNoReadScope:
      return fail(e, kClientCannotRead);
    case ClientCheck::kPass:
      break;
  }

  // The code is bound as a filter parameter, not joined into the expression. A name query lists
  // all hotels, because kivoMatchHotel compares names trimmed and without case.
  auto hotels = code.empty() ? d_.mirror->ListFiltered(kTableHotels, "", "+id", {})
                             : d_.mirror->ListFiltered(kTableHotels, "hotels_code={:code}", "+id", {{"code", code}});
  if (!hotels.ok()) return fail(e, kHotelsUnavailable);
  const std::optional<RecordMap> hotel = kivoMatchHotel(*hotels, code, name);
  if (!hotel) return fail(e, kKivoHotelNotFound);

  const std::string id = printed(*hotel, "id");
  // A mirrored id that cannot stand as one path segment names no hotel the upstream could check.
  auto segment = upstream::Segment(id);
  if (!segment.ok()) return fail(e, kKivoHotelNotFound);
  auto access = d_.client->Proxy(e.Ctx(), "GET", "/api/qeva/v1/external/hotels/" + *segment + "/access", "", req);
  if (access.ok() && (access->Status == 401 || access->Status == 403)) {
    return fail(e, withStatus(kKivoHotelAccessDenied, access->Status));
  }
  // An upstream 404 gets the same reply as a hotel missing from the mirror, so the caller cannot
  // tell the two apart.
  if (access.ok() && access->Status == 404) return fail(e, kKivoHotelNotFound);
  if (!access.ok() || access->Status != 200) return fail(e, kHotelAccessUnavailable);

  auto roomTypes = d_.mirror->ListFiltered(kTableRoomTypes, "room_types_hotel={:hotel}", "", {{"hotel", id}});
  if (!roomTypes.ok()) return fail(e, kRoomTypesUnavailable);
  int64_t roomTypeCount = 0;
  for (const RecordMap& r : *roomTypes) roomTypeCount += archived(r) ? 0 : 1;

  // Rooms carry no direct hotel filter here; they are reached through their floor and that floor's
  // building. Just rooms of kind 'physical' are counted.
  auto rooms = d_.mirror->ListFiltered(
      kTableRooms, "rooms_floor.floors_building.buildings_hotel={:hotel} && rooms_kind='physical'", "", {{"hotel", id}});
  if (!rooms.ok()) return fail(e, kRoomsUnavailable);
  int64_t roomCount = 0;
  for (const RecordMap& r : *rooms) {
    const Value* deleted = fieldOf(r, "rooms_deleted_at");
    const auto* date = deleted == nullptr ? nullptr : deleted->As<kiln::db::DateTime>();
    // A deletion time held as a date counts as well as one held as text.
    const bool deletedSet = deleted != nullptr && ((deleted->As<std::string>() != nullptr && !blankText(deleted)) ||
                                                   (date != nullptr && date->set));
    // A room counts when it is neither archived nor marked deleted; a deletion field of blank text
    // or an unset date does not mark it.
    if (!archived(r) && !deletedSet) ++roomCount;
  }

  json::object h;
  for (const std::string& f : kivoHotelFields()) h[f] = storedJSON(*hotel, f);
  // Must follow the plain copy above, which also writes the raw history fields that are replaced
  // here. One malformed history fails the whole request.
  for (std::string_view status : {"hotels_project_lifecycle", "hotels_service_status"}) {
    const std::string historyField = std::string(status) + "_history";
    auto history = kivoStatusHistory(fieldOf(*hotel, historyField), fieldOf(*hotel, status));
    if (!history.ok()) return fail(e, kStatusHistoryUnavailable);
    h[historyField] = std::move(*history);
  }

  // Replaces the stored group id with the group's name. It stays empty when the hotel has no
  // group, the group is not found or archived, or its name is not text; a failed query, however,
  // fails the request.
  h["hotels_group"] = "";
  const Value* group = fieldOf(*hotel, "hotels_group");
  const std::string* groupID = group == nullptr ? nullptr : group->As<std::string>();
  if (groupID != nullptr && !kiln::TrimSpace(*groupID).empty()) {
    auto groups = d_.mirror->ListFiltered(kTableHotelGroups, "id={:id}", "", {{"id", *groupID}});
    if (!groups.ok()) return fail(e, kHotelGroupUnavailable);
    if (groups->size() == 1 && !archived(groups->front())) {
      const Value* groupName = fieldOf(groups->front(), "hotel_groups_name");
      if (const std::string* n = groupName == nullptr ? nullptr : groupName->As<std::string>()) h["hotels_group"] = *n;
    }
  }

  (void)e.Response().Header().Set("Cache-Control", "no-store");
  json::object data{{"hotel", std::move(h)}, {"room_type_count", roomTypeCount}, {"room_count", roomCount}};
  return e.JSON(200, json::object{{"data", std::move(data)}});
}

}  // namespace slot::localapi
