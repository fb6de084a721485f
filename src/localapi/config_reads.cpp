// The configuration routes: the configuration objects of one resource, the published
// configuration of a room type, and the room under which a room is operated.
#include <map>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kiln/core/log.h"
#include "kiln/core/parse.h"
#include "kiln/json/write.h"
#include "localapi/api.h"
#include "localapi/codes.h"
#include "localapi/configuration.h"
#include "localapi/envelope.h"
#include "localapi/hotels.h"
#include "localapi/locale.h"
#include "localapi/paging.h"
#include "localapi/permissions.h"
#include "localapi/readable_stream.h"
#include "localapi/terms.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kTableTemplates = "qeva_config_templates";
constexpr std::string_view kTableLoopTemplates = "qeva_config_loop_templates";
constexpr std::string_view kTableChannels = "qeva_config_channels";
constexpr std::string_view kTableAirDefinitions = "qeva_config_air_definitions";
constexpr std::string_view kTableScenes = "qeva_config_scenes";
constexpr std::string_view kTableRoomVirtuals = "qeva_space_room_virtuals";

// Trims before anything tests the value, so a parameter holding nothing but spaces comes back
// empty, and the callers treat an empty value as not given.
std::string queryValue(const kiln::http::Request& req, std::string_view name) {
  return std::string(kiln::TrimSpace(req.Query(name)));
}

// Takes only the filters declared for the resource in configurationFilterFields, and drops empty
// ones. For scenes, room_type_id=rt1 with a blank template_id gives one pair: the room_type_id
// filter field with rt1.
ConfigurationQuery configurationQuery(const kiln::http::Request& req, std::string_view resource) {
  ConfigurationQuery q;
  q.hotel = queryValue(req, "hotel_id");
  q.status = queryValue(req, "status");
  for (const ConfigurationFilterField& f : configurationFilterFields(resource)) {
    std::string v = queryValue(req, f.param);
    if (!v.empty()) q.filters.emplace_back(f, std::move(v));
  }
  return q;
}

// A stored value bound as a query parameter: numbers, texts and booleans as they are, a missing
// value as null (which equals nothing), anything else by its printed form.
kiln::db::SqlValue bound(const RecordMap& record, std::string_view field) {
  const Value* v = fieldOf(record, field);
  if (v == nullptr || v->IsNull()) return nullptr;
  if (const auto* i = v->As<int64_t>()) return *i;
  if (const auto* d = v->As<double>()) return *d;
  if (const auto* b = v->As<bool>()) return *b;
  if (const auto* t = v->As<std::string>()) return *t;
  return printed(v);
}

json::array objects(const TermResolver& resolver, std::string_view name, const std::vector<RecordMap>& records) {
  json::array out;
  out.reserve(records.size());
  for (const RecordMap& r : records) out.push_back(resolver.configurationDTO(name, r));
  return out;
}

}  // namespace

// Narrows twice: the filter expression lets the mirror pick candidates, then rq.keep tests exact
// values and the hotel in memory. The expression may let too much through, as the artifacts term
// does, but it must not leave out a record that keep would accept, because keep can't bring it
// back.
kiln::Error API::ConfigurationList(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const std::string name = e.PathValue("resource");
  const ConfigurationResource* resource = configurationResource(name);
  if (resource == nullptr) return fail(e, kConfigurationResourceNotFound);
  // One committed state for the checks, the candidates and the page.
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  // Cheap checks before the candidate query, so a caller without the hotel's levels never makes
  // the mirror read a whole table.
  auto sc = mirror->SyncCollection(resource->table);
  // A failed state lookup and a collection that is not active get the same answer. The order of
  // the two tests matters, since sc may be dereferenced only when it is ok.
  if (!sc.ok() || sc->Status != store::kCollectionActive) return fail(e, kConfigurationNotSynced);
  const kiln::http::Request& req = e.Request();
  const ConfigurationQuery query = configurationQuery(req, name);

  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  if (!query.hotel.empty()) {
    // The caller needs a level above 0 in the hotel for both modules; one of the two is not
    // enough. Without hotel_id this step is skipped, and access rests on the authorizer passed to
    // sortedReadablePage.
    for (std::string_view module : {kModuleProject, kModuleConfig}) {
      if (rank(authz.effectiveLevel(kScopeHotel, query.hotel, module)) <= 0) {
        return fail(e, kConfigurationHotelForbidden);
      }
    }
    // Every artifact's active scopes are asked for by the hotel test: read them once.
    if (name == "artifacts") authz.bulkPreload(e.Ctx(), resource->table, SIZE_MAX);
  }

  const ConfigurationFilter filter = configurationFilter(*resource, query);
  ReadableQuery rq;
  rq.table = std::string(resource->table);
  rq.filter = filter.expression;
  rq.params = filter.params;
  rq.module = std::string(resource->module);
  rq.search = searchFold(kiln::TrimSpace(req.Query("q")));
  // The lambda holds references to locals of this method, so rq must not outlive the call. Values
  // are compared first, so the hotel test, which asks for scopes in the case of artifacts, runs
  // only on records that pass the filters.
  rq.keep = [&](const RecordMap& r) {
    if (!configurationValuesMatch(*resource, query, r)) return false;
    return query.hotel.empty() || authz.configurationMatchesHotel(name, r, query.hotel);
  };
  // Paging numbers out of range are corrected, not refused: per_page 0 or -5 becomes
  // kDefaultPerPage, anything above kMaxPerPage becomes kMaxPerPage, and page 0 becomes 1.
  int64_t perPage = pagingNumber(req.Query("per_page"));
  if (perPage < 1) perPage = kDefaultPerPage;
  if (perPage > kMaxPerPage) perPage = kMaxPerPage;
  int64_t page = pagingNumber(req.Query("page"));
  if (page < 1) page = 1;
  auto listed = sortedReadablePage(e.Ctx(), *mirror, authz, rq, resource->sort, page, perPage);
  if (!listed.ok()) {
    // Callers know every failure of the candidate read as "not synced"; the cause must still be seen.
    kiln::log::Warn("configuration list read failed", {{"route", "configurationList"},
                                         {"resource", name},
                                         {"table", resource->table},
                                         {"error", listed.error()}});
    return fail(e, kConfigurationNotSynced);
  }
  // These are references into listed, which therefore has to live until the reply is built. The
  // resolver is primed with the whole page before objects converts its records one at a time.
  auto& [records, meta] = *listed;
  TermResolver resolver(&*mirror, requestLocale(&req));
  resolver.prime(resource->table, records);
  return ok(e, objects(resolver, name, records), meta);
}

kiln::Error API::ConfigurationGet(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const std::string name = e.PathValue("resource");
  const ConfigurationResource* resource = configurationResource(name);
  if (resource == nullptr) return fail(e, kConfigurationResourceNotFound);
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  // Tested before the lookup, so a table without a state in the mirror answers as not synced
  // rather than as a missing record.
  if (!mirror->ExistingState(resource->table).ok()) return fail(e, kConfigurationNotSynced);
  auto rec = mirror->Get(resource->table, e.PathValue("id"));
  if (!rec.ok() || archived(*rec)) return fail(e, kRecordNotFound);
  // filterAuthorized works on a list, so the single record is moved into one; rec must not be read
  // after this.
  std::vector<RecordMap> one;
  one.push_back(std::move(*rec));
  std::vector<RecordMap> kept = filterAuthorized(*mirror, resource->table, resource->module, std::move(one),
                                                 e.Request(), c->Subject, c->Audience, *d_.clock);
  // A record the caller may not read gets the same answer as an absent or archived one, so the
  // reply does not reveal that it exists.
  if (kept.empty()) return fail(e, kRecordNotFound);
  TermResolver resolver(&*mirror, requestLocale(&e.Request()));
  resolver.prime(resource->table, kept);
  return ok(e, resolver.configurationDTO(name, kept.front()));
}

kiln::Error API::PublishedConfiguration(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  return publishedConfigurationFor(e, *c);
}

// Needs d_.mirror to be set and the caller already authenticated, as PublishedConfiguration
// ensures; neither is checked again here. The reads form a chain: room type, its one published
// template, the template's active children, then the active actions of its scenes, each found by
// ids from the step before.
kiln::Error API::publishedConfigurationFor(kiln::http::RequestEvent& e, const localauth::Claims& c) {
  // One committed state for every read, so the template, its children and their actions agree.
  const RequestMirror requestMirror(*d_.mirror, e.Ctx());
  const MirrorReader& mirror = *requestMirror;
  auto roomType = mirror.Get(kTableRoomTypes, e.PathValue("id"));
  RequestReadAuthorizer authz(mirror, c.Subject, c.Audience, *d_.clock);
  // roomType is dereferenced by the second and third tests, so the ok() test has to stay first.
  if (!roomType.ok() || archived(*roomType) || !authz.canRead(kTableRoomTypes, kModuleConfig, *roomType)) {
    return fail(e, kRoomTypeNotFound);
  }
  // Both values go through bound, so a room type without a hotel binds null, matches no template
  // and ends as not found. Exactly one published template is accepted: none gives
  // kPublishedConfigurationNotFound, two give kPublishedConfigurationAmbiguous.
  auto templates = mirror.ListFiltered(
      kTableTemplates, "templates_room_type={:roomType} && templates_hotel={:hotel} && templates_status='published'",
      "+id", {{"roomType", bound(*roomType, "id")}, {"hotel", bound(*roomType, "room_types_hotel")}});
  if (!templates.ok()) return fail(e, kPublishedTemplateReadFailed);
  if (templates->empty()) return fail(e, kPublishedConfigurationNotFound);
  if (templates->size() > 1) return fail(e, kPublishedConfigurationAmbiguous);
  const RecordMap& tmpl = templates->front();

  struct Child {
    std::string_view table, templateField, statusField;
    std::vector<std::string> sort;
    std::vector<RecordMap> records;
  };
  // The order is fixed, because the code below picks the lists by index: 0 loops, 1 channels, 2
  // air definitions, 3 scenes. A new child belongs at the end, or those indexes must change with
  // it.
  Child children[] = {
      {kTableLoopTemplates, "loop_templates_template", "loop_templates_status", {"loop_templates_sort", "loop_templates_key"}, {}},
      {kTableChannels, "channels_template", "channels_status", {"channels_sort", "channels_code"}, {}},
      {kTableAirDefinitions, "air_definitions_template", "air_definitions_status", {"air_definitions_sort", "id"}, {}},
      {kTableScenes, "scenes_template", "scenes_status", {"scenes_sort", "id"}, {}},
  };
  for (Child& child : children) {
    const std::string filter =
        std::string(child.templateField) + "={:template} && " + std::string(child.statusField) + "='active'";
    auto listed = mirror.ListFiltered(child.table, filter, "+id", {{"template", bound(tmpl, "id")}});
    if (!listed.ok()) return fail(e, kConfigurationChildrenFailed);
    child.records = std::move(*listed);
    sortRaw(child.records, child.sort);
  }
  const std::vector<RecordMap>& loops = children[0].records;
  const std::vector<RecordMap>& scenes = children[3].records;
  // Holds just the active loops of this template. An active action that points to an inactive
  // loop, or to one of another template, is therefore not found here and fails the whole reply
  // further down.
  const auto loopsByID = byID(loops);
  auto actions = publishedSceneActions(mirror, scenes);
  if (!actions.ok()) return fail(e, kSceneActionsReadFailed);

  TermResolver resolver(&mirror, requestLocale(&e.Request()));
  resolver.prime(kTableRoomTypes, std::vector<const RecordMap*>{&*roomType});
  resolver.prime(kTableTemplates, std::vector<const RecordMap*>{&tmpl});
  for (const Child& child : children) resolver.prime(child.table, child.records);

  // The reply is written as text, members in key order, without building it as a document first
  // (5,000 actions with their loops). Nothing is sent before the last check: a 409 answers alone.
  std::string data;
  kiln::Error written;  // the first value JSON cannot hold; the relation checks still come first
  // Keeps the first error and drops later ones, so writing can go on and the remaining relation
  // checks still run.
  auto keep = [&](kiln::Error err) {
    if (err && !written) written = std::move(err);
  };
  // Ends each list with a comma, even an empty one, which is correct only while another member
  // follows. The key is written without escaping, so it must be plain text such as the literals
  // passed below.
  auto objectsOf = [&](std::string_view key, std::string_view name, const std::vector<RecordMap>& records) {
    data += '"';
    data += key;
    data += "\":[";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i > 0) data.push_back(',');
      keep(resolver.appendConfigurationJSON(data, name, records[i]));
    }
    data += "],";
  };
  // The text is not sorted afterwards, so the order of these statements is the key order:
  // air_definitions, channels, loops, room_type, scenes, template. A new member has to be put in
  // its alphabetical place by hand.
  data.push_back('{');
  objectsOf("air_definitions", "air-definitions", children[2].records);
  objectsOf("channels", "channels", children[1].records);
  objectsOf("loops", "loop-templates", loops);

  // Here the order of assignment does not matter, since kKeyOrder sorting is applied when the
  // object is appended to the text.
  json::object roomTypeObject;
  roomTypeObject["id"] = storedJSON(*roomType, "id");
  roomTypeObject["hotel_id"] = storedJSON(*roomType, "room_types_hotel");
  roomTypeObject["code"] = storedJSON(*roomType, "room_types_code");
  roomTypeObject["name"] =
      resolver.localizedValue(kTableRoomTypes, *roomType, "room_types_name_term", printed(*roomType, "room_types_name"));
  roomTypeObject["name_term_id"] = storedJSON(*roomType, "room_types_name_term");
  roomTypeObject["description"] = storedJSON(*roomType, "room_types_note");
  roomTypeObject["status"] = storedJSON(*roomType, "room_types_status");
  roomTypeObject["version"] = storedJSON(*roomType, "room_types_ver");
  // No comma comes first because the loops list has already written one; the scenes member below
  // brings its own.
  data += "\"room_type\":";
  keep(kiln::json::AppendValue(data, roomTypeObject, kiln::json::KeyOrder::kSorted));

  const std::string roomTypeHotel = printed(*roomType, "room_types_hotel");
  const std::string roomTypeID = printed(*roomType, "id");
  const std::vector<std::string> actionOrder = {"scene_actions_sort", "id"};
  std::string actionsText;
  data += ",\"scenes\":[";
  for (size_t i = 0; i < scenes.size(); ++i) {
    const RecordMap& scene = scenes[i];
    // The scenes were selected by template alone, so their own hotel and room type still have to
    // agree with the room type asked for. One mismatch ends the request with no partial reply.
    if (printed(scene, "scenes_hotel") != roomTypeHotel || printed(scene, "scenes_room_type") != roomTypeID) {
      return fail(e, kSceneRelationInvalid);
    }
    // The scene's "actions", written in its place among the scene's keys.
    actionsText = "[";
    if (auto it = actions->find(printed(scene, "id")); it != actions->end()) {
      sortRaw(it->second, actionOrder);
      for (size_t a = 0; a < it->second.size(); ++a) {
        const RecordMap& action = it->second[a];
        auto loop = loopsByID.find(printed(action, "scene_actions_loop"));
        if (loop == loopsByID.end()) return fail(e, kSceneActionLoopInvalid);
        if (a > 0) actionsText.push_back(',');
        keep(resolver.appendConfigurationJSON(actionsText, "scene-actions", action, loop->second));
      }
    }
    actionsText.push_back(']');
    if (i > 0) data.push_back(',');
    // The finished actions text is handed over as a ready-made member, so it must already be valid
    // JSON, closing bracket included.
    keep(resolver.appendConfigurationJSON(data, "scenes", scene, nullptr, {"actions", actionsText}));
  }
  data += "],\"template\":";
  keep(resolver.appendConfigurationJSON(data, "templates", tmpl));
  data.push_back('}');
  if (written) return written;
  return okWritten(e, data);
}

// A room that no enabled virtual room lists stands for itself: for room r7 the effective room, the
// anchor and the sole member are all r7, virtual is false and virtual_room_id is an empty string.
kiln::Error API::RoomEffective(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  auto room = mirror->Get(kTableRooms, e.PathValue("id"));
  if (!room.ok()) return fail(e, kRoomNotFound);
  std::vector<RecordMap> one;
  one.push_back(std::move(*room));
  std::vector<RecordMap> kept = filterAuthorized(*mirror, kTableRooms, kModuleProject, std::move(one), e.Request(),
                                                 c->Subject, c->Audience, *d_.clock);
  if (kept.empty()) return fail(e, kRoomNotFound);
  const RecordMap& r = kept.front();
  const std::string roomID = printed(r, "id");
  auto virtuals = effectiveRoomVirtuals(*mirror, roomID);
  if (!virtuals.ok()) return fail(e, kRoomVirtualsFailed);
  std::string effective = roomID, anchor = roomID, virtualID;
  bool chosen = false;
  // There is no break, so the last match wins. The list comes in ascending id order, so if virtual
  // rooms v1 and v2 both list the room, the values of v2 remain.
  for (const RecordMap& v : *virtuals) {
    if (printed(v, "room_virtuals_status") != "enabled") continue;
    for (const std::string& member : stringsFrom(fieldOf(v, "room_virtuals_members"))) {
      if (member != roomID) continue;
      effective = printed(v, "room_virtuals_room");
      anchor = printed(v, "room_virtuals_primary_room");
      virtualID = printed(v, "id");
      chosen = true;
    }
  }
  // The members are read in a second pass, once the choice is final; collecting them in the loop
  // above would mix in those of a match that was later replaced.
  json::array members;
  if (chosen) {
    for (const RecordMap& v : *virtuals) {
      if (printed(v, "id") != virtualID) continue;
      for (std::string& m : stringsFrom(fieldOf(v, "room_virtuals_members"))) members.emplace_back(m);
      break;
    }
  } else {
    members.emplace_back(roomID);
  }
  json::object out;
  out["room_id"] = storedJSON(r, "id");
  out["effective_room_id"] = effective;
  out["anchor_room_id"] = anchor;
  out["virtual_room_id"] = virtualID;
  out["virtual"] = chosen;
  out["member_room_ids"] = std::move(members);
  return ok(e, std::move(out));
}

}  // namespace slot::localapi
