/*
 * Tests grant proposals from sealing to retry. A proposal is a commit whose key is the hash of its
 * canonical text; grantProjection checks it and sums its daily grants. PrepareGrantProposal then
 * records it as an attempt without touching the account, GrantAttemptList reports its status, and
 * RetryGrant tries to apply it. The status depends on the account and binding versions at the time
 * of asking, so commits made in between change what the list shows. Pure checks of the text and
 * conditions come first, then tests on the database, then paging and races.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

// Stay and cycle ids in valid grants are 64 characters long; the condition table shows that a
// shorter cycle id is refused.
const std::string kStay = std::string(64, '5');

std::string Cycle(char c) { return std::string(64, c); }

// The seconds are passed as text and placed in the JSON as they stand, so that cases can write
// values such as 1.5 which an integer parameter could not carry.
std::string Grant(const std::string& stay, const std::string& cycle, std::string_view seconds) {
  return R"({"kind":"daily_grant","stay_id":")" + stay + R"(","cycle_id":")" + cycle + R"(","seconds":)" +
         std::string(seconds) + "}";
}

// Gives a commit the key of its canonical text, as the billing service does, and a matching receipt.
void Seal(Commit& c) {
  auto text = grantCanonicalText(c);
  // A failed ASSERT leaves Seal only; the calling test goes on with an unsealed commit.
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // The canonical text covers the expected version, state, binding version and jobs. After a
  // change to one of these the commit has to be sealed again, or its key no longer matches. Hotel,
  // room, ledger and receipt are not part of the text.
  c.Key = hash(*text);
  c.Digest = c.Key;
  // Depends on the key set above, because the receipt id must equal it for the commit to count as
  // a daily advance.
  c.Receipt = RawJson(R"({"kind":"daily_advance","id":")" + c.Key + "\"}");
}

// The day goes into the state and so into the key: proposals that differ in the day alone get
// different keys. The ledger holds one grant of 3600 seconds and a note that adds nothing to the
// sum but is still written when the proposal is applied.
Commit Proposal(std::string room, int64_t expected, int day = 1) {
  Commit c;
  c.HotelID = "h1";
  c.RoomID = std::move(room);
  c.ExpectedVersion = expected;
  c.State = RawJson(R"({"day":)" + std::to_string(day) + "}");
  c.Ledger = {RawJson(Grant(kStay, Cycle('a'), "3600")), RawJson(R"({"kind":"note","text":"kept"})")};
  Seal(c);
  return c;
}

// Pins the exact bytes that are hashed. A change in member order, escaping or blanks would change
// the keys, and proposals already stored would no longer match theirs.
TEST(GrantCanonicalKey, Table) {
  struct Case {
    std::string name;
    std::string state;
    std::optional<int64_t> binding;
    std::optional<std::vector<Job>> jobs;
    std::string wantText;  // "" to check only the hash
    std::string wantHash;  // "" to check only the text
  };
  // The first two cases differ only in null against [] for the jobs and must give different
  // hashes. Numbers keep their spelling, so 1.0 is not shortened to 1, and blanks between tokens
  // are dropped.
  const Case cases[] = {
      {"golden, no jobs", R"({ "a": 1 })", std::nullopt, std::nullopt,
       R"({"Kind":"daily_advance","Version":3,"State":{"a":1},"BindingVersion":null,"Jobs":null})",
       "eddee4cd418db697fba9ff3f843afe0def14f54f088fd0ae4a5e8c78a4860e73"},
      {"golden, empty jobs", R"({ "a": 1 })", std::nullopt, std::vector<Job>{},
       R"({"Kind":"daily_advance","Version":3,"State":{"a":1},"BindingVersion":null,"Jobs":[]})",
       "dca52b0beb3489e69b98b94a85873fec687b0ca071dc8d5c406bee0c61846df2"},
      {"html characters and separators escaped", "{\"s\":\"<&>\xE2\x80\xA8\xE2\x80\xA9\"}", std::nullopt, std::nullopt,
       R"({"Kind":"daily_advance","Version":3,"State":{"s":"\u003c\u0026\u003e\u2028\u2029"},"BindingVersion":null,"Jobs":null})",
       ""},
      {"blanks removed, numbers as written", "{\n  \"n\" : 1.0 ,\t\"e\": 1e2, \"z\": -0 }", 7,
       std::vector<Job>{Job{Key(1, 'b'), RawJson(R"({ "x" : [ 1 , 2 ] })")}},
       R"({"Kind":"daily_advance","Version":3,"State":{"n":1.0,"e":1e2,"z":-0},"BindingVersion":7,"Jobs":[{"key":")" +
           Key(1, 'b') + R"(","payload":{"x":[1,2]}}]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hotel, room, key and ledger are left unset, since the text does not include them.
    Commit commit;
    commit.ExpectedVersion = 3;
    commit.State = RawJson(c.state);
    commit.ExpectedBindingVersion = c.binding;
    commit.Jobs = c.jobs;
    auto text = grantCanonicalText(commit);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    if (!c.wantText.empty()) {
      EXPECT_EQ(*text, c.wantText);
    }
    if (!c.wantHash.empty()) {
      EXPECT_EQ(hash(*text), c.wantHash);
    }
  }
}

// Each case breaks one condition and expects that condition's message, which also fixes the order
// of the checks. An array as state gives the general message although the key no longer fits
// either, so the shape is checked before the key.
TEST(GrantConditions, EachConditionHasItsOwnText) {
  struct Case {
    std::string name;
    std::function<void(Commit&)> change;
    bool reseal;  // recompute key, digest and receipt after the change
    std::string want;
  };
  const std::string bad = "invalid grant proposal";
  // In the overflow case the second amount is the largest int64 and valid in itself, but added to
  // the 3600 seconds Proposal supplies it passes the limit. The case of another kind with mistyped
  // seconds shows that field types are checked in entries that are not grants, too.
  const Case cases[] = {
      {"valid", [](Commit&) {}, false, ""},
      {"empty hotel", [](Commit& c) { c.HotelID.clear(); }, true, bad},
      {"empty room", [](Commit& c) { c.RoomID.clear(); }, true, bad},
      {"hotel idempotency", [](Commit& c) { c.HotelIdempotency = true; }, true, bad},
      {"short key", [](Commit& c) { c.Key.pop_back(); }, false, bad},
      {"digest not hex", [](Commit& c) { c.Digest[0] = 'g'; }, false, bad},
      {"state an array", [](Commit& c) { c.State = RawJson("[1]"); }, false, bad},
      {"receipt missing", [](Commit& c) { c.Receipt = RawJson(); }, false, bad},
      {"negative version", [](Commit& c) { c.ExpectedVersion = -1; }, true, bad},
      {"receipt of another kind",
       [](Commit& c) { c.Receipt = RawJson(R"({"kind":"charge","id":")" + c.Key + "\"}"); }, false,
       "not a daily advance"},
      {"receipt id not the key", [](Commit& c) { c.Receipt = RawJson(R"({"kind":"daily_advance","id":"x"})"); }, false,
       "not a daily advance"},
      {"receipt kind a number", [](Commit& c) { c.Receipt = RawJson(R"({"kind":1,"id":"x"})"); }, false,
       "not a daily advance"},
      {"state changed after sealing", [](Commit& c) { c.State = RawJson(R"({"day":2})"); }, false,
       "grant proposal key mismatch"},
      {"jobs [] after sealing without", [](Commit& c) { c.Jobs.emplace(); }, false, "grant proposal key mismatch"},
      {"upper-case key",
       [](Commit& c) {
         // The receipt is rebuilt with the recased key, so it still names the commit's key and the
         // daily advance check passes. What fails is the comparison with the computed hash, which
         // is in lower case.
         for (auto& ch : c.Key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c.Receipt = RawJson(R"({"kind":"daily_advance","id":")" + c.Key + "\"}");
       },
       false, "grant proposal key mismatch"},
      {"digest not the key", [](Commit& c) { c.Digest = Key(9, 'd'); }, false, "grant proposal key mismatch"},
      {"ledger entry with numeric kind", [](Commit& c) { c.Ledger.push_back(RawJson(R"({"kind":5})")); }, true,
       "invalid ledger"},
      {"fractional seconds", [](Commit& c) { c.Ledger[0] = RawJson(Grant(kStay, Cycle('a'), "1.5")); }, true,
       "invalid ledger"},
      {"other kind with mistyped seconds", [](Commit& c) { c.Ledger.push_back(RawJson(R"({"kind":"x","seconds":"y"})")); },
       true, "invalid ledger"},
      {"zero seconds", [](Commit& c) { c.Ledger[0] = RawJson(Grant(kStay, Cycle('a'), "0")); }, true,
       "invalid grant movement"},
      {"negative seconds", [](Commit& c) { c.Ledger[0] = RawJson(Grant(kStay, Cycle('a'), "-5")); }, true,
       "invalid grant movement"},
      {"short cycle", [](Commit& c) { c.Ledger[0] = RawJson(Grant(kStay, "abc", "5")); }, true,
       "invalid grant movement"},
      {"two stays",
       [](Commit& c) { c.Ledger.push_back(RawJson(Grant(std::string(64, '6'), Cycle('b'), "5"))); }, true,
       "invalid grant movement"},
      {"sum overflows",
       [](Commit& c) { c.Ledger.push_back(RawJson(Grant(kStay, Cycle('b'), "9223372036854775807"))); }, true,
       "invalid grant movement"},
      {"movement before a bad entry decides",
       [](Commit& c) {
         // Entries are judged one at a time in list order. The zero grant comes first and decides
         // the message, before the malformed kind behind it is reached.
         c.Ledger = {RawJson(Grant(kStay, Cycle('a'), "0")), RawJson(R"({"kind":[]})")};
       },
       true, "invalid grant movement"},
      {"bad entry before a bad movement decides",
       [](Commit& c) {
         // The same two entries in reverse order, so now the malformed kind is reported.
         c.Ledger = {RawJson(R"({"kind":[]})"), RawJson(Grant(kStay, Cycle('a'), "0"))};
       },
       true, "invalid ledger"},
      {"no daily grant", [](Commit& c) { c.Ledger = {RawJson(R"({"kind":"note"})")}; }, true, "no daily grant"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh valid proposal for each case, so that one change is the whole difference.
    Commit c = Proposal("101", 0);
    tc.change(c);
    if (tc.reseal && !c.HotelIdempotency && c.ExpectedVersion >= 0) {
      Seal(c);
    } else if (tc.reseal) {
      // Keys of invalid proposals: still the canonical key, so only the condition under test fails.
      Commit copy = c;
      Seal(copy);
      c.Key = copy.Key;
      c.Digest = copy.Digest;
      c.Receipt = copy.Receipt;
    }
    auto got = grantProjection(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), tc.want);
    }
  }
}

TEST(GrantConditions, CyclesInOrderOfFirstAppearance) {
  Commit c = Proposal("101", 0);
  // Cycle a occurs twice. It is listed once, at the place of its first entry, but both of its
  // amounts count: 10 + 20 + 30 = 60.
  c.Ledger = {RawJson(Grant(kStay, Cycle('a'), "10")), RawJson(Grant(kStay, Cycle('b'), "20")),
              RawJson(Grant(kStay, Cycle('a'), "30"))};
  Seal(c);
  auto got = grantProjection(c);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->ID, c.Key);
  EXPECT_EQ(got->StayID, kStay);
  EXPECT_EQ(got->CycleIDs, (std::vector<std::string>{Cycle('a'), Cycle('b')}));
  EXPECT_EQ(got->GrantSeconds, 60);
}

// Adds a background context and two short reads of the attempt list, so the tests can check an
// attempt's status the way a client of the list sees it.
class GrantTest : public SpaTest {
 protected:
  kiln::Context ctx_ = kiln::Context::Background();

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty page is returned, which lets the caller go on.
  GrantAttemptPage List(std::string_view room, std::string_view cursor = "") {
    auto page = S().GrantAttemptList(ctx_, "h1", room, cursor);
    EXPECT_TRUE(page.ok()) << page.error().Text();
    return page.ok() ? *page : GrantAttemptPage{};
  }
  // Looks through the first page only, newest attempts first. With more than 50 attempts in the
  // room, an older one would be reported as "absent".
  std::string Status(std::string_view room, std::string_view key) {
    for (const auto& a : List(room).Items) {
      if (a.ID == key) return a.Status;
    }
    return "absent";
  }
};

using GrantLifecycle = GrantTest;

// Preparing records the attempt but leaves the account alone; the retry is what writes state,
// ledger and operation.
TEST_F(GrantLifecycle, PendingThenAppliedByRetry) {
  const Commit p = Proposal("101", 0);
  auto prepared = S().PrepareGrantProposal(p);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  auto page = List("101");
  ASSERT_EQ(page.Items.size(), 1u);
  const GrantAttempt& a = page.Items[0];
  EXPECT_EQ(a.ID, p.Key);
  EXPECT_EQ(a.Status, "pending");
  EXPECT_TRUE(a.CanRetry);
  EXPECT_EQ(a.GrantSeconds, 3600);
  EXPECT_EQ(a.CreatedAt, clock_.Now());
  EXPECT_EQ(page.Next, "");

  // Moves the clock so that the time of the check and the time of creation differ and cannot be
  // mixed up unnoticed.
  clock_.Advance(std::chrono::seconds(5));
  auto retried = S().RetryGrant(ctx_, "h1", "101", p.Key);
  ASSERT_TRUE(retried.ok()) << retried.error().Text();
  EXPECT_EQ(retried->Status, "applied");
  EXPECT_FALSE(retried->CanRetry);
  EXPECT_EQ(retried->CheckedAt, clock_.Now());
  EXPECT_EQ(retried->CreatedAt, a.CreatedAt);
  EXPECT_EQ(S().Load("h1", "101")->Version, 1);
  // The grant and the note are both written, although only the grant counts towards GrantSeconds.
  EXPECT_EQ(Count("misc_spa_ledger"), 2);

  // Retrying an applied attempt changes nothing.
  auto again = S().RetryGrant(ctx_, "h1", "101", p.Key);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Status, "applied");
  EXPECT_EQ(Count("misc_spa_operations"), 1);
  EXPECT_EQ(Status("101", p.Key), "applied");
}

// The proposal expects version 0, and an unrelated commit moves the account to 1, so it can no
// longer be applied.
TEST_F(GrantLifecycle, AnotherCommitMakesItVersionChanged) {
  const Commit p = Proposal("101", 0);
  ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
  ASSERT_TRUE(S().Commit(MakeCommit("101", 1, 0)).ok());
  EXPECT_EQ(Status("101", p.Key), "version_changed");
  auto r = S().RetryGrant(ctx_, "h1", "101", p.Key);
  // A proposal overtaken by another commit is a normal outcome: the retry succeeds as a call and
  // reports the status, with nothing written.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Status, "version_changed");
  EXPECT_FALSE(r->CanRetry);
  EXPECT_EQ(S().Load("h1", "101")->Version, 1);
  EXPECT_EQ(Count("misc_spa_operations"), 1);
}

TEST_F(GrantLifecycle, BindingVersionDecides) {
  Commit p = Proposal("101", 0);
  p.ExpectedBindingVersion = 1;
  // The binding version is part of the canonical text, so the key made by Proposal is out of date
  // after the line above.
  Seal(p);
  ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
  EXPECT_EQ(Status("101", p.Key), "version_changed");  // no binding yet: version 0
  Commit b = MakeCommit("101", 50, 0);
  b.State = RawJson(
      R"({"revision":1,"effective_at":"2026-01-01T00:00:00Z","relay":{"device_id":"d","loop_id":"l","transport":"udp","kind":"relay"}})");
  ASSERT_TRUE(S().CommitBinding(b).ok());
  // The status turns from version_changed back to pending once the binding reaches version 1. It
  // follows the current versions and is not fixed when first read.
  EXPECT_EQ(Status("101", p.Key), "pending");
}

TEST_F(GrantLifecycle, FirstProposalRecordedWins) {
  const Commit first = Proposal("101", 0);
  ASSERT_TRUE(S().PrepareGrantProposal(first).ok());
  const kiln::Time created = clock_.Now();
  // Time passes so that a second prepare that rewrote the row would show up in CreatedAt.
  clock_.Advance(std::chrono::minutes(1));
  // Same key, other ledger and receipt: neither is covered by the key.
  Commit second = first;
  // If the second ledger replaced the first, the list would show 3660 seconds instead of 3600.
  second.Ledger.push_back(RawJson(Grant(kStay, Cycle('c'), "60")));
  second.Receipt = RawJson(R"({"kind":"daily_advance","id":")" + first.Key + R"(","extra":true})");
  auto got = S().PrepareGrantProposal(second);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The caller gets back the proposal that was recorded first, not the one it just sent, and has
  // to go on with that one.
  EXPECT_EQ(got->Ledger.size(), first.Ledger.size());
  EXPECT_EQ(got->Receipt.text, first.Receipt.text);
  auto page = List("101");
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].CreatedAt, created);
  EXPECT_EQ(page.Items[0].GrantSeconds, 3600);
  EXPECT_EQ(Count("misc_spa_grant_attempts"), 1);
}

// A stored proposal is usable only while its key can be computed again from the stored bytes.
// Reaching "pending" and then "applied" shows that the round trip changed nothing the key covers.
TEST_F(GrantLifecycle, StoredProposalKeepsItsKey) {
  // Blanks, a "1.0", escapes and jobs absent vs [] all survive store, decode and re-encode.
  for (bool emptyJobs : {false, true}) {
    SCOPED_TRACE(emptyJobs);
    // Each round has its own room, because the first one moves its account to version 1 and
    // expected version 0 would no longer fit.
    Commit p = Proposal(emptyJobs ? "102" : "101", 0);
    p.State = RawJson("{ \"rate\" : 1.0, \"note\": \"<&>\xE2\x80\xA8\" }");
    if (emptyJobs) p.Jobs.emplace();
    // Comes after the state and job list are set: null and [] hash differently, so sealing earlier
    // would give the wrong key.
    Seal(p);
    ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
    EXPECT_EQ(Status(p.RoomID, p.Key), "pending");
    auto r = S().RetryGrant(ctx_, "h1", p.RoomID, p.Key);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Status, "applied");
  }
}

// Overwrites the one stored row with different faults. Both the list and the retry must stop with
// the same message; the list does not skip the bad row.
TEST_F(GrantLifecycle, StoredRowFaults) {
  const Commit p = Proposal("101", 0);
  ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
  struct Case {
    std::string name;
    std::string payload;
    std::string want;
  };
  // A valid proposal with a matching key, but for room 102. Placed in the row of room 101 it can
  // fail only on the comparison of scope.
  grantProposal other{Proposal("102", 0), clock_.Now()};
  // The right commit with an unset creation time, so the missing time is the only fault.
  grantProposal noTime{p, kiln::Time()};
  const Case cases[] = {
      {"not a proposal", R"({"commit":5})", "invalid stored grant"},
      {"another room's proposal", *kiln::json::Encode(other), "grant scope mismatch"},
      {"no creation time", *kiln::json::Encode(noTime), "missing grant attempt time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has no WHERE clause: the table holds a single row, and each case replaces the whole payload,
    // so nothing needs restoring in between.
    ASSERT_TRUE(db_.NewQuery("UPDATE misc_spa_grant_attempts SET payload={:p}").Bind("p", c.payload).Execute().ok());
    auto list = S().GrantAttemptList(ctx_, "h1", "101", "");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().Text(), c.want);
    auto retry = S().RetryGrant(ctx_, "h1", "101", p.Key);
    ASSERT_FALSE(retry.ok());
    EXPECT_EQ(retry.error().Text(), c.want);
  }
  // Key 1 was never prepared, so the retry must report an absent row and not a fault in the stored
  // one.
  auto missing = S().RetryGrant(ctx_, "h1", "101", Key(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(db::ErrNoRows()));
}

// A failure inside the commit that a retry starts must undo the whole commit and leave the attempt
// open.
TEST_F(GrantLifecycle, NestedCommitFailureWritesNothing) {
  const Commit p = Proposal("101", 0);
  ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
  // The trigger aborts the insert of the operation row. State and ledger must then be empty as
  // well, whichever of them was written before it.
  ASSERT_TRUE(db_.NewQuery("CREATE TRIGGER fault BEFORE INSERT ON misc_spa_operations BEGIN "
                           "SELECT RAISE(ABORT, 'injected fault'); END")
                  .Execute()
                  .ok());
  auto r = S().RetryGrant(ctx_, "h1", "101", p.Key);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("injected fault"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Count("misc_spa_operations"), 0);
  EXPECT_EQ(Count("misc_spa_stay_accounts"), 0);
  EXPECT_EQ(Count("misc_spa_ledger"), 0);
  // Still pending, so the same proposal can be retried once the cause is gone.
  EXPECT_EQ(Status("101", p.Key), "pending");
}

TEST_F(GrantLifecycle, EndedContext) {
  const Commit p = Proposal("101", 0);
  ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  // Cancelled before either call, so both must return the cancellation error, and the retry must
  // not write an operation.
  cancel();
  EXPECT_EQ(S().GrantAttemptList(ctx, "h1", "101", "").error(), kiln::ErrCanceled());
  EXPECT_EQ(S().RetryGrant(ctx, "h1", "101", p.Key).error(), kiln::ErrCanceled());
  EXPECT_EQ(Count("misc_spa_operations"), 0);
}

using GrantPaging = GrantTest;

// A page holds 50 attempts. Exactly 50 must not announce a next page, while 51 give a full page
// and then one with the oldest attempt alone.
TEST_F(GrantPaging, FiftyAndFiftyOne) {
  for (int n : {50, 51}) {
    SCOPED_TRACE(n);
    const std::string room = "r" + std::to_string(n);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) {
      // All proposals can expect version 0 because preparing does not move the account. The index
      // serves as the day, which makes each key distinct; equal keys would fold into one attempt.
      Commit p = Proposal(room, 0, i);
      ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
      keys.push_back(p.Key);
    }
    auto first = List(room);
    ASSERT_EQ(first.Items.size(), 50u);
    // The clock is not advanced between the proposals, so the order cannot come from differing
    // creation times.
    EXPECT_EQ(first.Items.front().ID, keys.back());  // newest first
    if (n == 50) {
      EXPECT_EQ(first.Next, "");
      continue;
    }
    ASSERT_NE(first.Next, "");
    auto second = List(room, first.Next);
    ASSERT_EQ(second.Items.size(), 1u);
    EXPECT_EQ(second.Items[0].ID, keys.front());
    EXPECT_EQ(second.Next, "");
  }
}

// A cursor is a run of decimal digits with a value from 1 to 9223372036854775807, the largest
// int64; one more is refused. Leading zeros are accepted, signs and blanks are not. The room has
// no attempts, so a cursor need not point at an existing one.
TEST_F(GrantPaging, Cursors) {
  struct Case {
    std::string cursor;
    bool ok;
  };
  const Case cases[] = {{"0", false},  {"-3", false}, {"abc", false}, {"+5", false}, {" 5", false},
                        {"9223372036854775808", false}, {"5", true}, {"007", true}, {"9223372036854775807", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto page = S().GrantAttemptList(ctx_, "h1", "101", c.cursor);
    if (c.ok) {
      EXPECT_TRUE(page.ok()) << page.error().Text();
    } else {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error().Text(), "invalid grant cursor");
    }
  }
}

// Runs fn(i) on n threads that start together.
void RunTogether(int n, const std::function<void(int)>& fn) {
  // Holds the threads back until all have started, so the calls overlap as far as possible.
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

using GrantConcurrency = GrantTest;

// The retry and the plain commit both expect version 0 of the same room, so one of them must lose.
TEST_F(GrantConcurrency, RetryRacesACommitOfItsRoom) {
  // Which side wins depends on timing, so the race is run ten times, each in a new room that
  // starts without an account.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string room = "race" + std::to_string(round);
    const Commit p = Proposal(room, 0, round);
    ASSERT_TRUE(S().PrepareGrantProposal(p).ok());
    kiln::Result<GrantAttempt> retried = kiln::Error::New("not run");
    kiln::Result<Result> committed = kiln::Error::New("not run");
    RunTogether(2, [&](int i) {
      if (i == 0) {
        retried = S().RetryGrant(ctx_, "h1", room, p.Key);
      } else {
        committed = S().Commit(MakeCommit(room, 1000 + round, 0));
      }
    });
    // The retry returns a value in both outcomes; losing shows as a status other than "applied",
    // whereas the plain commit loses with a version conflict.
    ASSERT_TRUE(retried.ok()) << retried.error().Text();
    const bool retryWon = retried->Status == "applied";
    EXPECT_EQ(committed.ok(), !retryWon);
    if (!committed.ok()) {
      EXPECT_EQ(committed.error(), ErrVersionConflict());
    }
    EXPECT_EQ(Status(room, p.Key), retryWon ? "applied" : "version_changed");
    // Version 1 after either outcome proves that just one of the two was written.
    EXPECT_EQ(S().Load("h1", room)->Version, 1);
  }
}

// The thread that comes second must get the recorded proposal back, not an error about a duplicate
// row.
TEST_F(GrantConcurrency, TwoPreparesOfOneKey) {
  const Commit p = Proposal("101", 0);
  std::vector<kiln::Result<Commit>> got(2, kiln::Error::New("not run"));
  RunTogether(2, [&](int i) { got[i] = S().PrepareGrantProposal(p); });
  for (const auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.error().Text();
    EXPECT_EQ(g->Key, p.Key);
    EXPECT_EQ(g->State.text, p.State.text);
  }
  EXPECT_EQ(Count("misc_spa_grant_attempts"), 1);
}

}  // namespace
}  // namespace slot::spastore::testing
