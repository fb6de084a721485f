// Page application of one 20000-record page (about 700 bytes and a dozen fields per record), side
// by side with a bare prepared-INSERT loop over the same rows:
//   BareInsertLoop    - one prepared INSERT stepped 20000 times through the SQLite C API, in one
//                       transaction, with the column values ready
//   ApplyPageNew      - Store::ApplyPage of the page into an empty table (batch read, value
//                       preparation, row inserts, state row, commit)
//   ApplyPageUnchanged- the same page applied again: every record compares equal and writes nothing
// Each iteration resets what it needs first (not timed). Run with --benchmark_counters_tabular=true.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <random>
#include <span>

#include "kiln/core/crypto.h"
#include "kiln/json/record.h"
#include "kiln/db/collections.h"
#include "kiln/db/record.h"
#include "store/store.h"
#include "upstream/records.h"

namespace {

namespace db = kiln::db;
using slot::store::Store;

constexpr int kRows = 20000;
// The name appears in three places that must agree: here, in the collection definition below and
// in the page text that pageRecords builds.
constexpr std::string_view kTable = "qeva_space_rooms";

// The last fragment uses the J delimiter because the index statement contains a closing
// parenthesis followed by a quote, which would end a plain raw string early. The id here is
// repeated as CollectionID in Fixture.
const std::string kDefinition =
    R"({"id":"pbc_rooms0000001","name":"qeva_space_rooms","type":"base","fields":[)"
    R"({"id":"f_no","name":"rooms_no","type":"text"},)"
    R"({"id":"f_name","name":"rooms_name","type":"text"},)"
    R"({"id":"f_desc","name":"rooms_description","type":"text"},)"
    R"({"id":"f_hotel","name":"rooms_hotel","type":"text"},)"
    R"({"id":"f_floor","name":"rooms_floor","type":"text"},)"
    R"({"id":"f_sort","name":"rooms_sort","type":"number"},)"
    R"({"id":"f_enabled","name":"rooms_enabled","type":"bool"},)"
    R"({"id":"f_status","name":"rooms_status","type":"text"},)"
    R"({"id":"f_tags","name":"rooms_tags","type":"select","values":["a","b","c"],"maxSelect":3},)"
    R"({"id":"f_extra","name":"rooms_extra","type":"json"},)"
    R"({"id":"f_updated","name":"rooms_updated_at","type":"date"},)"
    R"({"id":"f_ver","name":"rooms_sync_ver","type":"number"}],)"
    R"J("indexes":["CREATE INDEX idx_rooms_hotel ON qeva_space_rooms (rooms_hotel)"]})J";

// The page as the sync loop hands it to the store: decoded from the page's text into the page's
// own memory, records in page order.
slot::upstream::Page pageRecords() {
  std::string text = R"({"table":"qeva_space_rooms","records":[)";
  // 380 characters of description make up more than half of a record of about 700 bytes.
  const std::string desc(380, 'd');
  for (int i = 0; i < kRows; ++i) {
    if (i > 0) text += ',';
    // Doubled braces print as single ones. For i = 100 the record has id "r00000000000100",
    // sync_version 1100, rooms_no "1100", floor 100 % 40 = 20, sort 100 % 97 = 3 and area 100.5,
    // so ids are unique while floors and sort values repeat.
    text += fmt::format(
        R"({{"id":"r{:014d}","sync_version":{},"rooms_no":"{}","rooms_name":"Room {} of the east wing",)"
        R"("rooms_description":"{}","rooms_hotel":"h00000000000001","rooms_floor":"f{:014d}","rooms_sort":{},)"
        R"("rooms_enabled":true,"rooms_status":"active","rooms_tags":["a","c"],)"
        R"("rooms_extra":{{"area":{}.5,"beds":2,"view":"sea"}},"rooms_updated_at":"2026-01-02T03:04:05.678Z",)"
        R"("collectionName":"qeva_space_rooms"}})",
        i, 1000 + i, 1000 + i, i, desc, i % 40, i % 97, i);
  }
  text += "]}";
  auto page = kiln::json::Decode<slot::upstream::Page>(text);
  if (!page.ok()) {
    fmt::print(stderr, "decode page: {}\n", page.error().Text());
    std::abort();
  }
  return std::move(*page);
}

// Owns a temporary database with the table's schema applied and the decoded page, which all three
// benchmarks share. records is a view into page, so page must not be reassigned or resized after
// the constructor has set it.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<db::Instance> instance;
  db::Db db;
  std::unique_ptr<Store> store;
  slot::upstream::Page page;
  std::span<const boost::json::object> records;
  size_t pageBytes = 0;

  Fixture() {
    std::random_device rd;
    // The random suffix keeps separate runs from working in the same directory.
    dir = std::filesystem::temp_directory_path() / fmt::format("slot_store_bench_{}", rd());
    db::InstanceConfig cfg;
    cfg.dataDir = dir;
    instance = std::make_unique<db::Instance>(cfg);
    // Calls that return an error convert to true on failure, so these conditions abort when the
    // step did not succeed.
    if (instance->Bootstrap()) std::abort();
    db = instance->Root();
    if (slot::store::Ensure(db)) std::abort();
    store = std::make_unique<Store>(*Store::New(db, std::string(32, 'k')));
    slot::upstream::CollectionSchema s;
    s.ContractVersion = "terminal.schema.v1";
    s.Collection = std::string(kTable);
    s.CollectionID = "pbc_rooms0000001";
    s.Definition.text = kDefinition;
    // Both hashes are taken from the very text that is sent along, so editing the definition or
    // the policy needs no second change.
    s.SchemaSHA256 = kiln::Sha256Hex(kDefinition);
    s.MutationPolicy.text = R"({"create_mode":"proxy"})";
    s.MutationPolicySHA256 = kiln::Sha256Hex(s.MutationPolicy.text);
    if (kiln::Error err = store->ApplySchemas("terminal.schema.v1", {s})) {
      fmt::print(stderr, "apply schema: {}\n", err.Text());
      std::abort();
    }
    page = pageRecords();
    // Taken only after page has its final value, because the span points at the page's own
    // records.
    records = std::span<const boost::json::object>(page.Records.data(), page.Records.size());
    // Sums the records serialized one by one, so the page's envelope and the commas between
    // records are not counted.
    for (const auto& r : records) pageBytes += boost::json::serialize(r).size();
  }
  // The store goes before the instance whose database it was built on, and the files go last. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    store.reset();
    instance.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Empties the table for the next run and aborts unless its state can still be read afterwards.
  void reset() {
    if (store->ResetTable(kTable)) std::abort();
    if (!store->State(kTable).ok()) std::abort();
  }
  // The arguments are the same on every call, so calling it twice without reset() in between
  // presents identical records, which ApplyPageUnchanged relies on.
  void apply() {
    if (kiln::Error err = store->ApplyPage(kTable, 1, "", true, records)) {
      fmt::print(stderr, "apply page: {}\n", err.Text());
      std::abort();
    }
  }
};

// Built on the first call and reused after that, so the schema and the page are prepared once even
// though the library may run a benchmark function several times.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// kIsRate divides the value by the elapsed time: 10 iterations in 2 seconds give 10 * 20000 / 2 =
// 100000 rows per second.
void setCounters(benchmark::State& state) {
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
  state.counters["bytes_per_record"] = static_cast<double>(fixture().pageBytes) / kRows;
}

void BareInsertLoop(benchmark::State& state) {
  Fixture& f = fixture();
  auto coll = db::FindCollectionByNameOrId(f.db, kTable);
  std::vector<db::ColumnValues> rows;
  for (const auto& j : f.records) {
    db::Record r(*coll);
    for (const auto& kv : j) {
      // sync_version is left out here because its value is stored under the column name
      // rooms_sync_ver in the next step.
      if (kv.key() != "sync_version") (void)r.SetFromJSON(kv.key(), kv.value());
    }
    (void)r.Set("rooms_sync_ver", db::Value(j.at("sync_version").as_int64()));
    rows.push_back(r.ColumnValueMap());
  }
  // Its own connection on the same file, with the instance writer's pragmas.
  sqlite3* raw = nullptr;
  sqlite3_open_v2((f.dir / "data.db").string().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  std::string sql = "INSERT INTO \"qeva_space_rooms\" (";
  // The first row names the columns for every insert, so all rows must list the same columns in
  // the same order.
  for (size_t i = 0; i < rows.front().size(); ++i) sql += (i ? ",\"" : "\"") + rows.front()[i].first + "\"";
  sql += ") VALUES (";
  for (size_t i = 0; i < rows.front().size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    // The reset writes through the store while this connection has no open transaction; the COMMIT
    // of the previous iteration has already given up the write lock.
    f.reset();
    state.ResumeTiming();
    // IMMEDIATE takes the write lock at the start, and the single transaction makes all 20000 rows
    // share one commit.
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        const db::SqlValue& v = row[i].second;
        // SQLite numbers parameters from 1, while the row is indexed from 0.
        const int idx = static_cast<int>(i + 1);
        switch (v.kind()) {
          case db::SqlValue::Kind::kNull:
            sqlite3_bind_null(stmt, idx);
            break;
          case db::SqlValue::Kind::kInt:
            sqlite3_bind_int64(stmt, idx, v.AsInt());
            break;
          case db::SqlValue::Kind::kDouble:
            sqlite3_bind_double(stmt, idx, v.AsDouble());
            break;
          case db::SqlValue::Kind::kText:
            // SQLITE_STATIC makes SQLite use the text without copying it. That holds because rows
            // stays unchanged until the statement is finalized.
            sqlite3_bind_text64(stmt, idx, v.TextPtr()->data(), v.TextPtr()->size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        }
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      // A stepped statement must be reset before it can be bound again. Old bindings survive the
      // reset, but each parameter is bound anew for the next row.
      sqlite3_reset(stmt);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  setCounters(state);
}

void ApplyPageNew(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Without this reset the second iteration would find the records already stored and measure
    // the unchanged case instead.
    f.reset();
    state.ResumeTiming();
    f.apply();
  }
  setCounters(state);
}

void ApplyPageUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  // One reset and one untimed apply fill the table. The loop then needs no pauses, because
  // applying equal records leaves the table as it was.
  f.reset();
  f.apply();
  for (auto _ : state) f.apply();
  setCounters(state);
}

// Wall-clock time includes the waits for the disk at commit, which CPU time would leave out.
BENCHMARK(BareInsertLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ApplyPageNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ApplyPageUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
