// The configuration routes over the real store, in process, on one site: 5 hotels, 500 templates
// (100 per hotel), 100,000 loop templates, 50,000 scene actions, 10,000 artifacts with 30,000
// scopes, 20,000 rooms and 10,000 enabled virtual rooms. Relation columns carry no index. User u1
// is bound at hotel h0 under project and config domain. Every name has a term.
//   Published           - template tp0 of room type rt0: 250 active scenes, 5,000 actions, 500
//                         loop templates, 100 channels, 20 air definitions
//   PublishedSceneActions, PublishedLoopTemplates - two of its reads alone
//   LoopTemplates/...   - "loop-templates" page 1: the route, and the materializing form (every
//                         candidate listed, filtered, authorized, sorted, paged) beside it; with
//                         and without template_id
//   ArtifactsForHotel   - "artifacts?hotel_id=h0"
//   RoomEffective       - a room that is a member of one of the 10,000 virtual rooms
//   ConfigurationGet    - one loop template by id
// Counters: "statements" run by one request, and per named table where a figure is promised.

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "kiln/http/in_process.h"
#include "localapi/api.h"
#include "localapi/configuration.h"
#include "localapi/hotels.h"
#include "localapi/paging.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"
#include "bench_site.h"
#include "localapi/terms.h"

namespace {

using slot::localapi::RecordMap;
namespace json = boost::json;
namespace la = slot::localapi;

using benchsite::check;
using benchsite::putAll;
using benchsite::Verifier;

// Adding 100000 gives ids of one width: num(7) is "100007" and the last loop template is
// num(99999), "199999". For i from 0 to 899,999 all results have six digits, so ordering by id as
// text matches ordering by number.
std::string num(int i) { return std::to_string(100000 + i); }

// The API is given plain pointers to the verifier and the mirror, and the mirror is built on the
// store. Members are destroyed in reverse order, so store, mirror and verifier must stay declared
// ahead of api.
struct Site {
  la::testing::StoreSite store;
  std::unique_ptr<la::StoreMirror> mirror;
  Verifier verifier;
  std::unique_ptr<la::API> api;
  kiln::http::Router router;
};

// Works in three stages: define the tables, build the rows in memory while collecting their terms,
// then store them and wire the API. The Site is made on the heap and never deleted, because deps
// keeps addresses of its members and they must not move.
Site& BuildSite() {
  auto* site = new Site();
  auto& s = site->store;
  s.Define("qeva_space_room_types", {{"room_types_hotel", "text"}, {"room_types_code", "text"},
                                     {"room_types_name", "text"}, {"room_types_name_term", "text"},
                                     {"room_types_status", "text"}});
  s.Define("qeva_config_templates", {{"templates_hotel", "text"}, {"templates_room_type", "text"},
                                     {"templates_code", "text"}, {"templates_name", "text"},
                                     {"templates_name_term", "text"}, {"templates_revision", "number"},
                                     {"templates_status", "text"}});
  // The scope table has relations to artifacts, room types and templates. Artifacts are in this
  // same call, the other two are defined above.
  la::testing::DefineAuthorizationTables(
      s, {{"qeva_device_artifacts", {{"artifacts_hotel", "text"}, {"artifacts_resource", "text"},
                                     {"artifacts_status", "text"}, {"artifacts_name", "text"},
                                     {"artifacts_name_term", "text"}, {"artifacts_published_at", "text"}}},
          {"qeva_config_artifact_scopes",
           {{"artifact_scopes_artifact", "relation", "qeva_device_artifacts"},
            {"artifact_scopes_status", "text"},
            {"artifact_scopes_kind", "text"},
            {"artifact_scopes_hotel", "text"},
            {"artifact_scopes_room_type", "relation", "qeva_space_room_types"},
            {"artifact_scopes_template", "relation", "qeva_config_templates"}}}});
  s.Define("qeva_config_loop_templates", {{"loop_templates_template", "relation", "qeva_config_templates"},
                                          {"loop_templates_key", "text"}, {"loop_templates_name", "text"},
                                          {"loop_templates_name_term", "text"}, {"loop_templates_address", "text"},
                                          {"loop_templates_sort", "number"}, {"loop_templates_status", "text"}});
  s.Define("qeva_config_channels", {{"channels_template", "relation", "qeva_config_templates"},
                                    {"channels_code", "text"}, {"channels_name", "text"},
                                    {"channels_name_term", "text"}, {"channels_sort", "number"},
                                    {"channels_status", "text"}});
  s.Define("qeva_config_air_definitions", {{"air_definitions_template", "relation", "qeva_config_templates"},
                                           {"air_definitions_customer_name", "text"},
                                           {"air_definitions_customer_name_term", "text"},
                                           {"air_definitions_sort", "number"}, {"air_definitions_status", "text"}});
  s.Define("qeva_config_scenes", {{"scenes_template", "relation", "qeva_config_templates"},
                                  {"scenes_hotel", "text"}, {"scenes_room_type", "text"}, {"scenes_name", "text"},
                                  {"scenes_name_term", "text"}, {"scenes_sort", "number"}, {"scenes_status", "text"}});
  s.Define("qeva_config_scene_actions", {{"scene_actions_scene", "relation", "qeva_config_scenes"},
                                         {"scene_actions_loop", "text"}, {"scene_actions_sort", "number"},
                                         {"scene_actions_status", "text"}});
  // The trailing true goes with a column that holds several rooms: the rows below store an array
  // of two ids in room_virtuals_members, while the room and primary room are single text ids.
  s.Define("qeva_space_room_virtuals", {{"room_virtuals_status", "text"},
                                        {"room_virtuals_members", "relation", "qeva_space_rooms", true},
                                        {"room_virtuals_room", "text"},
                                        {"room_virtuals_primary_room", "text"}});
  // The Define calls above are not checked one by one, so the site's error is read here, before
  // Apply.
  check(s.Err());
  check(s.Apply());
  check(s.PutReaderRole({"project_domain", "config_domain"}));
  // The role named here is the one PutReaderRole has just given both domains. The user id u1 is
  // also the bearer token that get() sends and the user passed to filterAuthorizedRecords, so all
  // three must change together.
  check(s.Put("sys_auth_user_roles",
              R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                   "user_roles_scope":"hotel","user_roles_hotel":"h0","user_roles_children":true}])"));
  check(s.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])"));
  check(s.SetManifestAppCode(""));

  std::vector<json::object> terms;
  // Records a term and hands its id back, so that a row can create its term and refer to it in one
  // expression. The terms pile up in memory and are stored in one go at the end.
  auto term = [&](const std::string& id, const std::string& zh) {
    terms.push_back({{"id", id}, {"terms_zh_cn", zh}, {"terms_en_us", "en " + zh}, {"sync_version", 1}});
    return id;
  };
  std::vector<json::object> hotels, buildings, floors, rooms, roomTypes, templates;
  for (int h = 0; h < 5; ++h) {
    const std::string hid = "h" + std::to_string(h);
    hotels.push_back({{"id", hid}, {"hotels_group", "g1"}, {"sync_version", 1}});
    buildings.push_back({{"id", "b" + hid}, {"buildings_hotel", hid}, {"sync_version", 1}});
    floors.push_back({{"id", "f" + hid}, {"floors_building", "b" + hid}, {"sync_version", 1}});
  }
  // Room i stands on the one floor of hotel i % 5. Room 7 is r100007 on floor fh2, in building bh2
  // of hotel h2. The "fh" prefix must match the floor ids built above, "f" plus the hotel id.
  for (int i = 0; i < 20000; ++i) {
    rooms.push_back({{"id", "r" + num(i)}, {"rooms_floor", "fh" + std::to_string(i % 5)}, {"sync_version", 1}});
  }
  // Room type t and template t share the number and the hotel t % 5, which gives 100 of each per
  // hotel. Template ids go through num() and room type ids do not: template 0 is tp100000 and its
  // room type is plain rt0, as the request paths spell them.
  for (int t = 0; t < 500; ++t) {
    const std::string hotel = "h" + std::to_string(t % 5);
    roomTypes.push_back({{"id", "rt" + std::to_string(t)}, {"room_types_hotel", hotel}, {"room_types_name", "房型"},
                         {"room_types_name_term", term("trt" + num(t), "房型")}, {"room_types_status", "active"},
                         {"sync_version", 1}});
    // Only template 0 is published, so rt0 is the one room type the published-configuration
    // benchmark can ask for.
    templates.push_back({{"id", "tp" + num(t)}, {"templates_hotel", hotel}, {"templates_room_type", "rt" + std::to_string(t)},
                         {"templates_name_term", term("ttp" + num(t), "模板")}, {"templates_revision", t % 7},
                         {"templates_status", t == 0 ? "published" : "draft"}, {"sync_version", 1}});
  }
  // tp0 holds 500 loop templates, the other 499 templates the rest of 100,000.
  std::vector<json::object> loops;
  for (int i = 0; i < 100000; ++i) {
    // Past the first 500, the rows go round templates 1 to 499: i = 500 gives template 1, i = 998
    // gives 499 and i = 999 gives 1 again. The 99,500 rows leave 200 for templates 1 to 199 and
    // 199 for the others. Templates of hotel h0, where u1 is bound, hold 20,240 loop templates in
    // all.
    const int t = i < 500 ? 0 : 1 + (i - 500) % 499;
    // The sort value has only 13 steps, so thousands of rows tie on it and a sorted page depends
    // on how ties are broken.
    loops.push_back({{"id", "l" + num(i)}, {"loop_templates_template", "tp" + num(t)},
                     {"loop_templates_key", "k" + std::to_string(i % 97)}, {"loop_templates_name", "回路"},
                     {"loop_templates_name_term", term("tl" + num(i), "回路")},
                     {"loop_templates_sort", i % 13}, {"loop_templates_status", "active"}, {"sync_version", 1}});
  }
  std::vector<json::object> channels, airs, scenes, actions;
  // Ten channels share each sort value from 0 to 9, while the air definitions below have distinct
  // ones.
  for (int i = 0; i < 100; ++i) {
    channels.push_back({{"id", "c" + num(i)}, {"channels_template", "tp" + num(0)}, {"channels_name", "频道"},
                        {"channels_name_term", term("tc" + num(i), "频道")}, {"channels_sort", i % 10},
                        {"channels_status", "active"}, {"sync_version", 1}});
  }
  for (int i = 0; i < 20; ++i) {
    airs.push_back({{"id", "ad" + num(i)}, {"air_definitions_template", "tp" + num(0)},
                    {"air_definitions_customer_name_term", term("ta" + num(i), "空调")},
                    {"air_definitions_sort", i}, {"air_definitions_status", "active"}, {"sync_version", 1}});
  }
  // 250 scenes of tp0 with 20 actions each; 2,000 scenes of 200 other templates with 22.5 each.
  for (int i = 0; i < 2250; ++i) {
    // The 2,000 other scenes go round templates 1 to 200, ten for each: i = 250 gives template 1,
    // i = 449 gives 200 and i = 450 gives 1 again. The hotel and room type follow from t in the
    // same way as for the template itself.
    const int t = i < 250 ? 0 : 1 + (i - 250) % 200;
    scenes.push_back({{"id", "s" + num(i)}, {"scenes_template", "tp" + num(t)}, {"scenes_hotel", "h" + std::to_string(t % 5)},
                      {"scenes_room_type", "rt" + std::to_string(t)}, {"scenes_name_term", term("ts" + num(i), "场景")},
                      {"scenes_sort", i % 17}, {"scenes_status", "active"}, {"sync_version", 1}});
  }
  for (int i = 0; i < 50000; ++i) {
    // The first 5,000 actions go to the scenes of template 0. The other 45,000 go round scenes 250
    // to 2249, so half of those get 23 actions and half get 22.
    const int scene = i < 5000 ? i % 250 : 250 + (i - 5000) % 2000;
    // A scene of template 0 uses two of that template's own loops: scene 0 gets loop 0 at i = 0,
    // loop 250 at i = 250 and loop 0 again at i = 500. For the rest the loop runs from 5500 to
    // 50499 and is not tied to the scene's template.
    const int loop = i < 5000 ? i % 500 : 500 + (i % 99000);
    // Both 250 and 2,000 are multiples of 5, so the actions of one scene all have the same sort
    // value: scene 7 gets i = 7, 257, 507 and so on, each with sort 2.
    actions.push_back({{"id", "sa" + num(i)}, {"scene_actions_scene", "s" + num(scene)},
                       {"scene_actions_loop", "l" + num(loop)}, {"scene_actions_sort", i % 5},
                       {"scene_actions_status", "active"}, {"sync_version", 1}});
  }
  std::vector<json::object> artifacts, scopes;
  for (int i = 0; i < 10000; ++i) {
    artifacts.push_back({{"id", "ar" + num(i)}, {"artifacts_status", "active"}, {"artifacts_name", "固件"},
                         {"artifacts_name_term", term("tar" + num(i), "固件")},
                         {"artifacts_published_at", "2026-01-01"}, {"sync_version", 1}});
    // Three scopes name three neighbouring hotels: artifact 3 gets h3, h4 and h0, artifact 1 gets
    // h1, h2 and h3. Hotel h0 is therefore named for 6,000 of the 10,000 artifacts, by one scope
    // row each. The id i * 3 + k stays unique because k is below 3.
    for (int k = 0; k < 3; ++k) {
      scopes.push_back({{"id", "as" + num(i * 3 + k)}, {"artifact_scopes_artifact", "ar" + num(i)},
                        {"artifact_scopes_status", "active"}, {"artifact_scopes_kind", "hotel"},
                        {"artifact_scopes_hotel", "h" + std::to_string((i + k) % 5)}, {"sync_version", 1}});
    }
  }
  std::vector<json::object> virtuals;
  // Virtual room i joins rooms 2i and 2i + 1, so the 20,000 rooms are used up in pairs and no room
  // is in two of them. The even one is also the room and the primary room. Since rooms go round
  // the hotels, the two members lie in different hotels.
  for (int i = 0; i < 10000; ++i) {
    virtuals.push_back({{"id", "v" + num(i)}, {"room_virtuals_status", "enabled"},
                        {"room_virtuals_members", json::array{"r" + num(2 * i), "r" + num(2 * i + 1)}},
                        {"room_virtuals_room", "r" + num(2 * i)}, {"room_virtuals_primary_room", "r" + num(2 * i)},
                        {"sync_version", 1}});
  }
  // Tables that a relation column points to are written before the table that holds the column,
  // such as templates before scenes and scenes before actions.
  putAll(s, "qeva_space_hotels", hotels);
  putAll(s, "qeva_space_buildings", buildings);
  putAll(s, "qeva_space_floors", floors);
  putAll(s, "qeva_space_rooms", rooms);
  putAll(s, "qeva_space_room_types", roomTypes);
  putAll(s, "qeva_config_templates", templates);
  putAll(s, "qeva_config_loop_templates", loops);
  putAll(s, "qeva_config_channels", channels);
  putAll(s, "qeva_config_air_definitions", airs);
  putAll(s, "qeva_config_scenes", scenes);
  putAll(s, "qeva_config_scene_actions", actions);
  putAll(s, "qeva_device_artifacts", artifacts);
  putAll(s, "qeva_config_artifact_scopes", scopes);
  putAll(s, "qeva_space_room_virtuals", virtuals);
  // The list is complete only once all the row loops above have run. It then holds 113,370 terms,
  // 100,000 of them for loop templates.
  putAll(s, "qeva_i18n_terms", terms);
  site->mirror = std::make_unique<la::StoreMirror>(s.Store());
  la::APIDeps deps;
  deps.verifier = &site->verifier;
  deps.mirror = site->mirror.get();
  site->api = std::make_unique<la::API>(deps);
  site->api->Register(site->router);
  return *site;
}

// The site is built by the first benchmark that asks for it and then shared, since the library may
// call a benchmark function several times to settle its iteration count. Callers fetch it ahead of
// their timed loop, which keeps the build out of the figures. The benchmarks only read, so they do
// not disturb each other.
Site& TheSite() {
  static Site& s = BuildSite();
  return s;
}

// Runs fn once and counts the statements it runs: all, and those naming `table`.
std::pair<int64_t, int64_t> statements(Site& site, std::string_view table, const std::function<void()>& fn) {
  // Atomic, so the counts hold even if statements run on more than one thread.
  std::atomic<int64_t> all{0}, named{0};
  site.store.Instance().SetStatementHook([&](std::string_view sql) {
    ++all;
    // Searching for an empty name would match every statement, so the named count stays 0 when no
    // table is given. A statement that names the table twice still counts once.
    if (!table.empty() && sql.find(table) != std::string_view::npos) ++named;
  });
  fn();
  // The hook refers to the two local counters, so it must be gone before they are. Removing it
  // also keeps its cost out of the timed loop that follows.
  site.store.Instance().SetStatementHook(nullptr);
  return {all, named};
}

// Sends the request straight to the router, with no socket between. Only the status comes back and
// the body is dropped, so the caller can check success but not content.
int get(Site& site, const std::string& target) {
  kiln::http::InProcessRequest req;
  req.target = target;
  req.headers = {{"Authorization", "Bearer u1"}};
  return kiln::http::ServeInProcess(site.router, req).status;
}

// Sends one request to check the status, a second to count statements, and only then times the
// rest. A wrong status ends the benchmark before its loop, so an error reply is never measured as
// a fast one.
void measureRequest(benchmark::State& state, const std::string& target, std::string_view counted = {}) {
  Site& site = TheSite();
  if (const int status = get(site, target); status != 200) {
    state.SkipWithError(("status " + std::to_string(status)).c_str());
    return;
  }
  // Counted on the second request, so work done just once for the first one does not show in the
  // figure.
  auto [all, named] = statements(site, counted, [&] { get(site, target); });
  state.counters["statements"] = static_cast<double>(all);
  if (!counted.empty()) state.counters[std::string(counted)] = static_cast<double>(named);
  for (auto _ : state) benchmark::DoNotOptimize(get(site, target));
}

void Published(benchmark::State& state) {
  measureRequest(state, "/api/qeva/v1/room-types/rt0/published-configuration", "qeva_config_scene_actions");
}
// Runs for at least two seconds to gather enough iterations of a slow request.
BENCHMARK(Published)->Unit(benchmark::kMillisecond)->MinTime(2);

// The parts of the published configuration: the action reads alone (three chunks of the 250
// scenes), and the loop-template list of the template alone.
void PublishedSceneActions(benchmark::State& state) {
  Site& site = TheSite();
  // The scenes are read once, outside the timed loop, because only the action reads are to be
  // measured.
  auto scenes = site.mirror->ListFiltered("qeva_config_scenes", "scenes_template={:t} && scenes_status='active'", "+id",
                                          {{"t", kiln::db::SqlValue("tp" + num(0))}});
  if (!scenes.ok()) return state.SkipWithError(scenes.error().Text().c_str());
  size_t actions = 0;
  for (auto _ : state) {
    auto got = la::publishedSceneActions(*site.mirror, *scenes);
    // Reset in each iteration so that the counter shows one read and not the sum. It should show
    // 5,000, from 250 scenes with 20 actions each; a failed read leaves 0.
    actions = 0;
    if (got.ok()) {
      for (const auto& [scene, list] : *got) actions += list.size();
    }
  }
  state.counters["actions"] = static_cast<double>(actions);
}
BENCHMARK(PublishedSceneActions)->Unit(benchmark::kMillisecond);

// Lists the 500 loop templates of template 0 as raw records, with no authorization, sorting or
// translation, so the figure is the cost of the store read alone.
void PublishedLoopTemplates(benchmark::State& state) {
  Site& site = TheSite();
  for (auto _ : state) {
    auto got = site.mirror->ListFiltered("qeva_config_loop_templates",
                                         "loop_templates_template={:template} && loop_templates_status='active'", "+id",
                                         {{"template", kiln::db::SqlValue("tp" + num(0))}});
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(PublishedLoopTemplates)->Unit(benchmark::kMillisecond);

void LoopTemplatesRoute(benchmark::State& state) {
  measureRequest(state, "/api/qeva/v1/configuration/loop-templates?per_page=50");
}
BENCHMARK(LoopTemplatesRoute)->Unit(benchmark::kMillisecond);

void LoopTemplatesRouteByTemplate(benchmark::State& state) {
  measureRequest(state, "/api/qeva/v1/configuration/loop-templates?per_page=50&template_id=tp" + num(0));
}
BENCHMARK(LoopTemplatesRouteByTemplate)->Unit(benchmark::kMillisecond);

// The materializing form of the same list: every candidate listed, then checked, authorized,
// sorted and paged, the page translated.
void materialized(benchmark::State& state, const la::ConfigurationQuery& query) {
  Site& site = TheSite();
  // The lookup returns a pointer that is dereferenced unchecked, so the name must be one the
  // configuration knows.
  const la::ConfigurationResource& resource = *la::configurationResource("loop-templates");
  size_t page = 0;
  auto run = [&] {
    const la::ConfigurationFilter f = la::configurationFilter(resource, query);
    auto all = site.mirror->ListFiltered(resource.table, f.expression, "+id", f.params);
    if (!all.ok()) return;
    std::vector<RecordMap> candidates;
    for (RecordMap& r : *all) {
      // Checks the query values again in memory on what the store returned, and moves the matching
      // records on without copying them.
      if (la::configurationValuesMatch(resource, query, r)) candidates.push_back(std::move(r));
    }
    // Authorization comes before sorting and paging, so the page is cut from what u1 may see and
    // the total given to pageSlice counts only those records.
    auto kept = la::filterAuthorizedRecords(*site.mirror, resource.table, resource.module, std::move(candidates), "",
                                            "u1", "");
    la::sortRawBySpec(kept, resource.sort);
    const la::PageSlice s = la::pageSlice(1, 50, static_cast<int64_t>(kept.size()));
    std::vector<RecordMap> pageRecords(kept.begin() + s.start, kept.begin() + s.end);
    la::TermResolver resolver(site.mirror.get(), "zh-CN");
    // Only the records of the page are primed, so at most 50 rows are translated however many were
    // listed.
    resolver.prime(resource.table, pageRecords);
    json::array out;
    for (const RecordMap& r : pageRecords) out.push_back(resolver.configurationDTO(resource.name, r));
    page = out.size();
  };
  // One run ahead of the loop does the first-time work untimed. If the listing fails, run returns
  // early and the page counter stays 0, which shows that nothing was measured.
  run();
  for (auto _ : state) run();
  state.counters["page"] = static_cast<double>(page);
}

// An empty query sets no filter, so all 100,000 loop templates are candidates, as in
// LoopTemplatesRoute.
void LoopTemplatesMaterialized(benchmark::State& state) { materialized(state, {}); }
BENCHMARK(LoopTemplatesMaterialized)->Unit(benchmark::kMillisecond);

void LoopTemplatesMaterializedByTemplate(benchmark::State& state) {
  la::ConfigurationQuery q;
  // The value is a template id, so this relies on the first filter field of loop-templates being
  // the template. A change in the order of those fields would make it filter on something else.
  q.filters.emplace_back(la::configurationFilterFields("loop-templates").front(), "tp" + num(0));
  materialized(state, q);
}
BENCHMARK(LoopTemplatesMaterializedByTemplate)->Unit(benchmark::kMillisecond);

// The scope table is the one counted by name, because the hotel filter has to be answered from
// 30,000 scope rows.
void ArtifactsForHotel(benchmark::State& state) {
  measureRequest(state, "/api/qeva/v1/configuration/artifacts?hotel_id=h0&per_page=50",
                 "qeva_config_artifact_scopes");
}
BENCHMARK(ArtifactsForHotel)->Unit(benchmark::kMillisecond);

void RoomEffective(benchmark::State& state) {
  // r102470 lies in hotel h0 (rooms go round the five hotels) and is a member of v101235.
  measureRequest(state, "/api/qeva/v1/rooms/r" + num(2470) + "/effective");
}
BENCHMARK(RoomEffective)->Unit(benchmark::kMillisecond);

// Loop template 0 belongs to template 0 of hotel h0, where u1 is bound, so the request passes
// authorization.
void ConfigurationGet(benchmark::State& state) {
  measureRequest(state, "/api/qeva/v1/configuration/loop-templates/l" + num(0));
}
BENCHMARK(ConfigurationGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
