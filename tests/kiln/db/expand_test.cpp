/*
 * Checks how related records are loaded and attached to a set of records from a comma-separated
 * list of dotted paths. The fixture saves a few linked collections and writes rows into them, some
 * with ids that point nowhere. A path segment either follows a relation field forward or, in the
 * form rooms_via_rooms_hotel, finds the records that point back. The tests flatten the attached
 * tree into a short string for comparison, count the SQL statements used, and look at the exported
 * JSON.
 */
#include "kiln/db/expand.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <functional>
#include <string>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "test_util.h"

namespace kiln::db {
namespace {

using testing::DbTest;

// The target has to be saved already, because the field stores its id. A maxSelect of 1 makes a
// single relation, and a larger one makes a list.
Field relation(std::string name, const CollectionPtr& target, int64_t maxSelect, bool hidden = false) {
  Field f;
  f.id = "f_" + name;
  f.name = std::move(name);
  f.type = FieldType::kRelation;
  f.collectionId = target->id;
  f.maxSelect = maxSelect;
  f.hidden = hidden;
  return f;
}

// Leaves the field type at its default, so only the name and the hidden flag differ between these
// fields.
Field text(std::string name, bool hidden = false) {
  Field f;
  f.id = "f_" + name;
  f.name = std::move(name);
  f.hidden = hidden;
  return f;
}

// Groups <- hotels <- rooms -> tags, and a chain of nodes each pointing at the next.
class ExpandTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Collections are made from the far end of the links inwards, since each relation needs the id
    // of a target that exists.
    groups_ = make("groups", {text("groups_name")});
    hotels_ = make("hotels", {text("hotels_name"), text("hotels_secret", true), relation("hotels_group", groups_, 1)});
    tags_ = make("tags", {text("tags_name")});
    rooms_ = make("rooms", {text("rooms_no"), relation("rooms_hotel", hotels_, 1), relation("rooms_tags", tags_, 9),
                            relation("rooms_owner", hotels_, 1, true)});
    // A relation to its own collection needs an id that exists only after the first save, so nodes
    // is saved without fields and then saved again with nodes_next.
    nodes_ = make("nodes", {});
    Collection withNext = *nodes_;
    withNext.fields.push_back(relation("nodes_next", nodes_, 1));
    ASSERT_FALSE(SaveCollection(db_, withNext));
    // Loaded again because the pointer held so far still describes the collection without the new
    // field.
    nodes_ = *FindCollectionByNameOrId(db_, "nodes");

    put(groups_, "g1", {{"groups_name", Value("G")}});
    put(hotels_, "h1", {{"hotels_name", Value("H1")}, {"hotels_secret", Value("s")}, {"hotels_group", Value("g1")}});
    put(hotels_, "h2", {{"hotels_name", Value("H2")}});
    put(tags_, "t1", {{"tags_name", Value("a")}});
    put(tags_, "t2", {{"tags_name", Value("b")}});
    // The id zz belongs to no tag and sits between two valid ones, so both the skipping and the
    // kept order show: t2 before t1.
    put(rooms_, "r1", {{"rooms_hotel", Value("h1")},
                       {"rooms_tags", Value(std::vector<std::string>{"t2", "zz", "t1"})},
                       {"rooms_owner", Value("h2")}});
    put(rooms_, "r2", {{"rooms_hotel", Value("h1")}, {"rooms_tags", Value(std::vector<std::string>{"t2"})}});
    put(rooms_, "r3", {{"rooms_hotel", Value("gone")}});
    for (int i = 1; i <= 8; ++i) {
      // Links n1 to n2 and so on up to n8, whose relation is empty. Six steps from n1 reach n7, so
      // the chain does not run out before the depth limit.
      put(nodes_, "n" + std::to_string(i), {{"nodes_next", Value(i < 8 ? "n" + std::to_string(i + 1) : "")}});
    }
  }

  CollectionPtr make(std::string name, std::vector<Field> fields) {
    Collection c = Collection::NewBase(name);
    for (auto& f : fields) c.fields.push_back(std::move(f));
    Error err = SaveCollection(db_, c);
    EXPECT_FALSE(err) << err.Text();
    // Returns the collection as it is found after saving, not the local value that was passed in.
    return *FindCollectionByNameOrId(db_, name);
  }

  void put(const CollectionPtr& c, std::string id, std::vector<std::pair<std::string, Value>> values) {
    Record r(c);
    r.SetId(std::move(id));
    for (auto& [k, v] : values) ASSERT_TRUE(r.Set(k, v).ok()) << k;
    // Written as the mirror writes rows: dangling ids are what the expansion must skip.
    Error err = InsertRow(db_, *c, r.ColumnValueMap());
    ASSERT_FALSE(err) << err.Text();
  }

  std::vector<Record> records(const CollectionPtr& c, const std::vector<std::string>& ids) {
    auto found = FindRecordsByIds(db_, c, ids);
    EXPECT_TRUE(found.ok());
    // A failed lookup gives an empty list, so a caller that checks the size stops there instead of
    // reading a missing value.
    return found.ok() ? std::move(*found) : std::vector<Record>{};
  }


 public:
  // Public because the case table below forms pointers such as &ExpandTest::rooms_ inside a
  // derived test class, which C++ does not allow for protected members.
  CollectionPtr groups_, hotels_, tags_, rooms_, nodes_;
};

// "key{id(nested)}" for a single relation, "key[id id]" for a list; entries joined by ";".
std::string describe(const Record& r) {
  // Calls itself for each attached record, and a record without expansions adds only its id. An
  // expanded r1 reads rooms_hotel{h1(hotels_group{g1})}, while an unexpanded one gives an empty
  // string.
  std::string out;
  for (const Expansion& e : r.Expansions()) {
    if (!out.empty()) out += ";";
    out += e.key + (e.multiple ? "[" : "{");
    for (size_t i = 0; i < e.records.size(); ++i) {
      if (i > 0) out += " ";
      out += e.records[i].Id();
      const std::string inner = describe(e.records[i]);
      if (!inner.empty()) out += "(" + inner + ")";
    }
    out += e.multiple ? "]" : "}";
  }
  return out;
}

TEST_F(ExpandTest, Paths) {
  const std::string sixDeep = "nodes_next.nodes_next.nodes_next.nodes_next.nodes_next.nodes_next";
  struct Case {
    const char* name;
    // A pointer to a member, so that each row of the table names its collection and the loop below
    // reads it from the running fixture.
    CollectionPtr ExpandTest::*collection;
    std::vector<std::string> ids;
    std::string expand;
    std::vector<std::string> want;  // one description per record, in id order
    // A failing call must also leave the records untouched: with rooms_hotel,rooms_nope the valid
    // first path attaches nothing either, hence the empty description.
    bool fails = false;
  };
  const Case cases[] = {
      {"single relation", &ExpandTest::rooms_, {"r1", "r2"}, "rooms_hotel", {"rooms_hotel{h1}", "rooms_hotel{h1}"}},
      {"multiple relation keeps the id order and skips missing ids", &ExpandTest::rooms_, {"r1"}, "rooms_tags",
       {"rooms_tags[t2 t1]"}},
      {"a missing target leaves no entry", &ExpandTest::rooms_, {"r3"}, "rooms_hotel,rooms_tags", {""}},
      {"nesting shares the common beginning", &ExpandTest::rooms_, {"r1"},
       " rooms_hotel , rooms_hotel.hotels_group,rooms_tags", {"rooms_hotel{h1(hotels_group{g1})};rooms_tags[t2 t1]"}},
      {"a nested path alone expands its first segment too", &ExpandTest::rooms_, {"r2"}, "rooms_hotel.hotels_group",
       {"rooms_hotel{h1(hotels_group{g1})}"}},
      {"back-relation over a single relation", &ExpandTest::hotels_, {"h1", "h2"}, "rooms_via_rooms_hotel",
       {"rooms_via_rooms_hotel[r1 r2]", ""}},
      {"back-relation over a multiple relation", &ExpandTest::tags_, {"t1", "t2"}, "rooms_via_rooms_tags",
       {"rooms_via_rooms_tags[r1]", "rooms_via_rooms_tags[r1 r2]"}},
      {"back-relation, then forward again", &ExpandTest::groups_, {"g1"}, "hotels_via_hotels_group.rooms_via_rooms_hotel",
       {"hotels_via_hotels_group[h1(rooms_via_rooms_hotel[r1 r2])]"}},
      {"six segments", &ExpandTest::nodes_, {"n1"}, sixDeep,
       {"nodes_next{n2(nodes_next{n3(nodes_next{n4(nodes_next{n5(nodes_next{n6(nodes_next{n7})})})})})}"}},
      {"seven segments", &ExpandTest::nodes_, {"n1"}, sixDeep + ".nodes_next", {""}, true},
      {"the end of a chain", &ExpandTest::nodes_, {"n8"}, "nodes_next", {""}},
      {"blank text", &ExpandTest::rooms_, {"r1"}, " , ", {""}},
      {"unknown field fails every path", &ExpandTest::rooms_, {"r1"}, "rooms_hotel,rooms_nope", {""}, true},
      {"not a relation", &ExpandTest::rooms_, {"r1"}, "rooms_no", {""}, true},
      {"hidden relation", &ExpandTest::rooms_, {"r1"}, "rooms_owner", {""}, true},
      {"empty segment", &ExpandTest::rooms_, {"r1"}, "rooms_hotel..hotels_group", {""}, true},
      {"back-relation to another collection", &ExpandTest::tags_, {"t1"}, "rooms_via_rooms_hotel", {""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> rs = records(this->*c.collection, c.ids);
    // Stops before the loop below would index want by a record that has no counterpart.
    ASSERT_EQ(rs.size(), c.want.size());
    Error err = ExpandRecords(db_, rs, c.expand);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << (err ? err.Text() : "");
    // Runs for failing cases too, which is how a partly applied expansion would be noticed.
    for (size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(describe(rs[i]), c.want[i]) << rs[i].Id();
  }
}

TEST_F(ExpandTest, OneReadPerPathSegment) {
  std::vector<std::string> statements;
  instance_->SetStatementHook([&](std::string_view sql) { statements.emplace_back(sql); });
  std::vector<Record> rs = records(rooms_, {"r1", "r2", "r3"});
  // Drops the statements used to load the rooms, so that only those of the expansion are counted.
  statements.clear();
  // Two of the three paths begin with rooms_hotel, which must be read once for both. The targets
  // of all three rooms are fetched together, and the dangling id in r3 costs no extra statement.
  ASSERT_FALSE(ExpandRecords(db_, rs, "rooms_hotel.hotels_group,rooms_tags,rooms_hotel.rooms_via_rooms_hotel"));
  instance_->SetStatementHook({});
  // rooms_hotel, hotels_group, rooms_via_rooms_hotel and rooms_tags, whatever the number of rooms.
  EXPECT_EQ(statements.size(), 4u);
  // The shared hotel carries both nested expansions, in the order the paths were given.
  EXPECT_EQ(describe(rs[0]),
            "rooms_hotel{h1(hotels_group{g1};rooms_via_rooms_hotel[r1 r2])};rooms_tags[t2 t1]");
}

TEST_F(ExpandTest, ExportedWithoutHiddenFields) {
  Record room = records(rooms_, {"r1"}).front();
  ASSERT_FALSE(ExpandRecord(db_, room, "rooms_hotel,rooms_tags"));
  // The public form is exported, and hiding has to reach into the attached records as well as the
  // room itself.
  const boost::json::object out = ToJSON(room.PublicExport());
  ASSERT_TRUE(out.contains("expand")) << boost::json::serialize(out);
  const boost::json::object& expand = out.at("expand").as_object();
  const boost::json::object& hotel = expand.at("rooms_hotel").as_object();
  EXPECT_EQ(hotel.at("hotels_name"), boost::json::value("H1"));
  EXPECT_EQ(hotel.at("collectionName"), boost::json::value("hotels"));
  EXPECT_FALSE(hotel.contains("hotels_secret"));
  // The relation holds three ids, but zz has no record, so two entries are exported.
  EXPECT_EQ(expand.at("rooms_tags").as_array().size(), 2u);
  // The room's own hidden relation stays out as well.
  EXPECT_FALSE(out.contains("rooms_owner"));

  // A record without expansions exports no member for them.
  Record plain = records(rooms_, {"r2"}).front();
  EXPECT_FALSE(ToJSON(plain.PublicExport()).contains("expand"));
}

}  // namespace
}  // namespace kiln::db
