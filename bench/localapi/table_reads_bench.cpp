// The mirrored table reads on a 100,000-room site (10 hotels of 10 buildings of 25 floors of 40
// rooms) over the real store, in process. User u1 is bound at 2 hotels (20,000 readable rooms),
// u2 at all 10 through the hotel group.
//   BareScan            - every row of the rooms table stepped in id order and its columns read
//   ScanExport          - the mirror's scan of the rooms: each row decoded and exported
//   ListFilterPage      - the materializing list: every room listed, filtered, page 1 of 50
//   TableRecords/...    - the table route, per_page 50: page 1, the last page, a q that matches
//                         nothing, 100,000 network devices (90% deployed)
//   TableRecord/N       - one room by id on the 10,000- and 100,000-room sites
//   SortedPage/...      - "+rooms_sort,+rooms_no" page 1 for u2 (100,000 readable): the streamed
//                         pipeline and the materializing form side by side
//   DictionaryValueList - 10,000 values with their terms
// Counters: "statements" run by one request (statement hook), "peak_rss_mb" the growth of the
// peak resident set over one request (malloc_trim, peak reset, VmHWM after minus VmRSS before).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "kiln/http/in_process.h"
#include "localapi/dictionaries.h"
#include "localapi/hotels.h"
#include "localapi/paging.h"
#include "localapi/readable_stream.h"
#include "localapi/store_mirror.h"
#include "localapi/api.h"
#include "localapi/store_site.h"
#include "bench_site.h"

namespace {

using slot::localapi::RecordMap;
namespace json = boost::json;
namespace la = slot::localapi;

using benchsite::check;
using benchsite::putAll;
using benchsite::Verifier;

// A store with the mirror and API that read it. The API is given pointers to verifier and mirror,
// so a Site must stay where it was created; BuildSite allocates it on the heap and hands out a
// reference.
struct Site {
  la::testing::StoreSite store;
  std::unique_ptr<la::StoreMirror> mirror;
  Verifier verifier;
  std::unique_ptr<la::API> api;
  kiln::http::Router router;
  std::string firstReadableRoom;
};

// 100 buildings of 25 floors of `perFloor` rooms; `devices` network devices, 90% deployed.
Site& BuildSite(int perFloor, int devices) {
  // 10 hotels of 10 buildings of 25 floors make 2,500 floors, so perFloor = 40 gives 100,000 rooms
  // and perFloor = 4 gives 10,000.
  constexpr int floors = 25;
  // Stays allocated until the process ends; Big and Small each keep a reference to theirs.
  auto* site = new Site();
  auto& s = site->store;
  la::testing::DefineAuthorizationTables(s);
  check(s.Err());
  check(s.Apply());
  check(s.PutReaderRole({"project_domain", "device_domain"}));
  // u1 is bound to h3 and h7, each with 250 floors: 20,000 rooms at 40 per floor, 2,000 at 4. u2
  // is bound to group g1, which every hotel below names in hotels_group. Changing these rows
  // changes the page counts the benchmarks below rely on.
  check(s.Put("sys_auth_user_roles",
              R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                   "user_roles_scope":"hotel","user_roles_hotel":"h3","user_roles_children":true},
                  {"id":"b2","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                   "user_roles_scope":"hotel","user_roles_hotel":"h7","user_roles_children":true},
                  {"id":"b3","user_roles_user":"u2","user_roles_role":"reader","user_roles_status":"active",
                   "user_roles_scope":"hotel_group","user_roles_hotel_group":"g1","user_roles_children":true}])"));
  check(s.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_name":"集团","hotel_groups_parent":""}])"));
  check(s.SetManifestAppCode(""));
  std::vector<json::object> hotels, buildings, floorRows, rooms;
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
          // An id spells out the room's place, such as h3b0f0r0. rooms_sort takes only the values
          // 0 to 12 (floor 2, room 3: (21 + 2) % 13 = 10), so sorting by it meets long runs of
          // ties, and rooms_no, which starts again at 1000 on each floor, breaks them only in
          // part.
          rooms.push_back({{"id", fid + "r" + std::to_string(r)},
                           {"rooms_floor", fid},
                           {"rooms_no", std::to_string(1000 + r)},
                           {"rooms_name", "标准间"},
                           {"rooms_status", "active"},
                           {"rooms_sort", (r * 7 + f) % 13},
                           {"sync_version", 1}});
        }
      }
    }
  }
  putAll(s, "qeva_space_hotels", hotels);
  putAll(s, "qeva_space_buildings", buildings);
  putAll(s, "qeva_space_floors", floorRows);
  putAll(s, "qeva_space_rooms", rooms);
  // Lies in h3, where u1 may read, and exists at both sizes, so the two single-record benchmarks
  // ask for the same id.
  site->firstReadableRoom = "h3b0f0r0";
  std::vector<json::object> devs, deployments;
  for (int i = 0; i < devices; ++i) {
    // Starting at 100000 keeps the numbers six digits long, so that the ids sort as text in the
    // order they were made.
    const std::string id = "dev" + std::to_string(100000 + i);
    devs.push_back({{"id", id}, {"network_devices_name", "设备"}, {"sync_version", 1}});
    // Devices whose number ends in 9 get no deployment, which leaves 90,000 of 100,000 deployed.
    // Device i goes to room i modulo the room count; on the large site that is a different room
    // for each device. With devices = 0 the loop does not run and both lists stay empty.
    if (i % 10 != 9) {
      deployments.push_back({{"id", "dp" + std::to_string(100000 + i)},
                             {"deployments_device", id},
                             {"deployments_status", "active"},
                             {"deployments_room", rooms[static_cast<size_t>(i) % rooms.size()].at("id")},
                             {"sync_version", 1}});
    }
  }
  putAll(s, "qeva_device_network_devices", devs);
  putAll(s, "qeva_device_deployments", deployments);
  // One public dictionary of 10,000 values, each with its term.
  check(s.Put("qeva_dictionaries", R"([{"id":"d1","dictionaries_code":"big","dictionaries_scope":"public"}])"));
  std::vector<json::object> values, terms;
  // Value v100000 names term t100000, and so on, one to one. As 37 has no factor in common with
  // 1000, the sort numbers are scattered and each of 0 to 999 comes up exactly ten times: i = 27
  // gives 999, i = 28 gives 36. Sort order is therefore unlike id order.
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(100000 + i);
    values.push_back({{"id", "v" + n}, {"dictionary_values_dictionary", "d1"}, {"dictionary_values_value", "值" + n},
                      {"dictionary_values_name_term", "t" + n}, {"dictionary_values_sort", (i * 37) % 1000},
                      {"dictionary_values_enabled", true}, {"sync_version", 1}});
    terms.push_back({{"id", "t" + n}, {"terms_zh_cn", "名" + n}, {"terms_en_us", "name " + n}, {"sync_version", 1}});
  }
  putAll(s, "qeva_dictionary_values", values);
  putAll(s, "qeva_i18n_terms", terms);

  site->mirror = std::make_unique<la::StoreMirror>(s.Store());
  la::APIDeps deps;
  deps.verifier = &site->verifier;  // never lagging, so no sync pass is ever asked for
  deps.mirror = site->mirror.get();
  site->api = std::make_unique<la::API>(deps);
  site->api->Register(site->router);
  return *site;
}

// Built on first use, so a run filtered to the small site does not pay for the large one. Later
// benchmarks read the same data again.
Site& Big() {
  static Site& s = BuildSite(40, 100000);
  return s;
}
Site& Small() {
  static Site& s = BuildSite(4, 0);  // 10,000 rooms
  return s;
}

// Finds the line that starts with the key and a colon, then reads the number after it: "VmRSS:
// 2048 kB" gives 2048, as stoll skips leading blanks and stops at the unit. Returns 0 if there is
// no such line.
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

// Runs fn once and returns the growth of the peak resident set in MB.
double peakGrowthMB(const std::function<void()>& fn) {
  // Hands free heap pages back to the kernel. Left in place, memory freed by earlier work would be
  // reused by fn and not show up as growth.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs has just set the peak back to the current size. The stream sits in a
  // block of its own so that it is closed, and the write carried out, before this reading.
  const int64_t before = procStatusKB("VmRSS");
  fn();
  // The peak belongs to the whole process, so nothing else should be running during fn. Values are
  // in KB: a rise of 51200 is reported as 50.
  return static_cast<double>(procStatusKB("VmHWM") - before) / 1024.0;
}

// Runs fn once and counts the statements it runs.
int64_t statements(Site& site, const std::function<void()>& fn) {
  std::atomic<int64_t> n{0};
  // Takes the place of a hook already set and leaves none behind, so a caller with a hook of its
  // own has to finish with it first. The hook refers to n and must be removed before the function
  // returns.
  site.store.Instance().SetStatementHook([&](std::string_view) { ++n; });
  fn();
  site.store.Instance().SetStatementHook(nullptr);
  return n;
}

// The bearer token is simply the user's id, so "u1" or "u2" chooses whose rights the request is
// checked against. Only the status is returned; the body is dropped.
int get(Site& site, const std::string& target, std::string_view user = "u1") {
  kiln::http::InProcessRequest req;
  req.target = target;
  req.headers = {{"Authorization", "Bearer " + std::string(user)}};
  auto reply = kiln::http::ServeInProcess(site.router, req);
  return reply.status;
}

// Makes three requests ahead of the timed loop: one to see that the target answers 200, one to
// count statements, one to measure memory. The last two are separate so that the counting hook is
// not active during the memory reading. Statuses inside the loop are not looked at.
void measureRequest(benchmark::State& state, Site& site, const std::string& target, std::string_view user = "u1") {
  if (get(site, target, user) != 200) {
    state.SkipWithError("request failed");
    return;
  }
  state.counters["statements"] = static_cast<double>(statements(site, [&] { get(site, target, user); }));
  state.counters["peak_rss_mb"] = peakGrowthMB([&] { get(site, target, user); });
  for (auto _ : state) benchmark::DoNotOptimize(get(site, target, user));
}

void BareScan(benchmark::State& state) {
  Site& site = Big();
  int64_t rows = 0;
  for (auto _ : state) {
    // Counted afresh in every pass, so the counter shows the rows of one pass and not a sum over
    // all iterations.
    rows = 0;
    size_t bytes = 0;
    kiln::Error err = site.store.Store().App().NewQuery("SELECT * FROM \"qeva_space_rooms\" ORDER BY \"id\"")
                          .EachView([&](const kiln::db::RowView& row) -> kiln::Error {
                            for (size_t i = 0; i < row.size(); ++i) {
                              // The pointer is null for a column that is not text. Adding up the
                              // lengths makes the loop really touch the columns, and DoNotOptimize
                              // keeps the sum from being dropped.
                              const kiln::db::ColumnView c = row.At(i);
                              if (const auto* t = c.TextPtr()) bytes += t->size();
                            }
                            ++rows;
                            return {};
                          });
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BareScan)->Unit(benchmark::kMillisecond);

// The mirror's scan alone: every room decoded and exported, nothing checked.
void ScanExport(benchmark::State& state) {
  // Walks the same rows in the same id order as BareScan, so the difference between the two is
  // what the mirror adds for decoding and exporting.
  Site& site = Big();
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    kiln::Error err = site.mirror->Scan(kiln::Context::Background(), "qeva_space_rooms", "", {}, "+id", 0,
                                        [&](RecordMap&) -> kiln::Error {
                                          ++rows;
                                          return {};
                                        });
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(ScanExport)->Unit(benchmark::kMillisecond);

void ListFilterPage(benchmark::State& state) {
  Site& site = Big();
  // Holds all 100,000 rooms in memory, then keeps the 20,000 that u1 may read. pageSlice only
  // works out the bounds of the page, so nearly all the time goes to the two steps before it.
  auto run = [&] {
    auto all = site.mirror->ListFiltered("qeva_space_rooms", "", "+id", {});
    auto kept = la::filterAuthorizedRecords(*site.mirror, "qeva_space_rooms", "", std::move(*all), "", "u1", "");
    benchmark::DoNotOptimize(la::pageSlice(1, 50, static_cast<int64_t>(kept.size())));
  };
  state.counters["peak_rss_mb"] = peakGrowthMB(run);
  for (auto _ : state) run();
}
BENCHMARK(ListFilterPage)->Unit(benchmark::kMillisecond);

void TableRecordsFirstPage(benchmark::State& state) {
  measureRequest(state, Big(), "/api/slot/v1/tables/qeva_space_rooms/records?per_page=50&page=1");
}
BENCHMARK(TableRecordsFirstPage)->Unit(benchmark::kMillisecond);

void TableRecordsLastPage(benchmark::State& state) {
  // u1 reads 20,000 rooms, which at 50 per page makes 400 pages. The number has to follow if the
  // bindings or the size of the site change.
  measureRequest(state, Big(), "/api/slot/v1/tables/qeva_space_rooms/records?per_page=50&page=400");
}
BENCHMARK(TableRecordsLastPage)->Unit(benchmark::kMillisecond);

void TableRecordsNoMatch(benchmark::State& state) {
  // No room's name or number contains this text, so the page never fills and a search cannot stop
  // early.
  measureRequest(state, Big(), "/api/slot/v1/tables/qeva_space_rooms/records?per_page=50&q=nothing-like-this");
}
BENCHMARK(TableRecordsNoMatch)->Unit(benchmark::kMillisecond);

void TableRecordsSmallSite(benchmark::State& state) {
  // The same request as TableRecordsFirstPage on a tenth of the rooms, 2,000 of them readable by
  // u1. Comparing the two shows how the cost grows with the table.
  measureRequest(state, Small(), "/api/slot/v1/tables/qeva_space_rooms/records?per_page=50&page=1");
}
BENCHMARK(TableRecordsSmallSite)->Unit(benchmark::kMillisecond);

void TableRecordsDevices(benchmark::State& state) {
  Site& site = Big();
  const std::string target = "/api/slot/v1/tables/qeva_device_network_devices/records?per_page=50&page=1";
  std::atomic<int64_t> deployments{0};
  // Counts only the statements that name the deployments table, over one request of its own. This
  // cannot be folded into measureRequest, which installs a different hook for its total.
  site.store.Instance().SetStatementHook([&](std::string_view sql) {
    if (sql.find("qeva_device_deployments") != std::string_view::npos) ++deployments;
  });
  get(site, target);
  site.store.Instance().SetStatementHook(nullptr);
  state.counters["deployment_statements"] = static_cast<double>(deployments);
  measureRequest(state, site, target);
}
BENCHMARK(TableRecordsDevices)->Unit(benchmark::kMillisecond);

void TableRecordBig(benchmark::State& state) {
  // Paired with TableRecordSmall: same route, user and room id, with ten times the rooms in the
  // table. A lookup that does not depend on table size gives similar times in both.
  measureRequest(state, Big(), "/api/slot/v1/tables/qeva_space_rooms/records/" + Big().firstReadableRoom);
}
BENCHMARK(TableRecordBig)->Unit(benchmark::kMicrosecond);

void TableRecordSmall(benchmark::State& state) {
  measureRequest(state, Small(), "/api/slot/v1/tables/qeva_space_rooms/records/" + Small().firstReadableRoom);
}
BENCHMARK(TableRecordSmall)->Unit(benchmark::kMicrosecond);

// Shared by both SortedPage benchmarks, so that they order the same rows in the same way.
constexpr std::string_view kSort = "+rooms_sort,+rooms_no";

void SortedPageStreamed(benchmark::State& state) {
  Site& site = Big();
  size_t page = 0;
  // Calls the pipeline directly, without router or token check, to match the materializing form.
  // The authorizer is made anew in each run, so what it has to load for u2 is counted every time,
  // as for a fresh request.
  auto run = [&] {
    la::RequestReadAuthorizer authz(*site.mirror, "u2", "");
    la::ReadableQuery q;
    q.table = "qeva_space_rooms";
    auto got = la::sortedReadablePage(kiln::Context::Background(), *site.mirror, authz, q, kSort, 1, 50);
    // A failed call leaves page at 0. The counter should read 50; any other value means the timing
    // is not that of a full page.
    page = got.ok() ? got->first.size() : 0;
  };
  state.counters["peak_rss_mb"] = peakGrowthMB(run);
  state.counters["statements"] = static_cast<double>(statements(site, run));
  for (auto _ : state) run();
  state.counters["page"] = static_cast<double>(page);
}
BENCHMARK(SortedPageStreamed)->Unit(benchmark::kMillisecond);

void SortedPageMaterialized(benchmark::State& state) {
  Site& site = Big();
  size_t page = 0;
  // Filters before sorting, so only readable rooms are sorted; for u2 that is still all 100,000,
  // to deliver 50. The page size is taken from the slice bounds and can be held against the
  // streamed form's counter.
  auto run = [&] {
    auto all = site.mirror->ListFiltered("qeva_space_rooms", "", "+id", {});
    auto kept = la::filterAuthorizedRecords(*site.mirror, "qeva_space_rooms", "", std::move(*all), "", "u2", "");
    la::sortRawBySpec(kept, kSort);
    const la::PageSlice s = la::pageSlice(1, 50, static_cast<int64_t>(kept.size()));
    page = static_cast<size_t>(s.end - s.start);
  };
  state.counters["peak_rss_mb"] = peakGrowthMB(run);
  for (auto _ : state) run();
  state.counters["page"] = static_cast<double>(page);
}
BENCHMARK(SortedPageMaterialized)->Unit(benchmark::kMillisecond);

void DictionaryValueList(benchmark::State& state) {
  Site& site = Big();
  const std::string target = "/api/qeva/v1/dictionaries/d1/values?per_page=50";
  std::atomic<int64_t> termStatements{0};
  // Counts the statements that read terms for one page of 50 values. A lookup per value would show
  // as about 50 here, a joint one as a few. As with the devices, the hook is removed before
  // measureRequest sets its own.
  site.store.Instance().SetStatementHook([&](std::string_view sql) {
    if (sql.find("qeva_i18n_terms") != std::string_view::npos) ++termStatements;
  });
  get(site, target);
  site.store.Instance().SetStatementHook(nullptr);
  state.counters["term_statements"] = static_cast<double>(termStatements);
  measureRequest(state, site, target);
}
BENCHMARK(DictionaryValueList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
