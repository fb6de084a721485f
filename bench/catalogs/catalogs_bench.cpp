// The runtime catalog of a large site (5000 rooms; about 50,000 entries over the sixteen tables):
// full build, the "unchanged" rebuild that the 2-second loop runs almost always, check + checkpoint
// save, publication, serving every snapshot page, and one change page.
//
//   slot_catalogs_bench --benchmark_counters_tabular=true
//
// Counters: entries of the build, table_pages (keyset queries of the unchanged rebuild: must be 0)
// and statements (all statements per unchanged rebuild: the manifest, the plan, sixteen states),
// peak_rss_mb (the process's peak resident set after the benchmark).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtimecatalog/publisher.h"
#include "store/catalog/catalog_checkpoint.h"
#include "store/catalog/runtime_catalog.h"
#include "storecatalog/catalog_fixture.h"

namespace {

namespace rc = slot::runtimecatalog;
namespace st = slot::store;
using st::catalogtest::Cells;
using st::catalogtest::Mirror;

constexpr int kRooms = 5000;
constexpr int kRoomTypes = 20;

double peakRssMB() {
#ifdef __linux__
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
#endif
  return 0;
}

void must(const kiln::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
    std::exit(1);
  }
}

// A site of one hotel: 10 buildings of 10 floors, 20 room types, 5000 rooms with 2 areas and a
// virtual room each, 12000 devices of which 12000 deployed, one published template per room type
// with 50 loops, 20 channels, 5 air definitions, 20 scenes of 10 actions each.
Mirror& site() {
  static std::unique_ptr<Mirror> m = [] {
    auto mm = std::make_unique<Mirror>();
    must(mm->Open(), "open");
    must(mm->CreateAll(), "tables");
    must(mm->root().RunInTransaction([&](const kiln::db::Db& tx) -> kiln::Error {
      auto ins = [&](std::string_view table, const Cells& cells) -> kiln::Error {
        std::string names = "\"id\"", values = "{:id}";
        kiln::db::Params params;
        for (const auto& [n, v] : cells) {
          params[n] = v;
          if (n == "id") continue;
          names += "," + kiln::db::QuoteIdentUnchecked(n);
          values += ",{:" + n + "}";
        }
        auto r = tx.NewQuery(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, values)).Bind(params).Execute();
        return r.ok() ? kiln::Error() : r.error();
      };
      KILN_TRY(ins("qeva_space_hotels", {{"id", "h1"}, {"hotels_name", "测试酒店"}, {"hotels_status", "active"}}));
      for (int b = 0; b < 10; ++b) {
        KILN_TRY(ins("qeva_space_buildings", {{"id", fmt::format("b{:02}", b)}, {"buildings_hotel", "h1"},
                                              {"buildings_name", fmt::format("{}号楼", b)}}));
        for (int f = 0; f < 10; ++f) {
          KILN_TRY(ins("qeva_space_floors", {{"id", fmt::format("f{:02}{:02}", b, f)},
                                             {"floors_building", fmt::format("b{:02}", b)},
                                             {"floors_no", std::to_string(f + 1)}}));
        }
      }
      for (int t = 0; t < kRoomTypes; ++t) {
        const std::string rt = fmt::format("rt{:02}", t), tpl = fmt::format("t{:02}", t);
        KILN_TRY(ins("qeva_space_room_types", {{"id", rt}, {"room_types_hotel", "h1"}, {"room_types_name", "豪华大床房"}}));
        KILN_TRY(ins("qeva_config_templates", {{"id", tpl}, {"templates_hotel", "h1"}, {"templates_room_type", rt},
                                               {"templates_status", "published"}, {"templates_revision", "3"}}));
        for (int l = 0; l < 50; ++l) {
          KILN_TRY(ins("qeva_config_loop_templates",
                       {{"id", fmt::format("{}l{:02}", tpl, l)}, {"loop_templates_template", tpl},
                        {"loop_templates_name", "主灯"}, {"loop_templates_address", fmt::format("1/{}/{}", t, l)},
                        {"loop_templates_status", "active"}}));
        }
        for (int c = 0; c < 20; ++c) {
          KILN_TRY(ins("qeva_config_channels", {{"id", fmt::format("{}c{:02}", tpl, c)}, {"channels_template", tpl},
                                                {"channels_status", "active"}}));
        }
        for (int a = 0; a < 5; ++a) {
          KILN_TRY(ins("qeva_config_air_definitions", {{"id", fmt::format("{}a{:02}", tpl, a)},
                                                       {"air_definitions_template", tpl},
                                                       {"air_definitions_status", "active"}}));
        }
        for (int s = 0; s < 20; ++s) {
          const std::string scene = fmt::format("{}s{:02}", tpl, s);
          KILN_TRY(ins("qeva_config_scenes", {{"id", scene}, {"scenes_template", tpl}, {"scenes_hotel", "h1"},
                                              {"scenes_name", "睡眠模式"}, {"scenes_status", "active"}}));
          for (int a = 0; a < 10; ++a) {
            KILN_TRY(ins("qeva_config_scene_actions", {{"id", fmt::format("{}a{:02}", scene, a)},
                                                       {"scene_actions_scene", scene},
                                                       {"scene_actions_loop", fmt::format("{}l{:02}", tpl, a)},
                                                       {"scene_actions_brightness", "80"},
                                                       {"scene_actions_status", "active"}}));
          }
        }
      }
      int device = 0;
      for (int r = 0; r < kRooms; ++r) {
        const std::string room = fmt::format("r{:05}", r);
        KILN_TRY(ins("qeva_space_rooms", {{"id", room}, {"rooms_floor", fmt::format("f{:02}{:02}", r % 10, (r / 10) % 10)},
                                          {"rooms_room_type", fmt::format("rt{:02}", r % kRoomTypes)},
                                          {"rooms_name", fmt::format("{}房", 1000 + r)}, {"rooms_status", "active"}}));
        KILN_TRY(ins("qeva_space_room_virtuals", {{"id", "v" + room}, {"room_virtuals_room", room}}));
        for (int a = 0; a < 2; ++a) {
          KILN_TRY(ins("qeva_space_areas", {{"id", fmt::format("{}a{}", room, a)}, {"areas_room", room},
                                            {"areas_name", a ? "卫生间" : "卧室"}}));
        }
        const int perRoom = r % 5 < 2 ? 3 : 2;  // 12000 devices over 5000 rooms
        for (int d = 0; d < perRoom && device < 12000; ++d, ++device) {
          const std::string dev = fmt::format("d{:05}", device);
          KILN_TRY(ins("qeva_device_network_devices", {{"id", dev},
                                                       {"network_devices_device_id_int", device + 1},
                                                       {"network_devices_device_id_hex", fmt::format("{:08X}", device + 1)},
                                                       {"network_devices_mac", "AA:BB:CC:DD:EE:FF"},
                                                       {"network_devices_firmware_version", "1.4.2"}}));
          KILN_TRY(ins("qeva_device_deployments", {{"id", "p" + dev}, {"deployments_device", dev},
                                                   {"deployments_room", room}, {"deployments_status", "active"}}));
        }
      }
      return {};
    }), "site");
    return mm;
  }();
  return *m;
}

rc::View fullBuild() {
  auto v = st::RuntimeCatalog(site().store(), nullptr);
  must(v.error(), "build");
  return std::move(*v);
}

void BM_FullBuild(benchmark::State& state) {
  size_t entries = 0;
  for (auto _ : state) entries = fullBuild().Entries.size();
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_rss_mb"] = peakRssMB();
}
BENCHMARK(BM_FullBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnchangedBuild(benchmark::State& state) {
  rc::View current = fullBuild();
  current.Entries.clear();
  st::RuntimeCatalogStats stats;
  std::atomic<int64_t> statements{0};
  site().instance().SetStatementHook([&](std::string_view) { ++statements; });
  for (auto _ : state) {
    auto v = st::RuntimeCatalog(site().store(), &current, {&stats, {}});
    must(v.error(), "unchanged build");
    benchmark::DoNotOptimize(v);
  }
  site().instance().SetStatementHook({});
  state.counters["table_pages"] = static_cast<double>(stats.tablePages);
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(statements.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnchangedBuild)->Unit(benchmark::kMillisecond);

void BM_ValidateAndSaveCheckpoint(benchmark::State& state) {
  const rc::View v = fullBuild();
  for (auto _ : state) {
    must(rc::Validate(v), "validate");
    must(st::SaveRuntimeCatalog(site().store(), v), "save");
  }
  state.counters["entries"] = static_cast<double>(v.Entries.size());
}
BENCHMARK(BM_ValidateAndSaveCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadCheckpoint(benchmark::State& state) {
  must(st::SaveRuntimeCatalog(site().store(), fullBuild()), "save");
  for (auto _ : state) {
    auto v = st::LoadRuntimeCatalog(site().store());
    must(v.error(), "load");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LoadCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PublishAndServe(benchmark::State& state) {
  const rc::View base = fullBuild();
  int64_t manifest = 1;
  size_t pages = 0;
  for (auto _ : state) {
    rc::Publisher pub;
    rc::View v = base;
    v.ManifestVersion = manifest++;
    must(pub.Publish(std::move(v)), "publish");
    const auto ver = pub.Version();
    std::string cursor;
    pages = 0;
    do {
      auto page = pub.Page(ver.PublisherEpoch, ver.Revision, cursor);
      must(page.error(), "page");
      auto text = rc::EncodePage(*page);
      benchmark::DoNotOptimize(text);
      cursor = page->NextCursor;
      ++pages;
    } while (!cursor.empty());
  }
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_PublishAndServe)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeltaOfOneChange(benchmark::State& state) {
  rc::View a = fullBuild();
  rc::View b = a;
  b.ManifestVersion = a.ManifestVersion + 1;
  b.Entries[100].Data["rooms_name"] = "changed";
  b.Entries[100].Encoded = {};
  rc::Publisher pub;
  must(pub.Publish(std::move(a)), "publish a");
  must(pub.Publish(std::move(b)), "publish b");
  const auto ver = pub.Version();
  const int base = std::stoi(ver.Revision) - 1;
  for (auto _ : state) {
    // A fresh base each round would hit the cache; alternate so every call computes the keys.
    auto d = pub.Delta(ver.PublisherEpoch, std::to_string(base), ver.Revision, "");
    must(d.error(), "delta");
    auto back = pub.Delta(ver.PublisherEpoch, ver.Revision, ver.Revision, "");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_DeltaOfOneChange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
