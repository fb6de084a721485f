// The spa ledger's read views on a ledger of 1,000,000 entries: 2 hotels x 500 rooms x 100 days,
// 10 entries per room and day (40 % consumption, 20 % daily_grant, 30 % valve_result, 5 % each
// manual_recharge and api_recharge), and 500,000 operation rows of hotel h0 beside it, one in ten a
// processed "pms" event. The data is built once with InsertRow and kept in the build tree
// (bench-data/spa_ledger); delete that folder to build it again.
//
//   Summary/<day>         - Store::DailySummary over one day (99: the last, 50: mid-history)
//   BareSummary/<day>     - the same candidate rows read by one plain SQLite statement in one
//                           rowid-ordered pass (per-kind branches on the two expression indexes),
//                           stepping every row and touching its payload: the floor of the work
//   History/<shape>       - Store::HotelHistory / HistoryFiltered, newest page of 50
//   Feed                  - Store::ProcessedEvents, newest page of 50
// Counters: rows (rows the candidate read returned), items (entries on the page).
// Shares of the filtered values among a hotel's entries are printed at start.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/db.h"
#include "kiln/db/records.h"
#include "spastore/store.h"
#include "ledger_data.h"

#ifndef SLOT_BENCH_DATA_DIR
// A build that sets no folder gets one relative to the working directory, so starting the program
// elsewhere builds the data again.
#define SLOT_BENCH_DATA_DIR "bench-data"
#endif

namespace {

namespace db = kiln::db;
using slot::spastore::HistoryFilter;
using slot::spastore::Store;
using namespace slot::spabench;

// Spread evenly at kOperations / kDays rows a day, which is 5,000 for 100 days. pmsEvent has that
// 5,000 written out, so the two have to change together.
constexpr int kOperations = 500000;

// Event 12,340 falls on day 2 (12340 / 5000) at position 2,340 within it, and both timestamps get
// that same time. Doubled braces are how fmt prints a single one.
std::string pmsEvent(int64_t n) {
  return fmt::format(
      R"({{"status":"created","balance_after":{},"close_queued":false,"timeline":{{"version":1,"kind":"pms","event_type":"checkin","occurred_at":"{}","processed_at":"{}"}}}})",
      n, dayText(static_cast<int>(n / 5000), n % 5000), dayText(static_cast<int>(n / 5000), n % 5000));
}

// Fills an empty database day by day, so rows of later days are inserted after those of earlier
// ones. One transaction holds one day: 2 hotels x 500 rooms x 10 entries and 5,000 operations,
// 15,000 rows. A failed insert ends the build with an exception, and the caller then writes no
// marker.
void build(const db::Db& app) {
  if (slot::spastore::Ensure(app)) throw std::runtime_error("ensure");
  // Nothing is flushed while building. If the build is cut short, data() finds no marker next time
  // and starts over.
  if (!app.NewQuery("PRAGMA synchronous=OFF").Execute().ok()) throw std::runtime_error("pragma");
  auto ledger = db::FindCollectionByNameOrId(app, "misc_spa_ledger");
  auto ops = db::FindCollectionByNameOrId(app, "misc_spa_operations");
  if (!ledger.ok() || !ops.ok()) throw std::runtime_error("collections");
  int64_t n = 0;
  auto row = [&](const std::string& hotel, const std::string& room, std::string key, std::string payload,
                 std::string digest) {
    return db::ColumnValues{{"id", id15(++n)},           {"hotel_id", hotel},     {"room_id", room},
                            {"key", std::move(key)},     {"payload", std::move(payload)},
                            {"version", int64_t{1}},     {"digest", std::move(digest)}};
  };
  // A rare actor at the very start of each hotel's ledger: a search for it walks everything.
  kiln::Error err = app.RunInTransaction([&](const db::Db& tx) -> kiln::Error {
    for (int h = 0; h < kHotels; ++h) {
      KILN_TRY(db::InsertRow(tx, **ledger,
                             row(fmt::format("h{}", h), "r0", "audit",
                                 R"({"kind":"note","at":"2026-01-01T00:00:00Z","actor":"auditor"})", "")));
    }
    return {};
  });
  if (err) throw std::runtime_error(err.Text());
  for (int day = 0; day < kDays; ++day) {
    err = app.RunInTransaction([&](const db::Db& tx) -> kiln::Error {
      for (int room = 0; room < kRooms; ++room) {
        for (int h = 0; h < kHotels; ++h) {
          for (int j = 0; j < 10; ++j) {
            // Hotel, room and this key identify an entry: room r7 gets "3-0" to "3-9" on day 3.
            // The hotel loop is inside the room loop, so the rows of the two hotels lie
            // interleaved in the table.
            KILN_TRY(db::InsertRow(tx, **ledger,
                                   row(fmt::format("h{}", h), fmt::format("r{}", room),
                                       fmt::format("{}-{}", day, j), entry(day, room, j), "")));
          }
        }
      }
      // Operation rows of h0 for the feed, spread over the days.
      for (int64_t i = int64_t{day} * (kOperations / kDays); i < int64_t{day + 1} * (kOperations / kDays); ++i) {
        // Day 3 covers i from 15,000 to 19,999. Every tenth is a pms event, 500 a day and 50,000
        // in all; as the room is i % 500, these fall only in rooms whose number is a multiple of
        // 10.
        std::string payload = (i % 10 == 0) ? pmsEvent(i) : R"({"kind":"charge","id":"op"})";
        KILN_TRY(db::InsertRow(tx, **ops,
                               row("h0", fmt::format("r{}", i % kRooms), fmt::format("op{}", i), std::move(payload),
                                   "d")));
      }
      return {};
    });
    if (err) throw std::runtime_error(err.Text());
  }
}

// The instance sits behind a pointer so that its address holds when Data is moved, and it is
// declared first so that it is destroyed after the handle taken from it. The path lets BareSummary
// open the same database by itself.
struct Data {
  std::unique_ptr<db::Instance> instance;
  db::Db app;
  std::filesystem::path file;
};

// The first benchmark to ask opens or builds the data and later ones share it. Each asks before
// its timing loop, so the build is never timed.
Data& data() {
  static Data d = [] {
    Data out;
    const auto dir = std::filesystem::path(SLOT_BENCH_DATA_DIR) / "spa_ledger";
    const auto done = dir / "built";
    // The marker is written last, so its absence means no build or a broken-off one, and the
    // folder is emptied rather than filled on top of old rows.
    const bool fresh = !std::filesystem::exists(done);
    if (fresh) std::filesystem::remove_all(dir);
    db::InstanceConfig cfg;
    cfg.dataDir = dir;
    out.instance = std::make_unique<db::Instance>(cfg);
    if (out.instance->Bootstrap()) throw std::runtime_error("bootstrap");
    out.app = out.instance->Root();
    if (fresh) {
      std::cerr << "building the ledger (once) in " << dir << "\n";
      build(out.app);
      std::ofstream(done) << "ok\n";
    }
    // Data kept from an earlier run has not been through build() this time, so the schema is
    // ensured here as well.
    if (slot::spastore::Ensure(out.app)) throw std::runtime_error("ensure");
    out.file = dir / std::string(db::kMainDatabaseFile);
    // Gives a percentage: n / 500,000 x 100 is n / 5,000, so the 1,000 entries of room r7 give
    // 0.20. The audit row is left out of the divisor; alone it gives 0.0002, hence the four
    // decimals printed for that share. A failed query shows as -1.
    auto share = [&](const std::string& where) {
      auto r = out.app.NewQuery("SELECT count(*) AS n FROM misc_spa_ledger WHERE hotel_id='h0' AND " + where).One();
      return r.ok() ? r->Int("n") / 5000.0 : -1.0;
    };
    std::cerr << fmt::format(
        "shares of h0's 500,001 entries: room r7 {:.2f} %, kind daily_grant {:.2f} %, kind daily_grant on the last "
        "day {:.2f} %, actor system {:.2f} %, actor auditor {:.4f} %, status opened {:.2f} %\n",
        share("room_id='r7'"), share("json_extract(payload,'$.kind')='daily_grant'"),
        share("json_extract(payload,'$.kind')='daily_grant' AND json_extract(payload,'$.at')>='2026-04-10'"),
        share("json_extract(payload,'$.actor')='system'"), share("json_extract(payload,'$.actor')='auditor'"),
        share("json_extract(payload,'$.status')='opened'"));
    return out;
  }();
  return d;
}

// The end is the start of the next day, so for the last day, 99, it is taken from day 100, past
// the data.
std::pair<std::string, std::string> dayWindow(int day) { return {dayText(day, 0), dayText(day + 1, 0)}; }

void Summary(benchmark::State& state) {
  Data& d = data();
  Store s = Store::New(d.app);
  const auto [from, to] = dayWindow(static_cast<int>(state.range(0)));
  int64_t items = 0;
  for (auto _ : state) {
    auto sum = s.DailySummary(kiln::Context::Background(), "h0", from, to);
    if (!sum.ok()) throw std::runtime_error(sum.error().Text());
    // Turns the summed times back into a number of entries, taking a grant as 3,600 s, a recharge
    // as 1,800 s and a consumption as 600 s in nanoseconds; 7,200 grant seconds count as 2. If the
    // generated durations change, these divisors have to follow.
    items = sum->DailyGrantSeconds / 3600 + sum->ManualRechargeSeconds / 1800 + sum->APIRechargeSeconds / 1800 +
            std::stoll(sum->ConfirmedDurationNS) / 600000000000;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["items"] = static_cast<double>(items);
}

// The floor: the same candidates, one statement, every row stepped and its payload touched.
const char* kBareSummary =
    "SELECT rowid, payload FROM misc_spa_ledger WHERE rowid IN ("
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='daily_grant' AND "
    "julianday(json_extract(payload,'$.at')) IS NULL UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='daily_grant' AND "
    "julianday(json_extract(payload,'$.at')) BETWEEN julianday(?2) AND julianday(?3) UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='manual_recharge' AND "
    "julianday(json_extract(payload,'$.at')) IS NULL UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='manual_recharge' AND "
    "julianday(json_extract(payload,'$.at')) BETWEEN julianday(?2) AND julianday(?3) UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='api_recharge' AND "
    "julianday(json_extract(payload,'$.at')) IS NULL UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='api_recharge' AND "
    "julianday(json_extract(payload,'$.at')) BETWEEN julianday(?2) AND julianday(?3) UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND "
    "json_extract(payload,'$.kind')='late_checkout_meter_review' AND julianday(json_extract(payload,'$.at')) IS NULL "
    "UNION ALL SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND "
    "json_extract(payload,'$.kind')='late_checkout_meter_review' AND julianday(json_extract(payload,'$.at')) BETWEEN "
    "julianday(?2) AND julianday(?3) UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='late_relay_meter_review' "
    "AND julianday(json_extract(payload,'$.at')) IS NULL UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='late_relay_meter_review' "
    "AND julianday(json_extract(payload,'$.at')) BETWEEN julianday(?2) AND julianday(?3) UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='consumption' AND "
    "julianday(json_extract(payload,'$.at')) IS NULL UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='consumption' AND "
    "julianday(json_extract(payload,'$.at')) BETWEEN julianday(?2) AND julianday(?3) UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='consumption' AND "
    "julianday(json_extract(payload,'$.end')) IS NULL UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='consumption' AND "
    "julianday(json_extract(payload,'$.end'))>=julianday(?2) AND julianday(json_extract(payload,'$.start'))<="
    "julianday(?3) UNION ALL "
    "SELECT rowid FROM misc_spa_ledger WHERE hotel_id=?1 AND json_extract(payload,'$.kind')='consumption' AND "
    "(julianday(json_extract(payload,'$.start')) IS NULL OR julianday(json_extract(payload,'$.end'))<="
    "julianday(json_extract(payload,'$.start')))"
    ") AND rowid<=?4 ORDER BY rowid";

struct BareDb {
  sqlite3* db = nullptr;
  ~BareDb() { sqlite3_close(db); }
};

// data() comes first because it creates the file, which is then opened read-only on a connection
// separate from the store's.
void BareSummary(benchmark::State& state) {
  Data& d = data();
  BareDb bare;
  if (sqlite3_open_v2(d.file.string().c_str(), &bare.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("open");
  }
  // Static, so the plan is printed once although the function runs for more than one day. Column 3
  // of a plan row is its readable text.
  static bool explained = false;
  if (!explained) {
    explained = true;
    sqlite3_stmt* plan = nullptr;
    sqlite3_prepare_v2(bare.db, (std::string("EXPLAIN QUERY PLAN ") + kBareSummary).c_str(), -1, &plan, nullptr);
    std::cerr << "bare summary plan:\n";
    while (sqlite3_step(plan) == SQLITE_ROW) {
      std::cerr << "  " << reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)) << "\n";
    }
    sqlite3_finalize(plan);
  }
  const auto [from, to] = dayWindow(static_cast<int>(state.range(0)));
  // The window is widened by a second on either side: midnight to midnight is read as 23:59:59 to
  // 00:00:01, so rows just outside the day can be counted. Both results are dereferenced
  // unchecked, so dayText has to give valid RFC 3339 text.
  const std::string lo = kiln::FormatRFC3339Nano(kiln::ParseRFC3339(from)->Add(-std::chrono::seconds(1)));
  const std::string hi = kiln::FormatRFC3339Nano(kiln::ParseRFC3339(to)->Add(std::chrono::seconds(1)));
  sqlite3_stmt* stmt = nullptr;
  // A consumption entry can match both the branch on "at" and the one on "end" and so be listed
  // twice by UNION ALL; the IN around them still returns its row once.
  if (sqlite3_prepare_v2(bare.db, kBareSummary, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error("prepare");
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, "h0", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, lo.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, hi.c_str(), -1, SQLITE_STATIC);
    // No row id exceeds the largest int64, so the last condition is evaluated but drops nothing.
    sqlite3_bind_int64(stmt, 4, std::numeric_limits<int64_t>::max());
    // Counted afresh, so the counter shows the rows of one pass rather than the sum over the
    // iterations.
    rows = 0;
    int64_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Asking for the length and the text makes SQLite load the payload, not just find the row;
      // the pointer test brings the second call into the sum as well.
      bytes += sqlite3_column_bytes(stmt, 1) + (sqlite3_column_text(stmt, 1) != nullptr);
      ++rows;
    }
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(rows);
}

struct Shape {
  const char* name;
  std::string room;
  HistoryFilter filter;
};

// History picks a shape by its index, so this list and the range registered for it, 0 to 10 for 11
// shapes, have to change together.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = [] {
    const auto [lastFrom, lastTo] = dayWindow(kDays - 1);
    const auto [midFrom, midTo] = dayWindow(kDays / 2);
    return std::vector<Shape>{
        {"hotel", "", {}},
        {"room", "r7", {}},
        {"kind", "", {.Kind = "daily_grant"}},
        {"kind+last-day", "", {.Kind = "daily_grant", .From = lastFrom, .To = lastTo}},
        {"kind+mid-day", "", {.Kind = "daily_grant", .From = midFrom, .To = midTo}},
        {"actor", "", {.Actor = "system"}},
        {"status", "", {.Status = "opened"}},
        {"last-day-window", "", {.From = lastFrom, .To = lastTo}},
        {"rare-actor", "", {.Actor = "auditor"}},
        {"mid-history-window", "", {.From = midFrom, .To = midTo}},
        {"matches-nothing", "", {.Actor = "nobody"}},
    };
  }();
  return s;
}

void History(benchmark::State& state) {
  Data& d = data();
  Store s = Store::New(d.app);
  const Shape& shape = shapes()[state.range(0)];
  state.SetLabel(shape.name);
  size_t items = 0;
  for (auto _ : state) {
    auto page = s.HotelHistory(kiln::Context::Background(), "h0", shape.room, "", shape.filter);
    if (!page.ok()) throw std::runtime_error(page.error().Text());
    // The size of the last page read. It can be small by design: h0 has a single audit entry for
    // the rare-actor shape to find.
    items = page->Items.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
}

// Asks for h0 because build() gives the other hotel no operation rows.
void Feed(benchmark::State& state) {
  Data& d = data();
  Store s = Store::New(d.app);
  size_t items = 0;
  for (auto _ : state) {
    auto page = s.ProcessedEvents(kiln::Context::Background(), "h0", {});
    if (!page.ok()) throw std::runtime_error(page.error().Text());
    items = page->Items.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
}

}  // namespace

// Iterations(5) fixes the number of passes instead of letting the library choose it by time. Both
// summaries take the same two days, so their times can be set side by side.
BENCHMARK(Summary)->Arg(kDays - 1)->Arg(kDays / 2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BareSummary)->Arg(kDays - 1)->Arg(kDays / 2)->Unit(benchmark::kMillisecond)->Iterations(5);
// DenseRange includes both ends. The five repetitions are reduced to aggregates such as mean and
// median, and the single runs are not printed.
BENCHMARK(History)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Feed)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
