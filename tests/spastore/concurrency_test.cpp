/*
 * Runs store calls from several threads at once and checks that each race ends as if the calls had
 * come one after another. Threads are released together by RunTogether, put their results into
 * separate slots of a vector, and are joined before the assertions read them. The cases cover
 * competing commits, identical requests, job claims and finishes, two rooms wanting one relay, and
 * the first creation of the collections. Who wins is left open; the tests count winners and check
 * the rows left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kiln/db/collections.h"
#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;

// Runs fn(i) on n threads that start together.
void RunTogether(int n, const std::function<void(int)>& fn) {
  // No thread passes the latch until all n have arrived, so early threads cannot finish before the
  // last one has started.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

using Concurrency = SpaTest;

TEST_F(Concurrency, SameVersionDifferentKeys) {
  // Each thread writes only its own slot, so no lock is needed. A slot that was never filled keeps
  // the "not run" error and fails the checks below.
  std::vector<kiln::Result<Result>> results(kThreads, kiln::Error::New("not run"));
  RunTogether(kThreads, [&](int i) { results[i] = S().Commit(MakeCommit("101", i + 1, 0, 2)); });
  int won = -1, conflicts = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i].ok()) {
      EXPECT_EQ(won, -1);
      won = i;
    } else {
      EXPECT_EQ(results[i].error(), ErrVersionConflict()) << results[i].error().Text();
      ++conflicts;
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(conflicts, kThreads - 1);
  EXPECT_EQ(S().Load("h1", "101")->Version, 1);
  EXPECT_EQ(Count(kLedger), 2);
  // Thread i used key i + 1, so the stored ledger entries must be those of the winner.
  EXPECT_TRUE(find(db_, kLedger, "h1", "101", hash(Key(won + 1) + ":0")).ok());
  EXPECT_EQ(Count(kOperations), 1);
}

TEST_F(Concurrency, IdenticalRequests) {
  const Commit c = MakeCommit("101", 1, 0, 2, {Key(1, 'b')});
  std::vector<kiln::Result<Result>> results(kThreads, kiln::Error::New("not run"));
  RunTogether(kThreads, [&](int i) { results[i] = S().Commit(c); });
  int fresh = 0;
  std::string replayedReceipt;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Version, 1);
    if (!r->Replayed) {
      ++fresh;
      continue;
    }
    // The first replayed receipt becomes the yardstick for the others.
    if (replayedReceipt.empty()) replayedReceipt = r->Receipt.text;
    EXPECT_EQ(r->Receipt.text, replayedReceipt);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(replayedReceipt, c.Receipt.text);
  EXPECT_EQ(Count(kOperations), 1);
  EXPECT_EQ(Count(kLedger), 2);
  EXPECT_EQ(Count(kJobs), 1);
}

TEST_F(Concurrency, ClaimAndFinishRaces) {
  Commit c = MakeCommit("101", 1, 0, 1, {Key(1, 'b')});
  ASSERT_TRUE(S().Commit(c).ok());
  const std::string job = Key(1, 'b');
  std::vector<kiln::Result<Lease>> leases(kThreads, kiln::Error::New("not run"));
  RunTogether(kThreads, [&](int i) { leases[i] = S().Claim("h1", "101", job, 30s); });
  const Lease* lease = nullptr;
  for (const auto& l : leases) {
    if (l.ok()) {
      EXPECT_EQ(lease, nullptr);
      // Points into the leases vector, which must stay unchanged until the token has been used
      // below.
      lease = &*l;
    } else {
      EXPECT_EQ(l.error(), ErrJobUnavailable()) << l.error().Text();
    }
  }
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(S().JobStatus("h1", "101", job)->Attempts, 1);

  std::vector<kiln::Error> finishes(2);
  RunTogether(2, [&](int i) {
    finishes[i] = S().Finish("h1", "101", job, lease->Token, R"({"status":"opened","confirmed":true})", 0ns);
  });
  // The negation of an error is true when there is none, so the sum counts the finishes that
  // succeeded.
  EXPECT_EQ(!finishes[0] + !finishes[1], 1);
  EXPECT_TRUE(finishes[0] == ErrJobLeaseLost() || finishes[1] == ErrJobLeaseLost());
  EXPECT_EQ(Count(kLedger), 2);  // the commit's entry and one valve result
}

TEST_F(Concurrency, TwoRoomsBindOneRelay) {
  const std::string state =
      R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","relay":{"device_id":"d","loop_id":"1","transport":"udp","kind":"relay"}})";
  std::vector<kiln::Result<Result>> results(2, kiln::Error::New("not run"));
  RunTogether(2, [&](int i) {
    Commit c = MakeCommit(i == 0 ? "101" : "102", i + 1, 0);
    // The rooms lie in different hotels, so a relay can be bound once across hotels, not once per
    // hotel.
    if (i == 1) c.HotelID = "h2";
    c.State = RawJson(state);
    results[i] = S().CommitBinding(c);
  });
  EXPECT_EQ(results[0].ok() + results[1].ok(), 1);
  EXPECT_TRUE(results[0].error() == ErrRelayAlreadyBound() || results[1].error() == ErrRelayAlreadyBound());
  EXPECT_EQ(Count(kValveBindings), 1);
}

class FirstEnsure : public SpaTest {
 protected:
  // gtest runs the constructor before SetUp, and the test makes the Ensure calls itself.
  FirstEnsure() { ensure_ = false; }
};

TEST_F(FirstEnsure, ConcurrentRequestsBothSucceed) {
  std::vector<kiln::Error> errs(kThreads);
  RunTogether(kThreads, [&](int i) { errs[i] = Ensure(db_); });
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  int spa = 0;
  auto all = db::FindAllCollections(db_);
  ASSERT_TRUE(all.ok());
  // Adds 1 for each name that starts with the prefix; duplicates from racing creators would push
  // the sum above 8.
  for (const auto& c : *all) spa += c->name.rfind("misc_spa_", 0) == 0;
  EXPECT_EQ(spa, 8);
  auto tables = db_.NewQuery("SELECT count(*) AS n FROM sqlite_master WHERE type='table' AND name LIKE 'misc_spa_%'").One();
  EXPECT_EQ(tables->Int("n"), 8);
  auto indexes = db_.NewQuery("SELECT count(*) AS n FROM sqlite_master WHERE type='index' AND name LIKE 'idx_misc_spa_%'").One();
  EXPECT_EQ(indexes->Int("n"), 10);
}

}  // namespace
}  // namespace slot::spastore::testing
