// Writing one mirrored page of 20000 rows in one transaction, three ways, side by side:
//   BareInsertLoop   - one prepared INSERT stepped 20000 times through the SQLite C API
//   DirectRows       - the storage layer's InsertRow with ready column values (mirrored rows)
//   RecordsToRows    - the same plus building each record from decoded upstream JSON and
//                      exporting its column values, as page application does
// and FindByIds, the one-query read of all 20000 ids that page application starts with.
// Each iteration empties the table first (not timed). Run with --benchmark_counters_tabular=true.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <random>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"

namespace {

using namespace kiln::db;

constexpr int kRows = 20000;

Collection pageCollection() {
  Collection c = Collection::NewBase("qeva_space_rooms");
  auto add = [&](std::string name, FieldType t, int64_t maxSelect = 0) {
    Field f;
    f.id = "f_" + name;
    f.name = std::move(name);
    f.type = t;
    f.maxSelect = maxSelect;
    if (t == FieldType::kSelect) f.values = {"a", "b"};
    if (t == FieldType::kRelation) f.collectionId = c.id;
    c.fields.push_back(f);
  };
  add("rooms_no", FieldType::kText);
  add("rooms_name", FieldType::kText);
  add("rooms_hotel", FieldType::kRelation, 1);
  add("rooms_floor", FieldType::kRelation, 1);
  add("rooms_sort", FieldType::kNumber);
  add("rooms_enabled", FieldType::kBool);
  add("rooms_status", FieldType::kText);
  add("rooms_tags", FieldType::kSelect, 2);
  add("rooms_extra", FieldType::kJson);
  add("rooms_updated_at", FieldType::kDate);
  add("rooms_sync_ver", FieldType::kNumber);
  c.indexes = {"CREATE INDEX idx_rooms_hotel ON qeva_space_rooms (rooms_hotel)"};
  return c;
}

std::vector<boost::json::value> upstreamRecords() {
  std::vector<boost::json::value> out;
  out.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    out.push_back(boost::json::parse(fmt::format(
        R"({{"id":"r{:014d}","sync_version":{},"rooms_no":"{}","rooms_name":"Room {}","rooms_hotel":"h00000000000001",)"
        R"("rooms_floor":"f{:014d}","rooms_sort":{},"rooms_enabled":true,"rooms_status":"active","rooms_tags":["a"],)"
        R"("rooms_extra":{{"area":{}.5,"beds":2}},"rooms_updated_at":"2026-01-02 03:04:05.678Z","rooms_sync_ver":{}}})",
        i, 1000 + i, 1000 + i, i, i % 40, i % 97, i, 1000 + i)));
  }
  return out;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Instance> instance;
  Db db;
  CollectionPtr c;
  std::vector<boost::json::value> json;
  std::vector<ColumnValues> rows;

  Fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / fmt::format("kiln_db_bench_{}", rd());
    InstanceConfig cfg;
    cfg.dataDir = dir;
    instance = std::make_unique<Instance>(cfg);
    if (instance->Bootstrap()) std::abort();
    db = instance->Root();
    Collection col = pageCollection();
    if (kiln::Error err = SaveCollection(db, col)) {
      fmt::print(stderr, "save collection: {}\n", err.Text());
      std::abort();
    }
    c = *FindCollectionByNameOrId(db, col.name);
    json = upstreamRecords();
    for (const auto& j : json) rows.push_back(toRecord(j).ColumnValueMap());
  }
  ~Fixture() {
    instance.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  Record toRecord(const boost::json::value& j) const {
    Record r(c);
    for (const auto& kv : j.get_object()) {
      if (kv.key() == "sync_version") continue;
      (void)r.SetFromJSON(kv.key(), kv.value());
    }
    return r;
  }

  void empty() {
    if (!db.NewQuery("DELETE FROM qeva_space_rooms").Execute().ok()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BareInsertLoop(benchmark::State& state) {
  Fixture& f = fixture();
  // Its own connection on the same database file, with the same pragmas as the instance's writer.
  sqlite3* raw = nullptr;
  sqlite3_open_v2((f.dir / "data.db").string().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  std::string sql = "INSERT INTO \"qeva_space_rooms\" (";
  const ColumnValues& first = f.rows.front();
  for (size_t i = 0; i < first.size(); ++i) sql += (i ? ",\"" : "\"") + first[i].first + "\"";
  sql += ") VALUES (";
  for (size_t i = 0; i < first.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    f.empty();
    state.ResumeTiming();
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& row : f.rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        const SqlValue& v = row[i].second;
        int idx = static_cast<int>(i + 1);
        switch (v.kind()) {
          case SqlValue::Kind::kNull:
            sqlite3_bind_null(stmt, idx);
            break;
          case SqlValue::Kind::kInt:
            sqlite3_bind_int64(stmt, idx, v.AsInt());
            break;
          case SqlValue::Kind::kDouble:
            sqlite3_bind_double(stmt, idx, v.AsDouble());
            break;
          case SqlValue::Kind::kText:
            sqlite3_bind_text64(stmt, idx, v.TextPtr()->data(), v.TextPtr()->size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
        }
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void DirectRows(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.empty();
    state.ResumeTiming();
    kiln::Error err = f.db.RunInTransaction([&](const Db& tx) -> kiln::Error {
      for (const auto& row : f.rows) KILN_TRY(InsertRow(tx, *f.c, row));
      return {};
    });
    if (err) std::abort();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void RecordsToRows(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.empty();
    state.ResumeTiming();
    kiln::Error err = f.db.RunInTransaction([&](const Db& tx) -> kiln::Error {
      for (const auto& j : f.json) KILN_TRY(InsertRow(tx, *f.c, f.toRecord(j).ColumnValueMap()));
      return {};
    });
    if (err) std::abort();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

// The batch read that precedes page application: every id of a 20000-row page in one query.
void FindByIds(benchmark::State& state) {
  Fixture& f = fixture();
  f.empty();
  std::vector<std::string> ids;
  kiln::Error err = f.db.RunInTransaction([&](const Db& tx) -> kiln::Error {
    for (const auto& row : f.rows) {
      ids.push_back(row.front().second.AsText());
      KILN_TRY(InsertRow(tx, *f.c, row));
    }
    return {};
  });
  if (err) std::abort();
  for (auto _ : state) {
    auto found = FindRecordsByIds(f.db, f.c, ids);
    if (!found.ok() || found->size() != ids.size()) std::abort();
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

BENCHMARK(BareInsertLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DirectRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(RecordsToRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FindByIds)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
