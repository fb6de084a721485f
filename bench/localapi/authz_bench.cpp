// A page of a 100,000-room mirror read through the record filter, for a user bound at hotel scope
// (with children) on 2 of 10 hotels, over the real store:
//   FilterAuthorized  - the read rules over all 100,000 candidate rooms already in memory (the
//                       records are copied into each iteration untimed)
//   ListFilterPage    - the whole request path: list the rooms from the store, filter, cut page 1
//                       of 50
// The counter "reads" is the number of SQL statements the authorization made (a batch of ids
// counts once per 100 ids); it must not grow with the number of records.

#include <benchmark/benchmark.h>

#include <memory>

#include <boost/json/object.hpp>

#include "kiln/core/timefmt.h"
#include "localapi/hotels.h"
#include "localapi/paging.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"

namespace {

using slot::localapi::MirrorReader;
using slot::localapi::RecordMap;
namespace json = boost::json;

constexpr int kHotels = 10, kBuildings = 10, kFloors = 25, kRoomsPerFloor = 40;  // 100,000 rooms

// Counts the statements the authorization runs through the mirror.
class CountingMirror final : public MirrorReader {
 public:
  explicit CountingMirror(const MirrorReader& inner) : inner_(inner) {}
  kiln::Result<RecordMap> Get(std::string_view t, std::string_view id) const override {
    ++reads;
    return inner_.Get(t, id);
  }
  kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view t,
                                                         const std::vector<std::string>& ids) const override {
    reads += static_cast<int64_t>((ids.size() + 99) / 100);
    return inner_.GetMany(t, ids);
  }
  kiln::Result<std::vector<RecordMap>> ListFiltered(std::string_view t, std::string_view f, std::string_view s,
                                                    const kiln::db::Params& p) const override {
    ++reads;
    return inner_.ListFiltered(t, f, s, p);
  }
  kiln::Result<std::string> ManifestAppCode() const override {
    ++reads;
    return inner_.ManifestAppCode();
  }
  kiln::Result<std::vector<slot::store::State>> Tables() const override {
    ++reads;
    return inner_.Tables();
  }
  kiln::Result<slot::store::State> ExistingState(std::string_view t) const override {
    ++reads;
    return inner_.ExistingState(t);
  }
  kiln::Result<slot::store::SyncCollection> SyncCollection(std::string_view t) const override {
    ++reads;
    return inner_.SyncCollection(t);
  }
  kiln::Error Scan(const kiln::Context& ctx, std::string_view t, std::string_view f, const kiln::db::Params& p,
                   std::string_view s, int64_t limit, const slot::localapi::RecordVisitor& visit) const override {
    ++reads;
    return inner_.Scan(ctx, t, f, p, s, limit, visit);
  }
  mutable int64_t reads = 0;

 private:
  const MirrorReader& inner_;
};

slot::localapi::testing::StoreSite& Site() {
  // Destroyed at exit, which removes its temporary directory.
  static std::unique_ptr<slot::localapi::testing::StoreSite> site = [] {
    auto s = std::make_unique<slot::localapi::testing::StoreSite>();
    slot::localapi::testing::DefineAuthorizationTables(*s);
    auto check = [](const kiln::Error& e) {
      if (e) {
        fprintf(stderr, "setup: %s\n", e.Text().c_str());
        std::abort();
      }
    };
    check(s->Err());
    check(s->Apply());
    check(s->Put("sys_auth_roles", R"([{"id":"reader","roles_code":"VIEWER","roles_status":"active"}])"));
    check(s->Put("sys_auth_permission_modules",
                 R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"}])"));
    check(s->Put("sys_auth_role_permissions",
                 R"([{"id":"p1","role_permissions_role":"reader","role_permissions_module":"mp",
                      "role_permissions_level":"read","role_permissions_status":"active"}])"));
    check(s->Put("sys_auth_user_roles",
                 R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                      "user_roles_scope":"hotel","user_roles_hotel":"h3","user_roles_children":true},
                     {"id":"b2","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                      "user_roles_scope":"hotel","user_roles_hotel":"h7","user_roles_children":true}])"));
    check(s->Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_name":"集团","hotel_groups_parent":""}])"));
    check(s->SetManifestAppCode(""));
    std::vector<json::object> hotels, buildings, floors, rooms;
    for (int h = 0; h < kHotels; ++h) {
      const std::string hid = "h" + std::to_string(h);
      hotels.push_back({{"id", hid}, {"hotels_code", std::to_string(h)}, {"hotels_group", "g1"}, {"sync_version", 1}});
      for (int b = 0; b < kBuildings; ++b) {
        const std::string bid = hid + "b" + std::to_string(b);
        buildings.push_back({{"id", bid}, {"buildings_hotel", hid}, {"sync_version", 1}});
        for (int f = 0; f < kFloors; ++f) {
          const std::string fid = bid + "f" + std::to_string(f);
          floors.push_back({{"id", fid}, {"floors_building", bid}, {"sync_version", 1}});
          for (int r = 0; r < kRoomsPerFloor; ++r) {
            rooms.push_back({{"id", fid + "r" + std::to_string(r)},
                             {"rooms_floor", fid},
                             {"rooms_no", std::to_string(1000 + r)},
                             {"rooms_name", "标准间"},
                             {"rooms_status", "active"},
                             {"sync_version", 1}});
          }
        }
      }
    }
    check(s->Put("qeva_space_hotels", hotels));
    check(s->Put("qeva_space_buildings", buildings));
    check(s->Put("qeva_space_floors", floors));
    for (size_t at = 0; at < rooms.size(); at += 20000) {
      std::vector<json::object> page(rooms.begin() + static_cast<std::ptrdiff_t>(at),
                                     rooms.begin() + static_cast<std::ptrdiff_t>(std::min(rooms.size(), at + 20000)));
      check(s->Store().ApplyPage("qeva_space_rooms", 1, at + 20000 < rooms.size() ? "more" : "",
                                 at + 20000 >= rooms.size(), page));
    }
    return s;
  }();
  return *site;
}

void FilterAuthorized(benchmark::State& state) {
  slot::localapi::StoreMirror store(Site().Store());
  auto all = Site().Store().ListFiltered("qeva_space_rooms", "", "+id", {});
  if (!all.ok()) {
    state.SkipWithError(all.error().Text().c_str());
    return;
  }
  size_t kept = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RecordMap> rooms = *all;
    CountingMirror mirror(store);
    state.ResumeTiming();
    kept = slot::localapi::filterAuthorizedRecords(mirror, "qeva_space_rooms", "", std::move(rooms), "", "u1", "")
               .size();
    reads = mirror.reads;
  }
  state.counters["records"] = static_cast<double>(all->size());
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(FilterAuthorized)->Unit(benchmark::kMillisecond);

void ListFilterPage(benchmark::State& state) {
  slot::localapi::StoreMirror store(Site().Store());
  int64_t reads = 0;
  size_t page = 0;
  for (auto _ : state) {
    CountingMirror mirror(store);
    auto all = mirror.ListFiltered("qeva_space_rooms", "", "+id", {});
    auto kept = slot::localapi::filterAuthorizedRecords(mirror, "qeva_space_rooms", "", std::move(*all), "", "u1", "");
    const auto slice = slot::localapi::pageSlice(1, 50, static_cast<int64_t>(kept.size()));
    page = static_cast<size_t>(slice.end - slice.start);
    reads = mirror.reads;
  }
  state.counters["page"] = static_cast<double>(page);
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(ListFilterPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
