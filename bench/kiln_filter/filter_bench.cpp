// Filter compilation and filtered queries over a collection of 100k records.
//   ./kiln_filter_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiln/db/query.h"
#include "kiln/filter/builder.h"
#include "kiln/filter/schema.h"

namespace {

using namespace kiln::filter;

constexpr int kRecords = 100000;

// The defaults describe a single-valued text field, so f("id") is enough for a plain column. A
// relation also passes the id of its target collection.
FieldInfo f(std::string name, FieldType type = FieldType::kText, bool multiple = false, std::string target = {}) {
  return {std::move(name), type, multiple, false, std::move(target)};
}

// Built once on first use. The relation names its target as c_hotels, the first string of that
// entry, while queries start from the name jobs. Field names have to match the columns created in
// database().
const MemorySchema& schema() {
  static const MemorySchema s = [] {
    MemorySchema m;
    m.Add({"c_hotels", "hotels", {f("id"), f("code")}});
    m.Add({"c_jobs", "jobs",
           {f("id"), f("hotel_id", FieldType::kRelation, false, "c_hotels"), f("room_id"),
            f("done", FieldType::kBool), f("due_at", FieldType::kNumber), f("lease_until", FieldType::kNumber),
            f("tags", FieldType::kSelect, true)}});
    return m;
  }();
  return s;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// 100k jobs over 50 hotels and 2000 rooms, indexed on (hotel_id, room_id).
sqlite3* database() {
  // An in-memory database belongs to its connection, so every query has to go through this one
  // handle.
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    must(sqlite3_open(":memory:", &d) == SQLITE_OK, "open");
    // Row i gets hotel i % 50 and room i % 2000. As 50 divides 2000, each room lies in one hotel
    // and has 50 jobs: room r0007 is always in h07. The row counts of the queries below follow
    // from these formulas.
    must(sqlite3_exec(d,
                      "CREATE TABLE hotels (id TEXT PRIMARY KEY NOT NULL, code TEXT DEFAULT '' NOT NULL);"
                      "CREATE TABLE jobs (id TEXT PRIMARY KEY NOT NULL, hotel_id TEXT DEFAULT '' NOT NULL,"
                      " room_id TEXT DEFAULT '' NOT NULL, done BOOLEAN DEFAULT FALSE NOT NULL,"
                      " due_at NUMERIC DEFAULT 0 NOT NULL, lease_until NUMERIC DEFAULT 0 NOT NULL,"
                      " tags TEXT DEFAULT '[]' NOT NULL);"
                      "CREATE INDEX idx_jobs_room ON jobs (hotel_id, room_id);"
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49)"
                      " INSERT INTO hotels SELECT printf('h%02d', i), printf('H%02d', i) FROM n;"
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
                      " INSERT INTO jobs SELECT printf('j%06d', i), printf('h%02d', i % 50),"
                      " printf('r%04d', i % 2000), i % 3 = 0, i * 10, (i % 7) * 1000,"
                      " json_array(printf('t%d', i % 5), printf('t%d', i % 11)) FROM n;",
                      nullptr, nullptr, nullptr) == SQLITE_OK,
         sqlite3_errmsg(d));
    return d;
  }();
  return db;
}

// Rewriting, preparing, binding, stepping and finalizing all happen on each call, so a benchmark
// around it measures more than the scan.
int run(const Statement& st) {
  auto rw = kiln::db::RewritePlaceholders(st.sql);
  must(rw.ok(), "rewrite");
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(database(), rw->sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sqlite3_errmsg(database()));
  for (const auto& name : rw->names) {
    const auto& v = st.params.at(name);
    // SQLite looks a named parameter up with its leading colon, which the rewritten names lack.
    int index = sqlite3_bind_parameter_index(stmt, (":" + name).c_str());
    if (v.kind() == kiln::db::SqlValue::Kind::kInt) {
      sqlite3_bind_int64(stmt, index, v.AsInt());
    } else {
      std::string text = v.AsText();
      // SQLITE_TRANSIENT makes SQLite take its own copy, needed because text is gone before the
      // statement is stepped.
      sqlite3_bind_text(stmt, index, text.c_str(), -1, SQLITE_TRANSIENT);
    }
  }
  // Rows are only counted; no column is read.
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
  sqlite3_finalize(stmt);
  return rows;
}

// Any failing step ends the program. AndFilter and AddSort return an error that tests true when
// set, hence the negation.
Statement build(const char* filter, const char* sort, const Params& params, std::int64_t limit) {
  auto b = QueryBuilder::For(schema(), "jobs");
  must(b.ok(), "collection");
  must(!b->AndFilter(filter, params), filter);
  must(!b->AddSort(sort), sort);
  return b->Select(limit);
}

// The keys must match the placeholders in kDueFilter. The time is an explicit 64-bit integer, so
// run() binds it as a number.
const Params kDue{{"hotel", "h07"}, {"room", "r0007"}, {"now", std::int64_t{500000}}};
constexpr const char* kDueFilter =
    "hotel_id={:hotel} && room_id={:room} && done=false && due_at<={:now} && lease_until<={:now}";

void BM_BuildDueJobs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build(kDueFilter, "+due_at,+id", kDue, 100));
}
BENCHMARK(BM_BuildDueJobs);

// The filter and its 100 parameters are assembled before the loop. The statement is never run, so
// the ids need not exist.
void BM_Build100Ids(benchmark::State& state) {
  std::string filter;
  Params params;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) filter += " || ";
    filter += "id = {:id_" + std::to_string(i) + "}";
    params.emplace("id_" + std::to_string(i), "j" + std::to_string(i * 7));
  }
  for (auto _ : state) benchmark::DoNotOptimize(build(filter.c_str(), "+id", params, 0));
}
BENCHMARK(BM_Build100Ids);

void BM_QueryIndexedDueJobs(benchmark::State& state) {
  // Fills the tables before timing starts; otherwise the first iteration would pay for it.
  database();
  Statement st = build(kDueFilter, "+due_at,+id", kDue, 100);
  int rows = 0;
  for (auto _ : state) rows = run(st);
  // Expect 17: 25 jobs of r0007 have i up to 50000, and 8 of those are done because i is divisible
  // by 3.
  state.counters["rows"] = rows;
}
BENCHMARK(BM_QueryIndexedDueJobs)->Unit(benchmark::kMicrosecond);

void BM_QueryRelationPathHotel(benchmark::State& state) {
  database();
  // The path follows hotel_id to the hotel's code. Hotel H07 has 2000 jobs, of which 1333 are not
  // done.
  Statement st = build("hotel_id.code = {:code} && done = false", "+id", {{"code", "H07"}}, 0);
  int rows = 0;
  for (auto _ : state) rows = run(st);
  state.counters["rows"] = rows;
}
BENCHMARK(BM_QueryRelationPathHotel)->Unit(benchmark::kMillisecond);

void BM_QueryAnyTagFullScan(benchmark::State& state) {
  database();
  // The only created index covers hotel and room, so it cannot narrow a search by tag. Tag t3 is
  // on 27,272 jobs, those where i % 5 or i % 11 is 3.
  Statement st = build("tags ?= {:t}", "-due_at", {{"t", "t3"}}, 0);
  int rows = 0;
  for (auto _ : state) rows = run(st);
  state.counters["rows"] = rows;
}
BENCHMARK(BM_QueryAnyTagFullScan)->Unit(benchmark::kMillisecond);

}  // namespace
