// The partner routes on a large site, through the in-process runner over a real mirror store:
// the kivo hotel lookup on 1,000 hotels and 100,000 rooms (by code and by name) and a page of 50
// Zanto images with a search over 20,000 resources.
//   ./localapi_partners_bench
// For comparison, run ./kiln_filter_bench --benchmark_filter=BM_QueryRelationPathHotel in the
// same session.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/store_mirror.h"
#include "sim/upstream.h"
#include "localapi/store_site.h"
#include "upstream/client.h"

namespace {

namespace json = boost::json;
using slot::localapi::testing::StoreSite;

// Each hotel gets 2 * 5 * 10 = 100 rooms, so the tables hold 2,000 buildings and 10,000 floors.
// The role binding and the queries below name hotel 0500, so kHotels must stay above 500 for them
// to find it.
constexpr int kHotels = 1000, kBuildings = 2, kFloors = 5, kRooms = 10;  // 100,000 rooms
constexpr int kResources = 20000;

// Reports a replica that is ready at once: WaitForVersions returns an empty error without waiting,
// because site() writes the rows straight into the store and nothing is replicated.
struct NoReplica : slot::localapi::ReplicationStatus {
  void Trigger() override {}
  bool Ready() const override { return true; }
  kiln::Error WaitForVersions(const kiln::Context&, const std::map<std::string, std::int64_t>&) override { return {}; }
  json::object ProbeStatus() const override { return {}; }
  json::object Status() const override { return {}; }
};

// Every token is the Zanto user's.
struct ZantoVerifier : slot::localauth::TokenVerifier {
  // The token text is ignored, so the "Bearer user" sent below could be any string. The subject
  // must equal user_roles_user of binding b1 in site(), and the audience is the same string as the
  // seeded catalog_code and manifest app code.
  kiln::Result<slot::localauth::Claims> Verify(const kiln::Context&, std::string_view) override {
    slot::localauth::Claims c;
    c.Subject = "u1";
    c.Audience = "zanto";
    c.JWTID = "j1";
    return c;
  }
};

// Aborts on a set error, so that no benchmark ever times a half-loaded site.
void check(const kiln::Error& e) {
  if (e) {
    std::fprintf(stderr, "setup: %s\n", e.Text().c_str());
    std::abort();
  }
}

// Pads with zeros on the left: num(7, 4) gives "0007". A number wider than the width is kept
// whole, and the max() with 0 stops a negative pad length from turning into a huge size_t.
std::string num(int n, int width) {
  std::string s = std::to_string(n);
  return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(s.size()))), '0') + s;
}

// Loads a table in pages of 20,000 rows. The 100,000 rooms take five calls: the first four pass
// the cursor "more" and a false last-page flag, the fifth an empty cursor and true. An empty
// vector makes no call at all.
void putPaged(StoreSite& s, const std::string& table, const std::vector<json::object>& rows) {
  for (size_t at = 0; at < rows.size(); at += 20000) {
    const size_t end = std::min(rows.size(), at + 20000);
    std::vector<json::object> page(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                   rows.begin() + static_cast<std::ptrdiff_t>(end));
    check(s.Store().ApplyPage(table, 1, end < rows.size() ? "more" : "", end >= rows.size(), page));
  }
}

// Built once, on the first call, and shared by every benchmark; it is never deleted. The order
// inside matters: all tables are defined, Apply() creates them, and only then are rows written.
StoreSite& site() {
  static StoreSite* site = [] {
    auto* s = new StoreSite();
    check(s->Err());
    s->Define("sys_auth_roles", {{"roles_code", "text"}, {"roles_status", "text"}});
    s->Define("sys_auth_permission_modules", {{"permission_modules_code", "text"}, {"permission_modules_status", "text"}});
    s->Define("sys_auth_role_permissions", {{"role_permissions_role", "text"}, {"role_permissions_module", "text"},
                                            {"role_permissions_level", "text"}, {"role_permissions_status", "text"}});
    s->Define("sys_auth_user_roles", {{"user_roles_user", "text"}, {"user_roles_role", "text"},
                                      {"user_roles_status", "text"}, {"user_roles_scope", "text"},
                                      {"user_roles_children", "bool"}, {"user_roles_hotel", "text"}});
    s->Define("qeva_app_catalog", {{"catalog_code", "text"}});
    s->Define("qeva_space_hotel_groups", {{"hotel_groups_name", "text"}, {"hotel_groups_parent", "text"},
                                          {"hotel_groups_status", "text"}});
    s->Define("qeva_space_hotels", {{"hotels_code", "text"}, {"hotels_name", "text"}, {"hotels_group", "text"},
                                    {"hotels_status", "text"}, {"hotels_project_lifecycle", "text"},
                                    {"hotels_project_lifecycle_history", "json"}});
    // The third element names the table a relation points at. Rooms reach their hotel through
    // floors and buildings, three links, whereas room_types_hotel below holds the hotel id as
    // plain text.
    s->Define("qeva_space_buildings", {{"buildings_hotel", "relation", "qeva_space_hotels"}});
    s->Define("qeva_space_floors", {{"floors_building", "relation", "qeva_space_buildings"}});
    s->Define("qeva_space_rooms", {{"rooms_floor", "relation", "qeva_space_floors"}, {"rooms_kind", "text"},
                                   {"rooms_status", "text"}, {"rooms_deleted_at", "text"}});
    s->Define("qeva_space_room_types", {{"room_types_hotel", "text"}, {"room_types_status", "text"}});
    s->Define("qeva_resource_library", {{"resources_name", "text"}, {"resources_code", "text"},
                                        {"resources_type", "text"}, {"resources_mime_type", "text"},
                                        {"resources_status", "text"}});
    check(s->Apply());
    check(s->Put("sys_auth_roles", R"([{"id":"reader","roles_code":"VIEWER","roles_status":"active"}])"));
    check(s->Put("sys_auth_permission_modules",
                 R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"},
                     {"id":"mc","permission_modules_code":"config_domain","permission_modules_status":"active"}])"));
    // Both rows point at role id "reader" and at the module ids "mp" and "mc" seeded above, so the
    // ids in these literals must change together.
    check(s->Put("sys_auth_role_permissions",
                 R"([{"id":"p1","role_permissions_role":"reader","role_permissions_module":"mp",
                      "role_permissions_level":"read","role_permissions_status":"active"},
                     {"id":"p2","role_permissions_role":"reader","role_permissions_module":"mc",
                      "role_permissions_level":"read","role_permissions_status":"active"}])"));
    // Binds u1 to the single hotel h0500, the one the Zanto benchmark asks for. The id has to
    // match the "h" + num(h, 4) form generated below.
    check(s->Put("sys_auth_user_roles",
                 R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                      "user_roles_scope":"hotel","user_roles_hotel":"h0500","user_roles_children":true}])"));
    check(s->Put("qeva_app_catalog", R"([{"id":"app1","catalog_code":"zanto"}])"));
    check(s->Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_name":"代理商","hotel_groups_parent":"",
                                               "hotel_groups_status":"active"}])"));
    check(s->SetManifestAppCode("zanto"));

    std::vector<json::object> hotels, buildings, floors, rooms, types, resources;
    for (int h = 0; h < kHotels; ++h) {
      // Ids use a small "h" and codes a capital one: hotel 500 has id "h0500" and code "H0500".
      // The kivo benchmark looks up by code, the Zanto one passes the id.
      const std::string hid = "h" + num(h, 4);
      hotels.push_back({{"id", hid},
                        {"hotels_code", "H" + num(h, 4)},
                        {"hotels_name", "Hotel " + num(h, 4)},
                        {"hotels_group", "g1"},
                        {"hotels_status", "active"},
                        {"hotels_project_lifecycle", "active"},
                        {"sync_version", 1}});
      for (int t = 0; t < 5; ++t) types.push_back({{"id", hid + "t" + std::to_string(t)}, {"room_types_hotel", hid}, {"sync_version", 1}});
      for (int b = 0; b < kBuildings; ++b) {
        // Child ids extend the parent's, which keeps them unique without a counter: the last room
        // of hotel 500 is "h0500b1f4r9".
        const std::string bid = hid + "b" + std::to_string(b);
        buildings.push_back({{"id", bid}, {"buildings_hotel", hid}, {"sync_version", 1}});
        for (int f = 0; f < kFloors; ++f) {
          const std::string fid = bid + "f" + std::to_string(f);
          floors.push_back({{"id", fid}, {"floors_building", bid}, {"sync_version", 1}});
          for (int r = 0; r < kRooms; ++r) {
            // Room 0 of each floor is virtual, so a hotel's 100 rooms split into 10 virtual and 90
            // physical ones.
            rooms.push_back({{"id", fid + "r" + std::to_string(r)},
                             {"rooms_floor", fid},
                             {"rooms_kind", r == 0 ? "virtual" : "physical"},
                             {"rooms_status", "active"},
                             {"sync_version", 1}});
          }
        }
      }
    }
    for (int i = 0; i < kResources; ++i) {
      // Names repeat every 997 rows, so each is shared by 20 or 21 resources. Of the 997 names,
      // 111 begin with "图标 1": the one ending in 1, then 10 to 19 and 100 to 199. Type and MIME
      // type vary independently: every third row is an icon and every tenth a PDF, so 667 rows are
      // both.
      resources.push_back({{"id", "res" + num(i, 6)},
                           {"resources_name", "图标 " + std::to_string(i % 997)},
                           {"resources_code", "R" + num(i, 5)},
                           {"resources_type", i % 3 == 0 ? "icon" : "image"},
                           {"resources_mime_type", i % 10 == 0 ? "application/pdf" : "image/png"},
                           {"resources_status", "active"},
                           {"sync_version", 1}});
    }
    // Parents go in before children, so the target of each relation is already stored when the
    // rows pointing at it arrive.
    putPaged(*s, "qeva_space_hotels", hotels);
    putPaged(*s, "qeva_space_buildings", buildings);
    putPaged(*s, "qeva_space_floors", floors);
    putPaged(*s, "qeva_space_rooms", rooms);
    putPaged(*s, "qeva_space_room_types", types);
    putPaged(*s, "qeva_resource_library", resources);
    return s;
  }();
  return *site;
}

// Wires the API to the shared store and to a simulated upstream. Initializing mirror calls site(),
// so creating the first Bed also builds the whole data set.
struct Bed {
  Bed() : mirror(site().Store()) {
    if (auto err = up.Start()) {
      std::fprintf(stderr, "sim: %s\n", err.Text().c_str());
      std::abort();
    }
    // Canned identity reply for the kivo client. Its app_code is the same "kivo-web" that kivo()
    // sends in the path and in the X-QEVA-Source header.
    up.Handle("GET", "/api/qeva/v1/external/me", [](const slot::sim::Request&) {
      return slot::sim::Response::Json(200, R"({"data":{"user":{"status":"active"},"authorization":{
        "app_code":"kivo-web","principal_type":"api_client","scopes":["read"]}}})");
    });
    // Answers 200-style data for whatever hotel id is in the path, so upstream never narrows which
    // hotel can be looked up.
    up.Handle("GET", "/api/qeva/v1/external/hotels/{id}/access",
              [](const slot::sim::Request&) { return slot::sim::Response::Data("{}"); });
    slot::config::Config cfg;
    // Read only after up.Start() above has succeeded, so the client is pointed at a running
    // simulator.
    cfg.QEVABaseURL = up.BaseURL();
    cfg.ClientID = up.ClientID();
    cfg.ClientSecret = up.ClientSecret();
    cfg.RequestTimeout = std::chrono::seconds(60);
    cfg.MaxResponseSize = 1 << 20;
    cfg.AllowInsecure = true;
    client = std::make_unique<slot::upstream::Client>(cfg);
    // The deps carry bare pointers to members of this Bed, so it must stay at one address for as
    // long as the API is used.
    slot::localapi::APIDeps d;
    d.client = client.get();
    d.replica = &replica;
    d.verifier = &verifier;
    d.mirror = &mirror;
    api = std::make_unique<slot::localapi::API>(d);
    api->Register(router);
  }
  // Runs the request through the router inside this process. The target is passed on as given, so
  // callers must percent-encode their query values themselves.
  kiln::http::InProcessReply Get(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    kiln::http::InProcessRequest r;
    r.target = std::move(target);
    r.headers = std::move(headers);
    return kiln::http::ServeInProcess(router, r);
  }

  // Members are destroyed in reverse order, so the router and the API go before the client,
  // verifier, replica and mirror they refer to. Keep api and router last.
  slot::localapi::StoreMirror mirror;
  slot::sim::Upstream up;
  NoReplica replica;
  ZantoVerifier verifier;
  std::unique_ptr<slot::upstream::Client> client;
  std::unique_ptr<slot::localapi::API> api;
  kiln::http::Router router;
};

// Created on first use and never deleted. The benchmarks call it ahead of their loops, so building
// the site is not part of the timed iterations.
Bed& bed() {
  static Bed* b = new Bed();
  return *b;
}

// Times one hotel lookup per iteration, including the parsing of the reply, since r.JSON() runs
// inside the loop. The counter shows the room count of the last reply, which lets a reader confirm
// that both query forms found the same hotel. A status other than 200 ends the run with the body
// as the message.
void kivo(benchmark::State& state, const std::string& query) {
  Bed& b = bed();
  int64_t rooms = 0;
  for (auto _ : state) {
    auto r = b.Get("/api/slot/v1/kivo-web/hotels?" + query,
                   {{"Authorization", "Bearer client"}, {"X-QEVA-Source", "kivo-web"}});
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    rooms = r.JSON().at("data").at("room_count").as_int64();
  }
  state.counters["room_count"] = static_cast<double>(rooms);
}

void BM_KivoByCode(benchmark::State& state) { kivo(state, "code=H0500"); }
BENCHMARK(BM_KivoByCode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The value decodes to "hotel 0500", which differs in case from the stored "Hotel 0500".
void BM_KivoByName(benchmark::State& state) { kivo(state, "hotel_name=hotel%200500"); }
BENCHMARK(BM_KivoByName)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ZantoImagesSearchPage(benchmark::State& state) {
  Bed& b = bed();
  int64_t total = 0;
  for (auto _ : state) {
    // The search text is the percent-encoded UTF-8 of "图标 1". The hotel is the one binding b1
    // gives to u1, the subject of every token here.
    auto r = b.Get("/api/qeva/v1/zanto-image-resources?hotel_id=h0500&q=%E5%9B%BE%E6%A0%87%201&per_page=50",
                   {{"Authorization", "Bearer user"}});
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    total = r.JSON().at("meta").at("total").as_int64();
  }
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK(BM_ZantoImagesSearchPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The read of the whole library that the image route starts from, for reference.
void BM_ResourceLibraryRead(benchmark::State& state) {
  // Calls the mirror directly, without router, token or permission checks, so the gap to the image
  // route's time is what the route adds on top of reading 20,000 rows.
  Bed& b = bed();
  for (auto _ : state) {
    auto all = b.mirror.ListFiltered("qeva_resource_library", "", "+id", {});
    if (!all.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ResourceLibraryRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
