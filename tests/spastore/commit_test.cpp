/*
 * Checks the store's three write calls, Commit, CommitSettings and CommitBinding, and the reads
 * that find their receipts again. A test starts from a valid commit made by MakeCommit, changes
 * one thing in it, sends it through a Store on the fixture's database, and compares the result and
 * the row counts before and after. The rules covered are the field limits, version conflicts,
 * replay of a known key, and the scope of a key, which is a room or a whole hotel. The steps
 * inside one test share a database, so later steps depend on the versions and keys that earlier
 * ones left behind. The last two tests cover the JSON form of a commit and the durability setting
 * of the writing connection.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiln/db/query.h"
#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

// The write call a table case goes through; Run maps each value to a Store method.
enum class Target { kAccount, kSettings, kBinding };

// Gives the suites below their shared helpers. The suites are aliases of this class, so each
// reports under its own name in gtest while using the same fixture code.
class CommitTest : public SpaTest {
 protected:
  // The outer kiln::Result carries success or error, the inner Result is the store's own type with
  // Version, Replayed and Receipt. kAccount falls into the default branch, so the switch returns
  // on every path.
  kiln::Result<Result> Run(Target t, const Commit& c) const {
    switch (t) {
      case Target::kSettings:
        return S().CommitSettings(c);
      case Target::kBinding:
        return S().CommitBinding(c);
      default:
        return S().Commit(c);
    }
  }

  // Sums over kCollections without a hotel or room filter, so a stray row written under the wrong
  // scope or into the wrong collection also changes the total.
  int64_t TotalRows() const {
    int64_t n = 0;
    for (std::string_view name : kCollections) n += Count(name);
    return n;
  }
};

// Both arguments are spliced into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string Binding(std::string_view device, std::string_view loop) {
  return R"({"revision":1,"effective_at":"2026-01-01T08:00:00+08:00","relay":{"device_id":")" + std::string(device) +
         R"(","loop_id":")" + std::string(loop) + R"(","transport":"udp","kind":"relay"}})";
}

using CommitValidation = CommitTest;

// Each case spoils or stretches a valid commit in one respect. A success must add exactly the
// expected number of rows, and a refusal must add none, whichever stage of the commit refused it.
TEST_F(CommitValidation, Table) {
  struct Case {
    std::string name;
    Target target;
    std::function<void(Commit&)> change;
    std::string want;  // "" when the commit succeeds; else the start of the error text
  };
  const std::string tx = "invalid spa transaction";
  // Replaces the ledger instead of adding to it, so n is the final length and the entry MakeCommit
  // supplies is not counted on top.
  auto ledgerN = [](int n) {
    return [n](Commit& c) {
      c.Ledger.assign(n, RawJson(R"({"kind":"movement"})"));
    };
  };
  // Jobs is an optional list, so it has to be created before entries can be added. The loop index
  // goes into the key because two jobs with one key are refused, which would hide the limit on the
  // count.
  auto jobsN = [](int n) {
    return [n](Commit& c) {
      c.Jobs.emplace();
      for (int i = 0; i < n; ++i) c.Jobs->push_back(Job{Key(i, 'b'), RawJson(R"({"kind":"valve_command"})")});
    };
  };
  // Limits are probed from both sides. A binding precondition of 2^52 is refused as invalid, while
  // 2^52-1 passes the range check and then fails as a version conflict because the room has no
  // binding. A precondition of 0 matches that same room. In the same way 128 bytes of room name
  // pass and 129 do not, and 100 list entries pass and 101 do not.
  const Case cases[] = {
      {"plain", Target::kAccount, [](Commit&) {}, ""},
      {"binding precondition on settings", Target::kSettings, [](Commit& c) { c.ExpectedBindingVersion = 0; },
       "invalid binding precondition"},
      {"binding precondition on a binding", Target::kBinding, [](Commit& c) { c.ExpectedBindingVersion = 0; },
       "invalid binding precondition"},
      {"binding precondition -1", Target::kAccount, [](Commit& c) { c.ExpectedBindingVersion = -1; },
       "invalid binding precondition"},
      {"binding precondition 2^52", Target::kAccount,
       [](Commit& c) { c.ExpectedBindingVersion = 4503599627370496; }, "invalid binding precondition"},
      {"binding precondition 2^52-1, no binding", Target::kAccount,
       [](Commit& c) { c.ExpectedBindingVersion = 4503599627370495; }, "spa account version conflict"},
      {"binding precondition 0 matches a room without binding", Target::kAccount,
       [](Commit& c) { c.ExpectedBindingVersion = 0; }, ""},
      {"empty hotel", Target::kAccount, [](Commit& c) { c.HotelID.clear(); }, tx},
      {"hotel of 129 bytes", Target::kAccount, [](Commit& c) { c.HotelID = std::string(129, 'h'); }, tx},
      {"room of 128 bytes", Target::kAccount, [](Commit& c) { c.RoomID = std::string(128, 'r'); }, ""},
      {"room of 129 bytes", Target::kAccount, [](Commit& c) { c.RoomID = std::string(129, 'r'); }, tx},
      {"key of 63 digits", Target::kAccount, [](Commit& c) { c.Key.pop_back(); }, tx},
      {"key of 65 digits", Target::kAccount, [](Commit& c) { c.Key += "a"; }, tx},
      {"key not hex", Target::kAccount, [](Commit& c) { c.Key[0] = 'x'; }, tx},
      {"key in upper case", Target::kAccount, [](Commit& c) { c.Key = std::string(64, 'A'); }, ""},
      {"digest not hex", Target::kAccount, [](Commit& c) { c.Digest[10] = '-'; }, tx},
      {"expected version -1", Target::kAccount, [](Commit& c) { c.ExpectedVersion = -1; }, tx},
      {"expected version 2^52", Target::kAccount, [](Commit& c) { c.ExpectedVersion = 4503599627370496; }, tx},
      {"state a list", Target::kAccount, [](Commit& c) { c.State = RawJson("[1]"); }, tx},
      {"state null", Target::kAccount, [](Commit& c) { c.State = RawJson("null"); }, tx},
      {"state absent", Target::kAccount, [](Commit& c) { c.State = RawJson(); }, tx},
      {"receipt a number", Target::kAccount, [](Commit& c) { c.Receipt = RawJson("1"); }, tx},
      {"101 ledger entries", Target::kAccount, ledgerN(101), tx},
      {"101 jobs", Target::kAccount, jobsN(101), tx},
      {"100 ledger entries and 100 jobs", Target::kAccount,
       [&](Commit& c) {
         // Fills both lists to their limit at once: 200 entries together are accepted, so the
         // limit of 100 holds for each list separately and not for their sum.
         ledgerN(100)(c);
         jobsN(100)(c);
       },
       ""},
      {"ledger entry a list", Target::kAccount, [](Commit& c) { c.Ledger.push_back(RawJson("[]")); },
       "invalid spa ledger entry"},
      {"job key of 63 digits", Target::kAccount,
       [](Commit& c) { c.Jobs = std::vector<Job>{{std::string(63, 'b'), RawJson("{\"a\":1}")}}; }, "invalid spa job"},
      {"job payload null", Target::kAccount,
       [](Commit& c) { c.Jobs = std::vector<Job>{{Key(1, 'b'), RawJson("null")}}; }, "invalid spa job"},
      {"two jobs with one key", Target::kAccount,
       [](Commit& c) {
         // The payloads differ on purpose: a repeated key is refused even when the two jobs are
         // not the same job.
         c.Jobs = std::vector<Job>{{Key(1, 'b'), RawJson("{\"a\":1}")}, {Key(1, 'b'), RawJson("{\"a\":2}")}};
       },
       "invalid spa job"},
      {"two jobs whose keys differ in case only", Target::kAccount,
       [](Commit& c) {
         // Job keys are compared byte for byte, so the upper-case spelling counts as a second key
         // and both jobs are stored.
         c.Jobs = std::vector<Job>{{Key(1, 'b'), RawJson("{\"a\":1}")}, {Key(1, 'B'), RawJson("{\"a\":2}")}};
       },
       ""},
      {"hotel idempotency on the hotel room", Target::kAccount,
       [](Commit& c) {
         // With the flag set, a room's operation is recorded under "_hotel". A commit whose own
         // room is "_hotel" is therefore turned away, as are settings and bindings in the next
         // cases.
         c.HotelIdempotency = true;
         c.RoomID = "_hotel";
       },
       "hotel idempotency requires room account"},
      {"hotel idempotency on settings", Target::kSettings, [](Commit& c) { c.HotelIdempotency = true; },
       "hotel idempotency requires room account"},
      {"hotel idempotency on a binding", Target::kBinding, [](Commit& c) { c.HotelIdempotency = true; },
       "hotel idempotency requires room account"},
      // The required JSON column refuses an empty object at save; a blank inside makes it content.
      {"state {}", Target::kAccount, [](Commit& c) { c.State = RawJson("{}"); }, "Failed to save record"},
      {"state { }", Target::kAccount, [](Commit& c) { c.State = RawJson("{ }"); }, ""},
      {"receipt {}", Target::kAccount, [](Commit& c) { c.Receipt = RawJson("{}"); }, "Failed to save record"},
      {"second ledger entry {}", Target::kAccount, [](Commit& c) { c.Ledger.push_back(RawJson("{}")); },
       "Failed to save record"},
      {"job payload {}", Target::kAccount, [](Commit& c) { c.Jobs = std::vector<Job>{{Key(1, 'b'), RawJson("{}")}}; },
       "Failed to save record"},
      // SQLite refuses a non-deterministic julianday('now') in the ledger's index expressions.
      {"ledger entry at \"now\"", Target::kAccount,
       [](Commit& c) { c.Ledger.push_back(RawJson(R"({"kind":"movement","at":"now"})")); }, "non-deterministic"},
      {"ledger entry ending \"now\"", Target::kAccount,
       [](Commit& c) { c.Ledger.push_back(RawJson(R"({"kind":"segment","end":"now"})")); }, "non-deterministic"},
      {"settings", Target::kSettings, [](Commit&) {}, ""},
      {"settings for a room", Target::kSettings, [](Commit& c) { c.RoomID = "101"; },
       "invalid spa settings transaction"},
      {"settings with two ledger entries", Target::kSettings,
       [](Commit& c) {
         // Adds to the entry MakeCommit already supplies, which makes two. Settings take exactly
         // one ledger entry, so two here and none in the next case are both refused.
         c.RoomID = "_hotel";
         c.Ledger.push_back(RawJson("{\"b\":1}"));
       },
       "invalid spa settings transaction"},
      {"settings without ledger entry", Target::kSettings,
       [](Commit& c) {
         c.RoomID = "_hotel";
         c.Ledger.clear();
       },
       "invalid spa settings transaction"},
      {"settings with a job", Target::kSettings,
       [](Commit& c) {
         // A single well-formed job is enough for the refusal; the job itself is valid, so the
         // error cannot come from the job checks.
         c.RoomID = "_hotel";
         c.Jobs = std::vector<Job>{{Key(1, 'b'), RawJson("{\"a\":1}")}};
       },
       "invalid spa settings transaction"},
      {"settings with an empty job list", Target::kSettings,
       [](Commit& c) {
         // A job list that is present but empty counts as no jobs, so the commit passes and writes
         // three rows: state, operation and one ledger entry.
         c.RoomID = "_hotel";
         c.Jobs.emplace();
       },
       ""},
      {"binding", Target::kBinding, [](Commit& c) { c.State = RawJson(Binding("dev-1", "1")); }, ""},
      {"binding with two ledger entries", Target::kBinding,
       [](Commit& c) {
         // The state is made a valid relay binding first, so the second ledger entry is the one
         // thing wrong with this commit.
         c.State = RawJson(Binding("dev-1", "1"));
         c.Ledger.push_back(RawJson("{\"b\":1}"));
       },
       "invalid binding transaction"},
      {"binding without ledger entry", Target::kBinding, [](Commit& c) { c.Ledger.clear(); },
       "invalid binding transaction"},
      {"binding with a job", Target::kBinding,
       [](Commit& c) { c.Jobs = std::vector<Job>{{Key(1, 'b'), RawJson("{\"a\":1}")}}; },
       "invalid binding transaction"},
  };
  // Numbers the cases from 1. The number goes into the hotel, the room and the key, which keeps
  // cases apart although they all write to one database; without it a later case could replay or
  // conflict with an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Settings belong to the "_hotel" room, and the other two targets get a room of their own.
    // Expected version 0 fits because nothing has been written for that scope yet.
    Commit commit = MakeCommit(c.target == Target::kSettings ? "_hotel" : "room-" + std::to_string(n), n, 0);
    commit.HotelID = "hotel-" + std::to_string(n);
    // Runs after the defaults are in place, so a case can override the hotel, room or key chosen
    // above.
    c.change(commit);
    // Taken anew for each case, since rows of earlier successful cases stay in the database.
    const int64_t before = TotalRows();
    auto r = Run(c.target, commit);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Version, 1);
      EXPECT_FALSE(r->Replayed);
      EXPECT_EQ(r->Receipt, commit.Receipt);
      // The fixed 2 stands for the state row and the operation row. A plain commit with one ledger
      // entry gives 2 + 1 + 0 = 3, and the case with 100 entries and 100 jobs gives 202.
      const int64_t rows = 2 + static_cast<int64_t>(commit.Ledger.size()) + (commit.Jobs ? commit.Jobs->size() : 0);
      EXPECT_EQ(TotalRows(), before + rows);
    } else {
      ASSERT_FALSE(r.ok());
      // A match at any position counts, so an error that wraps the wanted text in a longer message
      // still passes.
      EXPECT_EQ(r.error().Text().rfind(c.want, 0) == 0 || r.error().Text().find(c.want) != std::string::npos, true)
          << r.error().Text();
      // Holds for commits refused up front and also for those that fail while a row is being saved
      // or indexed: what was written before the failure must be rolled back.
      EXPECT_EQ(TotalRows(), before);
    }
  }
}

using CommitReplay = CommitTest;

// Follows room 101 through versions 1, 2 and 3. The order of steps matters, because the replays
// must happen after the account has moved past the version the first commit produced.
TEST_F(CommitReplay, VersionsReplaysAndReuse) {
  Store s = S();
  // Key 1, expected version 0, two ledger entries and one job. The row checks at the end of the
  // test rely on these counts.
  Commit first = MakeCommit("101", 1, 0, 2, {Key(1, 'b')});
  auto r1 = s.Commit(first);
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  EXPECT_EQ(r1->Version, 1);
  auto loaded = s.Load("h1", "101");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Version, 1);
  EXPECT_EQ(loaded->Payload, first.State);

  // Another key on the old version.
  EXPECT_EQ(s.Commit(MakeCommit("101", 2, 0)).error(), ErrVersionConflict());
  // The next version.
  auto r2 = s.Commit(MakeCommit("101", 2, 1));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Version, 2);

  struct Case {
    std::string name;
    std::function<void(Commit&)> change;
    bool replay;
  };
  const Case cases[] = {
      {"same request", [](Commit&) {}, true},
      // The digest stands for the request: the body is not compared again.
      {"same key and digest, other body", [](Commit& c) {
         // Version 7 does not fit an account that stands at 2, yet the request succeeds. The known
         // key with its digest is answered before the version is looked at.
         c.State = RawJson(R"({"other":true})");
         c.ExpectedVersion = 7;
       },
       true},
      {"same key, other digest", [](Commit& c) { c.Digest = Key(99, 'd'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the changes of one case do not leak into the next.
    Commit again = first;
    c.change(again);
    // Both a replay and a refused reuse must leave the ledger and the operations as they were.
    const int64_t ledger = Count(kLedger), ops = Count(kOperations);
    auto r = s.Commit(again);
    if (c.replay) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_TRUE(r->Replayed);
      EXPECT_EQ(r->Version, 1);  // the version it produced, though the account moved on
      EXPECT_EQ(r->Receipt, first.Receipt);
    } else {
      EXPECT_EQ(r.error(), ErrIdempotencyKeyReused());
    }
    EXPECT_EQ(Count(kLedger), ledger);
    EXPECT_EQ(Count(kOperations), ops);
  }

  // A key re-sent in other letter case is another key: only the version rule stops it.
  Commit recased = first;
  // The first commit's job is dropped, so the letter case of the commit key remains the one thing
  // under test.
  recased.Jobs.reset();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : recased.Key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(s.Commit(recased).error(), ErrVersionConflict());
  // The account is at 2 after the second commit, so with the right version the recased key goes
  // through as a new operation and produces 3.
  recased.ExpectedVersion = 2;
  auto r3 = s.Commit(recased);
  ASSERT_TRUE(r3.ok()) << r3.error().Text();
  EXPECT_FALSE(r3->Replayed);
  EXPECT_EQ(r3->Version, 3);

  // The rows of the first commit.
  EXPECT_EQ(Count(kLedger, "h1", "101"), 2 + 1 + 2);
  // A ledger row is found under the hash of the commit key, a colon and the entry's position,
  // counted from 0. An entry therefore has the same row key whenever the same commit is sent.
  auto ledger0 = find(db_, kLedger, "h1", "101", hash(first.Key + ":0"));
  ASSERT_TRUE(ledger0.ok());
  EXPECT_EQ(intField(*ledger0, "version"), 1);
  EXPECT_EQ(ledger0->GetString("digest"), "");
  // Unlike ledger rows, the operation row is stored under the commit key itself. Its digest is
  // what a later request with that key is compared with, and its payload is the receipt text
  // handed back on a replay.
  auto op = find(db_, kOperations, "h1", "101", first.Key);
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->GetString("digest"), first.Digest);
  EXPECT_EQ(jsonField(*op, "payload"), first.Receipt.text);
}

// Guards against an update done as delete and insert, which would leave the right version in a new
// row. SQLite can give a lone re-inserted row the old rowid again, so id is compared as well.
TEST_F(CommitReplay, StateRowIsUpdatedInPlace) {
  Store s = S();
  ASSERT_TRUE(s.Commit(MakeCommit("101", 1, 0)).ok());
  auto before = db_.NewQuery("SELECT rowid AS r, id FROM misc_spa_stay_accounts").One();
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(s.Commit(MakeCommit("101", 2, 1)).ok());
  // Reads all rows, not one, so that a second state row for the room would be noticed.
  auto after = db_.NewQuery("SELECT rowid AS r, id, version FROM misc_spa_stay_accounts").All();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].Int("r"), before->Int("r"));
  EXPECT_EQ((*after)[0].Text("id"), before->Text("id"));
  EXPECT_EQ((*after)[0].Int("version"), 2);
}

using HotelIdempotency = CommitTest;

// With HotelIdempotency set, a key is looked up across the hotel instead of within one room. The
// test reuses one key in another room, in another hotel and without the flag.
TEST_F(HotelIdempotency, KeyIsUniquePerHotel) {
  Store s = S();
  Commit a = MakeCommit("101", 1, 0, 1, {Key(1, 'b')});
  a.HotelIdempotency = true;
  ASSERT_TRUE(s.Commit(a).ok());
  // The operation is the hotel's, the ledger and jobs the room's.
  EXPECT_EQ(Count(kOperations, "h1", "_hotel"), 1);
  EXPECT_EQ(Count(kOperations, "h1", "101"), 0);
  EXPECT_EQ(Count(kLedger, "h1", "101"), 1);
  EXPECT_EQ(Count(kJobs, "h1", "101"), 1);

  // The same key for another room of the hotel replays the first operation, or conflicts.
  Commit b = MakeCommit("102", 1, 0);
  // Built with the same number as the first commit, so key and digest are equal and only the room
  // differs.
  b.HotelIdempotency = true;
  auto replay = s.Commit(b);
  ASSERT_TRUE(replay.ok());
  EXPECT_TRUE(replay->Replayed);
  // A replay returns the first room's result and must not create an account for the room that
  // asked.
  EXPECT_EQ(Count(kStayAccounts, "h1", "102"), 0);
  b.Digest = Key(5, 'd');
  EXPECT_EQ(s.Commit(b).error(), ErrIdempotencyKeyReused());

  // Another hotel has keys of its own.
  Commit other = a;
  // Everything else, including the job key, is the same as in the first commit, so only the hotel
  // separates the two.
  other.HotelID = "h2";
  auto r = s.Commit(other);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Replayed);

  // A room-scoped commit with the same key in the same room collides on the ledger key and
  // writes nothing.
  Commit room = MakeCommit("101", 1, 1);
  // Without the flag the key is looked up in room 101, where no operation is stored, so there is
  // no replay. Expected version 1 is also correct, which leaves the ledger row key as the thing
  // that stops the commit.
  const int64_t rows = TotalRows();
  auto collide = s.Commit(room);
  ASSERT_FALSE(collide.ok());
  EXPECT_EQ(TotalRows(), rows);
  EXPECT_EQ(s.Load("h1", "101")->Version, 1);

  // The two reads look in different scopes: APIOrder finds the operation stored for the hotel,
  // while Receipt searches the room and finds nothing.
  EXPECT_TRUE(s.APIOrder("h1", a.Key, "").ok());
  EXPECT_EQ(s.Receipt("h1", "101", a.Key, a.Digest).error(), db::ErrNoRows());
}

using CommitSettings = CommitTest;

// Settings have their own state row per hotel and leave the stay accounts untouched, but share the
// ledger and operations collections with room commits, under the room "_hotel".
TEST_F(CommitSettings, WritesTheHotelRows) {
  Store s = S();
  EXPECT_EQ(s.LoadSettings("h1").error(), db::ErrNoRows());
  Commit c = MakeCommit("_hotel", 1, 0);
  ASSERT_TRUE(s.CommitSettings(c).ok());
  auto st = s.LoadSettings("h1");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Version, 1);
  EXPECT_EQ(st->Payload, c.State);
  EXPECT_EQ(Count(kLedger, "h1", "_hotel"), 1);
  EXPECT_EQ(Count(kOperations, "h1", "_hotel"), 1);
  EXPECT_EQ(Count(kStayAccounts), 0);
  EXPECT_EQ(s.CommitSettings(MakeCommit("_hotel", 2, 0)).error(), ErrVersionConflict());
  // Reuses key 2, which was just refused on the old version. A refused commit records no
  // operation, so the key is still free and the corrected request counts as new.
  auto r = s.CommitSettings(MakeCommit("_hotel", 2, 1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Version, 2);
  // The hotel's settings operations are readable as hotel-scoped orders.
  auto order = s.APIOrder("h1", Key(2), Key(2, 'd'));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->Version, 2);
}

using ReceiptReads = CommitTest;

// Key 1 is stored as a room operation and key 2 as a hotel operation, so each read can be tried on
// a key from its own scope and on one from the other.
TEST_F(ReceiptReads, Table) {
  Store s = S();
  Commit room = MakeCommit("101", 1, 0);
  ASSERT_TRUE(s.Commit(room).ok());
  Commit hotel = MakeCommit("102", 2, 0);
  hotel.HotelIdempotency = true;
  ASSERT_TRUE(s.Commit(hotel).ok());

  struct Case {
    std::string name;
    // The reads are stored as lambdas that refer to the store and the two commits above, and run
    // later in the loop while those are still alive.
    std::function<kiln::Result<Result>()> read;
    kiln::Error want;  // empty: the receipt
    int64_t version = 0;
  };
  // Malformed input is reported as a reused key and not as an absent row: "short" matches no
  // operation, yet the answer is the conflict. Receipt needs a digest that matches; APIOrder
  // compares one when given and otherwise goes by the key alone.
  const Case cases[] = {
      {"room receipt", [&] { return s.Receipt("h1", "101", room.Key, room.Digest); }, {}, 1},
      {"room receipt, digest in other case",
       [&] { return s.Receipt("h1", "101", room.Key, std::string(64, 'D').substr(0, 63) + "1"); },
       ErrIdempotencyKeyReused()},
      {"room receipt, other digest", [&] { return s.Receipt("h1", "101", room.Key, Key(9, 'd')); },
       ErrIdempotencyKeyReused()},
      {"bad key is a conflict", [&] { return s.Receipt("h1", "101", "short", room.Digest); },
       ErrIdempotencyKeyReused()},
      {"bad digest is a conflict", [&] { return s.Receipt("h1", "101", room.Key, ""); }, ErrIdempotencyKeyReused()},
      {"absent", [&] { return s.Receipt("h1", "101", Key(7), room.Digest); }, db::ErrNoRows()},
      {"other room", [&] { return s.Receipt("h1", "102", room.Key, room.Digest); }, db::ErrNoRows()},
      {"order with digest", [&] { return s.APIOrder("h1", hotel.Key, hotel.Digest); }, {}, 1},
      {"order without digest", [&] { return s.APIOrder("h1", hotel.Key, ""); }, {}, 1},
      {"order with other digest", [&] { return s.APIOrder("h1", hotel.Key, Key(9, 'd')); },
       ErrIdempotencyKeyReused()},
      {"order with bad digest", [&] { return s.APIOrder("h1", hotel.Key, "zz"); }, ErrIdempotencyKeyReused()},
      {"order with bad key", [&] { return s.APIOrder("h1", "", ""); }, ErrIdempotencyKeyReused()},
      {"order of a room operation", [&] { return s.APIOrder("h1", room.Key, ""); }, db::ErrNoRows()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read();
    // An empty error converts to false, so the negation selects the cases that expect a receipt.
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // Reading a receipt back is not a replay, so the flag stays false although the operation is
      // an old one.
      EXPECT_FALSE(r->Replayed);
      EXPECT_EQ(r->Version, c.version);
      EXPECT_FALSE(r->Receipt.empty());
    } else {
      EXPECT_EQ(r.error(), c.want) << r.error().Text();
    }
  }
  // Absent states are not-found, passed up unchanged.
  EXPECT_EQ(s.Load("h1", "999").error(), db::ErrNoRows());
  EXPECT_EQ(s.LoadBinding("h1", "101").error(), db::ErrNoRows());
}

// An absent member and an explicit null both become an empty optional and are written as null,
// while [] stays an empty list. The difference matters because the canonical text of a grant
// proposal, and so its key, is not the same for null and [].
TEST(CommitJson, JobsAbsentNullAndEmptyStayApart) {
  struct Case {
    std::string_view in;
    std::optional<size_t> jobs;
    std::string_view out;
  };
  const Case cases[] = {
      {R"({"hotel_id":"h"})", std::nullopt, R"("jobs":null)"},
      {R"({"hotel_id":"h","jobs":null})", std::nullopt, R"("jobs":null)"},
      {R"({"hotel_id":"h","jobs":[]})", 0, R"("jobs":[])"},
      {R"({"hotel_id":"h","jobs":[{"key":"k","payload":{ "a" : 1 }}]})", 1, R"("jobs":[{"key":"k","payload":{"a":1}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto commit = decodeExact<Commit>(c.in, kiln::json::Mode::kStrict);
    ASSERT_TRUE(commit.ok()) << commit.error().Text();
    // Compares optionals, so a list that is missing and a list of size 0 do not count as equal.
    EXPECT_EQ(commit->Jobs ? std::optional<size_t>(commit->Jobs->size()) : std::nullopt, c.jobs);
    auto text = kiln::json::Encode(*commit);
    ASSERT_TRUE(text.ok());
    // Searches for a fragment because the encoder writes the other members too. The last case also
    // shows that blanks inside a payload are removed on encoding.
    EXPECT_NE(text->find(c.out), std::string::npos) << *text;
    // Left out when false or absent.
    EXPECT_EQ(text->find("hotel_idempotency"), std::string::npos);
    EXPECT_EQ(text->find("expected_binding_version"), std::string::npos);
  }
  // Member names are matched exactly: a differently cased one is undeclared.
  EXPECT_FALSE(decodeExact<Commit>(R"({"Hotel_ID":"h"})", kiln::json::Mode::kStrict).ok());
  // The default mode ignores the undeclared member instead of failing, but does not take it for
  // hotel_id either.
  auto lenient = decodeExact<Commit>(R"({"Hotel_ID":"h"})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->HotelID, "");
  // The raw members keep their bytes on decoding.
  auto raw = decodeExact<Commit>(R"({"state":{ "a" : 1 },"expected_binding_version":0,"hotel_idempotency":true})");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->State.text, R"({ "a" : 1 })");
  // An empty optional would not equal 0, so the check also proves that an explicit 0 is kept as a
  // set value.
  EXPECT_EQ(raw->ExpectedBindingVersion, 0);
  auto text = kiln::json::Encode(*raw);
  // rfind with position 0 can match only at the start, which pins these two members, once set, to
  // the front of the encoded object.
  EXPECT_EQ(text->rfind(R"({"hotel_idempotency":true,"expected_binding_version":0,)", 0), 0u) << *text;
}

// Acknowledged commits must survive a power loss: the connection that writes them flushes fully.
TEST_F(CommitTest, WriterIsSynchronousFull) {
  auto syncOfWriter = [&] {
    // SQLite reports levels from 0 up, so -1 remains only if the query did not run.
    int64_t level = -1;
    EXPECT_FALSE(db_.RunInTransaction([&](const db::Db& tx) -> kiln::Error {
      auto row = tx.NewQuery("PRAGMA synchronous").One();
      if (!row.ok()) return row.error();
      level = row->At(0).AsInt();
      return {};
    }));
    return level;
  };
  // In SQLite, 2 is FULL and 1 is NORMAL.
  EXPECT_EQ(syncOfWriter(), 2);
  // The check sees a weaker writer: set by an autocommit statement on the root handle.
  ASSERT_TRUE(db_.NewQuery("PRAGMA synchronous=NORMAL").Execute().ok());
  EXPECT_EQ(syncOfWriter(), 1);
}

}  // namespace
}  // namespace slot::spastore::testing
