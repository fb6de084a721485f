// Native record lists through the in-process runner, over the real store on the 100,000-room site
// of authz_bench (user "u1" bound with children at 2 of 10 hotels; the app catalog leaves every
// hotel open to the calling apps):
//   MirroredRoomsPage/0  - (a) page 1 of 50 of the 100,000 mirrored rooms; /1 the same over the
//                          10,000 rooms of one hotel (a filter on the id), to show how the
//                          authorization reads follow the number of candidates
//   ListFilterPage       - authz_bench's whole-list filter and page on the same site, the baseline
//                          of (a)
//   LocalPage            - (b) an unfiltered page of 100,000 local records (default order "-id")
//   BareEachRecord       - db::EachRecord over the same table in the same order, the baseline of (b)
//   SharedHotelPage      - (c) the same rows as a hotel-scoped shared collection of another app
//   ExpandPage           - (d) 50 local records, each expanding a single relation to a hotel and a
//                          five-id multiple relation to rooms (both mirrored, so the scrub checks
//                          every related record)
// Counters: "authz_reads" statements the read authorizer ran through the mirror in one request,
// "peak_rss_mb" the growth of the peak resident set over one request, "statements" all statements
// of one request, "expand_statements_per_path" the statements of the expansion alone per path.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "kiln/db/collections.h"
#include "kiln/db/expand.h"
#include "kiln/db/records.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/hotels.h"
#include "localapi/paging.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"

#include "bench_site.h"

namespace {

using benchsite::check;
using benchsite::CountingMirror;
using slot::localapi::testing::StoreSite;

constexpr int64_t kLocalRows = 100000;

// "crm" shares the namespace "tav3_shared_" whose items are scoped by hotel; the terminal's own
// app keeps the configured "tav3_".
constexpr std::string_view kManifest = R"({
  "protocol_version": "terminal.v3", "app_code": "qeva_terminal",
  "consumer_apps": [{"app_code": "crm", "app_id": "a1", "local_prefix": "tav3_shared_", "storage_namespace": "crm"}],
  "storage_namespaces": [{
    "id": "crm", "prefix": "tav3_shared_", "members": ["crm"],
    "policies": [{"collection": "tav3_shared_items", "owner_app": "crm", "scope_type": "hotel",
                  "hotel_field": "items_hotel", "reader_apps": ["crm"], "writer_apps": ["crm"],
                  "schema_version": "1"}]
  }]
})";

// The bearer token is the calling app's code; the user is always u1.
class AppVerifier final : public slot::localauth::TokenVerifier {
 public:
  kiln::Result<slot::localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    slot::localauth::Claims c;
    c.Subject = "u1";
    c.Audience = std::string(token);
    return c;
  }
};

void localCollection(StoreSite& s, const std::string& name, const std::string& fields) {
  kiln::db::Collection c = kiln::db::Collection::NewBase(name);
  check(kiln::db::DecodeCollectionJSONOver(c, R"({"fields":)" + fields + "}"));
  check(kiln::db::SaveCollection(s.Store().App(), c));
}

// 100,000 rows in one statement: the hotel cycles through h0..h9.
void fillItems(StoreSite& s, const std::string& table) {
  auto n = s.Store()
               .App()
               .NewQuery("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {:last}) "
                         "INSERT INTO \"" + table + "\" (id, items_no, items_amount, items_hotel) "
                         "SELECT printf('i%014d', i), 'item ' || i, i * 1.5, 'h' || (i % 10) FROM n")
               .Bind("last", kLocalRows - 1)
               .Execute();
  check(n.error());
}

struct Bench {
  Bench() {
    benchsite::buildRoomSite(site);
    check(site.Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"qeva_terminal","catalog_hotel_restricted":false},
                                           {"id":"c2","catalog_code":"crm","catalog_hotel_restricted":false}])"));
    check(site.Store().PutMetaJSON("manifest", kManifest));
    const std::string items =
        R"([{"name":"items_no","type":"text"},{"name":"items_amount","type":"number"},)"
        R"({"name":"items_hotel","type":"text"}])";
    localCollection(site, "tav3_items", items);
    fillItems(site, "tav3_items");
    localCollection(site, "tav3_shared_items", items);
    fillItems(site, "tav3_shared_items");

    const std::string hotels = (*kiln::db::FindCollectionByNameOrId(site.Store().App(), "qeva_space_hotels"))->id;
    const std::string rooms = (*kiln::db::FindCollectionByNameOrId(site.Store().App(), "qeva_space_rooms"))->id;
    localCollection(site, "tav3_notes",
                    R"([{"name":"notes_hotel","type":"relation","maxSelect":1,"collectionId":")" + hotels +
                        R"("},{"name":"notes_rooms","type":"relation","maxSelect":5,"collectionId":")" + rooms +
                        R"("}])");
    // Each note names a hotel and five rooms on one floor of it; every other note lies in a hotel
    // the user cannot read, so the scrub has work either way.
    auto n = site.Store()
                 .App()
                 .NewQuery("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
                           "INSERT INTO \"tav3_notes\" (id, notes_hotel, notes_rooms) "
                           "SELECT printf('n%014d', i), h, json_array(f || 'r0', f || 'r1', f || 'r2', f || 'r3', "
                           "f || 'r4') FROM (SELECT i, CASE WHEN i % 2 = 0 THEN 'h3' ELSE 'h0' END AS h, "
                           "CASE WHEN i % 2 = 0 THEN 'h3' ELSE 'h0' END || 'b' || (i % 10) || 'f' || (i % 25) AS f "
                           "FROM n)")
                 .Execute();
    check(n.error());

    inner = std::make_unique<slot::localapi::StoreMirror>(site.Store());
    mirror = std::make_unique<CountingMirror>(*inner);
    slot::localapi::APIDeps d;
    d.verifier = &verifier;
    d.mirror = mirror.get();
    d.store = &site.Store();
    d.localPrefix = "tav3_";
    d.maxBody = 41943040;
    api = std::make_unique<slot::localapi::API>(d);
    router.BindFunc([this](kiln::http::RequestEvent& e) -> kiln::Error { return api->NativeCollections(e); });
  }

  kiln::http::InProcessReply Get(const std::string& target, std::string_view app = "qeva_terminal") {
    kiln::http::InProcessRequest r;
    r.target = target;
    r.headers = {{"Authorization", "Bearer " + std::string(app)}};
    return kiln::http::ServeInProcess(router, r);
  }

  // Statements run by fn, all of them.
  int64_t Statements(const std::function<void()>& fn) {
    std::atomic<int64_t> n{0};
    site.Instance().SetStatementHook([&](std::string_view) { ++n; });
    fn();
    site.Instance().SetStatementHook(nullptr);
    return n;
  }

  StoreSite site;
  AppVerifier verifier;
  std::unique_ptr<slot::localapi::StoreMirror> inner;
  std::unique_ptr<CountingMirror> mirror;
  std::unique_ptr<slot::localapi::API> api;
  kiln::http::Router router;
};

Bench& B() {
  static Bench* b = new Bench();
  return *b;
}

// Serves the target once untimed for its counters, then in the timed loop.
void measureList(benchmark::State& state, const std::string& target, std::string_view app = "qeva_terminal") {
  Bench& b = B();
  auto first = b.Get(target, app);
  if (first.status != 200) {
    state.SkipWithError(first.body.c_str());
    return;
  }
  b.mirror->reads = 0;
  b.Get(target, app);
  state.counters["authz_reads"] = static_cast<double>(b.mirror->reads);
  state.counters["statements"] = static_cast<double>(b.Statements([&] { b.Get(target, app); }));
  state.counters["peak_rss_mb"] = benchsite::peakGrowthMB([&] { b.Get(target, app); });
  const auto body = first.JSON();
  state.counters["total_items"] = static_cast<double>(body.at("totalItems").as_int64());
  state.counters["page_items"] = static_cast<double>(body.at("items").as_array().size());
  for (auto _ : state) benchmark::DoNotOptimize(b.Get(target, app).status);
}

void MirroredRoomsPage(benchmark::State& state) {
  measureList(state, state.range(0) == 0 ? "/api/collections/qeva_space_rooms/records?perPage=50"
                                         : "/api/collections/qeva_space_rooms/records?perPage=50&filter=id<'h1'");
}
BENCHMARK(MirroredRoomsPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void ListFilterPage(benchmark::State& state) {
  Bench& b = B();
  size_t page = 0;
  for (auto _ : state) {
    CountingMirror mirror(*b.inner);
    auto all = mirror.ListFiltered("qeva_space_rooms", "", "+id", {});
    auto kept = slot::localapi::filterAuthorizedRecords(mirror, "qeva_space_rooms", "", std::move(*all), "", "u1", "");
    const auto slice = slot::localapi::pageSlice(1, 50, static_cast<int64_t>(kept.size()));
    page = static_cast<size_t>(slice.end - slice.start);
  }
  state.counters["page_items"] = static_cast<double>(page);
}
BENCHMARK(ListFilterPage)->Unit(benchmark::kMillisecond);

void LocalPage(benchmark::State& state) { measureList(state, "/api/collections/tav3_items/records"); }
BENCHMARK(LocalPage)->Unit(benchmark::kMillisecond);

void BareEachRecord(benchmark::State& state) {
  Bench& b = B();
  auto c = kiln::db::FindCollectionByNameOrId(b.site.Store().App(), "tav3_items");
  check(c.error());
  kiln::db::RecordSelect sel;
  sel.orderBy = "\"tav3_items\".\"id\" DESC";
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    check(kiln::db::EachRecord(b.site.Store().App(), *c, sel, [&](kiln::db::Record&) -> kiln::Error {
      ++rows;
      return {};
    }));
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BareEachRecord)->Unit(benchmark::kMillisecond);

void SharedHotelPage(benchmark::State& state) { measureList(state, "/api/collections/tav3_shared_items/records", "crm"); }
BENCHMARK(SharedHotelPage)->Unit(benchmark::kMillisecond);

void ExpandPage(benchmark::State& state) {
  Bench& b = B();
  const std::string target = "/api/collections/tav3_notes/records?perPage=50&expand=notes_hotel,notes_rooms";
  measureList(state, target);
  // The expansion's own statements for the 50 records, per path.
  auto c = kiln::db::FindCollectionByNameOrId(b.site.Store().App(), "tav3_notes");
  auto notes = kiln::db::FindRecords(b.site.Store().App(), *c);
  check(notes.error());
  const int64_t n = b.Statements([&] { check(kiln::db::ExpandRecords(b.site.Store().App(), *notes, "notes_hotel,notes_rooms")); });
  state.counters["expand_statements_per_path"] = static_cast<double>(n) / 2.0;
}
BENCHMARK(ExpandPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
