// The kill-restart suite's checker must see what a broken store leaves: a database written by the
// real store, then damaged the way a split transaction or a lost update would.

#include "support/spa_invariants.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "kiln/core/timefmt.h"
#include "kiln/db/db.h"
#include "spastore/store.h"
#include "testing/temp_dir.h"

namespace slot::testing {
namespace {

namespace db = kiln::db;

// The same n always gives the same key, so the damage statements can name the rows Build wrote.
// Being hexadecimal, the key needs no escaping inside an SQL literal.
std::string Key(int n) { return SpaHash("commit-" + std::to_string(n)); }

// The database Build wrote and the acknowledgements that match it. Tests damage the file or raise
// the claims, so that the two disagree.
struct Site {
  std::filesystem::path file;
  SpaAcks acks;
};

// Room r1: two commits (two ledger entries, one job each), the first job claimed and finished;
// room r2: one hotel-scoped commit with one ledger entry.
Site Build(const std::filesystem::path& dir) {
  Site s;
  db::InstanceConfig cfg;
  cfg.dataDir = dir;
  // A local, as is the store, so both are destroyed when Build returns, before Exec or the checker
  // opens the file.
  db::Instance instance(cfg);
  EXPECT_FALSE(instance.Bootstrap());
  EXPECT_FALSE(spastore::Ensure(instance.Root()));
  kiln::ManualClock clock{kiln::Time::FromUnixMilli(1767225600000)};
  auto store = spastore::Store::New(instance.Root(), clock);
  // Makes one commit and records it as acknowledged. Expected is the room's version before the
  // commit, so the acknowledged one is expected + 1: r1 goes 0, 1, 2 and r2 goes 0, 1.
  auto commit = [&](const std::string& room, int n, int64_t expected, int ledger, int jobs, bool hotelScoped) {
    spastore::Commit c;
    c.HotelID = "h1";
    c.RoomID = room;
    c.HotelIdempotency = hotelScoped;
    c.Key = Key(n);
    c.Digest = SpaHash("digest-" + std::to_string(n));
    c.ExpectedVersion = expected;
    c.State = spastore::RawJson(R"({"n":)" + std::to_string(n) + "}");
    // The checker takes its counts from this text, so they must equal the entries pushed below.
    // The first commit gives {"room":"r1","ledger":2,"jobs":1}.
    const std::string receipt = R"({"room":")" + room + R"(","ledger":)" + std::to_string(ledger) + R"(,"jobs":)" +
                                std::to_string(jobs) + "}";
    c.Receipt = spastore::RawJson(receipt);
    for (int i = 0; i < ledger; ++i) c.Ledger.push_back(spastore::RawJson(R"({"kind":"charge"})"));
    // Creates the list even for zero jobs; push_back through the arrow needs it to exist.
    c.Jobs.emplace();
    for (int j = 0; j < jobs; ++j) {
      c.Jobs->push_back({SpaJobKey(c.Key, j), spastore::RawJson(R"({"kind":"valve_command","action":"open"})")});
    }
    auto r = store.Commit(c);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    s.acks.commits.push_back({"h1", room, hotelScoped, c.Key, c.Digest, expected + 1, receipt});
  };
  commit("r1", 1, 0, 2, 1, false);
  commit("r1", 2, 1, 2, 1, false);
  commit("r2", 3, 0, 1, 0, true);
  const std::string job = SpaJobKey(Key(1), 0);
  auto lease = store.Claim("h1", "r1", job, std::chrono::seconds(30));
  EXPECT_TRUE(lease.ok());
  EXPECT_FALSE(store.Finish("h1", "r1", job, lease->Token, R"({"status":"opened","confirmed":true})",
                            std::chrono::seconds(0)));
  // Matches the single Claim above, so the undamaged file passes with one attempt against one
  // acknowledged claim.
  s.acks.claims[{"h1", "r1", job}] = 1;
  s.acks.finishedDone.insert({"h1", "r1", job});
  s.file = dir / "data.db";
  return s;
}

// A failed ASSERT leaves only this function, not the calling test, which then goes on to check the
// file as it stands.
void Exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

TEST(SpaInvariants, ReportsWhatABrokenStoreLeaves) {
  // Removes only the operation of r2's commit. Its ledger row and account stay behind, as if the
  // commit had been written in parts.
  const std::string splitCommit =
      "DELETE FROM misc_spa_operations WHERE room_id='_hotel' AND key='" + Key(3) + "';";
  // The second commit of r1 written as version 3: versions 1 and 3, the account at 3.
  const std::string skippedVersion =
      "UPDATE misc_spa_operations SET version=3 WHERE key='" + Key(2) + "';"
      "UPDATE misc_spa_ledger SET version=3 WHERE version=2 AND room_id='r1';"
      "UPDATE misc_spa_jobs SET version=3 WHERE version=2 AND room_id='r1';"
      "UPDATE misc_spa_stay_accounts SET version=3 WHERE room_id='r1';";
  // One kind of damage and the lines it must produce. Damage is SQL run on the finished file;
  // extraClaims instead raises what clients were told and leaves the file alone.
  struct Case {
    std::string name;
    std::string damage;
    std::vector<std::string> want;  // each must begin one reported line
    int64_t extraClaims = 0;
  };
  const Case cases[] = {
      {"intact", "", {}},
      {"ledger rows without their operation", splitCommit, {"ledger row without its operation"}},
      {"a room's versions skip a number", skippedVersion, {"room versions are not 1 to 2"}},
      {"both", splitCommit + skippedVersion, {"ledger row without its operation", "room versions are not 1 to 2"}},
      {"lost job row", "DELETE FROM misc_spa_jobs WHERE key='" + SpaJobKey(Key(2), 0) + "';",
       {"operation without its job 0"}},
      {"done job keeps its token", "UPDATE misc_spa_jobs SET lease_token='ab' WHERE done=1;",
       {"done job holding a lease token"}},
      {"attempts below the acknowledged claims", "", {"job with 1 attempts after 2 acknowledged claims"}, 1},
      {"valve result beyond the attempts", "UPDATE misc_spa_jobs SET attempts=0 WHERE done=1;",
       {"valve_result for attempt 1 of a job with 0 attempts"}},
      {"acknowledged version lost", "UPDATE misc_spa_operations SET version=7 WHERE key='" + Key(1) + "';",
       {"acknowledged commit answered version 1 but its operation row holds 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no damage reaches the next one.
    TempDir dir;
    Site s = Build(dir.path() / "data");
    if (!c.damage.empty()) Exec(s.file, c.damage);
    // Build records one claim, so an extra one makes 2 against the job's single attempt.
    for (auto& [ref, n] : s.acks.claims) n += c.extraClaims;
    const std::vector<std::string> got = CheckSpaInvariants(s.file, s.acks);
    std::string all;
    for (const auto& line : got) all += line + "\n";
    // Only the intact case demands silence; the others accept further lines.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << all;
    }
    // Matches by prefix and ignores additional findings, because one damage often breaks several
    // rules. Setting commit 1 to version 7 also makes its ledger rows and job disagree, and leaves
    // r1 with versions 2,7.
    for (const auto& w : c.want) {
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const std::string& line) { return line.starts_with(w); }))
          << "want " << w << "; got:\n" << all;
    }
  }
}

}  // namespace
}  // namespace slot::testing
