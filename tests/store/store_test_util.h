/*
 * Builds a fresh, bootstrapped database with a store over it for each test, plus two sample
 * collection schemas to feed that store. StoreTest opens the instance in SetUp, lays the own
 * tables with Ensure and then creates the store, so a test body starts with all three ready. Count
 * and Snapshot read the tables through the database handle and bypass the store, which lets a test
 * check what a store call really left behind.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiln/core/crypto.h"
#include "kiln/db/collections.h"
#include "kiln/db/db.h"
#include "testing/temp_dir.h"
#include "kiln/db/query.h"
#include "store/store.h"
#include "upstream/records.h"

namespace slot::store::testing {

namespace db = kiln::db;

// A fresh data directory removed at the end of the test.
using TempDir = ::slot::testing::TempDir;

inline const std::string kTestKey(32, 'k');

// The digests cover the exact definition and policy texts that travel in the same schema, so a
// changed definition passed in here still comes with a matching digest.
inline upstream::CollectionSchema MakeSchema(std::string name, std::string id, std::string definition,
                                             std::vector<std::string> deps = {},
                                             std::string policy = R"({"create_mode":"proxy","update_mode":"proxy","delete_mode":"deny","fields":{}})") {
  upstream::CollectionSchema s;
  s.ContractVersion = "terminal.schema.v1";
  s.Collection = std::move(name);
  s.CollectionID = std::move(id);
  s.SchemaVersion = 1;
  // Both hashes are taken before the strings are moved into the schema; after the moves the
  // parameters no longer hold their text.
  s.SchemaSHA256 = kiln::Sha256Hex(definition);
  s.MutationPolicySHA256 = kiln::Sha256Hex(policy);
  s.Definition.text = std::move(definition);
  s.MutationPolicy.text = std::move(policy);
  s.Dependencies = std::move(deps);
  return s;
}

// Two mirrored collections: hotels, and rooms pointing at hotels.
inline constexpr std::string_view kHotelsId = "pbc_hotels000001";
inline constexpr std::string_view kRoomsId = "pbc_rooms0000001";

// Extra fields are pasted directly behind the last field object, so a non-empty argument has to
// begin with a comma.
inline std::string HotelsDefinition(std::string_view extraFields = "") {
  return std::string(R"({"id":"pbc_hotels000001","name":"qeva_hotels","type":"base","listRule":"","viewRule":"1=1","fields":[)"
                     R"({"id":"f_hname","name":"hotel_name","type":"text","max":100},)"
                     R"({"id":"f_hstat","name":"hotels_status","type":"text"},)"
                     R"({"id":"f_hver","name":"hotels_sync_ver","type":"number"})") +
         std::string(extraFields) + "]}";
}

// The last piece uses the J delimiter because the index text contains a closing parenthesis
// followed by a quote, which would end a plain raw string.
inline std::string RoomsDefinition() {
  return R"({"id":"pbc_rooms0000001","name":"qeva_rooms","type":"base","fields":[)"
         R"({"id":"f_rno","name":"room_no","type":"text"},)"
         R"({"id":"f_rhotel","name":"room_hotel","type":"relation","collectionId":"pbc_hotels000001","maxSelect":1},)"
         R"({"id":"f_rver","name":"rooms_sync_ver","type":"number"}],)"
         R"J("indexes":["CREATE INDEX idx_rooms_no ON qeva_rooms (room_no)"]})J";
}

// Rooms come first although they depend on hotels, so list order alone does not give a workable
// creation order.
inline std::vector<upstream::CollectionSchema> TwoCollections() {
  return {MakeSchema("qeva_rooms", std::string(kRoomsId), RoomsDefinition(), {"qeva_hotels"}),
          MakeSchema("qeva_hotels", std::string(kHotelsId), HotelsDefinition())};
}

// A bootstrapped main database with the own tables and a store over it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::InstanceConfig cfg;
    cfg.dataDir = dir_.path() / "data";
    instance_ = std::make_unique<db::Instance>(cfg);
    ASSERT_FALSE(instance_->Bootstrap()) << "bootstrap";
    db_ = instance_->Root();
    ASSERT_FALSE(Ensure(db_));
    auto s = Store::New(db_, kTestKey);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::make_unique<Store>(*s);
  }
  // The store goes first, since it works on a database that belongs to the instance.
  void TearDown() override {
    store_.reset();
    instance_.reset();
  }

  // A failed query gives -1, which cannot be mistaken for the 0 of an empty table.
  int64_t Count(std::string_view table) {
    auto row = db_.NewQuery("SELECT COUNT(*) AS n FROM " + db::QuoteIdentUnchecked(table)).One();
    EXPECT_TRUE(row.ok()) << row.error().Text();
    return row.ok() ? row->Int("n") : -1;
  }

  // A dump of every table's rows and of the schema, to show that an operation wrote nothing.
  std::string Snapshot() {
    // Sorting by name and then by rowid makes the text repeatable, so two snapshots can be
    // compared as plain strings.
    std::string out;
    auto tables = db_.NewQuery("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name").All();
    EXPECT_TRUE(tables.ok());
    for (const auto& t : *tables) {
      out += t.Text("name") + ": " + t.Text("sql") + "\n";
      // Indexes add their SQL to the dump but have no rows to select.
      if (t.Text("sql").rfind("CREATE TABLE", 0) != 0) continue;
      auto rows = db_.NewQuery("SELECT * FROM " + db::QuoteIdentUnchecked(t.Text("name")) + " ORDER BY rowid").All();
      EXPECT_TRUE(rows.ok());
      for (const auto& r : *rows) {
        for (size_t i = 0; i < r.size(); ++i) out += r.Name(i) + "=" + r.At(i).AsText() + ";";
        out += "\n";
      }
    }
    return out;
  }

  // Declared first and so destroyed last, after the instance that keeps its files there.
  TempDir dir_;
  std::unique_ptr<db::Instance> instance_;
  db::Db db_;
  std::unique_ptr<Store> store_;
};

}  // namespace slot::store::testing
