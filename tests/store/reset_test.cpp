/*
 * Checks three ways of clearing mirrored data: retiring what a manifest omits, emptying the whole
 * mirror, and resetting one table. The fixture fills a main and a session database with the same
 * login rows, so a test can tell which database a reset reached. Tests act through store_ and then
 * read row counts, sync status and table state, or compare Snapshot() before and after to prove
 * that nothing changed. An Error converts to true on failure, so ASSERT_FALSE around a store call
 * means it succeeded.
 */
#include <gtest/gtest.h>

#include "kiln/db/collections.h"
#include "store/store.h"
#include "store_test_util.h"

namespace slot::store {
namespace {

using testing::StoreTest;
using testing::TwoCollections;

// Two mirrored collections with records (rooms retired), states, meta, and login sessions,
// remember-me sessions and SSO states in both databases.
class ResetTest : public StoreTest {
 protected:
  // The order matters: the base fixture supplies instance_ and store_, the session instance must
  // be bootstrapped before its root handle is used, and the tables must exist before rows go in.
  void SetUp() override {
    StoreTest::SetUp();
    db::InstanceConfig mainCfg;
    mainCfg.dataDir = instance_->DataDir();
    session_ = std::make_unique<db::Instance>(db::SessionRuntimeConfig(mainCfg));
    ASSERT_FALSE(session_->Bootstrap());
    sessionDb_ = session_->Root();
    ASSERT_FALSE(Ensure(sessionDb_));
    // WithRuntime runs on the old store before the assignment destroys it, so store_ can be
    // replaced in place. From here on it works with both databases.
    store_ = std::make_unique<Store>(store_->WithRuntime(sessionDb_));

    ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", TwoCollections()));
    Exec(db_, "INSERT INTO qeva_hotels (id, hotel_name, hotels_sync_ver) VALUES ('h1','A',1),('h2','B',2)");
    Exec(db_, "INSERT INTO qeva_rooms (id, room_no, rooms_sync_ver) VALUES ('r1','101',1)");
    ASSERT_FALSE(store_->ReconcileManifest({"qeva_hotels"}));  // rooms leaves the manifest
    // Written after the reconcile above, so these are the states the tests start from: hotels
    // ready with version 2 applied, rooms retired.
    ASSERT_FALSE(store_->SetState({"qeva_hotels", 2, 2, "", "ready", "", kiln::Time::FromUnix(1767225600)}));
    ASSERT_FALSE(store_->SetState({"qeva_rooms", 1, 1, "", "retired", "", kiln::Time()}));
    ASSERT_FALSE(store_->PutMetaJSON("manifest", R"({"manifest_version":3})"));
    // Equal ids are fine because each pass writes to a different database.
    for (const db::Db* d : {&db_, &sessionDb_}) {
      Exec(*d, "INSERT INTO slot_sessions (id, slot_sessions_jti, slot_sessions_user_id, slot_sessions_upstream_token, "
               "slot_sessions_expires_at) VALUES ('s1','j1','u1','t',1)");
      Exec(*d, "INSERT INTO slot_remember_sessions (id, slot_remember_token_hash, slot_remember_user_id, "
               "slot_remember_app_code, slot_remember_upstream_token, slot_remember_expires_at) "
               "VALUES ('m1','h','u1','app','t',1)");
      Exec(*d, "INSERT INTO slot_sso_states (id, kind, key, ciphertext, expires_at, version) "
               "VALUES ('o1','k','key','c',1,1)");
    }
  }
  // Reverse of SetUp: the store was built on the session database, so it goes before the instance
  // behind that database.
  void TearDown() override {
    store_.reset();
    session_.reset();
    StoreTest::TearDown();
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
  // calling test carries on.
  static void Exec(const db::Db& d, const std::string& sql) {
    auto n = d.NewQuery(sql).Execute();
    ASSERT_TRUE(n.ok()) << n.error().Text();
  }
  // A failed query gives -1, which can't be mistaken for an empty table.
  int64_t CountIn(const db::Db& d, std::string_view table) {
    auto row = d.NewQuery("SELECT COUNT(*) AS n FROM " + db::QuoteIdentUnchecked(table)).One();
    return row.ok() ? row->Int("n") : -1;
  }
  std::string Status(std::string_view name) { return store_->SyncCollection(name)->Status; }

  std::unique_ptr<db::Instance> session_;
  db::Db sessionDb_;
};

TEST_F(ResetTest, ReconcileManifestRetiresOnlyNamesNotListed) {
  EXPECT_EQ(Status("qeva_rooms"), "retired");
  EXPECT_EQ(Status("qeva_hotels"), "active");

  const std::string before = Snapshot();
  ASSERT_FALSE(store_->ReconcileManifest({"qeva_hotels", "qeva_rooms"}));
  EXPECT_EQ(Snapshot(), before) << "a listed table, even a retired one, is not touched";

  // An empty manifest is valid input and retires every mirrored table, not a request to leave
  // things alone.
  ASSERT_FALSE(store_->ReconcileManifest({}));
  EXPECT_EQ(Status("qeva_hotels"), "retired");
  for (auto t : {"qeva_hotels", "qeva_rooms"}) {
    auto s = store_->ExistingState(t);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Status, "retired");
    // SetUp overwrote the rooms state after its own reconcile, so this text on rooms shows that an
    // already retired table is written again when it is not listed.
    EXPECT_EQ(s->LastError, "QEVA终端清单已移除，保留结构和数据供Relation退役");
  }
  EXPECT_EQ(store_->ExistingState("qeva_hotels")->Applied, 2) << "versions stay";
  EXPECT_EQ(Count("qeva_hotels"), 2);
  EXPECT_EQ(Count("slot_meta"), 1);
}

TEST_F(ResetTest, ResetAllEmptiesTheMirrorAndKeepsRememberAndSSO) {
  ASSERT_FALSE(store_->ResetAll());
  for (auto t : {"qeva_hotels", "qeva_rooms", "slot_records", "slot_table_states", "slot_meta", "slot_sessions"}) {
    EXPECT_EQ(Count(t), 0) << t;
  }
  EXPECT_EQ(CountIn(sessionDb_, "slot_sessions"), 0);
  for (const db::Db* d : {&db_, &sessionDb_}) {
    EXPECT_EQ(CountIn(*d, "slot_remember_sessions"), 1);
    EXPECT_EQ(CountIn(*d, "slot_sso_states"), 1);
  }
  // Hotels was active before the call, so ResetAll itself retires it.
  EXPECT_EQ(Status("qeva_hotels"), "retired");
  EXPECT_EQ(Status("qeva_rooms"), "retired");
  EXPECT_TRUE(db::FindCollectionByNameOrId(db_, "qeva_rooms").ok()) << "structure stays";
  // The state rows are gone by now, yet State still answers, with "pending". ExistingState reports
  // ErrNoRows for a missing row instead.
  EXPECT_EQ(store_->State("qeva_hotels")->Status, "pending");
}

TEST_F(ResetTest, ResetAllFailureLeavesTheMainDatabaseAsItWas) {
  // A synced collection whose table is gone makes the delete statements fail part way.
  Exec(db_, "INSERT INTO slot_sync_collections (id, slot_sync_collections_name, slot_sync_collections_collection_id, "
            "slot_sync_collections_schema_sha256, slot_sync_collections_policy_sha256, slot_sync_collections_policy, "
            "slot_sync_collections_status) VALUES ('zz','zz_ghost','pbc_ghost','a','b','{\"x\":1}','active')");
  // Taken after the ghost row is added, so the comparison covers only what ResetAll does.
  const std::string before = Snapshot();
  ASSERT_TRUE(store_->ResetAll());
  EXPECT_EQ(Snapshot(), before);
  // The session database's delete runs first, outside the main transaction.
  EXPECT_EQ(CountIn(sessionDb_, "slot_sessions"), 0);
}

TEST_F(ResetTest, ResetTable) {
  // Active: records and state go.
  ASSERT_FALSE(store_->ResetTable("qeva_hotels"));
  EXPECT_EQ(Count("qeva_hotels"), 0);
  // The state row is deleted rather than set back to a starting value, while the sync status below
  // stays active.
  EXPECT_TRUE(store_->ExistingState("qeva_hotels").error().Is(db::ErrNoRows()));
  EXPECT_EQ(Status("qeva_hotels"), "active");
  EXPECT_EQ(Count("slot_meta"), 1);

  // Retired: records stay, state goes.
  ASSERT_FALSE(store_->ResetTable("qeva_rooms"));
  EXPECT_EQ(Count("qeva_rooms"), 1);
  EXPECT_TRUE(store_->ExistingState("qeva_rooms").error().Is(db::ErrNoRows()));

  // Unknown: nothing changes.
  const std::string before = Snapshot();
  // An unknown name counts as success, so callers get no error to tell them that nothing was
  // reset.
  ASSERT_FALSE(store_->ResetTable("qeva_floors"));
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace slot::store
