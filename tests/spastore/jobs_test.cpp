/*
 * Tests how the store hands out jobs, takes reports on them and lists them. A job is committed
 * into a room, then goes through Claim, which gives a token valid for a limited time, and Finish,
 * which takes that token with a JSON result and either closes the job or, given a retry, schedules
 * it again. JobTest supplies the commits and reads back the ledger entries that reports leave.
 * Time comes from clock_, which the tests move by hand, so leases and retries end at an exact
 * millisecond. Within a test, later steps build on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kiln/core/ascii.h"
#include "kiln/core/context.h"
#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

using namespace std::chrono_literals;

// Default payload of AddJob. Its action, actor and reason turn up again in the ledger entry of a
// report, so changing them changes the expected entries below.
constexpr std::string_view kOpen = R"({"kind":"valve_command","actor":"staff-7","action":"open","reason":"checkin"})";

class JobTest : public SpaTest {
 protected:
  // Commits jobs with the given payloads into a room; returns their keys.
  std::vector<std::string> AddJobs(std::string room, const std::vector<std::string>& payloads) {
    // A later commit into the same room has to carry the version the room has by then. When
    // nothing can be loaded, as before the first commit, 0 is used.
    auto version = S().Load("h1", room);
    Commit c = MakeCommit(room, ++commits_, version.ok() ? version->Version : 0);
    c.Jobs.emplace();
    std::vector<std::string> keys;
    for (const auto& p : payloads) {
      // Keys keep the order of the payloads, so a caller can index them: keys[5] is the job of the
      // sixth payload.
      keys.push_back(Key(++jobs_, 'b'));
      c.Jobs->push_back(Job{keys.back(), RawJson(p)});
    }
    auto r = S().Commit(c);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return keys;
  }
  std::string AddJob(std::string_view payload = kOpen) { return AddJobs("101", {std::string(payload)})[0]; }

  int64_t NowMs() const { return clock_.Now().UnixMilli(); }

  // The ledger entries of valve results, oldest first.
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    // The query is not limited to one job or room, so a test that counts entries needs a ledger
    // holding its own reports alone.
    auto rows = db_.NewQuery("SELECT payload FROM misc_spa_ledger WHERE json_extract(payload,'$.kind')='valve_result' "
                             "ORDER BY rowid")
                    .All();
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out.push_back(r.Text("payload"));
    return out;
  }

  // Both counters only go up, and calling SetUp again within a test does not reset them, so each
  // commit and job of a fixture gets its own number.
  int commits_ = 0;
  int jobs_ = 0;
};

using LeaseTimes = JobTest;

// A job can be claimed from the moment it is committed: due_at is 0, which lies before any clock
// value used here.
TEST_F(LeaseTimes, NewJobIsDue) {
  const std::string key = AddJob();
  Store s = S();
  auto st = s.JobStatus("h1", "101", key);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->Done);
  EXPECT_EQ(st->Attempts, 0);
  // The queued result is made up when the status is read. The row itself holds null, as checked
  // below.
  EXPECT_EQ(st->Result.text, R"({"status":"queued","confirmed":false})");
  // The job row holds zero values, and no result at all.
  auto row = db_.NewQuery("SELECT lease_token, lease_until, due_at, attempts, done, result FROM misc_spa_jobs").One();
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("lease_token"), "");
  EXPECT_EQ(row->Int("lease_until"), 0);
  EXPECT_EQ(row->Int("due_at"), 0);
  EXPECT_EQ(row->Int("attempts"), 0);
  EXPECT_EQ(row->Int("done"), 0);
  EXPECT_TRUE(row->IsNull("result"));
  EXPECT_EQ(*s.Pending("h1", "101"), std::vector<std::string>{key});
  EXPECT_TRUE(s.Pending("h1", "102")->empty());
  EXPECT_TRUE(s.Pending("h2", "101")->empty());
}

// Limits are tested on both sides of the edge. Malformed arguments give a text error, while
// well-formed arguments for a job that does not exist give ErrNoRows.
TEST_F(LeaseTimes, ArgumentChecks) {
  const std::string key = AddJob();
  Store s = S();
  struct LeaseCase {
    std::chrono::nanoseconds lease;
    std::string key;
    bool ok;
  };
  // A lease may last from 1s to 60s, both included. The limit applies to the full duration, so 60s
  // + 1ns is refused although it would round down to 60000 ms. Keys are refused when one character
  // short or when not hex.
  const LeaseCase leases[] = {
      {0ns, key, false},  {999ms, key, false},          {60001ms, key, false}, {-1s, key, false},
      {60s + 1ns, key, false}, {30s, key.substr(1), false}, {30s, std::string(64, 'z'), false},
      {1s, key, true},    {60s, key, true},
  };
  for (const auto& c : leases) {
    SCOPED_TRACE(c.lease.count());
    auto lease = s.Claim("h1", "101", c.key, c.lease);
    if (!c.ok) {
      ASSERT_FALSE(lease.ok());
      EXPECT_EQ(lease.error().Text(), "invalid job lease request");
      continue;
    }
    ASSERT_TRUE(lease.ok()) << lease.error().Text();
    EXPECT_EQ(lease->Until, NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(c.lease).count());
    clock_.Advance(c.lease);  // let the lease run out for the next case
  }

  // The lease of the last accepted case has run out, because the loop moved the clock by its full
  // length, so the job is free again.
  auto lease = s.Claim("h1", "101", key, 30s);
  ASSERT_TRUE(lease.ok());
  struct FinishCase {
    std::string name;
    std::string token;
    std::string result;
    std::chrono::nanoseconds retry;
  };
  // This prefix has 26 bytes and the closing quote and brace add 2. For 65537 bytes in all, the
  // padding is therefore 65537 - 26 - 2 = 65509 characters.
  const std::string big = R"({"status":"opened","pad":")";
  // Each case breaks one argument and keeps the others valid, so the refusal can only come from
  // that argument. The retry is also checked in nanoseconds: one past a day is too much.
  const FinishCase finishes[] = {
      {"retry over a day", lease->Token, R"({"status":"opened"})", 86400s + 1ns},
      {"negative retry", lease->Token, R"({"status":"opened"})", -1ns},
      {"result one byte too large", lease->Token, big + std::string(65537 - big.size() - 2, 'x') + "\"}", 0ns},
      {"result an array", lease->Token, "[]", 0ns},
      {"result a number", lease->Token, "1", 0ns},
      {"result empty", lease->Token, "", 0ns},
      {"token too short", lease->Token.substr(2), R"({"status":"opened"})", 0ns},
      {"token not hex", std::string(64, 'x'), R"({"status":"opened"})", 0ns},
  };
  // A refused report must leave the lease as it was. The last Finish of this test relies on that,
  // since it uses the same token.
  for (const auto& c : finishes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.Finish("h1", "101", key, c.token, c.result, c.retry).Text(), "invalid job completion");
  }
  EXPECT_EQ(s.JobStatus("h1", "101", "nope").error().Text(), "invalid job key");
  EXPECT_EQ(s.JobStatus("h1", "101", Key(999)).error(), db::ErrNoRows());
  EXPECT_EQ(s.Claim("h1", "101", Key(999), 30s).error(), db::ErrNoRows());
  // The result passes the argument check, as an object without members is still an object, so the
  // search for the job is what fails.
  EXPECT_EQ(s.Finish("h1", "101", Key(999), lease->Token, "{ }", 0ns), db::ErrNoRows());

  // The largest result is accepted.
  const std::string largest = big + std::string(65536 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 65536u);
  // An Error is true when it holds an error, so EXPECT_FALSE around Finish means the report was
  // accepted.
  EXPECT_FALSE(s.Finish("h1", "101", key, lease->Token, largest, 0ns));
}

// With the first claim at 0 ms, the report comes at 9999 and makes the job due at 14999. The
// second lease runs from there to 24999 and the third to 34999, with its report at 34998.
TEST_F(LeaseTimes, MillisecondEdges) {
  const std::string key = AddJob();
  Store s = S();
  auto a = s.Claim("h1", "101", key, 10s);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Attempt, 1);
  EXPECT_EQ(a->Key, key);
  EXPECT_EQ(a->Token.size(), 64u);
  EXPECT_EQ(a->Token, kiln::ToLowerASCII(a->Token));
  EXPECT_EQ(a->Payload.text, kOpen);

  // Leased: not listed, not claimable until the very millisecond its lease ends.
  EXPECT_TRUE(s.Pending("h1", "101")->empty());
  clock_.Advance(10s - 1ms);
  EXPECT_EQ(s.Claim("h1", "101", key, 10s).error(), ErrJobUnavailable());
  // The retry counts from the time of the report, not from the end of the lease: 9999 + 5000 =
  // 14999.
  EXPECT_FALSE(s.Finish("h1", "101", key, a->Token, R"({"status":"awaiting_feedback","confirmed":false})", 5s));

  // Reported with a retry: a second report on that token is refused, the job is scheduled.
  EXPECT_EQ(s.Finish("h1", "101", key, a->Token, R"({"status":"opened"})", 5s), ErrJobLeaseLost());
  auto st = s.JobStatus("h1", "101", key);
  EXPECT_FALSE(st->Done);
  EXPECT_EQ(st->Result.text, R"({"status":"awaiting_feedback","confirmed":false})");
  clock_.Advance(5s - 1ms);
  EXPECT_TRUE(s.Pending("h1", "101")->empty());
  EXPECT_EQ(s.Claim("h1", "101", key, 10s).error(), ErrJobUnavailable());
  clock_.Advance(1ms);
  EXPECT_EQ(*s.Pending("h1", "101"), std::vector<std::string>{key});
  auto b = s.Claim("h1", "101", key, 10s);  // at exactly due_at
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->Attempt, 2);
  EXPECT_NE(b->Token, a->Token);

  // A lease that ran out cannot report, even when nobody took the job since.
  clock_.Advance(10s);
  // The end of a lease is exclusive for its holder and inclusive for the next claim, so at no
  // millisecond can both succeed.
  EXPECT_EQ(s.Finish("h1", "101", key, b->Token, R"({"status":"opened","confirmed":true})", 0ns),
            ErrJobLeaseLost());
  // ...and at its last millisecond it can.
  auto c = s.Claim("h1", "101", key, 10s);  // at exactly the old lease's end
  ASSERT_TRUE(c.ok());
  clock_.Advance(10s - 1ms);
  EXPECT_FALSE(s.Finish("h1", "101", key, c->Token, R"({"status":"opened","confirmed":true})", 0ns));
  st = s.JobStatus("h1", "101", key);
  EXPECT_TRUE(st->Done);
  // Each successful claim counts as an attempt, including the second one, which never got a report
  // accepted. Refused claims do not count.
  EXPECT_EQ(st->Attempts, 3);
  // A finished job is still found, so the answer is ErrJobUnavailable and not ErrNoRows.
  EXPECT_EQ(s.Claim("h1", "101", key, 10s).error(), ErrJobUnavailable());
  EXPECT_EQ(s.Finish("h1", "101", key, c->Token, R"({"status":"opened"})", 0ns), ErrJobLeaseLost());
}

// A retry of exactly 86400s is the longest allowed. The second half shows that a token stops
// working once another worker has claimed the job.
TEST_F(LeaseTimes, RetryOfADayAndTakeOver) {
  const std::string key = AddJob();
  Store s = S();
  auto a = s.Claim("h1", "101", key, 30s);
  ASSERT_TRUE(a.ok());
  // Taken before the report, because due_at is compared with the time of the report plus the
  // retry.
  const int64_t reported = NowMs();
  ASSERT_FALSE(s.Finish("h1", "101", key, a->Token, R"({"status":"send_failed","confirmed":false})", 86400s));
  auto row = find(db_, kJobs, "h1", "101", key);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(intField(*row, "due_at"), reported + 86400000);
  EXPECT_EQ(row->GetString("lease_token"), "");
  EXPECT_EQ(intField(*row, "lease_until"), 0);

  // Worker A's lease runs out, worker B takes the job, A's late report is refused.
  clock_.Advance(86400s);
  auto leaseA = s.Claim("h1", "101", key, 1s);
  ASSERT_TRUE(leaseA.ok());
  clock_.Advance(1s);
  auto leaseB = s.Claim("h1", "101", key, 30s);
  ASSERT_TRUE(leaseB.ok());
  EXPECT_EQ(s.Finish("h1", "101", key, leaseA->Token, R"({"status":"opened","confirmed":true})", 0ns),
            ErrJobLeaseLost());
  ASSERT_FALSE(s.Finish("h1", "101", key, leaseB->Token, R"({"status":"opened","confirmed":true})", 0ns));
  const auto results = Results();
  // Three claims leave two entries: attempt 2 belonged to worker A, whose late report was refused
  // and so wrote nothing.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("\"attempts\":1"), std::string::npos);
  EXPECT_NE(results[1].find("\"attempts\":3"), std::string::npos);
  // The ledger key is derived from the job key and the attempt number, so each attempt has at most
  // one entry and can be looked up directly.
  EXPECT_TRUE(find(db_, kLedger, "h1", "101", hash("job-result:" + key + ":3")).ok());
  EXPECT_FALSE(find(db_, kLedger, "h1", "101", hash("job-result:" + key + ":2")).ok());
}

using JobHistory = JobTest;

TEST_F(JobHistory, EntryOfAReport) {
  const std::string key = AddJob();
  Store s = S();
  // The nanoseconds are there to show the rounding: .123456789 has to appear as .123Z in the
  // entry, cut to milliseconds.
  clock_.Set(kiln::Time::FromUnix(1767225600, 123456789));
  auto a = s.Claim("h1", "101", key, 30s);
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(s.Finish("h1", "101", key, a->Token, R"({"status":"opened","confirmed":true,"extra":[1]})", 0ns));
  auto entry = find(db_, kLedger, "h1", "101", hash("job-result:" + key + ":1"));
  ASSERT_TRUE(entry.ok());
  // The entry is built from chosen members in alphabetical order, with action, actor and reason
  // from the job's payload. The result's "extra" is not copied here but stays in the stored result
  // checked below.
  EXPECT_EQ(jsonField(*entry, "payload"),
            R"({"action":"open","actor":"staff-7","at":"2026-01-01T00:00:00.123Z","attempts":1,"confirmed":true,)"
            R"("done":true,"job_id":")" +
                key + R"(","kind":"valve_result","reason":"checkin","status":"opened"})");
  EXPECT_EQ(intField(*entry, "version"), 1);
  EXPECT_EQ(entry->GetString("digest"), "");
  auto st = s.JobStatus("h1", "101", key);
  EXPECT_EQ(st->Result.text, R"({"status":"opened","confirmed":true,"extra":[1]})");
}

// An entry says confirmed only if the result does, the status is opened or closed, and the job is
// done. Statuses outside the known set and members of a wrong type write no entry, yet the report
// itself still succeeds.
TEST_F(JobHistory, Table) {
  struct Report {
    std::string result;
    std::chrono::nanoseconds retry;
  };
  struct Case {
    std::string name;
    std::string payload;
    std::vector<Report> reports;
    std::vector<std::string> want;  // fragments of each entry, in order
  };
  // Actor and action contradict the kind on purpose: for close_valve the entry must say "close"
  // and "system" whatever the payload claims. Only the reason is taken over.
  const std::string close = R"({"kind":"close_valve","actor":"guest","action":"open","reason":"checkout"})";
  const Case cases[] = {
      {"opened and confirmed with a retry is not confirmed", std::string(kOpen),
       {{R"({"status":"opened","confirmed":true})", 5s}},
       {R"("confirmed":false,"done":false)"}},
      {"opened and confirmed, done", std::string(kOpen), {{R"({"status":"opened","confirmed":true})", 0ns}},
       {R"("confirmed":true,"done":true)"}},
      {"closed and confirmed, done", std::string(kOpen), {{R"({"status":"closed","confirmed":true})", 0ns}},
       {R"("confirmed":true,"done":true)"}},
      {"send_failed and confirmed, done", std::string(kOpen), {{R"({"status":"send_failed","confirmed":true})", 0ns}},
       {R"("confirmed":false,"done":true,)"}},
      {"opened but not confirmed, done", std::string(kOpen), {{R"({"status":"opened","confirmed":false})", 0ns}},
       {R"("confirmed":false,"done":true,)"}},
      {"repeated outcome recorded once, the final one again", std::string(kOpen),
       {{R"({"status":"awaiting_feedback","confirmed":false})", 5s},
        {R"({"status":"awaiting_feedback","confirmed":false,"note":"again"})", 5s},
        {R"({"status":"awaiting_feedback","confirmed":false})", 0ns}},
       {R"("attempts":1,"confirmed":false,"done":false)", R"("attempts":3,"confirmed":false,"done":true)"}},
      {"changed outcome recorded", std::string(kOpen),
       {{R"({"status":"send_unconfirmed","confirmed":false})", 5s}, {R"({"status":"opened","confirmed":false})", 5s}},
       {R"("status":"send_unconfirmed")", R"("status":"opened")"}},
      {"close_valve is the system closing", close, {{R"({"status":"closed","confirmed":true})", 0ns}},
       {R"({"action":"close","actor":"system",)", R"("reason":"checkout")"}},
      {"missing payload members are empty", R"({"kind":"valve_command"})", {{R"({"status":"superseded"})", 0ns}},
       {R"({"action":"","actor":"",)", R"("reason":"","status":"superseded")"}},
      {"other kinds never write", R"({"kind":"light"})", {{R"({"status":"opened","confirmed":true})", 0ns}}, {}},
      {"kind in other case is another kind", R"({"Kind":"valve_command"})",
       {{R"({"status":"opened","confirmed":true})", 0ns}}, {}},
      {"unknown status never writes", std::string(kOpen), {{R"({"status":"queued","confirmed":true})", 0ns}}, {}},
      {"status of another type never writes", std::string(kOpen), {{R"({"status":1})", 0ns}}, {}},
      {"payload member of another type never writes", R"({"kind":"valve_command","reason":5})",
       {{R"({"status":"opened"})", 0ns}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts over, since Results reads the whole ledger and entries of an earlier case
    // would be counted too. S() is called anew at each use so that no store outlives the reset.
    TearDown();
    SetUp();
    const std::string key = AddJob(c.payload);
    for (const auto& r : c.reports) {
      auto lease = S().Claim("h1", "101", key, 30s);
      ASSERT_TRUE(lease.ok()) << lease.error().Text();
      // Malformed results and payloads never fail the report.
      ASSERT_FALSE(S().Finish("h1", "101", key, lease->Token, r.result, r.retry));
      // Moves the clock to exactly due_at, the first moment at which the next report of the case
      // can claim the job.
      clock_.Advance(r.retry);
    }
    const auto got = Results();
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // The start of the name selects the check. In these two cases each fragment belongs to its own
    // entry, in the others all fragments must be in a single one, so renaming a case can change
    // what is tested. For the repeated outcome, attempt 2 differs only by a note and is skipped,
    // which leaves attempts 1 and 3.
    if (c.name.rfind("repeated", 0) == 0 || c.name.rfind("changed", 0) == 0) {
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.want[i]), std::string::npos) << got[i];
    } else {
      ASSERT_EQ(got.size(), 1u);
      for (const auto& fragment : c.want) EXPECT_NE(got[0].find(fragment), std::string::npos) << got[0];
    }
  }
}

using RoomJobStatusesTest = JobTest;

TEST_F(RoomJobStatusesTest, ItemsAndStatuses) {
  const std::string good =
      R"({"kind":"valve_command","action":"open","reason":"r","stay_id":"s1","command_id":"c1",)"
      R"("created_at":"2026-01-01T16:00:00.5+08:00","secret":"x",)"
      R"("binding":{"revision":3,"effective_at":"2026-01-01T08:00:00Z","relay":{"device_id":"d","loop_id":"1","transport":"udp","kind":"relay","token":"t"}}})";
  // The order matters: jobs 0 to 4 test how the payload is read, and jobs 5 to 8 get the reports
  // below.
  const auto keys = AddJobs("101", {good, R"({"kind":"close_valve"})", R"({"kind":"light"})",
                                    R"({"kind":"valve_command","created_at":"yesterday"})",
                                    R"({"kind":"valve_command","binding":{"revision":"3"}})", std::string(kOpen),
                                    std::string(kOpen), std::string(kOpen), std::string(kOpen)});
  Store s = S();
  // Reported results: known status; without "confirmed"; unknown status; another type; done.
  const std::pair<std::string, std::chrono::nanoseconds> reports[] = {
      {R"({"status":"send_failed","confirmed":true})", 5s},
      {R"({"status":"opened"})", 5s},
      {R"({"status":"flooded","confirmed":true})", 5s},
      {R"({"status":["opened"],"confirmed":true})", 5s},
  };
  // Report i goes to keys[5 + i]. Each has a retry, so these jobs stay open and must be listed
  // although they are not yet due.
  for (size_t i = 0; i < 4; ++i) {
    auto lease = s.Claim("h1", "101", keys[5 + i], 30s);
    ASSERT_TRUE(lease.ok());
    ASSERT_FALSE(s.Finish("h1", "101", keys[5 + i], lease->Token, reports[i].first, reports[i].second));
  }
  auto lease = s.Claim("h1", "101", keys[2], 30s);  // leased jobs are open too
  ASSERT_TRUE(lease.ok());
  // This tenth job is finished and must be missing from the list, which is why the number of items
  // is compared with keys alone.
  const auto done = AddJobs("101", {std::string(kOpen)})[0];
  auto doneLease = s.Claim("h1", "101", done, 30s);
  ASSERT_FALSE(s.Finish("h1", "101", done, doneLease->Token, R"({"status":"opened","confirmed":true})", 0ns));

  auto got = s.RoomJobStatuses(kiln::Context::Background(), "h1", "101");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->HotelID, "h1");
  EXPECT_EQ(got->RoomID, "101");
  EXPECT_TRUE(got->Complete);
  ASSERT_EQ(got->Items.size(), keys.size());

  // Record-id order, which need not be the order of creation.
  auto ids = db_.NewQuery("SELECT key FROM misc_spa_jobs WHERE done=false ORDER BY id").All();
  ASSERT_TRUE(ids.ok());
  std::map<std::string, RoomJobStatus> byKey;
  for (size_t i = 0; i < got->Items.size(); ++i) {
    EXPECT_EQ(got->Items[i].Key, (*ids)[i].Text("key"));
    byKey[got->Items[i].Key] = got->Items[i];
  }

  const auto& first = byKey[keys[0]];
  ASSERT_TRUE(first.Intent.has_value());
  // Only known members are copied, so "secret" and the relay's "token" must not show up in the
  // listing. Times keep their offset and fraction as given.
  EXPECT_EQ(*kiln::json::Encode(*first.Intent),
            R"({"kind":"valve_command","action":"open","reason":"r","stay_id":"s1","command_id":"c1",)"
            R"("created_at":"2026-01-01T16:00:00.5+08:00","binding":{"revision":3,"effective_at":"2026-01-01T08:00:00Z",)"
            R"("relay":{"device_id":"d","loop_id":"1","transport":"udp","kind":"relay"}}})");
  EXPECT_EQ(first.Status, "queued");
  const auto& closing = byKey[keys[1]];
  ASSERT_TRUE(closing.Intent.has_value());
  // A payload with nothing but a kind still counts as an intent. Missing members become empty
  // strings, 0 and the zero time.
  EXPECT_EQ(*kiln::json::Encode(*closing.Intent),
            R"({"kind":"close_valve","action":"","reason":"","stay_id":"","command_id":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","binding":{"revision":0,"effective_at":"0001-01-01T00:00:00Z",)"
            R"("relay":{"device_id":"","loop_id":"","transport":"","kind":""}}})");
  EXPECT_FALSE(byKey[keys[2]].Intent.has_value());  // not a valve job
  EXPECT_EQ(byKey[keys[2]].Status, "queued");       // leased, no result yet
  EXPECT_FALSE(byKey[keys[3]].Intent.has_value());  // created_at not a time
  EXPECT_FALSE(byKey[keys[4]].Intent.has_value());  // revision of another type

  // The listing passes on the reported confirmed flag as it is, whereas the ledger entry for
  // send_failed says false.
  EXPECT_EQ(byKey[keys[5]].Status, "send_failed");
  EXPECT_TRUE(byKey[keys[5]].Confirmed);
  // This report had a known status but no "confirmed" member, and that alone makes it unknown.
  EXPECT_EQ(byKey[keys[6]].Status, "unknown");
  EXPECT_EQ(byKey[keys[7]].Status, "unknown");
  // The report said confirmed, but an unknown status resets the flag.
  EXPECT_FALSE(byKey[keys[7]].Confirmed);
  EXPECT_EQ(byKey[keys[8]].Status, "unknown");
  EXPECT_EQ(byKey.count(done), 0u);

  // A room without jobs is an empty, complete list and not an error.
  auto encoded = kiln::json::Encode(*S().RoomJobStatuses(kiln::Context::Background(), "h1", "999"));
  EXPECT_EQ(*encoded, R"({"hotel_id":"h1","room_id":"999","complete":true,"items":[]})");

  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  cancel();
  EXPECT_EQ(s.RoomJobStatuses(ctx, "h1", "101").error(), kiln::ErrCanceled());
}

// The listing stops at 200 items, and Complete tells whether more exist. Exactly 200 must still
// count as complete, so the limit alone cannot decide it.
TEST_F(RoomJobStatusesTest, TwoHundredIsComplete) {
  std::vector<std::string> payloads(100, std::string(kOpen));
  AddJobs("101", payloads);
  AddJobs("101", payloads);
  auto got = S().RoomJobStatuses(kiln::Context::Background(), "h1", "101");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Items.size(), 200u);
  EXPECT_TRUE(got->Complete);
  // Pending lists at most 100.
  EXPECT_EQ(S().Pending("h1", "101")->size(), 100u);

  // Job 201 does not lengthen the list. It only turns Complete to false.
  AddJobs("101", {std::string(kOpen)});
  got = S().RoomJobStatuses(kiln::Context::Background(), "h1", "101");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Items.size(), 200u);
  EXPECT_FALSE(got->Complete);
}

}  // namespace
}  // namespace slot::spastore::testing
