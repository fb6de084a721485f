// One spa commit on an existing stay account, side by side with the same work done through the
// SQLite C API:
//   StoreCommit/<ledger>/<jobs>/<sync> - Store::Commit: replay lookup, account lookup, account
//       update in place, the ledger rows, the job rows and the operation row, in one transaction
//   BareCommit/<ledger>/<jobs>/<sync>  - a bare transaction on tables of the same columns and
//       indexes (the ledger's expression indexes included): the same two lookups through prepared
//       statements, the state update and the inserts
// Sizes: 2 ledger entries and 1 job (5 rows), and 100 and 100 (202 rows). sync 0 is
// synchronous=OFF on the writer (the CPU cost), 2 is FULL (what the slot runs with: flush-bound).
// Counters: commits/s (items_per_second) and rows/s. Run with --benchmark_counters_tabular=true.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiln/core/crypto.h"
#include "kiln/db/db.h"
#include "spastore/store.h"

namespace {

namespace db = kiln::db;
using slot::spastore::Commit;
using slot::spastore::Job;
using slot::spastore::RawJson;
using slot::spastore::Store;

// The random suffix keeps runs apart, and the folder is created here because SQLite creates a
// database file but not its parent folder. The caller removes it at the end.
std::filesystem::path freshDir(std::string_view what) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("slot_spa_{}_{}", what, rd());
  std::filesystem::create_directories(dir);
  return dir;
}

std::string key64(std::string_view prefix, int64_t n) { return kiln::Sha256Hex(fmt::format("{}:{}", prefix, n)); }

const std::string kState =
    R"({"stay_id":"s-1","balance_seconds":7200,"valve":"open","history":[1,2,3],"note":"a stay account of typical size"})";
const std::string kReceipt = R"({"kind":"charge","id":"op","seconds":600,"at":"2026-01-01T08:00:00Z"})";
const std::string kEntry = R"({"kind":"charge","stay_id":"s-1","seconds":-600,"at":"2026-01-01T08:00:00Z"})";
const std::string kJob = R"({"kind":"valve_command","action":"open","reason":"charge","stay_id":"s-1"})";

// Builds commit number n. Keys and digest are derived from n, so no two commits of a run count as
// replays of each other, while the payload texts stay the same. Both benchmarks call it and so
// store the same content.
Commit makeCommit(int64_t n, int64_t expected, int ledger, int jobs) {
  Commit c;
  c.HotelID = "hotel-1";
  c.RoomID = "room-101";
  c.Key = key64("key", n);
  c.Digest = key64("digest", n);
  c.ExpectedVersion = expected;
  c.State = RawJson(kState);
  c.Receipt = RawJson(kReceipt);
  c.Ledger.assign(ledger, RawJson(kEntry));
  // Set even for zero jobs, since Bare::Commit dereferences the optional without a test.
  c.Jobs.emplace();
  // For n=7 the first job's key is the hash of "job0:7", which no other job or commit shares.
  for (int j = 0; j < jobs; ++j) c.Jobs->push_back(Job{key64(fmt::format("job{}", j), n), RawJson(kJob)});
  return c;
}

void StoreCommit(benchmark::State& state) {
  const int ledger = static_cast<int>(state.range(0)), jobs = static_cast<int>(state.range(1));
  const auto dir = freshDir("store");
  {
    db::InstanceConfig cfg;
    cfg.dataDir = dir;
    db::Instance instance(cfg);
    if (instance.Bootstrap()) throw std::runtime_error("bootstrap");
    db::Db app = instance.Root();
    if (slot::spastore::Ensure(app)) throw std::runtime_error("ensure");
    if (!app.NewQuery(fmt::format("PRAGMA synchronous={}", state.range(2))).Execute().ok()) {
      throw std::runtime_error("pragma");
    }
    Store s = Store::New(app);
    int64_t n = 0;
    // An untimed commit with one ledger entry and no jobs creates the account, so that the timed
    // ones find it in place.
    if (!s.Commit(makeCommit(n++, 0, 1, 0)).ok()) throw std::runtime_error("first commit");
    for (auto _ : state) {
      // Making the commit hashes its key, its digest and every job key, 102 SHA-256 runs for 100
      // jobs, so the clock is stopped meanwhile.
      state.PauseTiming();
      Commit c = makeCommit(n, n, ledger, jobs);
      ++n;
      state.ResumeTiming();
      auto r = s.Commit(c);
      if (!r.ok()) {
        state.SkipWithError(r.error().Text().c_str());
        break;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.SetItemsProcessed(state.iterations());
  // The 2 stands for the account row and the operation row; the first, untimed commit is not among
  // the iterations.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * (2 + ledger + jobs),
                                                benchmark::Counter::kIsRate);
}

// ---- the same work through the SQLite C API ----

class Bare {
 public:
  explicit Bare(const std::filesystem::path& file, int sync) {
    if (sqlite3_open(file.string().c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    exec(fmt::format("PRAGMA journal_mode=WAL; PRAGMA synchronous={};", sync));
    // A TEXT primary key gets an index of its own in SQLite, so each inserted row is written to
    // the table, to that index and to the unique key index.
    const char* common =
        "id TEXT PRIMARY KEY NOT NULL, hotel_id TEXT DEFAULT '' NOT NULL, room_id TEXT DEFAULT '' NOT NULL, "
        "key TEXT DEFAULT '' NOT NULL, payload TEXT DEFAULT NULL, version NUMERIC DEFAULT 0 NOT NULL, "
        "digest TEXT DEFAULT '' NOT NULL";
    for (const char* t : {"misc_spa_stay_accounts", "misc_spa_operations", "misc_spa_ledger"}) {
      exec(fmt::format("CREATE TABLE {0} ({1}); CREATE UNIQUE INDEX idx_{0}_key ON {0} (hotel_id,room_id,key);", t,
                       common));
    }
    exec(fmt::format(
        "CREATE TABLE misc_spa_jobs ({}, lease_token TEXT DEFAULT '' NOT NULL, lease_until NUMERIC DEFAULT 0 NOT "
        "NULL, due_at NUMERIC DEFAULT 0 NOT NULL, attempts NUMERIC DEFAULT 0 NOT NULL, done BOOLEAN DEFAULT FALSE "
        "NOT NULL, result TEXT DEFAULT NULL); "
        "CREATE UNIQUE INDEX idx_misc_spa_jobs_key ON misc_spa_jobs (hotel_id,room_id,key);",
        common));
    // Each ledger insert evaluates both index expressions. The entries used here have no "end", so
    // the time in their second index row is NULL, but that row is still written.
    exec("CREATE INDEX idx_misc_spa_ledger_point_time ON misc_spa_ledger "
         "(hotel_id,json_extract(payload,'$.kind'),julianday(json_extract(payload,'$.at')));"
         "CREATE INDEX idx_misc_spa_ledger_segment_end ON misc_spa_ledger "
         "(hotel_id,json_extract(payload,'$.kind'),julianday(json_extract(payload,'$.end')));");
    // Statements are compiled once, after the tables they name exist, so the timed part only binds
    // and steps them.
    findOp_ = prepare("SELECT id, digest, version, payload FROM misc_spa_operations WHERE hotel_id=?1 AND room_id=?2 "
                      "AND key=?3 LIMIT 1");
    findState_ = prepare("SELECT id, version, payload FROM misc_spa_stay_accounts WHERE hotel_id=?1 AND room_id=?2 AND "
                         "key=?3 LIMIT 1");
    updateState_ = prepare("UPDATE misc_spa_stay_accounts SET payload=?1, version=?2 WHERE id=?3");
    auto insert = [](std::string_view table) {
      return fmt::format("INSERT INTO {} (id,hotel_id,room_id,key,payload,version,digest) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                         table);
    };
    insertState_ = prepare(insert("misc_spa_stay_accounts"));
    insertLedger_ = prepare(insert("misc_spa_ledger"));
    insertJob_ = prepare(insert("misc_spa_jobs"));
    insertOp_ = prepare(insert("misc_spa_operations"));
    // IMMEDIATE takes the write lock before the two lookups, so another connection cannot change
    // the version between its check and the update.
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
  }
  // sqlite3_close refuses with SQLITE_BUSY while a statement is not finalized, hence the order.
  ~Bare() {
    for (auto* s : {findOp_, findState_, updateState_, insertState_, insertLedger_, insertJob_, insertOp_, begin_,
                    commit_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  // Runs the replay check, the version check, the account write and then the ledger, job and
  // operation rows between BEGIN and COMMIT. A key already recorded or an unexpected version
  // throws before any row is written.
  void Commit(const slot::spastore::Commit& c) {
    step(begin_);
    bind(findOp_, {c.HotelID, c.RoomID, c.Key});
    if (sqlite3_step(findOp_) == SQLITE_ROW) throw std::runtime_error("replay");
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    sqlite3_reset(findOp_);
    bind(findState_, {c.HotelID, c.RoomID, "account"});
    std::string stateId;
    // A missing account counts as version 0, so a first commit has to expect 0.
    int64_t version = 0;
    if (sqlite3_step(findState_) == SQLITE_ROW) {
      stateId = reinterpret_cast<const char*>(sqlite3_column_text(findState_, 0));
      version = sqlite3_column_int64(findState_, 1);
    }
    // The column text belongs to SQLite and is valid only until this reset, so the id has to be
    // copied into stateId before it.
    sqlite3_reset(findState_);
    if (version != c.ExpectedVersion) throw std::runtime_error("version");
    // All rows this commit writes carry the same new version, for example 4 when the account stood
    // at 3.
    const int64_t next = version + 1;
    if (!stateId.empty()) {
      sqlite3_bind_text(updateState_, 1, c.State.text.data(), static_cast<int>(c.State.text.size()), SQLITE_STATIC);
      sqlite3_bind_int64(updateState_, 2, next);
      sqlite3_bind_text(updateState_, 3, stateId.data(), static_cast<int>(stateId.size()), SQLITE_STATIC);
      step(updateState_);
    } else {
      insert(insertState_, c.HotelID, c.RoomID, "account", c.State.text, next, "");
    }
    for (size_t i = 0; i < c.Ledger.size(); ++i) {
      // Ledger entries bring no key, so one is made from the commit key and the position; the
      // unique index on hotel, room and key would reject a repeated one.
      insert(insertLedger_, c.HotelID, c.RoomID, kiln::Sha256Hex(c.Key + ":" + std::to_string(i)), c.Ledger[i].text,
             next, "");
    }
    for (const auto& j : *c.Jobs) insert(insertJob_, c.HotelID, c.RoomID, j.Key, j.Payload.text, next, "");
    insert(insertOp_, c.HotelID, c.RoomID, c.Key, c.Receipt.text, next, c.Digest);
    step(commit_);
  }

 private:
  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "exec";
      sqlite3_free(msg);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  // Parameters are numbered from 1 in list order, so the list has to follow the statement's ?1, ?2
  // and so on. SQLITE_TRANSIENT has SQLite copy each value, so the caller's string need not
  // outlive the call.
  static void bind(sqlite3_stmt* s, std::initializer_list<std::string_view> values) {
    int i = 1;
    for (auto v : values) sqlite3_bind_text(s, i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void insert(sqlite3_stmt* s, std::string_view hotel, std::string_view room, std::string_view key,
              std::string_view payload, int64_t version, std::string_view digest) {
    // A fresh 15-character id per row, as the framework gives its records.
    const std::string id = kiln::Sha256Hex(fmt::format("{}", ++ids_)).substr(0, 15);
    bind(s, {id, hotel, room, key, payload});
    sqlite3_bind_int64(s, 6, version);
    sqlite3_bind_text(s, 7, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    step(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *findOp_, *findState_, *updateState_, *insertState_, *insertLedger_, *insertJob_, *insertOp_, *begin_,
      *commit_;
  // Hashing this counter scatters the ids over the primary key index, where plain rising numbers
  // would be appended at its end.
  int64_t ids_ = 0;
};

void BareCommit(benchmark::State& state) {
  const int ledger = static_cast<int>(state.range(0)), jobs = static_cast<int>(state.range(1));
  const auto dir = freshDir("bare");
  {
    Bare bare(dir / "bare.db", static_cast<int>(state.range(2)));
    // n is both the key number and the expected account version: the first commit runs as 0
    // against version 0, the first timed one as 1 against version 1. A skipped or repeated number
    // would throw in Commit.
    int64_t n = 0;
    bare.Commit(makeCommit(n++, 0, 1, 0));
    for (auto _ : state) {
      state.PauseTiming();
      Commit c = makeCommit(n, n, ledger, jobs);
      ++n;
      state.ResumeTiming();
      bare.Commit(c);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.SetItemsProcessed(state.iterations());
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * (2 + ledger + jobs),
                                                benchmark::Counter::kIsRate);
}

// Gives four runs, {2,1,0}, {100,100,0}, {2,1,2} and {100,100,2}, with the values in the order
// that the benchmarks read as range(0) to range(2).
void sizes(benchmark::internal::Benchmark* b) {
  for (int sync : {0, 2}) {
    b->Args({2, 1, sync});
    b->Args({100, 100, sync});
  }
  b->ArgNames({"ledger", "jobs", "sync"});
}

}  // namespace

// Wall time is used because waiting for a flush takes no CPU time, and rates over CPU time would
// look too high.
BENCHMARK(StoreCommit)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareCommit)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
