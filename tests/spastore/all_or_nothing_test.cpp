/*
 * Checks that a commit, a finish and the creation of the collections each take effect completely
 * or not at all. A test makes one write fail inside the database, compares the contents with those
 * from before the call, then removes the obstacle and repeats the call. The repeat matters as much
 * as the comparison, since it shows that the failure left nothing behind that blocks a later try.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiln/db/collections.h"
#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

using namespace std::chrono_literals;

// Faults come from a trigger the test installs on the database: no seam in the store itself.
class AllOrNothing : public SpaTest {
 protected:
  // `when` supplies the timing, the table and an optional WHEN condition that picks a single row.
  // RAISE(ABORT) undoes only the statement that fired it and leaves an open transaction open, so
  // earlier writes vanish only if the store rolls back.
  void Fault(std::string_view name, std::string_view when) {
    auto r = db_.NewQuery("CREATE TRIGGER " + std::string(name) + " " + std::string(when) +
                          " BEGIN SELECT RAISE(ABORT, 'injected fault'); END")
                 .Execute();
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Needed before the next `Fault` of the same name, because creating a trigger that exists is an
  // error.
  void Clear(std::string_view name) {
    ASSERT_TRUE(db_.NewQuery("DROP TRIGGER " + std::string(name)).Execute().ok());
  }

  // Row counts of every collection and the versions of every state row.
  std::string Snapshot() {
    std::string out;
    for (std::string_view name : kCollections) out += std::string(name) + "=" + std::to_string(Count(name)) + ";";
    // A UNION takes its column names from the first SELECT, so job keys are read as room_id and
    // their lease data as version. The sort makes two snapshots comparable as text.
    auto rows = db_.NewQuery(
                       "SELECT room_id, version FROM misc_spa_stay_accounts UNION ALL "
                       "SELECT key, attempts || ':' || lease_token || ':' || lease_until FROM misc_spa_jobs ORDER BY 1")
                    .All();
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out += r.Text("room_id") + "@" + r.Text("version") + ";";
    return out;
  }
};

TEST_F(AllOrNothing, EachWriteOfACommitFailsInTurn) {
  // Gives the room a state row at version 1, so the commit under test updates it and the UPDATE
  // trigger can fire.
  ASSERT_TRUE(S().Commit(MakeCommit("101", 1, 0)).ok());
  const Commit c = MakeCommit("101", 2, 1, 2, {Key(1, 'b'), Key(2, 'b')});
  struct Case {
    std::string name;
    std::string when;
  };
  // The second ledger and job cases fail after a sibling row was accepted.
  const Case cases[] = {
      {"state", "BEFORE UPDATE ON misc_spa_stay_accounts"},
      {"ledger 0", "BEFORE INSERT ON misc_spa_ledger WHEN NEW.key = '" + hash(c.Key + ":0") + "'"},
      {"ledger 1", "BEFORE INSERT ON misc_spa_ledger WHEN NEW.key = '" + hash(c.Key + ":1") + "'"},
      {"job 0", "BEFORE INSERT ON misc_spa_jobs WHEN NEW.key = '" + Key(1, 'b') + "'"},
      {"job 1", "BEFORE INSERT ON misc_spa_jobs WHEN NEW.key = '" + Key(2, 'b') + "'"},
      {"operation", "BEFORE INSERT ON misc_spa_operations"},
  };
  const std::string before = Snapshot();
  for (const auto& f : cases) {
    SCOPED_TRACE(f.name);
    Fault("fault", f.when);
    auto r = S().Commit(c);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("injected fault"), std::string::npos) << r.error().Text();
    Clear("fault");
    EXPECT_EQ(Snapshot(), before);
  }
  // The same commit must count as new: had a failed try left its operation row, this would be a
  // replay. The ledger holds 1 + 2 = 3 rows.
  auto r = S().Commit(c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->Replayed);
  EXPECT_EQ(r->Version, 2);
  EXPECT_EQ(Count(kLedger), 3);
  EXPECT_EQ(Count(kJobs), 2);
}

TEST_F(AllOrNothing, FinishFailingAtTheJobSave) {
  ASSERT_TRUE(S().Commit(MakeCommit("101", 1, 0, 0, {Key(1, 'b')})).ok());
  auto lease = S().Claim("h1", "101", Key(1, 'b'), 30s);
  ASSERT_TRUE(lease.ok());
  const std::string before = Snapshot();
  // Set after the claim, which has to write its lease to this same table.
  Fault("fault", "BEFORE UPDATE ON misc_spa_jobs");
  kiln::Error err = S().Finish("h1", "101", Key(1, 'b'), lease->Token, R"({"status":"opened","confirmed":true})", 0ns);
  EXPECT_NE(err.Text().find("injected fault"), std::string::npos) << err.Text();
  Clear("fault");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Count(kLedger), 0);
  // The lease still holds: the same report succeeds now.
  EXPECT_FALSE(S().Finish("h1", "101", Key(1, 'b'), lease->Token, R"({"status":"opened","confirmed":true})", 0ns));
  EXPECT_EQ(Count(kLedger), 1);
}

class EnsureAllOrNothing : public SpaTest {
 protected:
  // The constructor runs before SetUp, so the test makes the first `Ensure` call itself.
  EnsureAllOrNothing() { ensure_ = false; }
};

TEST_F(EnsureAllOrNothing, FailingAtTheFifthCollection) {
  // A stray table that no collection describes takes the fifth collection's name.
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE misc_spa_hotel_settings (x TEXT)").Execute().ok());
  kiln::Error err = Ensure(db_);
  ASSERT_TRUE(err);
  for (std::string_view name : kCollections) {
    SCOPED_TRACE(name);
    // This includes the collections that come before the blocked one in order.
    EXPECT_EQ(db::FindCollectionByNameOrId(db_, name).error(), db::ErrNoRows());
  }
  auto tables = db_.NewQuery("SELECT group_concat(name) AS n FROM sqlite_master WHERE name LIKE 'misc_spa_%'").One();
  EXPECT_EQ(tables->Text("n"), "misc_spa_hotel_settings");

  ASSERT_TRUE(db_.NewQuery("DROP TABLE misc_spa_hotel_settings").Execute().ok());
  err = Ensure(db_);
  EXPECT_FALSE(err) << err.Text();
  for (std::string_view name : kCollections) EXPECT_TRUE(db::FindCollectionByNameOrId(db_, name).ok()) << name;
}

}  // namespace
}  // namespace slot::spastore::testing
