/*
 * Sets up a small site twice over, as collections in schema_ and as filled tables in an in-memory
 * SQLite database, so that statements built from the schema can really run. The two descriptions
 * must agree on table and column names. Ids and Plan both go through prepare, which rewrites the
 * placeholders and binds the values; Ids then runs the query, while Plan asks SQLite how it would
 * run it. Errors are reported as googletest failures rather than returned.
 */
#include "kiln/filter/fixture.h"

#include <gtest/gtest.h>

#include "kiln/db/query.h"

namespace kiln::filter::testing {
namespace {

FieldInfo text(std::string name) { return {std::move(name), FieldType::kText, false, false, {}}; }
FieldInfo number(std::string name) { return {std::move(name), FieldType::kNumber, false, false, {}}; }
FieldInfo boolean(std::string name) { return {std::move(name), FieldType::kBool, false, false, {}}; }
// The target is a collection id such as c_rooms, and multiple marks a column that holds a JSON
// array of ids.
FieldInfo relation(std::string name, std::string target, bool multiple = false) {
  return {std::move(name), FieldType::kRelation, multiple, false, std::move(target)};
}

// Column types as the storage layer declares them: texts and relations TEXT, numbers NUMERIC,
// booleans BOOLEAN, lists TEXT holding a JSON array.
const char* kDDL = R"sql(
CREATE TABLE "groups" (id TEXT PRIMARY KEY NOT NULL, groups_code TEXT DEFAULT '' NOT NULL,
  groups_parent TEXT DEFAULT '' NOT NULL);
CREATE TABLE "T1" (id TEXT PRIMARY KEY NOT NULL, code TEXT DEFAULT '' NOT NULL, next TEXT DEFAULT '' NOT NULL);
CREATE TABLE "hotels" (id TEXT PRIMARY KEY NOT NULL, hotels_code TEXT DEFAULT '' NOT NULL,
  hotels_group TEXT DEFAULT '' NOT NULL);
CREATE TABLE "floors" (id TEXT PRIMARY KEY NOT NULL, floors_hotel TEXT DEFAULT '' NOT NULL);
CREATE TABLE "rooms" (id TEXT PRIMARY KEY NOT NULL, rooms_no NUMERIC DEFAULT 0 NOT NULL,
  rooms_floor TEXT DEFAULT '' NOT NULL, rooms_kind TEXT DEFAULT '' NOT NULL,
  rooms_tags TEXT DEFAULT '[]' NOT NULL, rooms_pin TEXT DEFAULT '' NOT NULL);
CREATE INDEX idx_rooms_kind ON "rooms" (rooms_kind);
CREATE TABLE "areas" (id TEXT PRIMARY KEY NOT NULL, areas_room TEXT DEFAULT '' NOT NULL);
CREATE TABLE "virtuals" (id TEXT PRIMARY KEY NOT NULL, virtuals_status TEXT DEFAULT '' NOT NULL,
  virtuals_members TEXT DEFAULT '[]' NOT NULL);
CREATE TABLE "artifacts" (id TEXT PRIMARY KEY NOT NULL, artifacts_name TEXT DEFAULT '' NOT NULL);
CREATE TABLE "scopes" (id TEXT PRIMARY KEY NOT NULL, scopes_artifact TEXT DEFAULT '' NOT NULL,
  scopes_hotel TEXT DEFAULT '' NOT NULL, scopes_status TEXT DEFAULT '' NOT NULL);
CREATE TABLE "jobs" (id TEXT PRIMARY KEY NOT NULL, done BOOLEAN DEFAULT FALSE NOT NULL,
  due_at NUMERIC DEFAULT 0 NOT NULL);

INSERT INTO "groups" VALUES ('g1','G1',''),('g2','G2',''),('g3','G3','g1');
INSERT INTO "T1" VALUES ('x','a','y'),('y','b','x'),('z','c','');
INSERT INTO "hotels" VALUES ('h1','H1','g1'),('h2','H2',''),('h3','H3','g9');
INSERT INTO "floors" VALUES ('f1','h1'),('f2','h2'),('f3','');
INSERT INTO "rooms" VALUES ('r1',101,'f1','physical','["a","b"]','p1'),
  ('r2',102,'f2','physical','["a"]',''),('r3',201,'f3','virtual','[]',''),('r4',0,'','','','');
INSERT INTO "areas" VALUES ('a1','r1'),('a2','r2'),('a3','r4'),('a4','rX');
INSERT INTO "virtuals" VALUES ('v1','enabled','["r1","r2"]'),('v2','enabled','["r1"]'),
  ('v3','disabled','["r1","rX"]'),('v4','enabled','[]');
INSERT INTO "artifacts" VALUES ('art1','one'),('art2','two'),('art3','three'),('art4','four');
INSERT INTO "scopes" VALUES ('s1','art1','h1','active'),('s2','art1','h1','inactive'),
  ('s3','art2','h1','active'),('s4','art2','h2','active'),('s5','art3','','active');
INSERT INTO "jobs" VALUES ('j1',0,100),('j2',1,50),('j3',0,300);
)sql";

}  // namespace

// If the database cannot be opened, the constructor returns with the schema filled but no tables,
// and the failure is already recorded.
Site::Site() {
  // Relations name their target by collection id, as stored schemas do.
  schema_.Add({"c_groups", "groups", {text("id"), text("groups_code"), relation("groups_parent", "c_groups")}});
  // Named like the aliases that generated SQL uses for other tables.
  schema_.Add({"c_t1", "T1", {text("id"), text("code"), relation("next", "c_t1")}});
  // Relations chain from areas through rooms, floors and hotels to groups, which gives long paths
  // to test: a1 leads to r1, f1, h1 and g1. Other rows break the chain, as h3 names the absent
  // group g9 and a4 the absent room rX.
  schema_.Add({"c_hotels", "hotels", {text("id"), text("hotels_code"), relation("hotels_group", "c_groups")}});
  schema_.Add({"c_floors", "floors", {text("id"), relation("floors_hotel", "c_hotels")}});
  // Only r1 has a non-empty pin, so a filter on 'p1' can match just that room.
  FieldInfo pin = text("rooms_pin");
  pin.hidden = true;
  // The stored lists vary: r1 has two tags, r2 one, r3 an empty array and r4 empty text, which is
  // not valid JSON.
  FieldInfo tags{"rooms_tags", FieldType::kSelect, true, false, {}};
  schema_.Add({"c_rooms", "rooms",
               {text("id"), number("rooms_no"), relation("rooms_floor", "c_floors"), text("rooms_kind"), tags,
                pin}});
  schema_.Add({"c_areas", "areas", {text("id"), relation("areas_room", "c_rooms")}});
  schema_.Add({"c_virtuals", "virtuals",
               {text("id"), text("virtuals_status"), relation("virtuals_members", "c_rooms", true)}});
  schema_.Add({"c_artifacts", "artifacts", {text("id"), text("artifacts_name")}});
  // Scopes link artifacts to hotels. art1 has an active and an inactive scope on the same hotel,
  // s5 has no hotel, and art4 has no scope, so conditions on one related row can be told apart
  // from conditions on several.
  schema_.Add({"c_scopes", "scopes",
               {text("id"), relation("scopes_artifact", "c_artifacts"), relation("scopes_hotel", "c_hotels"),
                text("scopes_status")}});
  schema_.Add({"c_jobs", "jobs", {text("id"), boolean("done"), number("due_at")}});

  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3_open failed";
    return;
  }
  Exec(kDDL);
}

// sqlite3_close refuses to close while a prepared statement is still open, so Ids and Plan must
// finalize theirs first. A null handle is harmless here.
Site::~Site() { sqlite3_close(db_); }

void Site::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << "exec failed: " << (msg ? msg : "?");
  }
  // SQLite allocates the message, so it must be released with sqlite3_free, which does nothing for
  // the null left by a successful call.
  sqlite3_free(msg);
}

// The caller owns the returned statement and must finalize it. Null means that the rewrite or the
// prepare failed and the failure has been recorded. The prefix goes in front of the rewritten SQL,
// which lets Plan reuse the same binding.
sqlite3_stmt* Site::prepare(const std::string& prefix, const Statement& st) {
  auto rewritten = db::RewritePlaceholders(st.sql);
  if (!rewritten.ok()) {
    ADD_FAILURE() << rewritten.error().Text();
    return nullptr;
  }
  std::string sql = prefix + rewritten->sql;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
    return nullptr;
  }
  // Catches a value that the SQL never mentions, which the loop below would miss because it walks
  // only the names in the SQL.
  EXPECT_EQ(rewritten->names.size(), st.params.size()) << "every parameter is used once";
  for (const auto& name : rewritten->names) {
    auto it = st.params.find(name);
    int index = sqlite3_bind_parameter_index(stmt, (":" + name).c_str());
    if (it == st.params.end() || index == 0) {
      ADD_FAILURE() << "unbound " << name;
      // The statement is still returned with this parameter unbound, which SQLite treats as NULL;
      // the test has failed by then.
      continue;
    }
    const db::SqlValue& v = it->second;
    switch (v.kind()) {
      case db::SqlValue::Kind::kNull: sqlite3_bind_null(stmt, index); break;
      case db::SqlValue::Kind::kInt: sqlite3_bind_int64(stmt, index, v.AsInt()); break;
      case db::SqlValue::Kind::kDouble: sqlite3_bind_double(stmt, index, v.AsDouble()); break;
      case db::SqlValue::Kind::kText:
        // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on st
        // staying alive. The explicit length keeps embedded zero bytes.
        sqlite3_bind_text64(stmt, index, v.TextPtr()->data(), v.TextPtr()->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
  }
  return stmt;
}

// Reads the first result column, so the statement must select the id there. Ids keep the order of
// the rows, and a NULL becomes an empty string.
std::vector<std::string> Site::Ids(const Statement& st) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = prepare("", st);
  if (stmt == nullptr) return out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* id = sqlite3_column_text(stmt, 0);
    // The text is copied at once because SQLite may free its buffer on the next step.
    out.emplace_back(id ? reinterpret_cast<const char*>(id) : "");
  }
  // The loop also ends on an error, so the final code is checked; ids read before the error are
  // still returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db_) << "\n" << st.sql;
  sqlite3_finalize(stmt);
  return out;
}

// Returns one line of text per plan step without running the query itself. A test can search these
// lines for an index name such as idx_rooms_kind.
std::vector<std::string> Site::Plan(const Statement& st) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = prepare("EXPLAIN QUERY PLAN ", st);
  if (stmt == nullptr) return out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN output is the readable detail text; the columns before it are
    // numbers.
    const unsigned char* d = sqlite3_column_text(stmt, 3);
    out.emplace_back(d ? reinterpret_cast<const char*>(d) : "");
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace kiln::filter::testing
