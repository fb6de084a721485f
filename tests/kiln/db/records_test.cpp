/*
 * Tests how records get from input values to database rows and back: values are converted to the
 * kind their field calls for, a save validates the record and writes it, and reads decode rows
 * into records or exports. The fixture builds a hotels collection and a rooms collection that
 * refers to it. Rows are written through records, through direct row calls, or in raw SQL where a
 * stored value must be one that a record would not write. Several tests read the same rows in two
 * ways and require equal results, and the last covers how deletes treat records that refer to the
 * deleted one.
 */
#include "kiln/db/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include <algorithm>

#include "kiln/db/collections.h"
#include "test_util.h"

namespace kiln::db {
namespace {

using testing::DbTest;

Field makeField(std::string name, FieldType type, std::function<void(Field&)> opts = {}) {
  Field f;
  f.id = "f_" + name;
  f.name = std::move(name);
  f.type = type;
  if (opts) opts(f);
  return f;
}

TEST(PrepareValue, Table) {
  struct Case {
    const char* name;
    Field field;
    Value in;
    Value want;
    ValueSource src = ValueSource::kInput;
  };
  // Turns a field into a multiple one; without it, the relation case below takes a single value.
  auto multi = [](Field& f) { f.maxSelect = 5; };
  // A list given to a single relation keeps its first entry, and JSON list text given to a
  // multiple field loses its empty entry, so ["a","","b"] becomes a and b. Unreadable input is not
  // an error: it turns into 0 for a number and an unset date for a date. Input for a JSON field
  // that does not parse as JSON is quoted into a JSON string.
  const Case cases[] = {
      {"text from number", makeField("t", FieldType::kText), Value(1e6), Value("1e+06")},
      {"text from bool", makeField("t", FieldType::kText), Value(true), Value("true")},
      {"text from null", makeField("t", FieldType::kText), Value(), Value("")},
      {"number from text", makeField("n", FieldType::kNumber), Value("12.5"), Value(12.5)},
      {"number from bad text", makeField("n", FieldType::kNumber), Value("abc"), Value(0.0)},
      {"number from bool", makeField("n", FieldType::kNumber), Value(true), Value(1.0)},
      {"bool from T", makeField("b", FieldType::kBool), Value("T"), Value(true)},
      {"bool from yes", makeField("b", FieldType::kBool), Value("yes"), Value(false)},
      {"bool from number", makeField("b", FieldType::kBool), Value(int64_t{2}), Value(true)},
      {"date from text", makeField("d", FieldType::kDate), Value("2024-01-02 03:04:05.678Z"),
       Value(*ParseDateTime("2024-01-02T03:04:05.678Z"))},
      {"date from junk is unset", makeField("d", FieldType::kDate), Value("junk"), Value(DateTime{})},
      {"single relation from list", makeField("r", FieldType::kRelation), Value(std::vector<std::string>{"a", "b"}),
       Value("a")},
      {"multiple from text", makeField("s", FieldType::kSelect, multi), Value("a"), Value(std::vector<std::string>{"a"})},
      {"multiple from JSON text", makeField("s", FieldType::kSelect, multi), Value("[\"a\",\"\",\"b\"]"),
       Value(std::vector<std::string>{"a", "b"})},
      {"multiple from empty", makeField("s", FieldType::kSelect, multi), Value(""), Value(std::vector<std::string>{})},
      {"json text kept byte for byte", makeField("j", FieldType::kJson), Value("{ }"), Value(RawJson{"{ }"})},
      {"json plain text becomes a string", makeField("j", FieldType::kJson), Value("hi"), Value(RawJson{"\"hi\""})},
      {"json number", makeField("j", FieldType::kJson), Value(5.0), Value(RawJson{"5"})},
      {"json null", makeField("j", FieldType::kJson), Value(), Value(RawJson{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PrepareValue(c.field, c.in, c.src);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(PrintedForm(*got), PrintedForm(c.want));
    // The printed form alone would let a wrong kind pass, as the number 3 and the text 3 print the
    // same.
    EXPECT_EQ(got->kind(), c.want.kind());
  }
  // Stored JSON text that is not JSON is a decoding failure, not a silent conversion.
  EXPECT_FALSE(PrepareValue(makeField("j", FieldType::kJson), Value("hi"), ValueSource::kDatabase).ok());
}

class RecordsTest : public DbTest {
 protected:
  // Hotels is saved first because rooms_hotel needs its id. The tight limits, 4 characters for
  // rooms_no and 20 bytes for rooms_payload, are what the validation cases run against.
  void SetUp() override {
    DbTest::SetUp();
    Collection hotels = Collection::NewBase("hotels");
    hotels.fields.push_back(makeField("hotels_name", FieldType::kText));
    ASSERT_FALSE(SaveCollection(db_, hotels));
    hotels_ = *FindCollectionByNameOrId(db_, "hotels");

    Collection rooms = Collection::NewBase("rooms");
    rooms.fields.push_back(makeField("rooms_no", FieldType::kText, [](Field& f) {
      f.required = true;
      f.maxLength = 4;
    }));
    rooms.fields.push_back(makeField("rooms_floor", FieldType::kNumber, [](Field& f) { f.onlyInt = true; }));
    rooms.fields.push_back(makeField("rooms_kind", FieldType::kSelect, [](Field& f) {
      f.values = {"suite", "single"};
      f.maxSelect = 1;
    }));
    rooms.fields.push_back(makeField("rooms_hotel", FieldType::kRelation, [&](Field& f) {
      f.collectionId = hotels_->id;
      f.maxSelect = 1;
    }));
    rooms.fields.push_back(makeField("rooms_payload", FieldType::kJson, [](Field& f) { f.maxSize = 20; }));
    rooms.fields.push_back(makeField("rooms_secret", FieldType::kText, [](Field& f) { f.hidden = true; }));
    rooms.fields.push_back(makeField("rooms_at", FieldType::kDate));
    rooms.fields.push_back(makeField("rooms_created", FieldType::kAutodate, [](Field& f) { f.onCreate = true; }));
    ASSERT_FALSE(SaveCollection(db_, rooms));
    rooms_ = *FindCollectionByNameOrId(db_, "rooms");
  }

  Record newHotel(std::string name) {
    Record h(hotels_);
    (void)h.Set("hotels_name", Value(std::move(name)));
    EXPECT_FALSE(SaveRecord(db_, h));
    return h;
  }

  CollectionPtr hotels_, rooms_;
};

TEST_F(RecordsTest, SaveFindAndExport) {
  Record hotel = newHotel("H1");
  EXPECT_TRUE(IsRecordIdForm(hotel.Id())) << hotel.Id();

  Record r(rooms_);
  // The result carries an error or a bool, and the bool tells whether the name was taken as a
  // field. The star makes this line fail on an unknown name, such as expand below, which is
  // reported as false and not as an error.
  ASSERT_TRUE(*r.SetFromJSON("rooms_no", boost::json::value("1011")));
  ASSERT_TRUE(*r.SetFromJSON("rooms_floor", boost::json::value(3)));
  ASSERT_TRUE(*r.SetFromJSON("rooms_hotel", boost::json::value(hotel.Id())));
  ASSERT_TRUE(*r.SetFromJSON("rooms_payload", boost::json::parse(R"({"k":[1,2.5]})")));
  ASSERT_TRUE(*r.SetFromJSON("rooms_secret", boost::json::value("s3cret")));
  ASSERT_TRUE(*r.SetFromJSON("rooms_at", boost::json::value("2024-05-06 07:08:09.123Z")));
  EXPECT_FALSE(*r.SetFromJSON("expand", boost::json::value("x")));
  Error err = SaveRecord(db_, r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(r.IsNew());
  // rooms_created was not set here; the save fills it because the field has onCreate.
  EXPECT_FALSE(r.GetString("rooms_created").empty());

  // The collection is named in capitals here, so the lookup must ignore letter case.
  auto found = FindRecordById(db_, "ROOMS", r.Id());
  ASSERT_TRUE(found.ok()) << found.error().Text();
  RecordMap pub = found->PublicExport();
  EXPECT_EQ(pub.count("rooms_secret"), 0u);
  EXPECT_EQ(PrintedForm(pub.at("collectionName")), "rooms");
  EXPECT_EQ(PrintedForm(pub.at("collectionId")), rooms_->id);
  EXPECT_EQ(PrintedForm(pub.at("rooms_floor")), "3");
  EXPECT_EQ(PrintedForm(pub.at("rooms_payload")), R"({"k":[1,2.5]})");
  EXPECT_EQ(PrintedForm(pub.at("rooms_at")), "2024-05-06 07:08:09.123Z");
  // The database export holds every column, hidden ones included, and equals the saved record's.
  EXPECT_EQ(found->ColumnValueMap(), r.ColumnValueMap());
  bool sawSecret = false;
  for (const auto& [col, v] : found->ColumnValueMap()) sawSecret = sawSecret || (col == "rooms_secret" && v.AsText() == "s3cret");
  EXPECT_TRUE(sawSecret);

  auto missing = FindRecordById(db_, rooms_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNoRows()));

  // Updating keeps the id and rewrites the row.
  ASSERT_TRUE(*r.Set("rooms_no", Value("1012")));
  // The record is no longer new after the first save, so this save updates its row instead of
  // inserting a second one.
  ASSERT_FALSE(SaveRecord(db_, r));
  EXPECT_EQ(FindRecordById(db_, rooms_, r.Id())->GetString("rooms_no"), "1012");
}

TEST_F(RecordsTest, ValidationTable) {
  Record hotel = newHotel("H1");
  struct Case {
    const char* name;
    std::function<void(Record&)> set;
    std::optional<std::string> wantField;  // nullopt: saves
  };
  // 房间一二 is 4 characters but 12 bytes, and fits the limit of 4. The JSON text has 19 digits and 2
  // quotes, which makes 21 bytes against a limit of 20.
  const Case cases[] = {
      {"valid", [](Record&) {}, std::nullopt},
      {"required text empty", [](Record& r) { (void)r.Set("rooms_no", Value("")); }, "rooms_no"},
      {"text limit counts characters", [](Record& r) { (void)r.Set("rooms_no", Value("房间一二")); }, std::nullopt},
      {"text over limit", [](Record& r) { (void)r.Set("rooms_no", Value("12345")); }, "rooms_no"},
      {"fraction in integer field", [](Record& r) { (void)r.Set("rooms_floor", Value(1.5)); }, "rooms_floor"},
      {"unknown select value", [](Record& r) { (void)r.Set("rooms_kind", Value("double")); }, "rooms_kind"},
      {"relation to missing record", [](Record& r) { (void)r.Set("rooms_hotel", Value("aaaaaaaaaaaaaaa")); }, "rooms_hotel"},
      {"json over max bytes", [](Record& r) { (void)r.Set("rooms_payload", Value("\"0123456789012345678\"")); },
       "rooms_payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r(rooms_);
    (void)r.Set("rooms_no", Value("1"));
    (void)r.Set("rooms_hotel", Value(hotel.Id()));
    // The record is valid up to this line, so a failure can only come from what the case changes.
    c.set(r);
    Error err = SaveRecord(db_, r);
    if (!c.wantField) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    const auto* v = err.As<ValidationErrors>();
    ASSERT_NE(v, nullptr) << err.Text();
    // The errors are keyed by field name. A refused save must also leave the record marked as new,
    // since no row was written for it.
    EXPECT_TRUE(v->errors.count(*c.wantField)) << err.Text();
    EXPECT_TRUE(r.IsNew());
  }
}

TEST_F(RecordsTest, RequiredJsonEmptiness) {
  Collection meta = Collection::NewBase("meta");
  meta.fields.push_back(makeField("value", FieldType::kJson, [](Field& f) { f.required = true; }));
  ASSERT_FALSE(SaveCollection(db_, meta));
  auto c = *FindCollectionByNameOrId(db_, "meta");
  struct Case {
    std::string text;
    bool ok;
  };
  // Empty objects, empty lists, null and the empty string do not satisfy a required field, and
  // spaces around the text do not help. A space inside counts, so { } passes where {} fails, and 0
  // is a value.
  const Case cases[] = {{"{}", false}, {" [] ", false}, {"null", false}, {"\"\"", false}, {"{ }", true}, {"0", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Record r(c);
    (void)r.Set("value", Value(tc.text));
    EXPECT_EQ(!SaveRecord(db_, r), tc.ok);
  }
}

TEST_F(RecordsTest, FindByIdsAndDirectRows) {
  Collection plain = Collection::NewBase("plain");
  plain.fields.push_back(makeField("v", FieldType::kText));
  ASSERT_FALSE(SaveCollection(db_, plain));
  auto c = *FindCollectionByNameOrId(db_, "plain");
  std::vector<std::string> ids;
  ASSERT_FALSE(db_.RunInTransaction([&](const Db& tx) -> Error {
    for (int i = 0; i < 3000; ++i) {
      // Padding to five digits makes text order equal number order, which the descending page
      // below depends on.
      std::string id = fmt::format("id{:05d}", i);
      ids.push_back(id);
      KILN_TRY(InsertRow(tx, *c, {{"id", id}, {"v", fmt::format("v{}", i)}}));
    }
    return {};
  }));
  std::vector<std::string> ask(ids.begin(), ids.begin() + 2500);
  ask.push_back("missing");
  int statements = 0;
  // Counts the statements run from here. The hook holds a reference to a local variable, so it is
  // taken off right after the call and before that variable goes away.
  instance_->SetStatementHook([&](std::string_view) { ++statements; });
  auto found = FindRecordsByIds(db_, c, ask);
  instance_->SetStatementHook({});
  // All 2501 ids must go in one statement. The missing id is no error: it is left out, which gives
  // 2500 records.
  EXPECT_EQ(statements, 1);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 2500u);
  EXPECT_EQ((*found)[7].GetString("v"), "v7");

  ASSERT_FALSE(UpdateRow(db_, *c, "id00007", {{"v", "changed"}}));
  EXPECT_EQ(FindRecordById(db_, c, "id00007")->GetString("v"), "changed");
  // An update that matches no row is an error, unlike the missing id in the lookup above.
  EXPECT_TRUE(UpdateRow(db_, *c, "nope", {{"v", "x"}}).Is(ErrNoRows()));
  // A column that the collection does not have is refused as invalid input; the table is still
  // there for the insert after it.
  Error unknown = InsertRow(db_, *c, {{"id", "x"}, {"v\"; DROP TABLE plain; --", "x"}});
  EXPECT_TRUE(unknown.Is(ErrorKind::kInvalid));
  EXPECT_TRUE(InsertRow(db_, *c, {{"id", "id00001"}, {"v", "dup"}}).Is(ErrorKind::kConflict));

  RecordSelect sel;
  // The pattern v29% matches v29, v290 to v299 and v2900 to v2999. Sorted by id downwards, the
  // first is id02999, and the offset of 1 skips it, so the page starts at id02998.
  sel.where = "\"v\" LIKE {:p}";
  sel.params["p"] = "v29%";
  sel.orderBy = "\"id\" DESC";
  sel.limit = 3;
  sel.offset = 1;
  auto page = FindRecords(db_, c, sel);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].Id(), "id02998");
}

TEST_F(RecordsTest, ScanReusesOneRecordAndExportMap) {
  newHotel("H1");
  for (const char* no : {"1001", "1002", "1003"}) {
    Record r(rooms_);
    ASSERT_TRUE(*r.SetFromJSON("rooms_no", boost::json::value(no)));
    ASSERT_TRUE(*r.SetFromJSON("rooms_secret", boost::json::value(std::string("s") + no)));
    ASSERT_FALSE(SaveRecord(db_, r));
  }
  RecordSelect sel;
  sel.orderBy = "\"rooms_no\"";
  // One map across rows, first holding another collection's export: each row's export equals
  // PublicExport exactly, hidden fields never included.
  RecordMap exported = FindRecords(db_, hotels_)->front().PublicExport();
  std::vector<RecordMap> seen;
  std::vector<Record> kept;
  ASSERT_FALSE(EachRecord(db_, rooms_, sel, [&](Record& r) -> Error {
    // ExportInto must clear out the hotel entries on the first row and replace the previous room's
    // on later ones, or the comparison fails.
    r.ExportInto(exported);
    EXPECT_EQ(exported, r.PublicExport());
    seen.push_back(exported);
    // A callback may take the record; the next row is decoded afresh.
    kept.push_back(std::move(r));
    return {};
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(PrintedForm(seen[2].at("rooms_no")), "1003");
  EXPECT_EQ(seen[0].count("rooms_secret"), 0u);
  // The record moved out of the callback still holds its own values, the hidden one included,
  // after the scan has gone on to further rows.
  EXPECT_EQ(kept[1].GetString("rooms_secret"), "s1002");
}

// A row's export printed in place names the entries of the decoded record's export, in its order,
// each with the printed form of the decoded value, for every kind of field and of stored value;
// rows a row test turns down never reach the callback, and a column that fails to decode fails
// both ways alike.
TEST_F(RecordsTest, RowExportPrintsAsTheDecodedRecord) {
  Record h1 = newHotel("H1");
  const std::vector<std::string> rows = {
      R"({"rooms_no":"1001","rooms_floor":3,"rooms_kind":"suite","rooms_payload":{"b":1,"a":"<"},"rooms_secret":"s","rooms_at":"2026-01-02 03:04:05.000Z"})",
      R"({"rooms_no":"1002","rooms_floor":0,"rooms_payload":null})",
      R"({"rooms_no":"1003"})",
      R"({"rooms_no":"1004"})",
      R"({"rooms_no":"1005"})",
  };
  for (const std::string& row : rows) {
    Record r(rooms_);
    ASSERT_TRUE(*r.SetFromJSON("rooms_hotel", boost::json::value(h1.Id())));
    const boost::json::value fields = boost::json::parse(row);
    for (const auto& [k, v] : fields.as_object()) ASSERT_TRUE(r.SetFromJSON(k, v).ok()) << k;
    ASSERT_FALSE(SaveRecord(db_, r));
  }
  // Stored values no write through a record makes: a NULL, fractional and huge numbers, text in
  // a number column, and numbers into text columns.
  for (const char* sql : {
           R"(UPDATE "rooms" SET "rooms_floor" = 'x', "rooms_payload" = NULL WHERE "rooms_no" = '1003')",
           R"(UPDATE "rooms" SET "rooms_floor" = 2.5, "rooms_payload" = '7' WHERE "rooms_no" = '1004')",
           R"(UPDATE "rooms" SET "rooms_floor" = 1e300, "rooms_kind" = 12, "rooms_no" = 1.5 WHERE "rooms_no" = '1005')",
       }) {
    // Raw SQL goes round the conversion and validation of a save, so the number column can hold x.
    // The last room's number changes from 1005 to 1.5, the text it is seen under further down.
    auto done = db_.NewQuery(sql).Execute();
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Text();
  }
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Starts out as a hotel record, so the row printing has to go by the collection passed in with
  // each call.
  Record printer(hotels_);
  std::string scratch;
  Entries printed;
  size_t decoded = 0;
  RecordSelect sel;
  sel.orderBy = "\"rooms_created\", \"id\"";
  // The scan calls this on the raw row before decoding it, so printed holds the same row's entries
  // when the callback below compares them. It is cleared on each call, as otherwise the entries of
  // earlier rows would pile up.
  const RowTest everyRow = [&](const CollectionPtr& c, const RowView& row,
                               const std::vector<size_t>& columns) -> Result<bool> {
    printed.clear();
    auto ok = printer.ForEachExportedInRow(c, row, columns, scratch, [&](std::string_view name, std::string_view text) {
      printed.emplace_back(name, text);
    });
    if (!ok.ok()) return ok.error();
    EXPECT_TRUE(*ok);
    return true;
  };
  ASSERT_FALSE(EachRecord(db_, rooms_, sel, everyRow, [&](Record& r) -> Error {
    Entries want;
    // Entries are compared in order, names and printed texts together, so a swapped or missing
    // field shows as well as a wrong value.
    EXPECT_TRUE(r.ForEachExported([&](std::string_view name, const Value& v) { want.emplace_back(name, PrintedForm(v)); }));
    EXPECT_EQ(printed, want) << "row " << decoded;
    ++decoded;
    return {};
  }));
  EXPECT_EQ(decoded, rows.size());

  // Turned-down rows are skipped undecoded; a test's error ends the scan with it.
  std::vector<std::string> seen;
  ASSERT_FALSE(EachRecord(
      db_, rooms_, sel,
      [&](const CollectionPtr&, const RowView& row, const std::vector<size_t>& columns) -> Result<bool> {
        // columns gives, for a field position, the place of that field in the row; position 1 is
        // rooms_no here.
        const ColumnView no = row.At(columns[1]);
        return no.AsText() != "1002";
      },
      [&](Record& r) -> Error {
        seen.push_back(r.GetString("rooms_no"));
        return {};
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1001", "1003", "1004", "1.5"}));
  // The row test fails on the first row, so the callback must not run and the scan returns that
  // same error.
  Error stop = EachRecord(
      db_, rooms_, sel,
      [&](const CollectionPtr&, const RowView&, const std::vector<size_t>&) -> Result<bool> {
        return Error::New("stop here");
      },
      [&](Record&) -> Error {
        ADD_FAILURE() << "decoded a row the test failed";
        return {};
      });
  EXPECT_EQ(stop.Text(), "stop here");

  // Stored JSON that is not JSON: the printer fails as decoding does.
  ASSERT_TRUE(db_.NewQuery(R"(UPDATE "rooms" SET "rooms_payload" = 'not json' WHERE "rooms_no" = '1002')").Execute().ok());
  // Only row 1002 is broken. The first scan hits it in the row test, where printing fails, the
  // second while decoding the record, and both must give the same text.
  Error viaRow = EachRecord(db_, rooms_, sel, everyRow, [&](Record&) -> Error { return {}; });
  Error viaRecord = EachRecord(db_, rooms_, sel, [&](Record&) -> Error { return {}; });
  ASSERT_TRUE(viaRow);
  EXPECT_EQ(viaRow.Text(), viaRecord.Text());
}

// Reading named columns decodes each as the full record holds it, for every kind of field, hidden
// ones included; a name that is no field fails before any row is read.
TEST_F(RecordsTest, FieldReadsDecodeAsFullRecordsDo) {
  Record h1 = newHotel("H1");
  struct Row {
    const char* no;
    const char* extra;  // JSON of the other fields
  };
  const std::vector<Row> rows = {
      {"1001", R"({"rooms_floor":3,"rooms_payload":{"a":1},"rooms_secret":"s","rooms_at":"2026-01-02 03:04:05.000Z"})"},
      {"1002", R"({"rooms_floor":0,"rooms_payload":null})"},
      {"1003", R"({})"},
  };
  for (const Row& row : rows) {
    Record r(rooms_);
    ASSERT_TRUE(*r.SetFromJSON("rooms_no", boost::json::value(row.no)));
    ASSERT_TRUE(*r.SetFromJSON("rooms_hotel", boost::json::value(h1.Id())));
    const boost::json::value extra = boost::json::parse(row.extra);
    for (const auto& [k, v] : extra.as_object()) {
      ASSERT_TRUE(r.SetFromJSON(k, v).ok()) << k;
    }
    ASSERT_FALSE(SaveRecord(db_, r));
  }
  RecordSelect sel;
  sel.where = "\"rooms_no\" >= {:from}";
  sel.params["from"] = "1001";
  sel.orderBy = "\"rooms_no\"";
  auto full = FindRecords(db_, rooms_, sel);
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(full->size(), rows.size());
  std::vector<std::string> names;
  for (const Field& f : rooms_->fields) names.push_back(f.name);
  // The names are asked for in reverse field order, so the values must follow the request and not
  // the order of the fields.
  std::reverse(names.begin(), names.end());
  size_t at = 0;
  ASSERT_FALSE(EachRecordFields(db_, rooms_, sel, names, [&](std::vector<Value>& values) -> Error {
    EXPECT_LT(at, full->size());
    // EXPECT_LT does not stop the test, so this return keeps a surplus row from indexing past the
    // end of full.
    if (at >= full->size()) return {};
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(ToJSON(values[i]), ToJSON((*full)[at].Get(names[i]))) << names[i] << " of row " << at;
    }
    ++at;
    return {};
  }));
  EXPECT_EQ(at, rows.size());
  // Through a join, records whose named fields agree (every room is in H1) still come once each.
  RecordSelect joined = sel;
  joined.joins = fmt::format(R"(JOIN "{0}" ON "{0}"."id" = "{1}"."rooms_hotel")", hotels_->name, rooms_->name);
  size_t joinedRows = 0;
  ASSERT_FALSE(EachRecordFields(db_, rooms_, joined, {"rooms_hotel"}, [&](std::vector<Value>& values) -> Error {
    EXPECT_EQ(ToJSON(values[0]), ToJSON(Value(h1.Id())));
    ++joinedRows;
    return {};
  }));
  // The three rows differ in nothing that was asked for, so removing duplicates by the selected
  // values would leave 1 row instead of 3.
  EXPECT_EQ(joinedRows, rows.size());
  bool called = false;
  // rooms_gone is no field; one bad name fails the whole read even though rooms_no is valid.
  Error err = EachRecordFields(db_, rooms_, sel, {"rooms_no", "rooms_gone"}, [&](std::vector<Value>&) -> Error {
    called = true;
    return {};
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(called);
}

TEST_F(RecordsTest, DeleteHandlesReferences) {
  Record h1 = newHotel("H1");
  Record h2 = newHotel("H2");
  // links refers to hotels in two ways: deleting a hotel deletes the records that point to it
  // through cascade, while many only loses the id.
  Collection links = Collection::NewBase("links");
  links.fields.push_back(makeField("cascade", FieldType::kRelation, [&](Field& f) {
    f.collectionId = hotels_->id;
    f.maxSelect = 1;
    f.cascadeDelete = true;
  }));
  links.fields.push_back(makeField("many", FieldType::kRelation, [&](Field& f) {
    f.collectionId = hotels_->id;
    f.maxSelect = 5;
  }));
  ASSERT_FALSE(SaveCollection(db_, links));
  auto lc = *FindCollectionByNameOrId(db_, "links");

  Record cascading(lc);
  (void)cascading.Set("cascade", Value(h1.Id()));
  ASSERT_FALSE(SaveRecord(db_, cascading));
  Record listing(lc);
  (void)listing.Set("many", Value(std::vector<std::string>{h1.Id(), h2.Id()}));
  ASSERT_FALSE(SaveRecord(db_, listing));
  Record room(rooms_);
  (void)room.Set("rooms_no", Value("1"));
  (void)room.Set("rooms_hotel", Value(h2.Id()));
  ASSERT_FALSE(SaveRecord(db_, room));

  // Hotels have no file field, so the folder is made by hand to see that the delete removes it.
  auto folder = db_.StorageRoot() / hotels_->id / h1.Id();
  std::filesystem::create_directories(folder);
  ASSERT_FALSE(DeleteRecord(db_, h1));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(FindRecordById(db_, lc, cascading.Id()).error().Is(ErrNoRows()));
  // many was [h1, h2]; it holds [h2] after the first delete and is empty after the second.
  EXPECT_EQ(FindRecordById(db_, lc, listing.Id())->GetString("many"), "[" + h2.Id() + "]");
  // rooms_hotel is optional: the reference is cleared rather than refusing the delete.
  ASSERT_FALSE(DeleteRecord(db_, h2));
  EXPECT_EQ(FindRecordById(db_, rooms_, room.Id())->GetString("rooms_hotel"), "");
  EXPECT_EQ(FindRecordById(db_, lc, listing.Id())->GetString("many"), "[]");
}

}  // namespace
}  // namespace kiln::db
