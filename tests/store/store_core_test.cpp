/*
 * Tests the store's own tables and the values kept in them: the exact schema Ensure creates, the
 * sync state of each table, the JSON meta values, and small helpers for numbers, archived records
 * and hashes. The database tests start from tables that already exist, and a Store reads and
 * writes rows through them. Reading a state comes in two forms: State makes a missing row,
 * ExistingState reports no-rows and writes nothing. Calls that return a bare error are checked
 * with ASSERT_FALSE for success and EXPECT_TRUE for refusal.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "kiln/db/collections.h"
#include "store/own_tables.h"
#include "store/store.h"
#include "store/values.h"
#include "store_test_util.h"

namespace slot::store {
namespace {

using testing::StoreTest;
using testing::TempDir;
namespace json = boost::json;

// One expected column. What limit means depends on type, and it is not compared for number and
// date fields.
struct FieldWant {
  std::string_view name;
  db::FieldType type;
  bool required;
  int64_t limit;  // text: characters (0 = default); json: bytes
  bool hidden = false;
};

// Compares names, types, limits, order and index texts literally, so a change to the schema in
// Ensure needs the same change here.
TEST_F(StoreTest, EnsureCreatesTheExactOwnTables) {
  struct TableWant {
    std::string_view name;
    std::vector<FieldWant> fields;
    std::vector<std::string> indexes;
  };
  using FT = db::FieldType;
  // Fields stand in column order, because they are compared by position. The trailing true marks a
  // hidden field; the upstream tokens of the two session tables are the ones that have it.
  const TableWant want[] = {
      {"slot_sso_states",
       {{"kind", FT::kText, true, 0}, {"key", FT::kText, true, 0}, {"ciphertext", FT::kText, true, 1048576},
        {"expires_at", FT::kNumber, true, 0}, {"version", FT::kNumber, true, 0}},
       {"CREATE UNIQUE INDEX idx_sso_state_key ON slot_sso_states (kind,key)",
        "CREATE INDEX idx_sso_state_expiry ON slot_sso_states (expires_at)"}},
      {"slot_sync_collections",
       {{"slot_sync_collections_name", FT::kText, true, 255},
        {"slot_sync_collections_collection_id", FT::kText, true, 64},
        {"slot_sync_collections_schema_sha256", FT::kText, true, 64},
        {"slot_sync_collections_policy_sha256", FT::kText, true, 64},
        {"slot_sync_collections_policy", FT::kJson, true, 1048576},
        {"slot_sync_collections_status", FT::kText, true, 32}},
       {"CREATE UNIQUE INDEX idx_slot_sync_collections_name ON slot_sync_collections (slot_sync_collections_name)",
        "CREATE UNIQUE INDEX idx_slot_sync_collections_id ON slot_sync_collections "
        "(slot_sync_collections_collection_id)"}},
      {"slot_records",
       {{"slot_records_table", FT::kText, true, 255}, {"slot_records_source_id", FT::kText, true, 64},
        {"slot_records_sync_version", FT::kNumber, true, 0}, {"slot_records_payload", FT::kJson, true, 33554432}},
       {"CREATE UNIQUE INDEX idx_slot_records_key ON slot_records (slot_records_table,slot_records_source_id)",
        "CREATE INDEX idx_slot_records_version ON slot_records (slot_records_table,slot_records_sync_version)"}},
      {"slot_table_states",
       {{"slot_table_states_table", FT::kText, true, 255},
        {"slot_table_states_applied_version", FT::kNumber, false, 0},
        {"slot_table_states_target_version", FT::kNumber, false, 0},
        {"slot_table_states_cursor", FT::kText, false, 4096},
        {"slot_table_states_status", FT::kText, true, 32},
        {"slot_table_states_last_error", FT::kText, false, 4096},
        {"slot_table_states_last_sync_at", FT::kDate, false, 0}},
       {"CREATE UNIQUE INDEX idx_slot_table_states_table ON slot_table_states (slot_table_states_table)"}},
      {"slot_meta",
       {{"slot_meta_key", FT::kText, true, 128}, {"slot_meta_value", FT::kJson, true, 33554432}},
       {"CREATE UNIQUE INDEX idx_slot_meta_key ON slot_meta (slot_meta_key)"}},
      {"slot_sessions",
       {{"slot_sessions_jti", FT::kText, true, 64}, {"slot_sessions_user_id", FT::kText, true, 64},
        {"slot_sessions_upstream_token", FT::kText, true, 8192, true}, {"slot_sessions_expires_at", FT::kNumber, true, 0}},
       {"CREATE UNIQUE INDEX idx_slot_sessions_jti ON slot_sessions (slot_sessions_jti)"}},
      {"slot_remember_sessions",
       {{"slot_remember_token_hash", FT::kText, true, 64}, {"slot_remember_user_id", FT::kText, true, 64},
        {"slot_remember_app_code", FT::kText, true, 128}, {"slot_remember_upstream_token", FT::kText, true, 8192, true},
        {"slot_remember_expires_at", FT::kNumber, true, 0}},
       {"CREATE UNIQUE INDEX idx_slot_remember_token_hash ON slot_remember_sessions (slot_remember_token_hash)"}},
  };
  for (const auto& t : want) {
    SCOPED_TRACE(t.name);
    auto c = db::FindCollectionByNameOrId(db_, t.name);
    ASSERT_TRUE(c.ok());
    const db::Collection& coll = **c;
    EXPECT_TRUE(coll.IsBase());
    EXPECT_FALSE(coll.id.empty());
    // The extra field is the id, which comes first as primary key; entry i of the wanted list is
    // therefore compared with column i + 1.
    ASSERT_EQ(coll.fields.size(), t.fields.size() + 1);
    EXPECT_EQ(coll.fields[0].name, "id");
    EXPECT_TRUE(coll.fields[0].primaryKey);
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const auto& f = coll.fields[i + 1];
      const auto& w = t.fields[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(f.name, w.name);
      EXPECT_EQ(f.type, w.type);
      EXPECT_EQ(f.required, w.required);
      EXPECT_EQ(f.hidden, w.hidden);
      // A limit of 0 is compared as well, so a text field expected to keep the default must not
      // carry a length of its own.
      if (w.type == FT::kText) {
        EXPECT_EQ(f.maxLength, w.limit);
      }
      if (w.type == FT::kJson) {
        EXPECT_EQ(f.maxSize, w.limit);
      }
      // Versions and expiry times are stored in these columns, which must accept whole numbers
      // only.
      if (w.type == FT::kNumber) {
        EXPECT_TRUE(f.onlyInt);
      }
    }
    EXPECT_EQ(coll.indexes, t.indexes);
    for (const auto& idx : t.indexes) {
      // Cuts the name out of the statement, from "idx_" up to " ON ": for slot_meta that is 17
      // characters from position 20, idx_slot_meta_key.
      const std::string name = idx.substr(idx.find("idx_"), idx.find(" ON ") - idx.find("idx_"));
      // The check above reads the collection's definition; this one asks SQLite itself whether the
      // index was made and on which table.
      auto row = db_.NewQuery("SELECT tbl_name FROM sqlite_master WHERE type='index' AND name={:n}").Bind("n", name).One();
      ASSERT_TRUE(row.ok()) << name;
      EXPECT_EQ(row->Text("tbl_name"), t.name);
    }
  }
}

TEST_F(StoreTest, EnsureAddsOnlyMissingTablesAndLeavesOthersAlone) {
  // Taken while all tables are present, so any change Ensure made to them would show in the
  // comparison.
  const std::string before = Snapshot();
  ASSERT_FALSE(Ensure(db_));
  EXPECT_EQ(Snapshot(), before) << "a second Ensure creates nothing";

  // slot_meta missing, slot_records with another layout.
  auto meta = db::FindCollectionByNameOrId(db_, "slot_meta");
  ASSERT_TRUE(meta.ok());
  ASSERT_FALSE(db::DeleteCollection(db_, **meta));
  auto records = db::FindCollectionByNameOrId(db_, "slot_records");
  ASSERT_TRUE(records.ok());
  db::Collection other = **records;
  // The indexes go together with the fields: both name columns that the next line removes.
  // Resizing to 2 keeps the id and slot_records_table.
  other.indexes.clear();
  other.fields.resize(2);
  ASSERT_FALSE(db::SaveCollection(db_, other));
  // Read back after the save, so that the later comparison is with the definition as stored.
  auto otherSaved = db::FindCollectionByNameOrId(db_, "slot_records");
  ASSERT_TRUE(otherSaved.ok());
  const std::string otherJSON = (*otherSaved)->ToJSONText();
  auto states = db::FindCollectionByNameOrId(db_, "slot_table_states");
  ASSERT_TRUE(states.ok());
  // An untouched table serves as control beside the deleted and the altered one.
  const std::string statesJSON = (*states)->ToJSONText();

  ASSERT_FALSE(Ensure(db_));
  auto metaAgain = db::FindCollectionByNameOrId(db_, "slot_meta");
  ASSERT_TRUE(metaAgain.ok());
  // Three fields are the id, the key and the value, so slot_meta is back with its full layout.
  EXPECT_EQ((*metaAgain)->fields.size(), 3u);
  // Ensure goes by whether the table exists, not by its layout: the shortened slot_records is
  // neither repaired nor replaced.
  EXPECT_EQ((*db::FindCollectionByNameOrId(db_, "slot_records"))->ToJSONText(), otherJSON);
  EXPECT_EQ((*db::FindCollectionByNameOrId(db_, "slot_table_states"))->ToJSONText(), statesJSON);
}

TEST(StoreNew, RefusesKeysOtherThan32Bytes) {
  // Lengths just below and above 32 are refused, and so are an empty key and one of 16 bytes. A
  // default Db is enough, since the key length is judged without a database.
  for (size_t n : {0u, 16u, 31u, 33u}) {
    auto s = Store::New(db::Db(), std::string(n, 'k'));
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(s.error().Text().rfind("invalid slot session key: ", 0), 0u) << s.error().Text();
  }
  EXPECT_TRUE(Store::New(db::Db(), std::string(32, 'k')).ok());
}

TEST_F(StoreTest, StateOperations) {
  // A table without a row: ExistingState fails with no-rows and writes nothing; State makes it.
  auto missing = store_->ExistingState("qeva_rooms");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(db::ErrNoRows()));
  EXPECT_EQ(Count("slot_table_states"), 0);

  auto s = store_->State("qeva_rooms");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // A new row starts at versions 0 and 0 with status "pending", no cursor, no error and a zero
  // sync time.
  EXPECT_EQ(*s, (State{"qeva_rooms", 0, 0, "", "pending", "", kiln::Time()}));
  EXPECT_EQ(Count("slot_table_states"), 1);
  auto again = store_->State("qeva_rooms");
  ASSERT_TRUE(again.ok());
  // The second call finds the row the first one made, so State can be called repeatedly without
  // adding rows.
  EXPECT_EQ(Count("slot_table_states"), 1);

  // Non-zero LastSync is stored to the millisecond; zero keeps it.
  const kiln::Time at = kiln::Time::FromUnix(1767225600, 123456789);
  ASSERT_FALSE(store_->SetState({"qeva_rooms", 7, 9, "c1", "ready", "", at}));
  // The nanoseconds 123456789 come back as 123000000: what lies below the millisecond is cut off.
  const State wantReady{"qeva_rooms", 7, 9, "c1", "ready", "", kiln::Time::FromUnix(1767225600, 123000000)};
  EXPECT_EQ(*store_->State("qeva_rooms"), wantReady);
  EXPECT_EQ(*store_->ExistingState("qeva_rooms"), wantReady);
  // A zero time means "keep the stored one", whereas the empty cursor does overwrite "c1". The
  // other fields are written as given.
  ASSERT_FALSE(store_->SetState({"qeva_rooms", 7, 9, "", "failed", "boom", kiln::Time()}));
  const State wantFailed{"qeva_rooms", 7, 9, "", "failed", "boom", kiln::Time::FromUnix(1767225600, 123000000)};
  EXPECT_EQ(*store_->ExistingState("qeva_rooms"), wantFailed);
  auto tables = store_->Tables();
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0], wantFailed);

  // SetState of a table without a row makes one.
  ASSERT_FALSE(store_->SetState({"qeva_hotels", 3, 3, "", "ready", "", kiln::Time()}));
  // SetState needs no earlier call to State, as it creates the row itself.
  EXPECT_EQ(store_->ExistingState("qeva_hotels")->Applied, 3);
}

TEST_F(StoreTest, SetStateLimits) {
  // A cursor over 4096 characters is refused and the row keeps its values.
  ASSERT_FALSE(store_->SetState({"t", 1, 2, "c", "syncing", "", kiln::Time()}));
  // An over-long cursor is an error and is not shortened, unlike the last error below, since a cut
  // cursor would no longer be the same position.
  EXPECT_TRUE(store_->SetState({"t", 5, 5, std::string(4097, 'x'), "ready", "", kiln::Time()}));
  // Still 1 and 2, not 5 and 5: the refused call wrote none of its fields.
  EXPECT_EQ(*store_->ExistingState("t"), (State{"t", 1, 2, "c", "syncing", "", kiln::Time()}));
  // The status column holds 32 characters, so 33 are refused.
  EXPECT_TRUE(store_->SetState({"t", 1, 2, "", std::string(33, 's'), "", kiln::Time()}));

  // A long last error is cut to 4096 characters on a character boundary so a "failed" state is
  // always written.
  std::string longError;
  // This character takes 3 bytes in UTF-8, so counting bytes and counting characters give
  // different results: the text has 5000 characters but 15000 bytes.
  for (int i = 0; i < 5000; ++i) longError += "错";
  ASSERT_FALSE(store_->SetState({"t", 1, 2, "", "failed", longError, kiln::Time()}));
  auto s = store_->ExistingState("t");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Status, "failed");
  // The first 4096 characters are 4096 * 3 = 12288 bytes. A cut after 4096 bytes would keep 1365
  // characters and one stray byte.
  EXPECT_EQ(s->LastError, longError.substr(0, 4096 * 3));
}

TEST_F(StoreTest, TablesAreSortedByByteOrder) {
  auto empty = store_->Tables();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Inserted out of order on purpose of the check below, which must not pass by insertion order.
  for (auto t : {"sys_auth_users", "qeva_space_rooms", "qeva_space_hotels", "qeva_app_catalog", "Z_upper"}) {
    ASSERT_TRUE(store_->State(t).ok());
  }
  auto tables = store_->Tables();
  ASSERT_TRUE(tables.ok());
  std::vector<std::string> names;
  for (const auto& s : *tables) names.push_back(s.Table);
  // Upper-case "Z" has a lower byte value than "q", so Z_upper comes first; a sort that ignores
  // case would put it last.
  EXPECT_EQ(names, (std::vector<std::string>{"Z_upper", "qeva_app_catalog", "qeva_space_hotels", "qeva_space_rooms",
                                             "sys_auth_users"}));
}

TEST_F(StoreTest, CatalogCopyReadsItsSnapshot) {
  ASSERT_FALSE(store_->SetState({"qeva_rooms", 1, 1, "", "ready", "", kiln::Time()}));
  ASSERT_FALSE(store_->PutMetaJSON("manifest", R"({"v":1})"));
  // The snapshot begins between the two rounds of writes, so it must go on showing the first
  // round.
  auto snap = db_.BeginReadSnapshot();
  ASSERT_TRUE(snap.ok());
  // Only the reader of the copy changes; store_ itself keeps reading and writing the live
  // database.
  const Store copy = store_->WithCatalogReader(snap->db());
  ASSERT_FALSE(store_->SetState({"qeva_rooms", 2, 2, "", "ready", "", kiln::Time()}));
  ASSERT_FALSE(store_->PutMetaJSON("manifest", R"({"v":2})"));
  EXPECT_EQ(copy.ExistingState("qeva_rooms")->Applied, 1);
  EXPECT_EQ(*copy.MetaJSON("manifest"), R"({"v":1})");
  // The write did go through, so the copy's older values come from the snapshot and not from a
  // failed update.
  EXPECT_EQ(store_->ExistingState("qeva_rooms")->Applied, 2);
  EXPECT_EQ(copy.Tables()->at(0).Applied, 2) << "Tables reads the main database";
}

TEST(StateJSON, MemberNamesAndTimes) {
  const State s{"qeva_rooms", 7, 9, "c", "ready", "", kiln::Time::FromUnix(1767225600, 500000000)};
  // The text is compared whole, so member names and their order are fixed. Half a second prints as
  // ".5" without trailing zeros.
  EXPECT_EQ(json::serialize(StateToJSON(s)),
            R"({"Table":"qeva_rooms","Applied":7,"Target":9,"Cursor":"c","Status":"ready","LastError":"","LastSync":"2026-01-01T00:00:00.5Z"})");
  // A zero time is written as a date in year 1, not as null or an empty string.
  EXPECT_EQ(StateToJSON(State{})["LastSync"].as_string(), "0001-01-01T00:00:00Z");
}

TEST_F(StoreTest, Meta) {
  auto missing = store_->MetaJSON("manifest");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(db::ErrNoRows()));
  upstream::Versions v;
  // The typed read passes on the same no-rows error as the raw one, so callers can handle both
  // alike.
  EXPECT_TRUE(store_->Meta("manifest", v).Is(db::ErrNoRows()));

  upstream::Versions put;
  put.ManifestVersion = 3;
  put.Tables = {{"qeva_rooms", 5}};
  ASSERT_FALSE(store_->PutMeta("versions", put));
  // Remembered so that the second put can be shown to update this row; a delete followed by an
  // insert would also leave a count of 1.
  auto id = db_.NewQuery("SELECT id FROM slot_meta").One();
  ASSERT_TRUE(id.ok());
  put.ManifestVersion = 4;
  ASSERT_FALSE(store_->PutMeta("versions", put));
  EXPECT_EQ(Count("slot_meta"), 1);
  EXPECT_EQ(db_.NewQuery("SELECT id FROM slot_meta").One()->Text("id"), id->Text("id")) << "replace keeps the row";
  upstream::Versions got;
  ASSERT_FALSE(store_->Meta("versions", got));
  EXPECT_EQ(got.ManifestVersion, 4);
  EXPECT_EQ(got.Tables, put.Tables);

  // Empty values are refused in every form listed, as are text with trailing characters and no
  // text at all.
  for (auto empty : {"{}", "[]", "null", "\"\"", " { } x", ""}) {
    SCOPED_TRACE(empty);
    EXPECT_TRUE(store_->PutMetaJSON("jwks", empty));
  }
  // The refusal covers values serialized by PutMeta, not just ready-made JSON text.
  EXPECT_TRUE(store_->PutMeta("jwks", json::object{}));
  // Only the outer value must not be empty: an object whose one member is an empty array is
  // accepted.
  EXPECT_FALSE(store_->PutMetaJSON("jwks", R"({"keys":[]})"));
  EXPECT_EQ(*store_->MetaJSON("jwks"), R"({"keys":[]})");
}

TEST(Number, Table) {
  struct Case {
    std::string_view in;  // JSON text; empty: absent
    std::optional<int64_t> want;
    std::string_view err = "";
  };
  // Fractions are cut toward zero, so -3.7 gives -3 and not -4. Both int64 limits pass; one above
  // the maximum fails, as does -1e19, which lies below the minimum of about -9.22e18. Numeric
  // strings are not converted, and the error ends with the kind of value found.
  const Case cases[] = {
      {"12.9", 12},
      {"-3.7", -3},
      {"42", 42},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt, "不是整数int64"},
      {"1e300", std::nullopt, "不是整数float64"},
      {"-1e19", std::nullopt, "不是整数float64"},
      {"\"42\"", std::nullopt, "不是整数string"},
      {"true", std::nullopt, "不是整数bool"},
      {"null", std::nullopt, "不是整数<nil>"},
      {"", std::nullopt, "不是整数<nil>"},
      {"[1]", std::nullopt, "不是整数array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    json::value v;
    if (!c.in.empty()) v = json::parse(c.in);
    // A null pointer stands for an absent member and must give the same error as a JSON null.
    auto got = number(c.in.empty() ? nullptr : &v);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // JSON text has no spelling for infinity or NaN, so these values are built directly.
  const json::value inf(std::numeric_limits<double>::infinity());
  const json::value nan(std::nan(""));
  EXPECT_FALSE(number(&inf).ok());
  EXPECT_FALSE(number(&nan).ok());
}

TEST(Archived, Table) {
  struct Case {
    std::string_view record;
    bool want;
  };
  // The member name must end in "_status" and its value must be exactly the string "archived",
  // case included. Plain "status" lacks the underscore, while "_status" alone is enough. One
  // matching member decides, even after another status that says "active".
  const Case cases[] = {
      {R"({"rooms_status":"archived"})", true},
      {R"({"rooms_status":"Archived"})", false},
      {R"({"status":"archived"})", false},
      {R"({"_status":"archived"})", true},
      {R"({"a_status":"archived"})", true},
      {R"({"rooms_status":1})", false},
      {R"({"rooms_status":["archived"]})", false},
      {R"({"rooms_state":"archived"})", false},
      {R"({"x":1,"hotel_status":"active","room_status":"archived"})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const json::object rec = json::parse(c.record).as_object();
    EXPECT_EQ(Archived(rec), c.want);
    db::RecordMap m;
    // The same record is rebuilt in the database's map form, since both overloads of Archived must
    // give the same answer.
    for (const auto& kv : rec) m[std::string(kv.key())] = db::Value::FromJSON(kv.value());
    EXPECT_EQ(Archived(m), c.want) << "record export";
  }
}

TEST(Sha256Text, LowerHex) {
  // This is the standard SHA-256 digest of "abc". The comparison is by text, so upper-case digits
  // would fail; the 64 characters just fit the hash columns checked above.
  EXPECT_EQ(sha256Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace slot::store
