/*
 * Checks how a collection definition is read from JSON, written again, and patched by decoding a
 * partial definition over an existing one. The tests share one full definition: it must survive a
 * round trip, serve as the base that each patch is merged into, and stay as it was when a patch is
 * refused. The last test covers the form of record ids.
 */
#include "kiln/db/collection.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kiln::db {
namespace {

namespace json = boost::json;

// The shared base of the decode tests. Members such as futureOption inside a field and authExtra
// at the top are there to be carried along, and the four fields give the patches something to
// match by id or by name and type.
constexpr std::string_view kDefinition = R"J({
  "id": "pbc_rooms0000001", "name": "rooms", "type": "base", "system": false,
  "listRule": "", "viewRule": null, "createRule": null, "updateRule": null, "deleteRule": null,
  "fields": [
    {"id": "text_record_id", "name": "id", "type": "text", "system": true, "hidden": false, "required": true,
     "presentable": false, "min": 15, "max": 15, "pattern": "^[a-z0-9]+$", "primaryKey": true,
     "autogeneratePattern": "[a-z0-9]{15}"},
    {"id": "f_no", "name": "rooms_no", "type": "text", "system": false, "hidden": false, "required": true,
     "presentable": true, "min": 0, "max": 64, "pattern": "", "primaryKey": false, "autogeneratePattern": "",
     "futureOption": {"x": [1, 2]}},
    {"id": "f_hotel", "name": "rooms_hotel", "type": "relation", "system": false, "hidden": false,
     "required": false, "presentable": false, "collectionId": "pbc_hotels", "cascadeDelete": false,
     "minSelect": 0, "maxSelect": 1},
    {"id": "f_price", "name": "rooms_price", "type": "number", "system": false, "hidden": false,
     "required": false, "presentable": false, "min": null, "max": 1.5, "onlyInt": false}
  ],
  "indexes": ["CREATE INDEX idx_rooms_no ON rooms (rooms_no)"],
  "created": "2024-01-01 00:00:00.000Z", "updated": "2024-01-02 00:00:00.000Z",
  "viewQuery": "", "authExtra": {"k": true}
})J";

TEST(CollectionJSON, RoundTripKeepsUnknownMembers) {
  auto c = DecodeCollectionJSON(kDefinition);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->id, "pbc_rooms0000001");
  // An empty rule and a null rule are different states: "" is a rule that is present, null leaves
  // the optional without a value.
  EXPECT_EQ(c->listRule, std::optional<std::string>(""));
  EXPECT_FALSE(c->viewRule.has_value());
  ASSERT_EQ(c->fields.size(), 4u);
  EXPECT_TRUE(c->fields[0].IsIdField());
  // The JSON member "max" is stored by field type: as maxLength for a text field, as maxNumber for
  // a number field.
  EXPECT_EQ(c->fields[1].maxLength, 64);
  EXPECT_EQ(c->fields[2].collectionId, "pbc_hotels");
  EXPECT_FALSE(c->fields[3].minNumber.has_value());
  EXPECT_EQ(c->fields[3].maxNumber, 1.5);
  // Encoding and decoding again is stable, unknown members included.
  json::value want = json::parse(kDefinition);
  json::value got = c->ToJSON();
  // Boost.JSON compares objects without regard to member order, so this checks content and not the
  // order of writing.
  EXPECT_EQ(got, want) << c->ToJSONText();
}

TEST(CollectionJSON, DecodeOverExisting) {
  auto base = DecodeCollectionJSON(kDefinition);
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* name;
    std::string_view patch;
    std::function<void(const Collection&)> check;
  };
  const Case cases[] = {
      {"absent members keep their value", R"({"name": "rooms2"})",
       [](const Collection& c) {
         EXPECT_EQ(c.name, "rooms2");
         EXPECT_EQ(c.fields.size(), 4u);
         EXPECT_EQ(c.listRule, std::optional<std::string>(""));
       }},
      {"field matched by id is updated and renamed", R"({"fields": [{"id": "f_no", "name": "rooms_number"}]})",
       [](const Collection& c) {
         // The id field is put back first because the list lacks it.
         ASSERT_EQ(c.fields.size(), 2u);
         EXPECT_TRUE(c.fields[0].IsIdField());
         EXPECT_EQ(c.fields[1].id, "f_no");
         EXPECT_EQ(c.fields[1].name, "rooms_number");
         // The patch gives no "max", so the 64 of the base stays: a matched field is merged member
         // by member, not replaced.
         EXPECT_EQ(c.fields[1].maxLength, 64);
       }},
      {"field without id but same name and type keeps its id",
       R"({"fields": [{"name": "rooms_no", "type": "text", "max": 10}, {"name": "extra", "type": "bool"}]})",
       [](const Collection& c) {
         // Three fields: the id field that was put back, the matched rooms_no and the new extra.
         ASSERT_EQ(c.fields.size(), 3u);
         EXPECT_EQ(c.fields[1].id, "f_no");
         EXPECT_EQ(c.fields[1].maxLength, 10);
         EXPECT_FALSE(c.fields[2].id.empty());
         EXPECT_NE(c.fields[2].id, "f_no");
       }},
      {"same name but another type is a new field", R"({"fields": [{"name": "rooms_no", "type": "number"}]})",
       [](const Collection& c) {
         ASSERT_EQ(c.fields.size(), 2u);
         EXPECT_NE(c.fields[1].id, "f_no");
       }},
      {"rules can be unset", R"({"listRule": null})",
       [](const Collection& c) { EXPECT_FALSE(c.listRule.has_value()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Collection c = *base;
    // An Error is true when something failed, so ASSERT_FALSE here means that decoding succeeded.
    ASSERT_FALSE(DecodeCollectionJSONOver(c, tc.patch));
    tc.check(c);
  }
}

// Some of these patches fail late: the one for f_no matches an existing field and breaks only at
// "max". The comparison with the base would show a change applied before the error was found.
TEST(CollectionJSON, RefusesBadInputAndLeavesTargetUnchanged) {
  const std::string_view cases[] = {
      R"({"fields": [{"id": "x", "name": "a", "type": "geoPoint"}]})",
      R"({"fields": [{"name": "a"}]})",
      R"({"name": 5})",
      R"({"listRule": 1})",
      R"({"indexes": [1]})",
      R"({"fields": [{"id": "f_no", "max": "ten"}]})",
      R"([])",
      R"({"name": )",
  };
  auto base = DecodeCollectionJSON(kDefinition);
  ASSERT_TRUE(base.ok());
  for (auto patch : cases) {
    SCOPED_TRACE(patch);
    Collection c = *base;
    EXPECT_TRUE(DecodeCollectionJSONOver(c, patch));
    EXPECT_EQ(c.ToJSON(), base->ToJSON());
  }
}

TEST(NewRecordId, Form) {
  for (int i = 0; i < 50; ++i) {
    std::string id = NewRecordId();
    EXPECT_TRUE(IsRecordIdForm(id)) << id;
  }
  // Fifteen letters in upper case, then fourteen and sixteen in lower case: both the character set
  // and the exact length count.
  EXPECT_FALSE(IsRecordIdForm("ABCDEFGHIJKLMNO"));
  EXPECT_FALSE(IsRecordIdForm("abcdefghijklmn"));
  EXPECT_FALSE(IsRecordIdForm("abcdefghijklmnop"));
}

}  // namespace
}  // namespace kiln::db
