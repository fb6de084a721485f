/*
 * Runs collections through save, lookup and delete against a real database and compares three
 * views of the result: the stored definition, the table columns and the indexes. Saving a changed
 * definition alters the table to match, with fields paired by id so that a renamed column keeps
 * its data. Other tests check that transactions and snapshots see the right set of collections,
 * and that a refused change leaves other tables alone. The fixture's db_ handle is shared by all
 * steps of a test.
 */
#include "kiln/db/collections.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kiln::db {
namespace {

using testing::DbTest;

Field textField(std::string id, std::string name) {
  Field f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.type = FieldType::kText;
  return f;
}

// maxSelect decides how the column stores its value: with 1 it holds the plain text, with more it
// holds a JSON array. The schema sync test switches between the two.
Field selectField(std::string id, std::string name, int64_t maxSelect) {
  Field f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.type = FieldType::kSelect;
  f.values = {"a", "b", "c"};
  f.maxSelect = maxSelect;
  return f;
}

std::vector<std::string> columnsOf(const Db& db, std::string_view table) {
  std::vector<std::string> out;
  auto rows = db.NewQuery("SELECT name FROM pragma_table_info({:t}) ORDER BY cid").Bind("t", std::string(table)).All();
  for (const auto& r : *rows) out.push_back(r.Text("name"));
  return out;
}

// Indexes that SQLite creates by itself for key and unique constraints have a NULL sql and are
// left out. The table name is compared with exact case, so it must be given as stored, for example
// "Rooms_v2".
std::vector<std::string> indexesOf(const Db& db, std::string_view table) {
  std::vector<std::string> out;
  auto rows = db.NewQuery("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name={:t} AND sql IS NOT NULL ORDER BY name")
                  .Bind("t", std::string(table))
                  .All();
  for (const auto& r : *rows) out.push_back(r.Text("name"));
  return out;
}

class CollectionsTest : public DbTest {
 protected:
  // NewBase already supplies the id field, so the positions are id 0, rooms_no 1, rooms_tags 2,
  // and the next field pushed is 3. The error keys in ValidationRefuses rely on this order.
  Collection rooms() {
    Collection c = Collection::NewBase("rooms");
    c.fields.push_back(textField("f_no", "rooms_no"));
    c.fields.push_back(selectField("f_tags", "rooms_tags", 1));
    c.indexes = {"CREATE INDEX idx_rooms_no ON rooms (rooms_no)"};
    return c;
  }
};

TEST_F(CollectionsTest, SaveCreatesTableAndLookupsFindIt) {
  Collection c = rooms();
  ASSERT_FALSE(SaveCollection(db_, c)) << SaveCollection(db_, c).Text();
  EXPECT_EQ(columnsOf(db_, "rooms"), (std::vector<std::string>{"id", "rooms_no", "rooms_tags"}));
  EXPECT_EQ(indexesOf(db_, "rooms"), (std::vector<std::string>{"idx_rooms_no"}));
  EXPECT_FALSE(c.created.empty());

  // The same collection must be found by id, by name, and by name in another case.
  for (std::string_view key : {std::string_view(c.id), std::string_view("rooms"), std::string_view("ROOMS")}) {
    auto found = FindCollectionByNameOrId(db_, key);
    ASSERT_TRUE(found.ok()) << key;
    EXPECT_EQ((*found)->id, c.id);
    // The stored index text is kept byte for byte.
    EXPECT_EQ((*found)->indexes, c.indexes);
  }
  auto missing = FindCollectionByNameOrId(db_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNoRows()));

  // A second instance on the same data sees the collection after a restart.
  ASSERT_FALSE(instance_->ResetBootstrapState());
  ASSERT_FALSE(instance_->Bootstrap());
  db_ = instance_->Root();
  auto again = FindCollectionByNameOrId(db_, "rooms");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ToJSON(), c.ToJSON());
}

TEST_F(CollectionsTest, SchemaSyncKeepsDataByFieldId) {
  Collection c = rooms();
  ASSERT_FALSE(SaveCollection(db_, c));
  ASSERT_TRUE(db_.NewQuery("INSERT INTO rooms (id, rooms_no, rooms_tags) VALUES ('r1', '101', 'a'), ('r2', '102', '')")
                  .Execute()
                  .ok());

  // Rename a field, drop another, add one, turn the single select into a multiple one, and
  // rename the collection: indexes follow the rename.
  Collection next = c;
  next.name = "Rooms_v2";
  // Only the name changes and the id stays, which is what makes this a rename; a new id would make
  // it a dropped and an added column.
  next.FieldById("f_no")->name = "rooms_number";
  next.FieldById("f_tags")->maxSelect = 3;
  next.fields.push_back(textField("f_new", "rooms_note"));
  // The statement already names the new column but still the old table. The save puts in the new
  // table name and writes the result back into next, as the check on next.indexes shows.
  next.indexes = {"CREATE INDEX idx_rooms_no ON rooms (rooms_number)"};
  Error err = SaveCollection(db_, next);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(next.indexes, (std::vector<std::string>{"CREATE INDEX idx_rooms_no ON Rooms_v2 (rooms_number)"}));
  EXPECT_EQ(columnsOf(db_, "Rooms_v2"), (std::vector<std::string>{"id", "rooms_number", "rooms_tags", "rooms_note"}));
  EXPECT_EQ(indexesOf(db_, "Rooms_v2"), (std::vector<std::string>{"idx_rooms_no"}));
  auto rows = db_.NewQuery("SELECT id, rooms_number, rooms_tags, rooms_note FROM Rooms_v2 ORDER BY id").All();
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text("rooms_number"), "101");
  // Turning single into multiple wraps the value, 'a' into ["a"], and an empty value becomes the
  // empty list, not a list with one empty string.
  EXPECT_EQ((*rows)[0].Text("rooms_tags"), "[\"a\"]");
  EXPECT_EQ((*rows)[1].Text("rooms_tags"), "[]");
  EXPECT_EQ((*rows)[0].Text("rooms_note"), "");

  // Back to single: the last element, or '' for an empty list; dropping a field drops its column.
  ASSERT_TRUE(db_.NewQuery("UPDATE Rooms_v2 SET rooms_tags = '[\"a\",\"c\"]' WHERE id = 'r1'").Execute().ok());
  Collection single = next;
  single.FieldById("f_tags")->maxSelect = 1;
  // The field pushed last is f_new, so this drops rooms_note.
  single.fields.pop_back();
  ASSERT_FALSE(SaveCollection(db_, single));
  rows = db_.NewQuery("SELECT * FROM Rooms_v2 ORDER BY id").All();
  ASSERT_TRUE(rows.ok());
  // Of ["a","c"] the last element "c" is kept, not the first.
  EXPECT_EQ((*rows)[0].Text("rooms_tags"), "c");
  EXPECT_EQ((*rows)[1].Text("rooms_tags"), "");
  // The query selects all columns, so a null result from Find means that the column itself is
  // gone, not that its value is empty.
  EXPECT_EQ((*rows)[0].Find("rooms_note"), nullptr);
}

TEST_F(CollectionsTest, RollbackLeavesTableAndCacheUnchanged) {
  Collection c = rooms();
  ASSERT_FALSE(SaveCollection(db_, c));
  const Error boom = Error::New("boom");
  Error err = db_.RunInTransaction([&](const Db& tx) -> Error {
    Collection next = c;
    next.name = "renamed";
    next.fields.push_back(textField("f_x", "x"));
    // KILN_TRY leaves the callback with the error if the save fails, so the lookups below run only
    // after both saves succeeded.
    KILN_TRY(SaveCollection(tx, next));
    Collection other = Collection::NewBase("other");
    KILN_TRY(SaveCollection(tx, other));
    // Inside the transaction lookups see its own changes.
    EXPECT_TRUE(FindCollectionByNameOrId(tx, "renamed").ok());
    EXPECT_TRUE(FindCollectionByNameOrId(tx, "other").ok());
    // Outside they do not.
    EXPECT_FALSE(FindCollectionByNameOrId(db_, "renamed").ok());
    // Both saves worked; returning an error is what makes the transaction roll back.
    return boom;
  });
  // Getting boom itself back also proves that the callback ran to its end and did not stop at a
  // failed save.
  EXPECT_TRUE(err.Is(boom));
  auto found = FindCollectionByNameOrId(db_, "rooms");
  ASSERT_TRUE(found.ok());
  // The three fields of rooms(), without the f_x that was added in the transaction.
  EXPECT_EQ((*found)->fields.size(), 3u);
  EXPECT_FALSE(FindCollectionByNameOrId(db_, "other").ok());
  EXPECT_FALSE(FindCollectionByNameOrId(db_, "renamed").ok());
  EXPECT_EQ(columnsOf(db_, "rooms"), (std::vector<std::string>{"id", "rooms_no", "rooms_tags"}));
  EXPECT_TRUE(columnsOf(db_, "other").empty());
}

TEST_F(CollectionsTest, SnapshotSeesCollectionsOfItsMoment) {
  Collection c = rooms();
  ASSERT_FALSE(SaveCollection(db_, c));
  // The snapshot is opened between the two saves, so it must know the first collection and not the
  // second, even though db_ finds both.
  auto snap = db_.BeginReadSnapshot();
  ASSERT_TRUE(snap.ok());
  Collection later = Collection::NewBase("later");
  ASSERT_FALSE(SaveCollection(db_, later));
  EXPECT_TRUE(FindCollectionByNameOrId(snap->db(), "rooms").ok());
  // The exact error matters: a snapshot that could not be read at all would fail too, but not with
  // ErrNoRows.
  EXPECT_TRUE(FindCollectionByNameOrId(snap->db(), "later").error().Is(ErrNoRows()));
  EXPECT_TRUE(FindCollectionByNameOrId(db_, "later").ok());
}

TEST_F(CollectionsTest, UpstreamDefinitionOverShell) {
  // A shell with the upstream's name and id, then the upstream definition decoded over it; its id
  // field carries another field id than the shell's, which must keep the id column and its rows.
  Collection shell = Collection::NewBase("qeva_rooms");
  shell.id = "up_rooms_01";
  ASSERT_FALSE(SaveCollection(db_, shell));
  ASSERT_TRUE(db_.NewQuery("INSERT INTO qeva_rooms (id) VALUES ('abcdefghijklmno')").Execute().ok());
  const std::string definition = R"J({"id":"up_rooms_01","name":"qeva_rooms","type":"base","system":false,
    "listRule":"","viewRule":"","createRule":null,"updateRule":null,"deleteRule":null,
    "fields":[{"id":"up_fid_1","name":"id","type":"text","system":true,"required":true,"primaryKey":true,
               "min":15,"max":15,"pattern":"^[a-z0-9]+$","autogeneratePattern":"[a-z0-9]{15}"},
              {"id":"up_fid_2","name":"rooms_no","type":"text","max":32,"upstreamOnly":{"a":1}}],
    "indexes":["CREATE UNIQUE INDEX idx_qeva_rooms_no ON qeva_rooms (rooms_no)"],
    "created":"2020-01-01 00:00:00.000Z","updated":"2020-01-01 00:00:00.000Z","someOption":[1,2]})J";
  // The first dereference opens the result, the second follows the pointer in it. The collection
  // is copied, so decoding over it does not touch the one that the lookup returned.
  Collection decoded = **FindCollectionByNameOrId(db_, "up_rooms_01");
  ASSERT_FALSE(DecodeCollectionJSONOver(decoded, definition));
  // The definition sets listRule and viewRule to "", which counts as a rule being present. They
  // are removed before the save, and the last check of this test expects none in the stored
  // collection.
  decoded.UnsetRules();
  Error err = SaveCollection(db_, decoded);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(columnsOf(db_, "qeva_rooms"), (std::vector<std::string>{"id", "rooms_no"}));
  // The row inserted under the shell is still there, although the id field now has the field id
  // up_fid_1.
  EXPECT_EQ(db_.NewQuery("SELECT count(*) AS n FROM qeva_rooms").One()->Int("n"), 1);

  // Decoding the same definition over the stored collection changes nothing but the stamps.
  auto stored = *FindCollectionByNameOrId(db_, "qeva_rooms");
  Collection again = *stored;
  ASSERT_FALSE(DecodeCollectionJSONOver(again, definition));
  again.UnsetRules();
  // The definition brings its own created and updated values, so both are taken out on either side
  // before comparing.
  auto strip = [](const Collection& c) {
    auto o = c.ToJSON();
    o.erase("created");
    o.erase("updated");
    return o;
  };
  EXPECT_EQ(strip(again), strip(*stored));
  // A member the field type does not use is kept in extra and must survive the save and the
  // lookup.
  EXPECT_EQ(stored->FieldByName("rooms_no")->extra.at("upstreamOnly"), boost::json::value({{"a", 1}}));
  EXPECT_FALSE(stored->listRule.has_value());
}

TEST_F(CollectionsTest, ValidationRefuses) {
  Collection hotels = Collection::NewBase("hotels");
  ASSERT_FALSE(SaveCollection(db_, hotels));
  Collection base = rooms();
  ASSERT_FALSE(SaveCollection(db_, base));

  struct Case {
    const char* name;
    // Edits a copy of the saved base, so a case such as a changed field type or a removed system
    // field is judged against the stored definition.
    std::function<void(Collection&)> change;
    // The path of the offending member with zero-based positions: "fields.3.name" is the name of
    // the fourth field, the one a case pushed after the three of rooms().
    std::string wantKey;
  };
  const Case cases[] = {
      {"name with a quote", [](Collection& c) { c.name = "rooms\"x"; }, "name"},
      {"name taken ignoring case", [](Collection& c) { c.name = "HOTELS"; }, "name"},
      {"sqlite_ prefix", [](Collection& c) { c.name = "sqlite_x"; }, "name"},
      {"underscore for non-system", [](Collection& c) { c.name = "_x"; }, "name"},
      {"id with a slash", [](Collection& c) { c.id = "a/b"; }, "id"},
      {"auth type", [](Collection& c) { c.type = "auth"; }, "type"},
      {"field type change", [](Collection& c) { c.FieldById("f_no")->type = FieldType::kNumber; }, "fields.1.type"},
      {"duplicate field name ignoring case", [](Collection& c) { c.fields.push_back(textField("f_dup", "ROOMS_NO")); },
       "fields.3.name"},
      {"reserved field name", [](Collection& c) { c.fields.push_back(textField("f_e", "expand")); }, "fields.3.name"},
      {"bad field name", [](Collection& c) { c.fields.push_back(textField("f_b", "a b")); }, "fields.3.name"},
      {"system field removed", [](Collection& c) { c.fields.erase(c.fields.begin()); }, "fields"},
      {"relation to a missing collection",
       [](Collection& c) {
         // Apart from collectionId the field is well formed, so the error has to come from the
         // lookup of the target.
         Field f;
         f.id = "f_rel";
         f.name = "rooms_hotel";
         f.type = FieldType::kRelation;
         f.collectionId = "nope";
         f.maxSelect = 1;
         c.fields.push_back(f);
       },
       "fields.3.collectionId"},
      {"index on another table", [](Collection& c) { c.indexes = {"CREATE INDEX i ON hotels (id)"}; }, "indexes.0"},
      {"index on an unknown column", [](Collection& c) { c.indexes = {"CREATE INDEX i ON rooms (nope)"}; }, "indexes.0"},
      {"index with trailing statement",
       [](Collection& c) { c.indexes = {"CREATE INDEX i ON rooms (rooms_no); DROP TABLE hotels"}; }, "indexes.0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Collection c = base;
    tc.change(c);
    Error err = SaveCollection(db_, c);
    ASSERT_TRUE(err);
    // The cast tells a refusal by validation from another failure, such as an error of the
    // database. The check below asks for the expected key and lets further keys pass.
    const auto* v = err.As<ValidationErrors>();
    ASSERT_NE(v, nullptr) << err.Text();
    EXPECT_TRUE(v->errors.count(tc.wantKey)) << err.Text();
  }
  // The last case carried a DROP TABLE hotels behind its index statement; the collection and its
  // table must both still exist.
  EXPECT_TRUE(FindCollectionByNameOrId(db_, "hotels").ok());
  EXPECT_EQ(columnsOf(db_, "hotels"), (std::vector<std::string>{"id"}));

  // Without validation a type change that keeps the TEXT column is only metadata; identifiers and
  // index statements are still checked.
  Collection converted = base;
  Field* f = converted.FieldById("f_tags");
  f->type = FieldType::kText;
  ASSERT_FALSE(SaveNoValidateCollection(db_, converted));
  EXPECT_EQ((*FindCollectionByNameOrId(db_, "rooms"))->FieldById("f_tags")->type, FieldType::kText);
  Collection unsafe = base;
  unsafe.indexes = {"CREATE INDEX i ON rooms (rooms_no); DROP TABLE hotels"};
  EXPECT_TRUE(SaveNoValidateCollection(db_, unsafe));
}

TEST_F(CollectionsTest, DeleteRefusesReferencedAndSystem) {
  Collection hotels = Collection::NewBase("hotels");
  ASSERT_FALSE(SaveCollection(db_, hotels));
  Collection c = rooms();
  Field rel;
  rel.id = "f_rel";
  rel.name = "rooms_hotel";
  rel.type = FieldType::kRelation;
  // A relation points at its target by collection id, not by name.
  rel.collectionId = hotels.id;
  rel.maxSelect = 1;
  c.fields.push_back(rel);
  ASSERT_FALSE(SaveCollection(db_, c));
  // Refused because the relation in rooms points here. The same call succeeds at the end of the
  // test, once rooms has been deleted.
  EXPECT_TRUE(DeleteCollection(db_, hotels));

  Collection sys = Collection::NewBase("_sys");
  // Must be set before the save, since a leading underscore is refused for a collection that is
  // not a system one.
  sys.system = true;
  ASSERT_FALSE(SaveCollection(db_, sys));
  EXPECT_TRUE(DeleteCollection(db_, sys));

  // Files of a collection live in a folder named after its id. The nested folder makes sure that
  // the delete has to remove a whole tree and not just an empty directory.
  auto dir = db_.StorageRoot() / c.id;
  std::filesystem::create_directories(dir / "r1");
  ASSERT_FALSE(DeleteCollection(db_, c));
  EXPECT_FALSE(FindCollectionByNameOrId(db_, "rooms").ok());
  EXPECT_TRUE(columnsOf(db_, "rooms").empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
  ASSERT_FALSE(DeleteCollection(db_, hotels));
}

}  // namespace
}  // namespace kiln::db
