// The catalogue resource reads and the device catalogue display on a 100,000-room site (10 hotels
// of 10 buildings of 25 floors of 40 rooms, the space tables linked by relation fields) with
// 100,000 network devices (90% with one active deployment) and 100,000 device models, over the
// real store, in process. User u1 is bound at 2 hotels (20,000 readable rooms), u2 at all 10.
//   ListFilterPage          - the materializing list of the table reads: every room listed,
//                             filtered for u1, page 1 of 50 (neither sorted nor localized)
//   Rooms/...               - "/api/qeva/v1/rooms" page 1 of 50 in "en-US": u1; u2 (100,000
//                             survivors) beside the materializing form; u1 with hotel_id (10,000
//                             rooms); with hotel_id and filter=no&filter_value=1001 (250 rooms)
//   Devices                 - "/api/qeva/v1/devices" page 1 for u1
//   Models/...              - "/api/qeva/v1/iot/models" page 1: plain, beside a bare scan of the
//                             same table and sort with an export per row; with a q matching all
//   ResourceGet/N, DisplayGet/N - one room, one model by id on the 10,000- and 100,000-row sites
// Counters: "statements" (all, and of one table where named) run by one request, "peak_rss_mb"
// the growth of the peak resident set over one request.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "kiln/http/in_process.h"
#include "localapi/api.h"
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

// One loaded store with the API and router that serve it. The API holds bare pointers to mirror
// and verifier, so those are declared first and destroyed after it.
struct Site {
  la::testing::StoreSite store;
  std::unique_ptr<la::StoreMirror> mirror;
  Verifier verifier;
  std::unique_ptr<la::API> api;
  kiln::http::Router router;
};

// 10 hotels of 100 buildings... of 25 floors of `perFloor` rooms; `devices` devices, 90% deployed;
// `models` device models.
Site& BuildSite(int perFloor, int devices, int models) {
  // The room total is 10 * 10 * 25 * perFloor: 40 per floor gives 100,000 rooms and 4 gives
  // 10,000.
  constexpr int floors = 25;
  // Handed out by reference and never deleted, so it lives until the process ends.
  auto* site = new Site();
  auto& s = site->store;
  s.Define("sys_auth_roles", {{"roles_code", "text"}, {"roles_status", "text"}});
  s.Define("sys_auth_permission_modules", {{"permission_modules_code", "text"}, {"permission_modules_status", "text"}});
  s.Define("sys_auth_role_permissions", {{"role_permissions_role", "text"},
                                         {"role_permissions_module", "text"},
                                         {"role_permissions_level", "text"},
                                         {"role_permissions_status", "text"}});
  s.Define("sys_auth_user_roles", {{"user_roles_user", "text"}, {"user_roles_role", "text"},
                                   {"user_roles_status", "text"}, {"user_roles_scope", "text"},
                                   {"user_roles_children", "bool"}, {"user_roles_hotel_group", "text"},
                                   {"user_roles_hotel", "text"}});
  s.Define("qeva_app_catalog", {{"catalog_code", "text"}});
  s.Define("qeva_i18n_terms", {{"terms_zh_cn", "text"}, {"terms_en_us", "text"}, {"terms_zh_tw", "text"}});
  s.Define("qeva_space_hotel_groups", {{"hotel_groups_parent", "text"}});
  s.Define("qeva_space_hotels", {{"hotels_code", "text"}, {"hotels_group", "text"}});
  s.Define("qeva_space_buildings", {{"buildings_hotel", "relation", "qeva_space_hotels"}});
  s.Define("qeva_space_floors", {{"floors_building", "relation", "qeva_space_buildings"}});
  s.Define("qeva_space_rooms", {{"rooms_floor", "relation", "qeva_space_floors"},
                                {"rooms_no", "text"},
                                {"rooms_sort", "number"},
                                {"rooms_name", "text"},
                                {"rooms_name_term", "text"},
                                {"rooms_alias", "text"},
                                {"rooms_alias_term", "text"},
                                {"rooms_status", "text"}});
  // A deployment ties a device to a room: the device by its id as text, the room by a relation
  // that continues through floor and building to the hotel.
  s.Define("qeva_device_deployments", {{"deployments_device", "text"},
                                       {"deployments_status", "text"},
                                       {"deployments_room", "relation", "qeva_space_rooms"}});
  s.Define("qeva_device_network_devices", {{"network_devices_device_id_int", "number"},
                                           {"network_devices_type", "text"},
                                           {"network_devices_status", "text"}});
  s.Define("qeva_device_models", {{"models_model_no", "text"},
                                  {"models_name", "text"},
                                  {"models_name_term", "text"},
                                  {"models_status", "text"}});
  check(s.Err());
  check(s.Apply());
  check(s.PutReaderRole({"project_domain", "device_domain"}));
  // u1 gets two bindings at hotel level, h3 and h7, and so 2 * 10,000 rooms on the large site. u2
  // has one binding, on group g1, which every hotel generated below belongs to.
  check(s.Put("sys_auth_user_roles",
              R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                   "user_roles_scope":"hotel","user_roles_hotel":"h3","user_roles_children":true},
                  {"id":"b2","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                   "user_roles_scope":"hotel","user_roles_hotel":"h7","user_roles_children":true},
                  {"id":"b3","user_roles_user":"u2","user_roles_role":"reader","user_roles_status":"active",
                   "user_roles_scope":"hotel_group","user_roles_hotel_group":"g1","user_roles_children":true}])"));
  check(s.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])"));
  check(s.SetManifestAppCode(""));
  std::vector<json::object> hotels, buildings, floorRows, rooms, terms;
  for (int h = 0; h < 10; ++h) {
    const std::string hid = "h" + std::to_string(h);
    hotels.push_back({{"id", hid}, {"hotels_code", std::to_string(h)}, {"hotels_group", "g1"}, {"sync_version", 1}});
    for (int b = 0; b < 10; ++b) {
      const std::string bid = hid + "b" + std::to_string(b);
      buildings.push_back({{"id", bid}, {"buildings_hotel", hid}, {"sync_version", 1}});
      for (int f = 0; f < floors; ++f) {
        const std::string fid = bid + "f" + std::to_string(f);
        floorRows.push_back({{"id", fid}, {"floors_building", bid}, {"sync_version", 1}});
        for (int r = 0; r < perFloor; ++r) {
          const std::string id = fid + "r" + std::to_string(r);
          // One room in ten has its name translated.
          const std::string term = r % 10 == 0 ? "t" + id : "";
          if (!term.empty()) {
            terms.push_back({{"id", term}, {"terms_zh_cn", "房间"}, {"terms_en_us", "Room " + id}, {"sync_version", 1}});
          }
          // Room numbers restart at 1000 on each floor, so "1001" occurs once per floor: 10 * 25 =
          // 250 times in a hotel. The sort value runs from 0 to 12 and does not follow id order
          // (on floor 0, room 1 gets 7 and room 2 gets 1), so sorting has real work to do and
          // meets many ties.
          rooms.push_back({{"id", id},
                           {"rooms_floor", fid},
                           {"rooms_no", std::to_string(1000 + r)},
                           {"rooms_name", "标准间"},
                           {"rooms_name_term", term},
                           {"rooms_alias", "东侧"},
                           {"rooms_alias_term", ""},
                           {"rooms_status", "active"},
                           {"rooms_sort", (r * 7 + f) % 13},
                           {"sync_version", 1}});
        }
      }
    }
  }
  // Hotels, buildings, floors and rooms are stored in that order, so each relation's target exists
  // before the rows that point at it.
  putAll(s, "qeva_space_hotels", hotels);
  putAll(s, "qeva_space_buildings", buildings);
  putAll(s, "qeva_space_floors", floorRows);
  putAll(s, "qeva_space_rooms", rooms);
  putAll(s, "qeva_i18n_terms", terms);
  std::vector<json::object> devs, deployments;
  for (int i = 0; i < devices; ++i) {
    // Starting at 100000 keeps the numbers at six digits, so ids sort the same way as text and as
    // numbers.
    const std::string id = "dev" + std::to_string(100000 + i);
    // 7919 shares no factor with 50,000, so the values are scattered and, over 100,000 devices,
    // each occurs exactly twice, at i and i + 50,000. The product is an int and stays in range up
    // to about 271,000 devices.
    devs.push_back({{"id", id},
                    {"network_devices_device_id_int", (i * 7919) % 50000},
                    {"network_devices_type", "gw"},
                    {"network_devices_status", "active"},
                    {"sync_version", 1}});
    // Devices whose index ends in 9 are left without a deployment, which makes 90,000 deployments
    // for 100,000 devices.
    if (i % 10 != 9) {
      // The modulo wraps round when there are more devices than rooms. On the large site the
      // counts are equal, so no room gets two devices and each hotel's block of 10,000 rooms
      // receives 9,000 deployments. It needs at least one room.
      deployments.push_back({{"id", "dp" + std::to_string(100000 + i)},
                             {"deployments_device", id},
                             {"deployments_status", "active"},
                             {"deployments_room", rooms[static_cast<size_t>(i) % rooms.size()].at("id")},
                             {"sync_version", 1}});
    }
  }
  putAll(s, "qeva_device_network_devices", devs);
  putAll(s, "qeva_device_deployments", deployments);
  std::vector<json::object> modelRows;
  for (int i = 0; i < models; ++i) {
    const std::string n = std::to_string(100000 + i);
    // Model numbers are a shuffle of the ids: 7919 shares no factor with 100,000, so 100,000
    // models get distinct numbers in an order unrelated to insertion. They are not padded, so as
    // text "MN10" sorts before "MN2". The "mt" term ids match no row of the terms table, whose ids
    // begin with "th".
    modelRows.push_back({{"id", "m" + n},
                         {"models_model_no", "MN" + std::to_string((i * 7919) % 100000)},
                         {"models_name", "型号" + n},
                         {"models_name_term", "mt" + n},
                         {"models_status", "active"},
                         {"sync_version", 1}});
  }
  putAll(s, "qeva_device_models", modelRows);

  site->mirror = std::make_unique<la::StoreMirror>(s.Store());
  // Only the verifier and the mirror are set; the other dependencies keep their defaults, as the
  // routes measured here are served from the local store.
  la::APIDeps deps;
  deps.verifier = &site->verifier;
  deps.mirror = site->mirror.get();
  site->api = std::make_unique<la::API>(deps);
  site->api->Register(site->router);
  return *site;
}

// Built on the first call and then shared, so the first benchmark to run waits for the load,
// though outside its timed loop.
Site& Big() {
  static Site& s = BuildSite(40, 100000, 100000);
  return s;
}
// Has no devices, so only the room and model benchmarks can use it.
Site& Small() {
  static Site& s = BuildSite(4, 0, 10000);  // 10,000 rooms and models
  return s;
}

// Returns the number from a line such as "VmRSS:   1234 kB". The colon must follow the key
// directly, so a longer field name with the same beginning is not taken; stoll skips the blanks
// and stops at the unit. The result is 0 when the key or the file is missing.
int64_t procStatusKB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Growth is the peak resident size reached during fn minus the resident size just before it, in
// MiB: from 512,000 kB to a peak of 563,200 kB is 50.
double peakGrowthMB(const std::function<void()>& fn) {
  // Gives free heap pages back to the system first; otherwise fn could reuse pages that already
  // count as resident and its use would not show. Writing 5 to clear_refs then resets the kernel's
  // peak mark, which would otherwise still hold the peak from building the site. The inner block
  // closes the stream, so the write has happened before the size is read.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t before = procStatusKB("VmRSS");
  fn();
  return static_cast<double>(procStatusKB("VmHWM") - before) / 1024.0;
}

// Runs fn once and counts its statements, all and those naming `table`.
std::pair<int64_t, int64_t> statements(Site& site, std::string_view table, const std::function<void()>& fn) {
  // Atomic, so the counts hold even if statements are run from more than one thread.
  std::atomic<int64_t> all{0}, named{0};
  site.store.Instance().SetStatementHook([&](std::string_view sql) {
    ++all;
    // A plain substring test: a statement counts once however often it names the table, and an
    // empty table name leaves this count at 0.
    if (!table.empty() && sql.find(table) != std::string_view::npos) ++named;
  });
  fn();
  // The hook refers to locals of this function, so it has to be removed before they go out of
  // scope.
  site.store.Instance().SetStatementHook(nullptr);
  return {all, named};
}

// Returns only the status and drops the body. The bearer token is simply the user id, "u1" or
// "u2".
int get(Site& site, const std::string& target, std::string_view user = "u1") {
  kiln::http::InProcessRequest req;
  req.target = target;
  req.headers = {{"Authorization", "Bearer " + std::string(user)}};
  return kiln::http::ServeInProcess(site.router, req).status;
}

// Sends the request once to check it, once to count statements, once to measure memory, and then
// repeatedly for timing. The counters therefore describe a request that follows an earlier
// identical one, and neither the statement hook nor the memory reset is active while the clock
// runs.
void measureRequest(benchmark::State& state, Site& site, const std::string& target, std::string_view user = "u1",
                    std::string_view table = {}) {
  if (get(site, target, user) != 200) {
    state.SkipWithError("request failed");
    return;
  }
  auto [all, named] = statements(site, table, [&] { get(site, target, user); });
  state.counters["statements"] = static_cast<double>(all);
  // Shown only when a table was named, so that a 0 means the table was not touched.
  if (!table.empty()) state.counters["table_statements"] = static_cast<double>(named);
  state.counters["peak_rss_mb"] = peakGrowthMB([&] { get(site, target, user); });
  for (auto _ : state) benchmark::DoNotOptimize(get(site, target, user));
}

void ListFilterPage(benchmark::State& state) {
  Site& site = Big();
  auto run = [&] {
    // Read again on every run, because the filter takes the list by move and leaves nothing to
    // reuse.
    auto all = site.mirror->ListFiltered("qeva_space_rooms", "", "+id", {});
    auto kept = la::filterAuthorizedRecords(*site.mirror, "qeva_space_rooms", "", std::move(*all), "", "u1", "");
    // Only the bounds of the page are computed from the number of rows kept; no rows are copied
    // out.
    benchmark::DoNotOptimize(la::pageSlice(1, 50, static_cast<int64_t>(kept.size())));
  };
  state.counters["peak_rss_mb"] = peakGrowthMB(run);
  for (auto _ : state) run();
}
BENCHMARK(ListFilterPage)->Unit(benchmark::kMillisecond);

void RoomsTwoHotels(benchmark::State& state) {
  measureRequest(state, Big(), "/api/qeva/v1/rooms?per_page=50&locale=en-US");
}
BENCHMARK(RoomsTwoHotels)->Unit(benchmark::kMillisecond);

void RoomsAllHotels(benchmark::State& state) {
  measureRequest(state, Big(), "/api/qeva/v1/rooms?per_page=50&locale=en-US", "u2");
}
BENCHMARK(RoomsAllHotels)->Unit(benchmark::kMillisecond);

// The same answer built the materializing way: every candidate listed, filtered, sorted, paged,
// the page localized.
void RoomsAllHotelsMaterialized(benchmark::State& state) {
  Site& site = Big();
  size_t page = 0;
  auto run = [&] {
    auto all = site.mirror->ListFiltered("qeva_space_rooms", "", "+id", {});
    auto kept = la::filterAuthorizedRecords(*site.mirror, "qeva_space_rooms", "project_domain", std::move(*all), "",
                                            "u2", "");
    // Rooms with equal rooms_sort are ordered by rooms_no, which matters as the seed has just 13
    // sort values. Sorting must come before the slice, or the page would hold the wrong rows.
    la::sortRawBySpec(kept, "+rooms_sort,+rooms_no");
    const la::PageSlice s = la::pageSlice(1, 50, static_cast<int64_t>(kept.size()));
    // Copies just the half-open range [start, end), 50 of the 100,000 rows, so the localization
    // below handles one page and not the whole list.
    std::vector<RecordMap> rows(kept.begin() + s.start, kept.begin() + s.end);
    la::TermResolver resolver(site.mirror.get(), "en-US");
    // Hands the resolver the page's rows together before any single row is localized.
    resolver.prime("qeva_space_rooms", rows);
    json::array data;
    for (const RecordMap& r : rows) data.push_back(resolver.localizedDTO("qeva_space_rooms", r, "rooms"));
    page = data.size();
  };
  state.counters["peak_rss_mb"] = peakGrowthMB(run);
  for (auto _ : state) run();
  state.counters["page"] = static_cast<double>(page);
}
BENCHMARK(RoomsAllHotelsMaterialized)->Unit(benchmark::kMillisecond);

void RoomsHotel(benchmark::State& state) {
  measureRequest(state, Big(), "/api/qeva/v1/rooms?per_page=50&locale=en-US&hotel_id=h3");
}
BENCHMARK(RoomsHotel)->Unit(benchmark::kMillisecond);

// h3 is one of u1's two hotels; number 1001 leaves one room on each of its 250 floors.
void RoomsHotelFilter(benchmark::State& state) {
  measureRequest(state, Big(), "/api/qeva/v1/rooms?per_page=50&locale=en-US&hotel_id=h3&filter=no&filter_value=1001");
}
BENCHMARK(RoomsHotelFilter)->Unit(benchmark::kMillisecond);

void Devices(benchmark::State& state) {
  measureRequest(state, Big(), "/api/qeva/v1/devices?per_page=50", "u1", "qeva_device_deployments");
}
BENCHMARK(Devices)->Unit(benchmark::kMillisecond);

void Models(benchmark::State& state) { measureRequest(state, Big(), "/api/qeva/v1/iot/models?per_page=50"); }
BENCHMARK(Models)->Unit(benchmark::kMillisecond);

// Reads the whole table in the order of model number, then id, and exports each row, without
// paging, permission checks or the router. This is the baseline for Models.
void ModelsBareScan(benchmark::State& state) {
  Site& site = Big();
  int64_t rows = 0;
  for (auto _ : state) {
    // Reset for each pass, so the counter reports the rows of one scan and not the sum over all
    // iterations.
    rows = 0;
    kiln::Error err = site.mirror->Scan(kiln::Context::Background(), "qeva_device_models", "", {},
                                        "+models_model_no,+id", 0, [&](RecordMap& r) -> kiln::Error {
                                          benchmark::DoNotOptimize(kiln::db::ToJSON(r));
                                          ++rows;
                                          return {};
                                        });
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(ModelsBareScan)->Unit(benchmark::kMillisecond);

// The query is the percent-encoded "型号", with which every seeded models_name begins, so the search
// cannot discard any model. The named table shows how many statements go to the translation terms.
void ModelsSearch(benchmark::State& state) {
  measureRequest(state, Big(), "/api/qeva/v1/iot/models?per_page=50&q=%E5%9E%8B%E5%8F%B7", "u1", "qeva_i18n_terms");
}
BENCHMARK(ModelsSearch)->Unit(benchmark::kMillisecond);

// The argument picks the site: 10000 the small one, any other value the large one. Room h3b0f0r0
// exists on both, lies in a hotel u1 may read, and has a translated name, so the en-US request has
// a term to resolve.
void ResourceGet(benchmark::State& state) {
  Site& site = state.range(0) == 10000 ? Small() : Big();
  measureRequest(state, site, "/api/qeva/v1/rooms/h3b0f0r0?locale=en-US");
}
BENCHMARK(ResourceGet)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Model m100005 is the sixth one seeded and so is present on both sites, which leaves the table
// size as the main difference between the two runs.
void DisplayGet(benchmark::State& state) {
  Site& site = state.range(0) == 10000 ? Small() : Big();
  measureRequest(state, site, "/api/qeva/v1/iot/models/m100005");
}
BENCHMARK(DisplayGet)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
