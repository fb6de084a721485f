/*
 * Runs filter and sort text through NewRecordSelect and db::FindRecords against tables made by
 * db::SaveCollection, then compares the ids that come back, order included. SetUp saves rooms
 * before virtuals, because the relation fields of virtuals need the id of rooms, and then inserts
 * fixed rows with raw SQL. The ids helper chains lookup, select and fetch for a collection name.
 */
#include "kiln/filter/db_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/test_util.h"
#include "kiln/filter/errors.h"

namespace kiln::filter {
namespace {

using Ids = std::vector<std::string>;

db::Field field(std::string name, db::FieldType type) {
  db::Field f;
  f.id = db::NewRecordId();
  f.name = std::move(name);
  f.type = type;
  return f;
}

db::Field relation(std::string name, const std::string& target, int64_t maxSelect) {
  db::Field f = field(std::move(name), db::FieldType::kRelation);
  f.collectionId = target;
  f.maxSelect = maxSelect;
  return f;
}

// The same rules over tables that the storage layer created: its column types, its list columns
// and its collection ids.
class DbSchemaTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db::Collection rooms = db::Collection::NewBase("rooms");
    rooms.fields.push_back(field("rooms_no", db::FieldType::kNumber));
    rooms.fields.push_back(field("rooms_done", db::FieldType::kBool));
    db::Field pin = field("rooms_pin", db::FieldType::kText);
    pin.hidden = true;
    rooms.fields.push_back(pin);
    Error saved = db::SaveCollection(db_, rooms);
    ASSERT_FALSE(saved) << saved.Text();

    db::Collection virtuals = db::Collection::NewBase("virtuals");
    virtuals.fields.push_back(field("virtuals_status", db::FieldType::kText));
    // A maximum of 10 makes this a list column, filled below with JSON arrays, while the maximum
    // of 1 on virtuals_room goes with a bare id.
    virtuals.fields.push_back(relation("virtuals_members", rooms.id, 10));
    virtuals.fields.push_back(relation("virtuals_room", rooms.id, 1));
    saved = db::SaveCollection(db_, virtuals);
    ASSERT_FALSE(saved) << saved.Text();

    exec("INSERT INTO rooms (id, rooms_no, rooms_done, rooms_pin) VALUES "
         "('r1', 101, TRUE, 'p1'), ('r2', 102, FALSE, ''), ('r3', 201, FALSE, '')");
    // v3 has no relations at all, and v4 points at 'gone', an id that no room has, so joins must
    // cope with both.
    exec("INSERT INTO virtuals (id, virtuals_status, virtuals_members, virtuals_room) VALUES "
         "('v1', 'enabled', '[\"r1\",\"r2\"]', 'r1'), ('v2', 'enabled', '[\"r1\"]', 'r2'), "
         "('v3', 'disabled', '[]', ''), ('v4', 'enabled', '[\"r1\",\"gone\"]', 'gone')");
  }

  // ASSERT_TRUE leaves only this helper, so SetUp carries on after a failed insert, but googletest
  // then skips the test body.
  void exec(const std::string& sql) {
    auto r = db_.NewQuery(sql).Execute();
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  // Failures are recorded with ADD_FAILURE because ASSERT macros need a void function. The empty
  // list returned then cannot pass for a real empty result, since the test has already failed.
  Ids ids(std::string_view collection, const RecordQuery& q) {
    auto c = db::FindCollectionByNameOrId(db_, collection);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().Text();
      return {};
    }
    auto sel = NewRecordSelect(db_, **c, q);
    if (!sel.ok()) {
      ADD_FAILURE() << sel.error().Text();
      return {};
    }
    auto records = db::FindRecords(db_, *c, *sel);
    if (!records.ok()) {
      ADD_FAILURE() << records.error().Text() << "\n" << sel->where;
      return {};
    }
    Ids out;
    for (const auto& r : *records) out.push_back(r.Id());
    return out;
  }
};

TEST_F(DbSchemaTest, FiltersRunOnStoredTables) {
  struct Case {
    const char* collection;
    const char* filter;
    Params params;
    Ids want;
  };
  // With ?= one matching related row is enough, while = needs all of them to match. So
  // virtuals_members.id = 'r1' drops v1, which also holds r2, but keeps v4, whose 'gone' finds no
  // room. Comparing with '' matches where no room is found, as for v3.
  const Case cases[] = {
      {"rooms", "rooms_no = {:no}", {{"no", "101"}}, {"r1"}},
      {"rooms", "rooms_done = false", {}, {"r2", "r3"}},
      {"rooms", "rooms_done = {:d}", {{"d", true}}, {"r1"}},
      {"virtuals", "virtuals_members.id ?= {:room}", {{"room", "r2"}}, {"v1"}},
      {"virtuals", "virtuals_members.id = 'r1'", {}, {"v2", "v4"}},
      {"virtuals", "virtuals_members.id = ''", {}, {"v3"}},
      {"virtuals", "virtuals_members ?= 'gone'", {}, {"v4"}},
      {"virtuals", "virtuals_room.rooms_no = ''", {}, {"v3", "v4"}},
      {"virtuals", "virtuals_room.rooms_no >= 102", {}, {"v2"}},
      {"virtuals", "virtuals_status = 'enabled' && virtuals_members.rooms_done ?= true", {}, {"v1", "v2", "v4"}},
      {"rooms", "virtuals_via_virtuals_members.virtuals_status = 'enabled'", {}, {"r1", "r2"}},
      {"rooms", "virtuals_via_virtuals_room.id ?= 'v2'", {}, {"r2"}},
      {"ROOMS", "id > {:after}", {{"after", "r1"}}, {"r2", "r3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    RecordQuery q;
    q.filter = c.filter;
    q.params = c.params;
    // The expected lists are in ascending id order, and the comparison is order-sensitive.
    q.sort = "+id";
    EXPECT_EQ(ids(c.collection, q), c.want);
  }
}

TEST_F(DbSchemaTest, SortWindowAndHiddenFields) {
  RecordQuery q;
  q.sort = "-rooms_no";
  q.limit = 2;
  EXPECT_EQ(ids("rooms", q), (Ids{"r3", "r2"}));
  q.offset = 2;
  EXPECT_EQ(ids("rooms", q), Ids{"r1"});

  RecordQuery hidden;
  hidden.filter = "rooms_pin = 'p1'";
  auto rooms = db::FindCollectionByNameOrId(db_, "rooms");
  ASSERT_TRUE(rooms.ok());
  // Called directly because ids would report the expected refusal as a test failure.
  auto refused = NewRecordSelect(db_, **rooms, hidden);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrHiddenField()));
  hidden.options.allowHidden = true;
  EXPECT_EQ(ids("rooms", hidden), Ids{"r1"});
}

}  // namespace
}  // namespace kiln::filter
