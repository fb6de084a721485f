// The spa billing service's route through the in-process runner, over a real mirror of 2 hotels
// and 10,000 rooms (h0: rooms r0..r4999, h1: rooms s0..s4999) and the real spa store on the same
// database.
//
//   Gates/room-context   - every gate, the body and the room check, no storage: what a request
//                          costs before its store call
//   Gates/load           - "load" of a committed room through every gate
//   DirectLoad           - the same Store::Load alone
//   Commit/<route>/<sync> - 8 threads, each committing to a room of its own in h1 (1 ledger entry,
//                          no job), through the route (1) or by direct Store::Commit (0), with
//                          synchronous=OFF (0) or FULL (2) on the writer. Counter p99_us: the mean
//                          of the threads' 99th percentile latencies.
//   CommitHold/<route>    - the same at synchronous=OFF with a statement hook on, which slows both
//                          sides alike; counter hold_us: the mean time from the commit's first
//                          statement (the replay lookup, the first inside its write transaction) to
//                          the call's return, i.e. how long the call keeps the writer (the route's
//                          figure also holds its answer's encoding).
//   HotelHistory         - "hotel-history", newest page of hotel h0 over the bench ledger of
//                          1,000,000 entries (bench/spastore/ledger_data.h; its rooms r0..r499 are
//                          rooms of h0 in the mirror). Built on first use, in a temporary folder.
// Run with --benchmark_counters_tabular=true.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "kiln/core/env.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/store_mirror.h"
#include "spastore/store.h"
#include "../spastore/ledger_data.h"
#include "localapi/store_site.h"

namespace {

namespace json = boost::json;
namespace db = kiln::db;
using slot::localapi::testing::StoreSite;

// The constructor puts this value in SPA_BILLING_SERVICE_TOKEN and Call sends it as the bearer
// token, so both sides have to keep using the one constant for requests to pass the token gate.
const std::string kToken(40, 't');
// With 50 floors this gives 100 rooms on each floor. The room numbers that commitLoop works out
// must stay below this count, or its commits would name rooms the mirror does not hold.
constexpr int kRoomsPerHotel = 5000;
constexpr int kFloorsPerHotel = 50;

// Ties the spa app to its storage: the eight collections are hotel scoped through their hotel_id
// column and owned by SPA_BILLING_WEB, the same code as the catalog row the constructor writes. A
// collection used by a benchmark here needs its name in this list, with the namespace's misc_
// prefix.
slot::upstream::Manifest spaManifest() {
  slot::upstream::Manifest m;
  m.ProtocolVersion = "terminal.v3";
  m.AppCode = "kivo";
  slot::upstream::StorageNamespace ns;
  ns.ID = "misc";
  ns.Prefix = "misc_";
  ns.Members = {"SPA_BILLING_WEB"};
  for (const char* c : {"misc_spa_stay_accounts", "misc_spa_operations", "misc_spa_ledger", "misc_spa_jobs",
                        "misc_spa_hotel_settings", "misc_spa_valve_bindings", "misc_spa_grant_attempts",
                        "misc_spa_presence_observations"}) {
    slot::upstream::StoragePolicy p;
    p.Collection = c;
    p.OwnerApp = "SPA_BILLING_WEB";
    p.Scope = "hotel";
    p.HotelField = "hotel_id";
    p.SchemaVersion = "1";
    ns.Policies.push_back(p);
  }
  m.StorageNamespaces.push_back(ns);
  slot::upstream::ConsumerApp app;
  app.StorageNamespace = "misc";
  app.AppID = "app_spa";
  app.AppCode = "SPA_BILLING_WEB";
  app.LocalPrefix = "misc_";
  m.ConsumerApps.push_back(app);
  return m;
}

// Turns an error into an exception that names the step. Nothing in this program catches it, so a
// half-built site ends the run instead of producing figures.
void must(const kiln::Error& err, std::string_view what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err.Text());
}

// Builds a key of exactly 64 characters: the tag's length and n in hex, padded on the left with
// 'a'. key64("load", 1) is 62 times 'a' followed by "41". The tag contributes its length and not
// its text, and n has to be non-negative to keep the key free of a minus sign.
std::string key64(std::string_view tag, int64_t n) {
  std::string s = fmt::format("{}{:x}", tag.size(), n);
  return std::string(64 - s.size(), 'a') + s;
}

class Site {
 public:
  Site() {
    s_.Define("qeva_app_catalog", {{"catalog_code", "text"}, {"catalog_status", "text"},
                                   {"catalog_hotel_restricted", "bool"}, {"catalog_hotels", "json"}});
    s_.Define("qeva_space_hotel_groups", {{"hotel_groups_parent", "text"}, {"hotel_groups_status", "text"}});
    s_.Define("qeva_space_hotels", {{"hotels_group", "text"}, {"hotels_status", "text"}});
    s_.Define("qeva_space_buildings", {{"buildings_hotel", "text"}, {"buildings_status", "text"}});
    s_.Define("qeva_space_floors", {{"floors_building", "text"}, {"floors_status", "text"}});
    s_.Define("qeva_space_rooms", {{"rooms_floor", "text"}, {"rooms_no", "text"}, {"rooms_room_type", "text"},
                                   {"rooms_status", "text"}});
    s_.Define("qeva_space_room_types", {{"room_types_hotel", "text"}, {"room_types_status", "text"}});
    must(s_.Err(), "site");
    must(s_.Apply(), "schemas");
    must(s_.Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                                        "catalog_hotel_restricted":true,"catalog_hotels":["h0","h1"]}])"),
         "catalog");
    must(s_.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":"","hotel_groups_status":"active"}])"),
         "groups");
    must(s_.Put("qeva_space_hotels", R"([{"id":"h0","hotels_group":"g1"},{"id":"h1","hotels_group":"g1"}])"), "hotels");
    must(s_.Put("qeva_space_buildings", R"([{"id":"b0","buildings_hotel":"h0"},{"id":"b1","buildings_hotel":"h1"}])"),
         "buildings");
    must(s_.Put("qeva_space_room_types", R"([{"id":"t0","room_types_hotel":"h0"},{"id":"t1","room_types_hotel":"h1"}])"),
         "room types");
    std::vector<json::object> floors, rooms;
    for (int h = 0; h < 2; ++h) {
      for (int f = 0; f < kFloorsPerHotel; ++f) {
        floors.push_back({{"id", fmt::format("f{}_{}", h, f)}, {"floors_building", fmt::format("b{}", h)},
                          {"sync_version", 1}});
      }
      // Rooms are dealt to the floors in turn: r = 57 in h0 becomes room r57 on floor f0_7 with
      // number 1057. Both hotels use the same room numbers, so only the id and the floor tell them
      // apart.
      for (int r = 0; r < kRoomsPerHotel; ++r) {
        rooms.push_back({{"id", fmt::format("{}{}", h == 0 ? 'r' : 's', r)},
                         {"rooms_floor", fmt::format("f{}_{}", h, r % kFloorsPerHotel)},
                         {"rooms_no", fmt::format("{}", 1000 + r)},
                         {"rooms_room_type", fmt::format("t{}", h)},
                         {"sync_version", 1}});
      }
    }
    must(s_.Put("qeva_space_floors", floors), "floors");
    must(s_.Put("qeva_space_rooms", rooms), "rooms");
    must(s_.Store().PutMeta(slot::store::kMetaManifest, spaManifest()), "manifest");
    must(env_.Set("SPA_BILLING_SERVICE_TOKEN", kToken), "token");
    must(slot::spastore::Ensure(s_.Store().App()), "ensure");

    // The API gets pointers to members of this object, which works because the site is a function
    // static that is never copied or moved.
    slot::localapi::APIDeps d;
    d.mirror = &mirror_;
    d.store = &s_.Store();
    d.env = &env_;
    api_ = std::make_unique<slot::localapi::API>(d);
    api_->Register(router_);
  }

  // Runs one request through the router on the calling thread, without a socket. Building the
  // request and its headers happens here too, so it is part of each route figure. commitLoop calls
  // this from 8 threads at once, which is why it only reads the site's members.
  kiln::http::InProcessReply Call(std::string_view op, std::string body) const {
    kiln::http::InProcessRequest req;
    req.method = "POST";
    req.target = "/api/slot/internal/v1/spa/" + std::string(op);
    req.headers.push_back({"Authorization", "Bearer " + kToken});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    return kiln::http::ServeInProcess(router_, req);
  }

  const db::Db& App() { return s_.Store().App(); }

  // The statements one call runs, printed once so the figures can be read against them.
  void CountStatements(std::string_view op, const std::string& body) {
    // The hook runs on whatever thread executes a statement, hence the atomic total and the lock
    // around the map.
    std::atomic<int> n{0};
    std::map<std::string, int> kinds;
    std::mutex mu;
    // Statements are grouped by their first 60 characters, so two that differ only further on are
    // counted as one kind. The hook takes the place of one installed earlier.
    s_.Instance().SetStatementHook([&](std::string_view sql) {
      ++n;
      std::lock_guard lock(mu);
      ++kinds[std::string(sql.substr(0, 60))];
    });
    auto r = Call(op, body);
    // The hook refers to locals of this function, so it has to be gone before they are.
    s_.Instance().SetStatementHook({});
    std::cerr << fmt::format("{}: status {}, {} statements\n", op, r.status, n.load());
    for (const auto& [k, c] : kinds) std::cerr << fmt::format("  {:3} x {}\n", c, k);
  }

  // Installs (or, with an empty hook, removes) the statement hook of the mirror's database.
  void Hook(std::function<void(std::string_view)> hook) { s_.Instance().SetStatementHook(std::move(hook)); }

  // SQLite keeps this setting per connection and refuses to change it inside a transaction, so
  // call it between transactions. Level 0 is OFF and 2 is FULL. The level stays in force for later
  // benchmarks until one sets it again.
  void Sync(int level) {
    if (!App().NewQuery(fmt::format("PRAGMA synchronous={}", level)).Execute().ok()) {
      throw std::runtime_error("pragma");
    }
  }

  // The bench ledger of 1,000,000 entries, once.
  void BuildLedger() {
    // The library may call a benchmark function several times while it looks for an iteration
    // count; the flag makes the later calls return at once.
    if (ledger_) return;
    ledger_ = true;
    std::cerr << "building the ledger of 1,000,000 entries\n";
    // Without syncs the bulk load does not wait for the disk at each commit; FULL is set again
    // after the last day.
    Sync(0);
    auto ledger = db::FindCollectionByNameOrId(App(), "misc_spa_ledger");
    if (!ledger.ok()) throw std::runtime_error("ledger collection");
    using namespace slot::spabench;
    int64_t n = 0;
    for (int day = 0; day < kDays; ++day) {
      // One transaction per day keeps the number of commits down to kDays while no single
      // transaction has to hold the whole million rows.
      must(App().RunInTransaction([&](const db::Db& tx) -> kiln::Error {
        for (int room = 0; room < kRooms; ++room) {
          for (int h = 0; h < kHotels; ++h) {
            for (int j = 0; j < 10; ++j) {
              // n runs on across the transactions, so ids do not repeat. The "l" takes the place
              // of the id's first character and leaves its length as it was. The key, such as
              // "3-7" for entry 7 of day 3, repeats between rooms and is told apart by hotel_id
              // and room_id.
              KILN_TRY(db::InsertRow(tx, **ledger,
                                     db::ColumnValues{{"id", "l" + id15(++n).substr(1)},
                                                      {"hotel_id", fmt::format("h{}", h)},
                                                      {"room_id", fmt::format("r{}", room)},
                                                      {"key", fmt::format("{}-{}", day, j)},
                                                      {"payload", entry(day, room, j)},
                                                      {"version", int64_t{1}},
                                                      {"digest", ""}}));
            }
          }
        }
        return {};
      }),
           "ledger");
    }
    Sync(2);
  }

 private:
  // The order of these members matters: mirror_ is initialised from s_, and api_ holds pointers to
  // the store, the mirror and the environment. Since members are destroyed in reverse order, api_
  // goes before what it points to.
  StoreSite s_;
  slot::localapi::StoreMirror mirror_{s_.Store()};
  kiln::MemoryEnv env_;
  kiln::http::Router router_;
  std::unique_ptr<slot::localapi::API> api_;
  bool ledger_ = false;
};

// Built on the first call; other threads arriving during that time wait for it. All benchmarks
// share the one site, so commits made by one run are still there for the next.
Site& site() {
  static Site s;
  return s;
}

// The key doubles as the digest, and the expected version also fills the balance and the receipt:
// expected = 3 gives "expected_version":3, "balance":3 and "n":3. The direct branch of commitLoop
// builds the same content by hand, so a change here belongs there as well, or the two figures stop
// being comparable.
std::string commitBody(std::string_view hotel, std::string_view room, std::string_view key, int64_t expected) {
  return fmt::format(
      R"({{"hotel_id":"{}","room_id":"{}","key":"{}","digest":"{}","expected_version":{},"state":{{"balance":{}}},)"
      R"("receipt":{{"n":{}}},"ledger":[{{"kind":"manual_recharge","seconds":60}}],"jobs":[]}})",
      hotel, room, key, key, expected, expected, expected);
}

void Gates(benchmark::State& state, std::string_view op) {
  Site& s = site();
  // This commit expects version 0, which holds for a fresh room only. The static limits it to once
  // per process, however often the two Gates benchmarks are entered.
  static const bool committed = [&] {
    auto r = s.Call("commit", commitBody("h0", "r4000", key64("load", 1), 0));
    if (r.status != 200) throw std::runtime_error("first commit: " + r.body);
    return true;
  }();
  (void)committed;
  // Comes after the commit, so that the statements printed for "load" are those of a room that has
  // a record.
  static const bool counted = [&] {
    s.CountStatements("room-context", R"({"hotel_id":"h0","room_id":"r4000"})");
    s.CountStatements("load", R"({"hotel_id":"h0","room_id":"r4000"})");
    return true;
  }();
  (void)counted;
  const std::string body = R"({"hotel_id":"h0","room_id":"r4000"})";
  for (auto _ : state) {
    auto r = s.Call(op, body);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK_CAPTURE(Gates, room_context, "room-context")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Gates, load, "load")->Unit(benchmark::kMicrosecond);

// Reads the room that Gates commits. It therefore measures a committed room when a Gates benchmark
// has run earlier in the same process, as the registration order provides.
void DirectLoad(benchmark::State& state) {
  Site& s = site();
  const auto spa = slot::spastore::Store::New(s.App());
  for (auto _ : state) {
    auto st = spa.Load("h0", "r4000");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(DirectLoad)->Unit(benchmark::kMicrosecond);

// When the calling thread ran the first statement of its current commit's write transaction.
thread_local std::optional<std::chrono::steady_clock::time_point> commitStarted;

// The body shared by Commit and CommitHold, run by every thread. Thread 0 does the setup ahead of
// the loop, where the library holds all threads until each has arrived, so no timed commit starts
// before it. The room is worked out per variant: route, sync 2, no hold, thread 3 gives 100 * (2 *
// 2 + 1) + 3, room s503; route, sync 0, hold, thread 3 gives s1103. The highest is s1107, well
// inside h1.
void commitLoop(benchmark::State& state, bool route, int sync, bool hold) {
  Site& s = site();
  if (state.thread_index() == 0) {
    s.Sync(sync);
    if (hold) {
      s.Hook([](std::string_view sql) {
        // Only the first matching statement of a commit counts: once the time is set, later ones
        // leave it alone until the loop resets it.
        if (!commitStarted && sql.find("misc_spa_operations") != std::string_view::npos) {
          commitStarted = std::chrono::steady_clock::now();
        }
      });
    }
  }
  // Rooms of their own for every variant and thread, so versions never race.
  const std::string room =
      fmt::format("s{}", 100 * (2 * sync + (route ? 1 : 0)) + (hold ? 1000 : 0) + state.thread_index());
  const auto spa = slot::spastore::Store::New(s.App());
  // An earlier call of this function may already have committed to the room, so the version is
  // read from the store instead of starting at 0. A failed load is taken as version 0.
  auto current = spa.Load("h1", room);
  int64_t version = current.ok() ? current->Version : 0;
  std::vector<double> micros;
  micros.reserve(4096);
  double held = 0;
  for (auto _ : state) {
    // The next version goes into the key, so each commit of a room carries a new one and is not
    // answered as a replay of the last.
    const std::string key = key64(room, version + 1);
    commitStarted.reset();
    // The clock also covers building the input: the JSON body on the route side, the Commit value
    // on the direct side.
    const auto started = std::chrono::steady_clock::now();
    bool ok = false;
    if (route) {
      ok = s.Call("commit", commitBody("h1", room, key, version)).status == 200;
    } else {
      slot::spastore::Commit c;
      c.HotelID = "h1";
      c.RoomID = room;
      c.Key = key;
      c.Digest = key;
      c.ExpectedVersion = version;
      c.State = slot::spastore::RawJson(fmt::format(R"({{"balance":{}}})", version));
      c.Receipt = slot::spastore::RawJson(fmt::format(R"({{"n":{}}})", version));
      c.Ledger = {slot::spastore::RawJson(R"({"kind":"manual_recharge","seconds":60})")};
      // Sets an empty job list rather than leaving the field unset, to match the "jobs":[] of the
      // route's body.
      c.Jobs.emplace();
      ok = spa.Commit(c).ok();
    }
    const auto ended = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(ended - started).count());
    // Without the hook commitStarted stays empty, and held stays 0.
    if (commitStarted) held += std::chrono::duration<double, std::micro>(ended - *commitStarted).count();
    if (!ok) {
      state.SkipWithError("commit failed");
      break;
    }
    // Reached only after a success, so version keeps matching the store's.
    ++version;
  }
  std::sort(micros.begin(), micros.end());
  // With 1000 samples the index is 990, the 991st smallest; with 50 it is 49, the largest. A
  // thread without samples reports 0.
  const double p99 = micros.empty() ? 0 : micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  // Each thread sets its own value and the library divides the sum by the number of threads.
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  if (hold) {
    const double mean = state.iterations() == 0 ? 0 : held / static_cast<double>(state.iterations());
    state.counters["hold_us"] = benchmark::Counter(mean, benchmark::Counter::kAvgThreads);
    // The loop's end is a meeting point for the threads as well, so the hook is not taken away
    // while others are still being timed.
    if (state.thread_index() == 0) s.Hook({});
  }
  state.SetItemsProcessed(state.iterations());
}

// range(0): 1 through the route, 0 direct; range(1): the writer's synchronous level.
void Commit(benchmark::State& state) {
  commitLoop(state, state.range(0) == 1, static_cast<int>(state.range(1)), false);
}
// Four variants, route and direct at both levels. Real time is used because threads queue for the
// single writer, and CPU time would leave that waiting out.
BENCHMARK(Commit)
    ->ArgsProduct({{1, 0}, {0, 2}})
    ->ArgNames({"route", "sync"})
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

// range(0): 1 through the route, 0 direct.
void CommitHold(benchmark::State& state) { commitLoop(state, state.range(0) == 1, 0, true); }
// Same threads and minimum time as Commit, so that apart from the hook the load is the same as at
// synchronous=OFF there.
BENCHMARK(CommitHold)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("route")
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

void HotelHistory(benchmark::State& state) {
  Site& s = site();
  // The build and the statement count both happen ahead of the loop, so neither enters the timing.
  s.BuildLedger();
  static const bool counted = [&] {
    s.CountStatements("hotel-history", R"({"hotel_id":"h0"})");
    return true;
  }();
  (void)counted;
  int64_t items = 0;
  for (auto _ : state) {
    auto r = s.Call("hotel-history", R"({"hotel_id":"h0"})");
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
    // Parsing the answer is inside the timed loop and part of the figure. It is needed to check
    // that the page is full: a short page would make the request look cheaper than it is.
    const json::value v = json::parse(r.body);
    items = static_cast<int64_t>(v.at("data").at("items").as_array().size());
    if (items != 50) {
      state.SkipWithError("the page does not hold 50 entries");
      break;
    }
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(HotelHistory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
