// libFuzzer target for the filter and sort language. Input: filter text, a newline, sort text.
// Every expression that builds must give SQL that SQLite prepares and runs without error over a
// small site; anything else aborts.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "kiln/db/query.h"
#include "kiln/filter/builder.h"
#include "kiln/filter/schema.h"

namespace {

using namespace kiln::filter;

FieldInfo f(std::string name, FieldType type = FieldType::kText, bool multiple = false, std::string target = {}) {
  return {std::move(name), type, multiple, false, std::move(target)};
}

// Built once on first use and shared by later inputs. The two collections refer to each other
// through single and list relations, so a path can go from one to the other and back. Relation
// targets are collection ids such as c_b, not names.
const MemorySchema& schema() {
  static const MemorySchema s = [] {
    MemorySchema m;
    FieldInfo hidden = f("h");
    hidden.hidden = true;
    m.Add({"c_a", "a", {f("id"), f("t"), f("n", FieldType::kNumber), f("b", FieldType::kBool),
                        f("r", FieldType::kRelation, false, "c_b"), f("m", FieldType::kRelation, true, "c_b"),
                        f("s", FieldType::kSelect, true), f("j", FieldType::kJson), hidden}});
    m.Add({"c_b", "b", {f("id"), f("t"), f("a", FieldType::kRelation, false, "c_a"),
                        f("ms", FieldType::kRelation, true, "c_a")}});
    return m;
  }();
  return s;
}

// One connection serves the whole run. The columns have to match schema(), or an expression that
// builds would fail to prepare and abort.
sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    // The rows hold awkward values on purpose: ids that match no row (bX, a9), a bare id and the
    // text 'not json' in list columns, empty text where a list is expected, a NULL, and LIKE
    // wildcards with a backslash.
    const char* ddl =
        "CREATE TABLE a (id TEXT PRIMARY KEY NOT NULL, t TEXT DEFAULT '' NOT NULL, n NUMERIC DEFAULT 0 NOT NULL,"
        " b BOOLEAN DEFAULT FALSE NOT NULL, r TEXT DEFAULT '' NOT NULL, m TEXT DEFAULT '[]' NOT NULL,"
        " s TEXT DEFAULT '[]' NOT NULL, j TEXT DEFAULT NULL, h TEXT DEFAULT '' NOT NULL);"
        "CREATE TABLE b (id TEXT PRIMARY KEY NOT NULL, t TEXT DEFAULT '' NOT NULL, a TEXT DEFAULT '' NOT NULL,"
        " ms TEXT DEFAULT '[]' NOT NULL);"
        "INSERT INTO a VALUES ('a1','x',1,1,'b1','[\"b1\",\"b2\"]','[\"p\"]','{\"k\":1}','s'),"
        " ('a2','',0,0,'','[]','','[1,2]',''), ('a3','%_\\',2.5,0,'bX','b1','not json',NULL,'');"
        "INSERT INTO b VALUES ('b1','y','a1','[\"a1\",\"a2\"]'), ('b2','','a9','');";
    if (sqlite3_exec(d, ddl, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return d;
  }();
  return db;
}

// Walks the names found in the SQL, so a placeholder without a value aborts. SQLite returns index
// 0 for a name it does not know, which aborts too.
void bindAll(sqlite3_stmt* stmt, const Statement& st, const kiln::db::RewrittenSql& rw) {
  for (const auto& name : rw.names) {
    auto it = st.params.find(name);
    int index = sqlite3_bind_parameter_index(stmt, (":" + name).c_str());
    if (it == st.params.end() || index == 0) std::abort();
    const auto& v = it->second;
    switch (v.kind()) {
      case kiln::db::SqlValue::Kind::kNull: sqlite3_bind_null(stmt, index); break;
      case kiln::db::SqlValue::Kind::kInt: sqlite3_bind_int64(stmt, index, v.AsInt()); break;
      case kiln::db::SqlValue::Kind::kDouble: sqlite3_bind_double(stmt, index, v.AsDouble()); break;
      case kiln::db::SqlValue::Kind::kText:
        sqlite3_bind_text64(stmt, index, v.TextPtr()->data(), v.TextPtr()->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  // Without a newline, nl is npos, so the whole input becomes the filter and the sort is empty.
  // The input "t = 'x'", newline, "-n" gives the filter t = 'x' and the sort -n.
  std::string_view filter = input.substr(0, nl);
  std::string_view sort = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  static const Params params{{"p", "x"}, {"e", ""}, {"z", nullptr}, {"i", std::int64_t{1}}, {"d", 2.5}};
  Options options;
  // The input size picks the set-up, so a given input replays the same way. Size 6 allows hidden
  // fields and queries b, while size 7 refuses them and queries a.
  options.allowHidden = (size % 2) == 0;
  auto b = QueryBuilder::For(schema(), (size % 3) == 0 ? "b" : "a", options);
  if (!b.ok()) std::abort();
  // A refused expression is a normal outcome and ends the run quietly. The sort is tried only once
  // the filter has been accepted.
  if (b->AndFilter(filter, params) || b->AddSort(sort)) return 0;

  Statement st = b->Select(10, 1);
  auto rw = kiln::db::RewritePlaceholders(st.sql);
  if (!rw.ok()) std::abort();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(database(), rw->sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n%s\n", sqlite3_errmsg(database()), st.sql.c_str());
    std::abort();
  }
  bindAll(stmt, st, *rw);
  int rc;
  // The rows are thrown away, but stepping to the end matters because some errors appear only
  // while the statement runs.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "step: %s\n%s\n", sqlite3_errmsg(database()), st.sql.c_str());
    std::abort();
  }
  sqlite3_finalize(stmt);
  return 0;
}
