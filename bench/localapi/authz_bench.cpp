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

#include "bench_site.h"

namespace {

using benchsite::CountingMirror;
using slot::localapi::RecordMap;
namespace json = boost::json;

slot::localapi::testing::StoreSite& Site() {
  // Destroyed at exit, which removes its temporary directory.
  static std::unique_ptr<slot::localapi::testing::StoreSite> site = [] {
    auto s = std::make_unique<slot::localapi::testing::StoreSite>();
    benchsite::buildRoomSite(*s);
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
