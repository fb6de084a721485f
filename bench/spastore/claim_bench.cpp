// Workers racing through a valve job queue: 10,000 due jobs in 100 rooms, and 1, 4 or 16 threads
// that each walk the rooms (from their own starting room) listing the due jobs (Pending), leasing
// them in turn (Claim) and reporting each done (Finish) until every job is done; a worker whose
// claim is refused leaves the room to the worker that serves it. synchronous=OFF on the
// writer: at FULL every thread count waits on the flush and the comparison says nothing.
//
// Counters: claims/s; unavailable and lost (the refusals that racing workers expect); and a run
// fails when any other error surfaces, when a job was leased twice (the sum of attempts differs
// from the leases handed out) or when a job is left undone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kiln/core/crypto.h"
#include "kiln/db/db.h"
#include "spastore/store.h"

namespace {

namespace db = kiln::db;
using namespace std::chrono_literals;
using slot::spastore::Commit;
using slot::spastore::Job;
using slot::spastore::RawJson;
using slot::spastore::Store;

constexpr int kRooms = 100;
constexpr int kJobsPerRoom = 100;

std::string key64(std::string_view prefix, int64_t n) { return kiln::Sha256Hex(fmt::format("{}:{}", prefix, n)); }
std::string room(int r) { return fmt::format("room-{:03d}", r); }

void ClaimLoop(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("slot_spa_claim_{}", rd());
  int64_t claims = 0, unavailable = 0, lost = 0;
  std::string failure;
  {
    db::InstanceConfig cfg;
    cfg.dataDir = dir;
    db::Instance instance(cfg);
    if (instance.Bootstrap()) throw std::runtime_error("bootstrap");
    db::Db app = instance.Root();
    if (slot::spastore::Ensure(app)) throw std::runtime_error("ensure");
    if (!app.NewQuery("PRAGMA synchronous=OFF").Execute().ok()) throw std::runtime_error("pragma");
    const Store s = Store::New(app);
    for (auto _ : state) {
      state.PauseTiming();
      for (int r = 0; r < kRooms; ++r) {
        Commit c;
        c.HotelID = "hotel-1";
        c.RoomID = room(r);
        c.Key = key64("commit", r);
        c.Digest = c.Key;
        c.State = RawJson(R"({"valve":"open"})");
        c.Receipt = RawJson(R"({"kind":"open"})");
        c.Jobs.emplace();
        for (int j = 0; j < kJobsPerRoom; ++j) {
          c.Jobs->push_back(Job{key64(room(r), j), RawJson(R"({"kind":"valve_command","action":"open"})")});
        }
        if (!s.Commit(c).ok()) throw std::runtime_error("setup commit");
      }
      state.ResumeTiming();

      std::atomic<int64_t> done{0}, leased{0}, refused{0}, replaced{0};
      std::mutex mu;
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (int r = t * kRooms / threads; done.load() < kRooms * kJobsPerRoom; r = (r + 1) % kRooms) {
            auto keys = s.Pending("hotel-1", room(r));
            if (!keys.ok()) {
              std::lock_guard lock(mu);
              failure = keys.error().Text();
              return;
            }
            for (const auto& key : *keys) {
              auto lease = s.Claim("hotel-1", room(r), key, 30s);
              if (!lease.ok()) {
                if (lease.error().Is(slot::spastore::ErrJobUnavailable())) {
                  // Another worker serves this room: move on rather than trail it key by key.
                  ++refused;
                  break;
                }
                std::lock_guard lock(mu);
                failure = lease.error().Text();
                return;
              }
              ++leased;
              kiln::Error err =
                  s.Finish("hotel-1", room(r), key, lease->Token, R"({"status":"opened","confirmed":true})", 0ns);
              if (err.Is(slot::spastore::ErrJobLeaseLost())) {
                ++replaced;
              } else if (err) {
                std::lock_guard lock(mu);
                failure = err.Text();
                return;
              } else {
                ++done;
              }
            }
            if (!failure.empty()) return;
          }
        });
      }
      for (auto& w : workers) w.join();
      state.PauseTiming();
      claims += leased.load();
      unavailable += refused.load();
      lost += replaced.load();
      auto check = app.NewQuery("SELECT sum(attempts) AS a, sum(done) AS d FROM misc_spa_jobs").One();
      if (failure.empty() && (!check.ok() || check->Int("a") != leased.load() || check->Int("d") != kRooms * kJobsPerRoom)) {
        failure = "a job was leased twice or left undone";
      }
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        break;
      }
      // Start the next round from an empty queue.
      for (const char* t : {"misc_spa_jobs", "misc_spa_ledger", "misc_spa_operations", "misc_spa_stay_accounts"}) {
        (void)app.NewQuery(fmt::format("DELETE FROM {}", t)).Execute();
      }
      state.ResumeTiming();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.counters["claims/s"] = benchmark::Counter(static_cast<double>(claims), benchmark::Counter::kIsRate);
  state.counters["unavailable"] = benchmark::Counter(static_cast<double>(unavailable), benchmark::Counter::kAvgIterations);
  state.counters["lost"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(ClaimLoop)->Arg(1)->Arg(4)->Arg(16)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
