/*
 * Drives ApplySchemas, which turns an upstream list of collection schemas into local tables,
 * through acceptance, refusal and rollback. A response first passes checks on contract, identity,
 * digests and dependencies, and its definitions are then applied in name order. SchemaTest covers
 * those stages, retirement and index statements, while ConversionTest starts from four typed
 * fields on hotels and changes one at a time. Refusals are matched on their message, and most are
 * also checked against a Snapshot() taken beforehand. In TwoCollections() rooms is entry 0 and
 * hotels entry 1, which the edits below rely on.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kiln/db/collections.h"
#include "store/own_tables.h"
#include "store/store.h"
#include "store_test_util.h"

namespace slot::store {
namespace {

using testing::HotelsDefinition;
using testing::kHotelsId;
using testing::kRoomsId;
using testing::MakeSchema;
using testing::RoomsDefinition;
using testing::StoreTest;
using testing::TwoCollections;
using Schemas = std::vector<upstream::CollectionSchema>;

// Adds to the store fixture a status lookup that can't crash on a missing entry and a raw insert
// that bypasses the store.
class SchemaTest : public StoreTest {
 protected:
  // A failed lookup comes back as its error text in angle brackets, so a comparison with "active"
  // or "retired" fails with a readable message instead of dereferencing an empty result.
  std::string SyncStatus(std::string_view name) {
    auto sc = store_->SyncCollection(name);
    return sc.ok() ? sc->Status : "<" + sc.error().Text() + ">";
  }
  // Inserts rows into a mirrored collection directly.
  void Insert(std::string_view table, std::string_view columns, std::string_view values) {
    // Only the table name is quoted. Columns and values are pasted in as SQL, so text values must
    // bring their own single quotes, as in "'r1', '101', 1".
    auto n = db_.NewQuery("INSERT INTO " + db::QuoteIdentUnchecked(table) + " (" + std::string(columns) + ") VALUES (" +
                          std::string(values) + ")")
                 .Execute();
    ASSERT_TRUE(n.ok()) << n.error().Text();
  }
};

TEST_F(SchemaTest, ChecksRefuseBeforeWritingAnything) {
  // A local table that is not a mirror.
  db::Collection app = db::Collection::NewBase("tav3_notes");
  // Saved without a row in slot_sync_collections, which is what makes it local. The "local app
  // table" case asks for it in upper case, so the name match has to ignore case.
  ASSERT_FALSE(db::SaveCollection(db_, app));

  // Builds a new response for each case, so one edit can't leak into the next.
  auto base = [] { return TwoCollections(); };
  // One refusal: edit spoils an otherwise valid response and want is the full expected message,
  // which also pins down which check fired.
  struct Case {
    std::string_view name;
    std::string contract = "terminal.schema.v1";
    std::function<void(Schemas&)> edit;
    std::string want;
  };
  // Cases that aim past the digest checks build their entry with MakeSchema, which supplies
  // matching digests; the digest cases alter the stored value directly. The "schema digest" edit
  // turns a leading 'a' into 'b' and anything else into 'a', so the digest differs whatever it
  // was.
  const Case cases[] = {
      {"wrong contract", "terminal.schema.v2", [](Schemas&) {}, "不支持QEVA结构契约terminal.schema.v2"},
      {"contract in upper case", "TERMINAL.SCHEMA.V1", [](Schemas&) {}, "不支持QEVA结构契约TERMINAL.SCHEMA.V1"},
      {"own contract differs", "terminal.schema.v1", [](Schemas& s) { s[1].ContractVersion = "terminal.schema.v0"; },
       "QEVA结构契约缺少Collection身份"},
      {"empty name", "terminal.schema.v1", [](Schemas& s) { s[0].Collection.clear(); }, "QEVA结构契约缺少Collection身份"},
      {"empty id", "terminal.schema.v1", [](Schemas& s) { s[0].CollectionID.clear(); }, "QEVA结构契约缺少Collection身份"},
      {"id unsafe as a folder name", "terminal.schema.v1", [](Schemas& s) { s.push_back(MakeSchema("qeva_x", "CON", "{}")); },
       "QEVA Collection ID CON无效"},
      {"reserved name", "terminal.schema.v1",
       [](Schemas& s) { s.push_back(MakeSchema("slot_meta", "pbc_x", "{}")); }, "QEVA Collection slot_meta与插件内部表冲突"},
      {"remember sessions", "terminal.schema.v1",
       [](Schemas& s) { s.push_back(MakeSchema("slot_remember_sessions", "pbc_x", "{}")); },
       "QEVA Collection slot_remember_sessions与插件内部表冲突"},
      {"system prefix", "terminal.schema.v1", [](Schemas& s) { s.push_back(MakeSchema("_x", "pbc_x", "{}")); },
       "QEVA Collection _x与插件内部表冲突"},
      {"local app table", "terminal.schema.v1",
       [](Schemas& s) { s.push_back(MakeSchema("TAV3_NOTES", "pbc_x", "{}")); }, "QEVA Collection TAV3_NOTES与插件内部表冲突"},
      {"duplicate id", "terminal.schema.v1",
       [](Schemas& s) { s.push_back(MakeSchema("qeva_other", std::string(kRoomsId), "{}")); },
       "QEVA Collection ID pbc_rooms0000001重复"},
      {"schema digest", "terminal.schema.v1", [](Schemas& s) { s[1].SchemaSHA256[0] = s[1].SchemaSHA256[0] == 'a' ? 'b' : 'a'; },
       "QEVA Collection qeva_hotels结构摘要不一致"},
      {"upper-case digest", "terminal.schema.v1",
       [](Schemas& s) {
         // Digests are compared with case, so the right value in upper case is still refused. The
         // cast keeps std::toupper away from negative char values, for which its behaviour is
         // undefined.
         for (auto& ch : s[1].SchemaSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "QEVA Collection qeva_hotels结构摘要不一致"},
      {"empty policy", "terminal.schema.v1", [](Schemas& s) { s[0] = MakeSchema("qeva_rooms", std::string(kRoomsId), RoomsDefinition(), {"qeva_hotels"}, ""); },
       "QEVA Collection qeva_rooms写入策略摘要不一致"},
      {"invalid policy", "terminal.schema.v1", [](Schemas& s) { s[0] = MakeSchema("qeva_rooms", std::string(kRoomsId), RoomsDefinition(), {"qeva_hotels"}, "{"); },
       "QEVA Collection qeva_rooms写入策略摘要不一致"},
      {"policy digest", "terminal.schema.v1", [](Schemas& s) { s[0].MutationPolicySHA256 = s[1].SchemaSHA256; },
       "QEVA Collection qeva_rooms写入策略摘要不一致"},
      {"missing dependency", "terminal.schema.v1", [](Schemas& s) { s[1].Dependencies = {"qeva_brands"}; },
       "QEVA Collection qeva_hotels缺少Relation依赖qeva_brands"},
  };
  // Taken once, after tav3_notes is saved. Since no case may write, the same snapshot serves them
  // all.
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schemas s = base();
    c.edit(s);
    Error err = store_->ApplySchemas(c.contract, s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  // The same schema twice passes the checks.
  Schemas twice = base();
  // An exact repeat is accepted, unlike the "duplicate id" case, where the rooms id returns under
  // another name.
  twice.push_back(twice[1]);
  EXPECT_FALSE(store_->ApplySchemas("terminal.schema.v1", twice));
}

TEST_F(SchemaTest, CreatesCollectionsAndReapplyingWritesNothing) {
  // Rooms point at hotels but come first.
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", TwoCollections()));
  // Both tables must keep the upstream ids, because relations refer to their target by id and not
  // by name.
  for (auto [name, id] : {std::pair{"qeva_hotels", kHotelsId}, std::pair{"qeva_rooms", kRoomsId}}) {
    SCOPED_TRACE(name);
    auto c = db::FindCollectionByNameOrId(db_, name);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->id, id);
    EXPECT_EQ((*c)->name, name);
    // Whatever the definition says, the rules stay unset.
    EXPECT_FALSE((*c)->listRule);
    EXPECT_FALSE((*c)->viewRule);
    EXPECT_FALSE((*c)->createRule);
    EXPECT_FALSE((*c)->updateRule);
    EXPECT_FALSE((*c)->deleteRule);
    auto sc = store_->SyncCollection(name);
    ASSERT_TRUE(sc.ok()) << sc.error().Text();
    EXPECT_EQ(sc->Name, name);
    EXPECT_EQ(sc->CollectionID, id);
    EXPECT_EQ(sc->Status, "active");
    // These modes come from the policy that MakeSchema attaches by default, so they show that the
    // policy is stored and parsed back.
    EXPECT_EQ(sc->MutationPolicy.CreateMode, "proxy");
    EXPECT_EQ(sc->MutationPolicy.DeleteMode, "deny");
  }
  auto rooms = db::FindCollectionByNameOrId(db_, "qeva_rooms");
  // The link resolves to the hotels id although hotels comes after rooms in the response.
  EXPECT_EQ((*rooms)->FieldByName("room_hotel")->collectionId, kHotelsId);
  EXPECT_EQ((*rooms)->indexes, std::vector<std::string>{"CREATE INDEX idx_rooms_no ON qeva_rooms (room_no)"});

  const std::string before = Snapshot();
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", TwoCollections()));
  EXPECT_EQ(Snapshot(), before) << "an unchanged response writes nothing";

  // A name that was never applied is reported as ErrNoRows, which callers can tell apart from
  // other failures.
  auto missing = store_->SyncCollection("qeva_floors");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(db::ErrNoRows()));
}

TEST_F(SchemaTest, FailureRollsBackTheWholeResponse) {
  Schemas s = TwoCollections();
  // Applied in name order: hotels first, then rooms fails.
  const std::string badRooms = R"({"id":"pbc_rooms0000001","name":"qeva_rooms","type":"view"})";
  // Built anew with MakeSchema so that its digest matches. The refusal then comes from the "view"
  // type while applying, not from the earlier checks.
  s[0] = MakeSchema("qeva_rooms", std::string(kRoomsId), badRooms, {"qeva_hotels"});
  const std::string before = Snapshot();
  Error err = store_->ApplySchemas("terminal.schema.v1", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "QEVA Collection qeva_rooms定义身份或类型无效");
  EXPECT_EQ(Snapshot(), before);
  // Hotels was valid and came first, so its absence here, as a table and as a sync entry, shows
  // that one transaction spans the whole response.
  EXPECT_TRUE(db::FindCollectionByNameOrId(db_, "qeva_hotels").error().Is(db::ErrNoRows()));
  EXPECT_TRUE(db::FindCollectionById(db_, kRoomsId).error().Is(db::ErrNoRows()));
  EXPECT_TRUE(store_->SyncCollection("qeva_hotels").error().Is(db::ErrNoRows()));

  // A definition the framework cannot read.
  s[0] = MakeSchema("qeva_rooms", std::string(kRoomsId),
                    R"({"id":"pbc_rooms0000001","name":"qeva_rooms","fields":[{"id":"x","name":"x","type":"geo"}]})",
                    {"qeva_hotels"});
  err = store_->ApplySchemas("terminal.schema.v1", s);
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. Only the store's own part of the message is fixed;
  // what follows comes from the framework's parser.
  EXPECT_EQ(err.Text().rfind("解析QEVA Collection qeva_rooms: ", 0), 0u) << err.Text();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SchemaTest, IdentityConflicts) {
  db::Collection local = db::Collection::NewBase("qeva_hotels");
  // Differs from kHotelsId, which is the conflict the first half of the test needs.
  local.id = "pbc_local0000001";
  ASSERT_FALSE(db::SaveCollection(db_, local));
  // Registered as a mirror, so the name check lets it through to the id check.
  ASSERT_FALSE(db_.NewQuery("INSERT INTO slot_sync_collections (id, slot_sync_collections_name, "
                            "slot_sync_collections_collection_id, slot_sync_collections_schema_sha256, "
                            "slot_sync_collections_policy_sha256, slot_sync_collections_policy, "
                            "slot_sync_collections_status) VALUES ('r1','qeva_hotels','pbc_local0000001','a','b','{}','retired')")
                   .Execute()
                   .error());
  Error err = store_->ApplySchemas("terminal.schema.v1", TwoCollections());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "本地Collection qeva_hotels已存在但ID与QEVA不一致");

  Schemas s = TwoCollections();
  // The reverse conflict: a new name claims the id that the local qeva_hotels table holds. This
  // entry replaces hotels in the response.
  s[1] = MakeSchema("qeva_brands", "pbc_local0000001", R"({"id":"pbc_local0000001","name":"qeva_brands"})");
  // Rooms depends on qeva_hotels, which is no longer in the response. Left in place, that
  // dependency would be refused first and hide the id conflict.
  s[0].Dependencies.clear();
  err = store_->ApplySchemas("terminal.schema.v1", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "QEVA Collection ID pbc_local0000001已被本地表qeva_hotels占用");

  // Same name, two ids: passes the checks, then stops at the shells.
  Schemas twice = {MakeSchema("qeva_floors", "pbc_floors000001", R"({"id":"pbc_floors000001","name":"qeva_floors"})"),
                   MakeSchema("qeva_floors", "pbc_floors000002", R"({"id":"pbc_floors000002","name":"qeva_floors"})")};
  // The ids differ, so the duplicate id check has nothing to catch. The first entry takes the
  // name, and the second then finds it held under another id.
  err = store_->ApplySchemas("terminal.schema.v1", twice);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "本地Collection qeva_floors已存在但ID与QEVA不一致");
}

TEST_F(SchemaTest, RetiresDroppedTablesAndReactivatesThem) {
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", TwoCollections()));
  Insert("qeva_rooms", "id, room_no, rooms_sync_ver", "'r1', '101', 1");
  // Entry 1 is hotels. A response is taken as the full list, so leaving rooms out is what retires
  // it.
  Schemas hotelsOnly = {TwoCollections()[1]};
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", hotelsOnly));
  EXPECT_EQ(SyncStatus("qeva_rooms"), "retired");
  EXPECT_EQ(SyncStatus("qeva_hotels"), "active");
  // Retiring changes the status only: the table and its row stay.
  EXPECT_TRUE(db::FindCollectionByNameOrId(db_, "qeva_rooms").ok());
  EXPECT_EQ(Count("qeva_rooms"), 1);

  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", TwoCollections()));
  EXPECT_EQ(SyncStatus("qeva_rooms"), "active");
  // The row inserted before retirement is still there, so reactivation reuses the old table
  // instead of creating it again.
  EXPECT_EQ(Count("qeva_rooms"), 1);
}

TEST_F(SchemaTest, IndexStatementsAreParsedStrictly) {
  // Returns a one-collection response whose only index is the given statement. Serializing it as a
  // JSON value escapes quotes, so any SQL text can be put in without breaking the definition.
  auto withIndex = [](std::string index) {
    std::string def = R"({"id":"pbc_hotels000001","name":"qeva_hotels","fields":[)"
                      R"({"id":"f_hname","name":"hotel_name","type":"text"},)"
                      R"({"id":"f_hj","name":"hotel_extra","type":"json"},)"
                      R"({"id":"f_hver","name":"hotels_sync_ver","type":"number"}],"indexes":[)" +
                      boost::json::serialize(boost::json::value(index)) + "]}";
    return Schemas{MakeSchema("qeva_hotels", std::string(kHotelsId), def)};
  };
  // A valid statement with an expression in it: the column list holds nested parentheses, a comma
  // inside a call and a quoted path, so splitting at each comma or stopping at the first closing
  // parenthesis would misread it.
  EXPECT_FALSE(store_->ApplySchemas(
      "terminal.schema.v1",
      withIndex("CREATE INDEX idx_hotel_kind ON qeva_hotels (hotel_name,json_extract(hotel_extra,'$.kind'))")));
  // Taken with the valid index in place, so each refusal below must also leave that index as it
  // was.
  const std::string before = Snapshot();
  // In turn: a second statement after the first, an index on another table, a trailing SQL
  // comment, and a unique index named idx_slot_meta_key.
  for (std::string bad : {"CREATE INDEX idx_h ON qeva_hotels (hotel_name); DROP TABLE slot_meta",
                          "CREATE INDEX idx_h ON slot_meta (slot_meta_key)",
                          "CREATE INDEX idx_h ON qeva_hotels (hotel_name) -- note",
                          "CREATE UNIQUE INDEX idx_slot_meta_key ON qeva_hotels (hotel_name)"}) {
    SCOPED_TRACE(bad);
    Error err = store_->ApplySchemas("terminal.schema.v1", withIndex(bad));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("应用QEVA Collection qeva_hotels结构: ", 0), 0u) << err.Text();
    // Covers more than the index: the DROP TABLE in the first statement must not have run either.
    EXPECT_EQ(Snapshot(), before);
  }
}

// Starts each test with four extra fields on hotels: owner as text, kind as a single select, tags
// as a select of up to two values, and room as a relation to rooms. Tests send the list again with
// the same field ids and one definition changed, so the store sees a type or target change on an
// existing field and not a new field.
class ConversionTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", Response(R"({"id":"f_owner","name":"owner","type":"text"},)"
                                                                     R"({"id":"f_kind","name":"kind","type":"select","values":["a","b"],"maxSelect":1},)"
                                                                     R"({"id":"f_tags","name":"tags","type":"select","values":["a","b"],"maxSelect":2},)"
                                                                     R"({"id":"f_room","name":"room","type":"relation","collectionId":"pbc_rooms0000001","maxSelect":1})")));
  }
  // Hotels, rooms and brands, with the given fields on hotels.
  Schemas Response(std::string_view hotelFields) {
    // HotelsDefinition puts the extra fields behind its own, hence the leading comma; hotelFields
    // must not start or end with one. Rooms and brands are sent each time because a relation may
    // be pointed only at a collection within the same response.
    return {MakeSchema("qeva_hotels", std::string(kHotelsId), HotelsDefinition("," + std::string(hotelFields))),
            MakeSchema("qeva_rooms", std::string(kRoomsId), RoomsDefinition()),
            MakeSchema("qeva_brands", "pbc_brands000001", R"({"id":"pbc_brands000001","name":"qeva_brands"})")};
  }
  // Loads the collection again on each call, so it sees the schema as last applied. The pointer
  // belongs to the collection held in hotels_, and the next call replaces that, so use the result
  // before calling again.
  const db::Field* HotelField(std::string_view name) {
    hotels_ = *db::FindCollectionByNameOrId(db_, "qeva_hotels");
    return hotels_->FieldByName(name);
  }
  // Keeps the loaded collection alive for the field pointer that HotelField returns.
  db::CollectionPtr hotels_;
};

TEST_F(ConversionTest, TextBecomesSingleRelation) {
  // The value has the form of a record id: 15 lower-case letters and digits. No brand with this id
  // exists, so the conversion looks at the form and not at whether the target record is there.
  Insert("qeva_hotels", "id, owner, hotels_sync_ver", "'h1', 'abcdefghij12345', 1");
  // Empty text means no link and must not block the conversion.
  Insert("qeva_hotels", "id, owner, hotels_sync_ver", "'h2', '', 1");
  const std::string rel = R"({"id":"f_owner","name":"owner","type":"relation","collectionId":"pbc_brands000001","maxSelect":1},)"
                          R"({"id":"f_kind","name":"kind","type":"select","values":["a","b"],"maxSelect":1},)"
                          R"({"id":"f_tags","name":"tags","type":"select","values":["a","b"],"maxSelect":2},)"
                          R"({"id":"f_room","name":"room","type":"relation","collectionId":"pbc_rooms0000001","maxSelect":1})";
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", Response(rel)));
  EXPECT_EQ(HotelField("owner")->type, db::FieldType::kRelation);
  EXPECT_EQ(HotelField("owner")->collectionId, "pbc_brands000001");
  // The stored text carries over unchanged as the single relation value.
  auto row = db_.NewQuery("SELECT owner FROM qeva_hotels WHERE id='h1'").One();
  EXPECT_EQ(row->Text("owner"), "abcdefghij12345");
}

TEST_F(ConversionTest, TextToRelationRefusals) {
  const std::string single = R"({"id":"f_owner","name":"owner","type":"relation","collectionId":"pbc_brands000001","maxSelect":1},)"
                             R"({"id":"f_kind","name":"kind","type":"select","values":["a","b"],"maxSelect":1},)"
                             R"({"id":"f_tags","name":"tags","type":"select","values":["a","b"],"maxSelect":2},)"
                             R"({"id":"f_room","name":"room","type":"relation","collectionId":"pbc_rooms0000001","maxSelect":1})";
  // Taken while hotels has no rows. The loop adds some, so they are deleted again before the final
  // comparison.
  const std::string before = Snapshot();
  // Each value misses the id form in one way: upper-case letters, 14 characters, and 16
  // characters.
  for (std::string bad : {"ABCDEFGHIJ12345", "abcdefghij1234", "abcdefghij123456"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(db_.NewQuery("DELETE FROM qeva_hotels").Execute().error());
    // A valid row sits beside the bad one, so one bad value is enough to refuse the change, and
    // the message has to name h9 rather than h1.
    Insert("qeva_hotels", "id, owner, hotels_sync_ver", "'h1', 'abcdefghij12345', 1");
    Insert("qeva_hotels", "id, owner, hotels_sync_ver", "'h9', '" + bad + "', 1");
    Error err = store_->ApplySchemas("terminal.schema.v1", Response(single));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "应用QEVA Collection qeva_hotels结构: 字段owner记录h9包含非记录ID文本，拒绝类型转换");
    EXPECT_EQ(HotelField("owner")->type, db::FieldType::kText);
  }
  ASSERT_FALSE(db_.NewQuery("DELETE FROM qeva_hotels").Execute().error());
  EXPECT_EQ(Snapshot(), before);

  std::string multi = single;
  // Replaces the first match, which belongs to owner because that field comes first; 13 is the
  // length of "maxSelect":1 with its quotes. A limit of 3 makes the relation multiple.
  multi.replace(multi.find("\"maxSelect\":1"), 13, "\"maxSelect\":3");
  Error err = store_->ApplySchemas("terminal.schema.v1", Response(multi));
  ASSERT_TRUE(err);
  // The table is empty at this point, so the refusal rests on the target type alone and not on
  // stored values.
  EXPECT_EQ(err.Text(), "应用QEVA Collection qeva_hotels结构: 字段owner不支持安全转换为单值关联");
}

TEST_F(ConversionTest, SingleSelectBecomesTextMultipleIsRefused) {
  Insert("qeva_hotels", "id, kind, hotels_sync_ver", "'h1', 'a', 1");
  const std::string text = R"({"id":"f_owner","name":"owner","type":"text"},)"
                           R"({"id":"f_kind","name":"kind","type":"text"},)"
                           R"({"id":"f_tags","name":"tags","type":"select","values":["a","b"],"maxSelect":2},)"
                           R"({"id":"f_room","name":"room","type":"relation","collectionId":"pbc_rooms0000001","maxSelect":1})";
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", Response(text)));
  EXPECT_EQ(HotelField("kind")->type, db::FieldType::kText);
  // The chosen option survives as plain text.
  EXPECT_EQ(db_.NewQuery("SELECT kind FROM qeva_hotels").One()->Text("kind"), "a");

  // Kind stays text here because the step above converted it, which leaves tags as the only
  // change.
  const std::string tagsText = R"({"id":"f_owner","name":"owner","type":"text"},)"
                               R"({"id":"f_kind","name":"kind","type":"text"},)"
                               R"({"id":"f_tags","name":"tags","type":"text"},)"
                               R"({"id":"f_room","name":"room","type":"relation","collectionId":"pbc_rooms0000001","maxSelect":1})";
  Error err = store_->ApplySchemas("terminal.schema.v1", Response(tagsText));
  // No row sets tags, so a multiple select is refused for its type even without data to lose.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("应用QEVA Collection qeva_hotels结构: ", 0), 0u) << err.Text();
  EXPECT_EQ(HotelField("tags")->type, db::FieldType::kSelect);
}

TEST_F(ConversionTest, RelationRedirect) {
  const std::string toBrands = R"({"id":"f_owner","name":"owner","type":"text"},)"
                               R"({"id":"f_kind","name":"kind","type":"select","values":["a","b"],"maxSelect":1},)"
                               R"({"id":"f_tags","name":"tags","type":"select","values":["a","b"],"maxSelect":2},)"
                               R"({"id":"f_room","name":"room","type":"relation","collectionId":"pbc_brands000001","maxSelect":1})";
  // Brands is part of the response, so room may move to it. The field stays a relation and only
  // its target changes.
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", Response(toBrands)));
  EXPECT_EQ(HotelField("room")->collectionId, "pbc_brands000001");

  // A target outside the response (a local table) is refused.
  db::Collection local = db::Collection::NewBase("tav3_notes");
  local.id = "pbc_notes0000001";
  // The table exists locally, which makes the refusal below about membership in the response and
  // not about a missing target.
  ASSERT_FALSE(db::SaveCollection(db_, local));
  std::string toLocal = toBrands;
  // Both ids are 16 characters long, and room holds the only brands id in this field list.
  // Response still adds the brands collection itself.
  toLocal.replace(toLocal.find("pbc_brands000001"), 16, "pbc_notes0000001");
  Error err = store_->ApplySchemas("terminal.schema.v1", Response(toLocal));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "应用QEVA Collection qeva_hotels结构: Relation room的新目标不属于本次QEVA结构");
  // The field keeps the target from the last accepted response.
  EXPECT_EQ(HotelField("room")->collectionId, "pbc_brands000001");
}

}  // namespace
}  // namespace slot::store
