/*
 * Exercises the read side of the spa store: history pages and their filters, the daily summary,
 * the account scan, the query plans behind these reads, and what happens when a context ends in
 * mid-read. Most suites are aliases of one fixture that writes raw ledger payloads and reads them
 * back through the store. Pages come back in reverse order of insertion, so the order of the
 * writes in a test decides the order it expects. Tests that must see or disturb one SQL statement
 * install a statement hook on the instance, run the call, then clear the hook, because the hook
 * refers to locals of the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

// Shared fixture: Put writes payloads directly, so a test can store entries that are malformed or
// have unreadable times, and Hotel reads them back through the store. The suites below that are
// plain aliases of it add no state of their own.
class LedgerTest : public SpaTest {
 protected:
  // Inserts a ledger row as a commit or a job report would.
  void Put(std::string_view room, const std::string& payload, std::string_view hotel = "h1") {
    // The running counter gives each row its own hash argument, so a test may put the same payload
    // many times. A failed ASSERT here returns from Put but not from the calling test, which then
    // goes on with a row too few.
    kiln::Error err = save(db_, kLedger, hotel, room, 1, hash(std::to_string(++n_)), payload, "");
    ASSERT_FALSE(err) << err.Text();
  }
  // Pastes its arguments in without escaping, and extra has to bring its own leading comma. With
  // kind "note", at "x" and extra ,"seconds":1 the result is {"kind":"note","at":"x","seconds":1}.
  // The time is not checked, which lets tests store unreadable ones.
  static std::string At(std::string_view kind, std::string_view at, std::string_view extra = "") {
    return R"({"kind":")" + std::string(kind) + R"(","at":")" + std::string(at) + "\"" + std::string(extra) + "}";
  }
  // The cursor comes before the room here, while HotelHistory takes the room first; both are
  // string views, so a swap would still compile. An empty room means the whole hotel.
  kiln::Result<HistoryPage> Hotel(const HistoryFilter& f, std::string_view cursor = "", std::string_view room = "") {
    return S().HotelHistory(ctx_, "h1", room, cursor, f);
  }
  // The "at" texts of a page, newest first.
  static std::vector<std::string> Ats(const HistoryPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.Items) out.push_back(e.At);
    return out;
  }

  // Counts up for the whole test and is not reset when rows are deleted, so hashes stay distinct
  // across table cases.
  int n_ = 0;
  kiln::Context ctx_ = kiln::Context::Background();
};

TEST(HistoryFilter, Rules) {
  struct Case {
    std::string name;
    HistoryFilter f;
    bool ok;
  };
  // Length limits are tried on both sides, such as 64 and 65 characters for a kind. Times are
  // compared as instants: 08:00 at +08:00 is 00:00Z, so that window is empty and refused. The
  // bytes C2 85 are valid UTF-8 for the control character U+0085, so they test the control rule,
  // whereas FF cannot occur in UTF-8 and tests the encoding rule.
  const Case cases[] = {
      {"empty", {}, true},
      {"kind", {.Kind = "daily_grant"}, true},
      {"kind of 64", {.Kind = "k" + std::string(63, '0')}, true},
      {"kind of 65", {.Kind = "k" + std::string(64, '0')}, false},
      {"kind starting with a digit", {.Kind = "1grant"}, false},
      {"kind with a capital", {.Kind = "Grant"}, false},
      {"window", {.From = "2026-01-01T00:00:00+08:00", .To = "2026-01-01T00:00:01+08:00"}, true},
      {"from equal to to", {.From = "2026-01-01T08:00:00+08:00", .To = "2026-01-01T00:00:00Z"}, false},
      {"from not a time", {.From = "2026-01-01"}, false},
      {"upper-case cycle", {.CycleID = std::string(64, 'A')}, false},
      {"stay of 128", {.StayID = std::string(128, 's')}, true},
      {"stay of 129", {.StayID = std::string(129, 's')}, false},
      {"status opened", {.Status = "opened"}, true},
      {"status queued", {.Status = "queued"}, false},
      {"actor of 256", {.Actor = std::string(256, 'a')}, true},
      {"actor of 257", {.Actor = std::string(257, 'a')}, false},
      {"actor with a tab", {.Actor = "front\tdesk"}, false},
      {"actor in Chinese", {.Actor = "前台"}, true},
      {"source app with C1 control", {.SourceApp = "app\xC2\x85"}, false},
      {"source app with DEL", {.SourceApp = "app\x7F"}, false},
      {"order number not UTF-8", {.ExternalOrderNo = "no\xFF"}, false},
      {"order number of 129", {.ExternalOrderNo = std::string(129, '1')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = times(c.f);
    EXPECT_EQ(w.ok(), c.ok);
    if (!c.ok) {
      // Whichever member is wrong, the caller gets the same error, so the case name in the trace
      // is what tells failures apart.
      EXPECT_EQ(w.error(), ErrInvalidHistoryFilter());
    }
  }
}

using HistoryWindow = LedgerTest;

// A window includes its start and excludes its end. Offsets are mixed on purpose within the rows:
// 20:00 at +08:00 is 12:00Z, exactly the end, and must drop out although its text sorts after the
// bound. An entry whose time cannot be read is left out of a windowed page but kept in an
// unwindowed one.
TEST_F(HistoryWindow, EdgesAndUnreadableTimes) {
  Put("101", At("daily_grant", "2026-01-01T07:59:59.5+08:00"));  // half a second before from
  Put("101", At("daily_grant", "2026-01-01T00:00:00Z"));         // exactly from
  Put("101", At("daily_grant", "2026-01-01T11:59:59.999999999Z"));
  Put("101", At("daily_grant", "2026-01-01T20:00:00+08:00"));    // exactly to
  Put("101", At("daily_grant", "2026-01-01t06:00:00Z"));         // lower-case "t"
  Put("101", At("consumption", "2026-01-01T06:00:00Z"));
  const HistoryFilter window{.From = "2026-01-01T08:00:00+08:00", .To = "2026-01-01T12:00:00Z"};
  auto page = Hotel(window);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  // The 06:00 entry comes before the 11:59:59 one because it was written later; the order follows
  // insertion, not the "at" time.
  EXPECT_EQ(Ats(*page), (std::vector<std::string>{"2026-01-01T06:00:00Z", "2026-01-01T11:59:59.999999999Z",
                                                   "2026-01-01T00:00:00Z"}));
  // The same window through the kind and time index.
  HistoryFilter kinded = window;
  kinded.Kind = "daily_grant";
  page = Hotel(kinded);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(Ats(*page), (std::vector<std::string>{"2026-01-01T11:59:59.999999999Z", "2026-01-01T00:00:00Z"}));
  // Without a window every entry shows, the unreadable one included, times as written.
  page = Hotel({});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 6u);
  EXPECT_EQ(page->Items[1].At, "2026-01-01t06:00:00Z");
}

// Bounds at the limits of four-digit years. Rounding 9999-12-31T23:59:59.5Z up to a full second
// would reach year 10000, and going a second below 0000-01-01 would leave the range at the other
// end, so any widening of a window in the query has to cope with both. Each window must still find
// the one row inside it.
TEST_F(HistoryWindow, WindowAtTheEndOfTime) {
  Put("101", At("daily_grant", "9999-12-31T23:59:59Z"));
  Put("101", At("daily_grant", "0000-01-01T00:00:00Z"));
  auto page = Hotel({.From = "9999-12-31T23:59:58Z", .To = "9999-12-31T23:59:59.5Z"});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->Items.size(), 1u);
  page = Hotel({.From = "0000-01-01T00:00:00Z", .To = "0000-01-01T00:00:01Z"});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->Items.size(), 1u);
}

using HistoryFilters = LedgerTest;

TEST_F(HistoryFilters, MembersAndKinds) {
  Put("101", R"({"kind":"api_recharge","at":"2026-01-01T00:00:01Z","seconds":60,"source_app":"shop","request_id":"req-1"})");
  Put("101", R"({"kind":"api_recharge","at":"2026-01-01T00:00:02Z","seconds":60,"source_app":"shop","external_order_no":"","request_id":"req-2"})");
  Put("101", R"({"kind":"api_recharge","at":"2026-01-01T00:00:03Z","seconds":60,"source_app":"pos","external_order_no":"ord-3","request_id":"req-3"})");
  Put("101", R"({"kind":"manual_recharge","at":"2026-01-01T00:00:04Z","seconds":60,"source_app":"shop","external_order_no":"ord-4","actor":"ann"})");
  Put("102", R"({"kind":"valve_result","at":"2026-01-01T00:00:05Z","status":"opened","confirmed":true,"done":true,"attempts":2,"job_id":"j","actor":"ann","action":"open","reason":"r"})");
  Put("102", R"({"kind":"note","at":"2026-01-01T00:00:06Z","status":"opened","stay_id":"s1","cycle_id":")" +
                 std::string(64, 'c') + R"("})");
  struct Case {
    std::string name;
    HistoryFilter f;
    std::string room;
    std::vector<std::string> want;  // "at" seconds digit of each entry, newest first
  };
  // Source app and order number match api_recharge entries alone: "shop" yields 2 and 1 but not 4,
  // a manual recharge that also carries "shop". In the same way "opened" finds the valve result 5
  // and not the note 6. Entry 2 has an empty external_order_no, so its request id "req-2" stands
  // in for it.
  const Case cases[] = {
      {"source app", {.SourceApp = "shop"}, "", {"2", "1"}},
      {"order number falls back to the request id", {.ExternalOrderNo = "req-2"}, "", {"2"}},
      {"order number as written", {.ExternalOrderNo = "ord-3"}, "", {"3"}},
      {"order number of another kind", {.ExternalOrderNo = "ord-4"}, "", {}},
      {"status of valve results only", {.Status = "opened"}, "", {"5"}},
      {"actor", {.Actor = "ann"}, "", {"5", "4"}},
      {"kind", {.Kind = "api_recharge"}, "", {"3", "2", "1"}},
      {"stay", {.StayID = "s1"}, "", {"6"}},
      {"cycle", {.CycleID = std::string(64, 'c')}, "", {"6"}},
      {"room", {}, "102", {"6", "5"}},
      {"room and kind", {.Kind = "api_recharge"}, "102", {}},
      {"nothing matches", {.Actor = "bob"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = Hotel(c.f, "", c.room);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    std::vector<std::string> got;
    // In "2026-01-01T00:00:05Z" index 18 is the last digit of the seconds, which is unique among
    // the six rows and so names the entry.
    for (const auto& e : page->Items) got.push_back(e.At.substr(18, 1));
    EXPECT_EQ(got, c.want);
  }
  auto page = Hotel({});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 6u);
  // Six rows newest first put second 6 at index 0, so index 4 is the recharge of second 2, index 2
  // the manual recharge of second 4 and index 1 the valve result of second 5.
  EXPECT_EQ(page->Items[4].ExternalOrderNo, "req-2");
  EXPECT_EQ(page->Items[2].SourceApp, "");  // not an api_recharge
  EXPECT_EQ(page->Items[2].ExternalOrderNo, "");
  auto json = kiln::json::Encode(page->Items[1]);
  ASSERT_TRUE(json.ok());
  // Compared as text, so this pins the order of the members too. Members the entry lacks, such as
  // seconds and source_app, are left out, while room_available is written even when false. The ID
  // is taken from the item because the test does not choose it.
  EXPECT_EQ(*json, R"({"status":"opened","confirmed":true,"done":true,"attempts":2,"room_id":"102",)"
                   R"("room_available":false,"id":")" +
                       page->Items[1].ID +
                       R"(","kind":"valve_result","at":"2026-01-01T00:00:05Z","actor":"ann","reason":"r",)"
                       R"("action":"open","job_id":"j"})");
}

TEST_F(HistoryFilters, ScopeCursorAndBrokenEntries) {
  Put("101", At("daily_grant", "2026-01-01T00:00:00Z"));
  // HistoryFiltered reads one room and refuses an empty one, whereas HotelHistory accepts an empty
  // room and insists on the hotel alone.
  EXPECT_EQ(S().HistoryFiltered(ctx_, "h1", "", "", {}).error().Text(), "missing history scope");
  EXPECT_EQ(S().HotelHistory(ctx_, "", "", "", {}).error().Text(), "missing history scope");
  // The filter is checked first.
  EXPECT_EQ(S().HotelHistory(ctx_, "", "", "", {.Kind = "X"}).error(), ErrInvalidHistoryFilter());
  // A cursor must be a positive decimal number that fits int64; the last value is one more than
  // the largest. A sign is refused even when the number would be in range, as with "+5".
  for (std::string cursor : {"0", "-3", "abc", "+5", "9223372036854775808"}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(Hotel({}, cursor).error().Text(), "invalid history cursor");
  }
  // Leading zeros are accepted, so this is 7. The cursor is an exclusive upper bound on the rowid,
  // and the single row lies below it.
  EXPECT_EQ(Hotel({}, "007")->Items.size(), 1u);
  // An entry that does not decode fails the call, with no items.
  Put("101", R"({"kind":"daily_grant","at":"2026-01-01T00:00:01Z","seconds":"ten"})");
  EXPECT_FALSE(Hotel({}).ok());
  EXPECT_TRUE(Hotel({.Kind = "x"}).ok());  // not reached
}

using HistoryPaging = LedgerTest;

// A page holds 50 entries, so 50 and 51 matches are the two sides of the limit. Both rounds write
// to the same database, so the rooms get different names to keep their counts apart.
TEST_F(HistoryPaging, FiftyAndFiftyOne) {
  for (int n : {50, 51}) {
    SCOPED_TRACE(n);
    const std::string room = "r" + std::to_string(n);
    // Rows of other rooms and hotels in between, so batches of 128 hold few matches.
    for (int i = 0; i < n; ++i) {
      // The seconds record the order of insertion. With 51 rows the first page runs from 50 down
      // to 1 and the second holds just the 0, which shows that no entry is lost or repeated at the
      // page break.
      Put(room, At("daily_grant", "2026-01-01T00:00:00Z", R"(,"seconds":)" + std::to_string(i)));
      Put("other", At("daily_grant", "2026-01-01T00:00:00Z"));
      Put(room, At("daily_grant", "2026-01-01T00:00:00Z"), "h2");
    }
    for (bool byRoom : {true, false}) {
      SCOPED_TRACE(byRoom);
      HistoryFilter f;
      if (!byRoom) f.Kind = "daily_grant";
      // The hotel-wide read also sees the rows of "other" and, in the second round, those of the
      // first. It therefore has 100 and then 202 matches, and its exact contents are not checked.
      auto first = byRoom ? S().HistoryFiltered(ctx_, "h1", room, "", f) : Hotel(f);
      ASSERT_TRUE(first.ok()) << first.error().Text();
      ASSERT_EQ(first->Items.size(), 50u);
      if (byRoom) {
        EXPECT_EQ(first->Items[0].Seconds, n - 1);
      }
      // Exactly 50 matches must not promise another page. This holds for the room read alone: the
      // hotel-wide read has 100 matches at this point and must offer a cursor.
      if (n == 50 && byRoom) {
        EXPECT_EQ(first->Next, "");
        continue;
      }
      ASSERT_NE(first->Next, "");
      auto second = byRoom ? S().HistoryFiltered(ctx_, "h1", room, first->Next, f) : Hotel(f, first->Next);
      ASSERT_TRUE(second.ok()) << second.error().Text();
      if (byRoom) {
        ASSERT_EQ(second->Items.size(), 1u);
        EXPECT_EQ(second->Items[0].Seconds, 0);
        EXPECT_EQ(second->Next, "");
      }
    }
  }
}

TEST(SummaryWindow, Table) {
  struct Case {
    std::string from, to;
    bool ok;
  };
  // A window may last at most 26 hours, measured between instants: one nanosecond more is refused.
  // It must also run forward, so 08:00 at +08:00 to 00:00Z is refused as empty. The window in year
  // 1 is in order and an hour long, yet it is refused as well.
  const Case cases[] = {
      {"2026-03-08T00:00:00-05:00", "2026-03-09T02:00:00-05:00", true},  // exactly 26 h
      {"2026-03-08T00:00:00-05:00", "2026-03-09T02:00:00.000000001-05:00", false},
      {"2026-03-08T00:00:00Z", "2026-03-08T00:00:00Z", false},
      {"2026-03-08T08:00:00+08:00", "2026-03-08T00:00:00Z", false},  // the same instant
      {"0001-01-01T00:00:00Z", "0001-01-01T01:00:00Z", false},
      {"2026-03-08T00:00:00Z", "2026-03-07T00:00:00Z", false},
      {"2026-03-08", "2026-03-09T00:00:00Z", false},
      {"2026-03-08T00:00:00Z", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to);
    auto w = DailySummaryWindow(c.from, c.to);
    EXPECT_EQ(w.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.error(), ErrInvalidDailySummaryWindow());
    }
  }
}

using SummaryJudging = LedgerTest;

// A valid consumption from start to end with the given overrun and debited seconds.
std::string Consumption(std::string_view start, std::string_view end, int64_t durationNS, int64_t overrunNS,
                        std::string_view seconds, std::string_view at = "") {
  // Nothing here is made consistent: the caller passes a duration that matches end minus start, or
  // one that deliberately does not. The debited seconds are text, so extreme values such as the
  // smallest int64 go into the payload unchanged. Without an "at" the end is used, as a valid
  // consumption requires.
  return R"({"kind":"consumption","start":")" + std::string(start) + R"(","end":")" + std::string(end) +
         R"(","at":")" + std::string(at.empty() ? end : at) + R"(","duration_ns":)" + std::to_string(durationNS) +
         R"(,"overrun_ns":)" + std::to_string(overrunNS) + R"(,"seconds":)" + std::string(seconds) + "}";
}

TEST_F(SummaryJudging, Table) {
  constexpr int64_t kHour = 3600000000000;
  constexpr int64_t kMinute = 60000000000;
  struct Want {
    // Any invalid entry makes the summary incomplete. An entry that cannot be placed in time,
    // through an unreadable "at" or an end before its start, counts as invalid however far from
    // the window it seems to lie. A grant with a readable time but zero seconds counts only when
    // it falls inside the window.
    int64_t invalid = 0, review = 0, daily = 0, manual = 0, api = 0;
    // The summary reports nanosecond totals as decimal text, so they are compared as strings.
    // Members a case does not name keep these zero values and are still checked.
    std::string confirmed = "0", funded = "0", overrun = "0";
  };
  // Two cases guard the arithmetic. The smallest int64 cannot be negated within int64. A span from
  // year 1000 to 2026 exceeds the roughly 292 years that int64 nanoseconds can hold, and its
  // duration is the largest int64, so a difference that merely saturated there would wrongly seem
  // to match.
  struct Case {
    std::string name;
    std::vector<std::string> ledger;
    Want want;
  };
  const std::string from = "2026-01-01T00:00:00Z", to = "2026-01-01T12:00:00Z";
  // Overrun lies at the end of a consumption. For 23:30 to 00:30 with 10 minutes of overrun, the
  // funded part ends at 00:20; from midnight on that leaves 30 minutes confirmed, 20 funded and 10
  // overrun, not a proportional share. The debit must be the funded time in whole seconds, rounded
  // down or up: 10.4 s accepts -10 and -11 but neither -12 nor 0.
  const Case cases[] = {
      {"empty", {}, {}},
      {"consumption across from",
       {Consumption("2025-12-31T23:30:00Z", "2026-01-01T00:30:00Z", kHour, 0, "-3600")},
       {.confirmed = std::to_string(30 * kMinute), .funded = std::to_string(30 * kMinute)}},
      {"with 10 min overrun",
       {Consumption("2025-12-31T23:30:00Z", "2026-01-01T00:30:00Z", kHour, 10 * kMinute, "-3000")},
       {.confirmed = std::to_string(30 * kMinute), .funded = std::to_string(20 * kMinute),
        .overrun = std::to_string(10 * kMinute)}},
      {"funded 10.4 s, -10", {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10.4Z", 10400000000, 0, "-10")},
       {.confirmed = "10400000000", .funded = "10400000000"}},
      {"funded 10.4 s, -11", {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10.4Z", 10400000000, 0, "-11")},
       {.confirmed = "10400000000", .funded = "10400000000"}},
      {"funded 10.4 s, -12", {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10.4Z", 10400000000, 0, "-12")},
       {.invalid = 1}},
      {"funded 10.4 s, 0", {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10.4Z", 10400000000, 0, "0")},
       {.invalid = 1}},
      {"seconds INT64_MIN",
       {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10Z", 10000000000, 0, "-9223372036854775808")},
       {.invalid = 1}},
      {"at not the end",
       {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10Z", 10000000000, 0, "-10", "2026-01-01T01:00:11Z")},
       {.invalid = 1}},
      {"at the end at another offset",
       {Consumption("2026-01-01T01:00:00Z", "2026-01-01T09:00:10+08:00", 10000000000, 0, "-10",
                    "2026-01-01T01:00:10Z")},
       {.confirmed = "10000000000", .funded = "10000000000"}},
      {"duration not end minus start",
       {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10Z", 10000000001, 0, "-10")}, {.invalid = 1}},
      {"overrun above duration",
       {Consumption("2026-01-01T01:00:00Z", "2026-01-01T01:00:10Z", 10000000000, 10000000001, "0")}, {.invalid = 1}},
      {"end before start", {Consumption("2026-01-01T01:00:10Z", "2026-01-01T01:00:00Z", 10000000000, 0, "-10")},
       {.invalid = 1}},
      {"end before start, far outside the window",
       {Consumption("2020-01-01T01:00:10Z", "2020-01-01T01:00:00Z", 10000000000, 0, "-10")}, {.invalid = 1}},
      {"start unreadable, far outside the window",
       {Consumption("2020-01-01t01:00:00Z", "2020-01-01T01:00:10Z", 10000000000, 0, "-10")}, {.invalid = 1}},
      {"span wider than int64 nanoseconds",
       {Consumption("1000-01-01T00:00:00Z", "2026-01-01T01:00:00Z", 9223372036854775807, 0, "-9223372036")},
       {.invalid = 1}},
      {"consumption outside the window", {Consumption("2026-01-01T12:00:00Z", "2026-01-01T12:00:10Z", 10000000000, 0, "-10")},
       {}},
      {"grants by kind, edges",
       {At("daily_grant", "2026-01-01T00:00:00Z", R"(,"seconds":10)"),
        At("manual_recharge", "2026-01-01T08:00:00+08:00", R"(,"seconds":20)"),
        At("api_recharge", "2026-01-01T11:59:59.999999999Z", R"(,"seconds":30)"),
        At("daily_grant", "2026-01-01T12:00:00Z", R"(,"seconds":40)"),
        At("daily_grant", "2025-12-31T23:59:59.5Z", R"(,"seconds":50)")},
       {.daily = 10, .manual = 20, .api = 30}},
      {"grant with 0 seconds inside and outside",
       {At("daily_grant", "2026-01-01T01:00:00Z", R"(,"seconds":0)"),
        At("daily_grant", "2026-01-02T01:00:00Z", R"(,"seconds":0)"), At("daily_grant", "2026-01-01T01:00:00Z")},
       {.invalid = 2}},
      {"reviews", {At("late_checkout_meter_review", "2026-01-01T01:00:00Z"), At("late_relay_meter_review", "2026-01-01T02:00:00Z")},
       {.review = 2}},
      {"unreadable at wherever it lies",
       {At("daily_grant", "2026-01-05t01:00:00Z", R"(,"seconds":5)"), At("manual_recharge", "soon")},
       {.invalid = 2}},
      {"other kinds ignored", {At("valve_result", "2026-01-01T01:00:00Z"), At("note", "bad")}, {}},
      {"payload not readable", {R"({"kind":"daily_grant","at":"2026-01-01T01:00:00Z","seconds":"5"})"},
       {.invalid = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the database of this one test, so the rows of the previous case have to go
    // first.
    ASSERT_TRUE(db_.NewQuery("DELETE FROM misc_spa_ledger").Execute().ok());
    for (const auto& e : c.ledger) Put("101", e);
    // Lies inside the window with a large amount, so a read that ignored the hotel would show up
    // as 1000 extra seconds of daily grants.
    Put("101", At("daily_grant", "2026-01-01T01:00:00Z", R"(,"seconds":1000)"), "h2");  // another hotel
    auto s = S().DailySummary(ctx_, "h1", from, to);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->InvalidEntries, c.want.invalid);
    EXPECT_EQ(s->Complete, c.want.invalid == 0);
    EXPECT_EQ(s->ReviewEntries, c.want.review);
    EXPECT_EQ(s->DailyGrantSeconds, c.want.daily);
    EXPECT_EQ(s->ManualRechargeSeconds, c.want.manual);
    EXPECT_EQ(s->APIRechargeSeconds, c.want.api);
    EXPECT_EQ(s->ConfirmedDurationNS, c.want.confirmed);
    EXPECT_EQ(s->FundedDurationNS, c.want.funded);
    EXPECT_EQ(s->OverrunDurationNS, c.want.overrun);
  }
}

TEST_F(SummaryJudging, OverflowAndOutput) {
  // The largest int64 on its own still fits, so the first summary must succeed; it takes a second
  // grant to overflow the total.
  Put("101", At("daily_grant", "2026-01-01T01:00:00Z", R"(,"seconds":9223372036854775807)"));
  auto s = S().DailySummary(ctx_, "h1", "2026-01-01T08:00:00.500+08:00", "2026-01-02T00:00:00Z");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto json = kiln::json::Encode(*s);
  ASSERT_TRUE(json.ok());
  // The bounds come back at the offset they were given in, with the fraction shortened from .500
  // to .5. The fixed read_at means the time has to come from the fixture and not from the real
  // clock. The watermark is filled in from the result.
  EXPECT_EQ(*json, R"({"hotel_id":"h1","from":"2026-01-01T08:00:00.5+08:00","to":"2026-01-02T00:00:00Z",)"
                   R"("read_at":"2026-01-01T00:00:00Z","watermark":")" +
                       s->Watermark +
                       R"(","complete":true,"invalid_entries":0,"review_entries":0,)"
                       R"("daily_grant_seconds":9223372036854775807,"manual_recharge_seconds":0,)"
                       R"("api_recharge_seconds":0,"confirmed_duration_ns":"0","funded_duration_ns":"0",)"
                       R"("overrun_duration_ns":"0"})");
  // One more second no longer fits int64, so the whole summary fails instead of returning a
  // wrapped or capped total.
  Put("101", At("daily_grant", "2026-01-01T02:00:00Z", R"(,"seconds":1)"));
  EXPECT_EQ(S().DailySummary(ctx_, "h1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z").error(),
            ErrDailySummaryOverflow());
  // A missing hotel is reported with the window error here, unlike in the history calls, which
  // have a message of their own for it.
  EXPECT_EQ(S().DailySummary(ctx_, "", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z").error(),
            ErrInvalidDailySummaryWindow());
}

TEST(SummaryOverlap, OverlapNS) {
  const auto t = [](int64_t s) { return kiln::Time::FromUnix(1767225600 + s); };
  // The arguments are the two ends of one interval and then of the other. For 0 to 10 and 5 to 20
  // the shared part is 5 to 10, which is 5 s or 5000000000 ns. Intervals that merely touch give 0,
  // and so do separate ones: 30 to 40 against 5 to 20 must not give minus 10 s.
  EXPECT_EQ(overlapNS(t(0), t(10), t(5), t(20)), 5000000000);
  EXPECT_EQ(overlapNS(t(0), t(10), t(10), t(20)), 0);
  EXPECT_EQ(overlapNS(t(0), t(30), t(5), t(20)), 15000000000);
  EXPECT_EQ(overlapNS(t(30), t(40), t(5), t(20)), 0);
}

using Watermark = LedgerTest;

TEST_F(Watermark, EmptyLedger) {
  auto s = S().DailySummary(ctx_, "h1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // With no rows the watermark is the text "0", not an empty string, and a summary over nothing
  // still counts as complete.
  EXPECT_EQ(s->Watermark, "0");
  EXPECT_TRUE(s->Complete);
  EXPECT_EQ(s->DailyGrantSeconds, 0);
  EXPECT_EQ(s->ConfirmedDurationNS, "0");
}

// The summary first reads a watermark and then ignores rows above it, so a commit that lands
// between its two reads must not change the result.
TEST_F(Watermark, CommitDuringTheSummaryIsNotCounted) {
  Put("101", At("daily_grant", "2026-01-01T01:00:00Z", R"(,"seconds":10)"));
  std::atomic<bool> fired{false};
  std::thread writer;
  instance_->SetStatementHook([&](std::string_view sql) {
    // The candidate read runs after the watermark read: a commit lands just before it.
    if (sql.find("UNION ALL") == std::string_view::npos || fired.exchange(true)) return;
    writer = std::thread([&] {
      Commit c = MakeCommit("101", 1, 0, 0);
      c.Ledger = {RawJson(At("daily_grant", "2026-01-01T02:00:00Z", R"(,"seconds":20)"))};
      auto r = S().Commit(c);
      EXPECT_TRUE(r.ok()) << r.error().Text();
    });
    // Joining inside the hook holds the summary back until the commit has finished, so the new row
    // is in the table before the candidate read starts.
    writer.join();
  });
  auto s = S().DailySummary(ctx_, "h1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z");
  instance_->SetStatementHook({});
  // Shows that the hook really met its statement; if the query lost its UNION ALL, no commit would
  // have come in between and the sum of 10 would prove nothing.
  ASSERT_TRUE(fired);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->DailyGrantSeconds, 10);
  // The second row is stored, so its absence from the sum above is due to the watermark. A new
  // summary takes a higher one and reports 10 + 20 = 30.
  EXPECT_EQ(Count("misc_spa_ledger"), 2);
  auto again = S().DailySummary(ctx_, "h1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->DailyGrantSeconds, 30);
}

using AccountScan = LedgerTest;

TEST_F(AccountScan, Pages) {
  auto empty = S().Scan("");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_EQ(empty->Next, "");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(S().Commit(MakeCommit("r" + std::to_string(i), i, 0, 0)).ok());
  auto first = S().Scan("");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Items.size(), 100u);
  // Unlike a history page, a full page of 100 accounts carries a cursor even though nothing
  // follows. Callers have to go on until Next is empty and accept a last page without items.
  ASSERT_NE(first->Next, "");
  auto second = S().Scan(first->Next);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_TRUE(second->Items.empty());
  EXPECT_EQ(second->Next, "");
  auto json = kiln::json::Encode(*second);
  // An empty page encodes its items as an empty array, not as null, and still writes next.
  EXPECT_EQ(*json, R"({"items":[],"next":""})");
}

// Plans do not depend on the table's size without statistics, so a few rows show them.
class QueryPlans : public LedgerTest {
 protected:
  // Captures the ledger and operation reads that fn runs, then explains each.
  std::vector<std::string> Plans(const std::function<void()>& fn) {
    std::vector<std::string> sqls;
    instance_->SetStatementHook([&](std::string_view sql) {
      // rfind with position 0 tests for a prefix. If the select list of these reads changes,
      // nothing is captured and the callers' check on the number of plans fails.
      if (sql.rfind("SELECT rowid AS sequence", 0) == 0) sqls.emplace_back(sql);
    });
    fn();
    instance_->SetStatementHook({});
    std::vector<std::string> plans;
    for (const auto& sql : sqls) {
      // The captured text still contains named parameters, so values are bound again under the
      // same names. The list covers the filters of all reads explained here; a read that gains a
      // parameter needs it added.
      auto rows = db_.NewQuery("EXPLAIN QUERY PLAN " + sql)
                      .Bind(db::Params{{"hotel", "h1"},
                                       {"before", int64_t{100}},
                                       {"room", "101"},
                                       {"kind", "daily_grant"},
                                       {"actor", "a"},
                                       {"source_app", "s"},
                                       {"external_order_no", "o"},
                                       {"status", "opened"},
                                       {"stay", "s"},
                                       {"cycle", std::string(64, 'c')},
                                       {"from", "2026-01-01T00:00:00Z"},
                                       {"to", "2026-01-02T00:00:00Z"},
                                       {"watermark", int64_t{100}}})
                      .All();
      EXPECT_TRUE(rows.ok()) << rows.error().Text();
      std::string plan;
      // SQLite returns one row per step of the plan; joining the details lets a test search the
      // whole plan for one phrase.
      for (const auto& r : *rows) plan += r.Text("detail") + "\n";
      plans.push_back(plan);
    }
    return plans;
  }
  // The base set-up comes first because Put already writes to the database.
  void SetUp() override {
    LedgerTest::SetUp();
    Put("101", At("daily_grant", "2026-01-01T01:00:00Z", R"(,"seconds":10)"));
  }
};

TEST_F(QueryPlans, History) {
  struct Case {
    std::string name;
    HistoryFilter f;
    std::string room;
    std::string want;  // a line of the plan
  };
  // Walking the primary key downwards yields the newest rows first without sorting and can stop
  // once a page is full. That is why even a filter on kind, actor or status is expected to use it.
  // A kind together with a window at both ends is the case that goes through the index on time.
  const Case cases[] = {
      {"hotel", {}, "", "USING INTEGER PRIMARY KEY (rowid<?)"},
      {"room", {}, "101", "USING INDEX idx_misc_spa_ledger_key (hotel_id=? AND room_id=?)"},
      {"kind", {.Kind = "daily_grant"}, "", "USING INTEGER PRIMARY KEY (rowid<?)"},
      {"kind and window", {.Kind = "daily_grant", .From = "2026-01-01T00:00:00Z", .To = "2026-01-02T00:00:00Z"}, "",
       "USING INDEX idx_misc_spa_ledger_point_time (hotel_id=? AND <expr>=? AND <expr>>? AND <expr><?)"},
      {"window", {.From = "2026-01-01T00:00:00Z"}, "", "USING INTEGER PRIMARY KEY (rowid<?)"},
      {"actor", {.Actor = "a"}, "", "USING INTEGER PRIMARY KEY (rowid<?)"},
      {"status", {.Status = "opened"}, "", "USING INTEGER PRIMARY KEY (rowid<?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plans = Plans([&] { ASSERT_TRUE(Hotel(c.f, "", c.room).ok()); });
    // With a single row in the ledger one batch is enough, so exactly one statement is expected.
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_NE(plans[0].find(c.want), std::string::npos) << plans[0];
    // A temporary B-tree means a sort, which reads all matches before giving the first. Reads by
    // room or with a window are exempt: the time index, for one, delivers rows by time and not by
    // rowid.
    if (c.room.empty() && c.f.From.empty()) {
      EXPECT_EQ(plans[0].find("TEMP B-TREE"), std::string::npos) << plans[0];
    }
  }
}

TEST_F(QueryPlans, FeedAndSummary) {
  auto feed = Plans([&] { ASSERT_TRUE(S().ProcessedEvents(ctx_, "h1", {}).ok()); });
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_NE(feed[0].find("SEARCH misc_spa_operations USING INTEGER PRIMARY KEY (rowid<?)"), std::string::npos)
      << feed[0];
  EXPECT_EQ(feed[0].find("TEMP B-TREE"), std::string::npos) << feed[0];
  feed = Plans([&] { ASSERT_TRUE(S().ProcessedEvents(ctx_, "h1", {.RoomID = "101"}).ok()); });
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_NE(feed[0].find("idx_misc_spa_operations_key (hotel_id=? AND room_id=?)"), std::string::npos) << feed[0];

  std::vector<std::string> sqls;
  // Picks the candidate read by its UNION ALL, not by the prefix that Plans looks for, and so
  // installs its own hook.
  instance_->SetStatementHook([&](std::string_view sql) {
    if (sql.find("UNION ALL") != std::string_view::npos) sqls.emplace_back(sql);
  });
  ASSERT_TRUE(S().DailySummary(ctx_, "h1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z").ok());
  instance_->SetStatementHook({});
  ASSERT_EQ(sqls.size(), 1u);
  auto rows = db_.NewQuery("EXPLAIN QUERY PLAN " + sqls[0])
                  .Bind(db::Params{{"hotel", "h1"},
                                   {"from", "2026-01-01T00:00:00Z"},
                                   {"to", "2026-01-02T00:00:00Z"},
                                   {"watermark", int64_t{100}}})
                  .All();
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::string plan;
  for (const auto& r : *rows) plan += r.Text("detail") + "\n";
  EXPECT_NE(plan.find("USING INDEX idx_misc_spa_ledger_point_time (hotel_id=? AND <expr>=? AND <expr>>? AND <expr><?)"),
            std::string::npos)
      << plan;
  // Consumptions are bounded by their end on one side only. One that runs from 23:30 to 00:30
  // across the end of the window still overlaps it, so an upper bound on the end would lose it;
  // grants are single points and take both bounds.
  EXPECT_NE(plan.find("USING INDEX idx_misc_spa_ledger_segment_end (hotel_id=? AND <expr>=? AND <expr>>?)"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("SCAN misc_spa_ledger"), std::string::npos) << plan;
}

// Ends a context at a chosen statement, so that a test can stop a read between batches instead of
// relying on timing.
class Cancellation : public LedgerTest {
 protected:
  // Ends the context as the statement containing `marker` starts for the `nth` time (from 1):
  // cancelled, or run past its deadline.
  template <class F>
  kiln::Error EndDuring(std::string_view marker, int nth, bool deadline, F&& call) {
    auto [base, cancel] = kiln::Context::Background().WithCancel();
    // The deadline counts from here, so the statements before the chosen one share the 200 ms.
    // Should they take longer, the context ends earlier but with the same error.
    auto [ctx, stop] = deadline ? base.WithTimeout(std::chrono::milliseconds(200)) : base.WithCancel();
    int seen = 0;
    // The hook keeps its own copies of ctx and stop, while the marker and the counter are used by
    // reference.
    instance_->SetStatementHook([&, ctx = ctx, stop = stop](std::string_view sql) {
      // The counter moves only when the marker is found, and it passes nth after the hit, so later
      // matches do nothing.
      if (sql.find(marker) == std::string_view::npos || ++seen != nth) return;
      if (deadline) {
        ctx.Wait();  // until the deadline passes
      } else {
        stop();
      }
    });
    kiln::Error err = call(ctx);
    instance_->SetStatementHook({});
    cancel();
    return err;
  }
};

TEST_F(Cancellation, EachReadStopsWithTheContextsError) {
  // Entries the database reads as inside a window but the exact test drops (a blank instead of "T"),
  // so every batch is read to the end.
  for (int i = 0; i < 300; ++i) Put("101", At("daily_grant", "2026-01-01 01:00:00", R"(,"seconds":1)"));
  // Several hundred rows make the feed need more than one batch, so that a second statement exists
  // to be stopped.
  for (int i = 0; i < 300; ++i) {
    kiln::Error err = save(db_, kOperations, "h1", "101", 1, Key(i),
                           R"({"status":"created","balance_after":1,"close_queued":false,"timeline":{"version":1,)"
                           R"("kind":"pms","event_type":"checkin","occurred_at":"2026-01-01T00:00:00Z",)"
                           R"("processed_at":"2026-01-01T00:00:00Z"}})",
                           Key(i, 'd'));
    ASSERT_FALSE(err);
  }
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline);
    // The caller must get the context's own error, so that it can tell a cancelled request or a
    // passed deadline from a database failure.
    const kiln::Error& want = deadline ? kiln::ErrDeadlineExceeded() : kiln::ErrCanceled();
    // The second batch of a history; the first kept an entry.
    Put("101", At("daily_grant", "2026-01-01T02:00:00Z"));
    kiln::Error err = EndDuring("FROM misc_spa_ledger NOT INDEXED", 2, deadline, [&](const kiln::Context& ctx) {
      // The entry just added is the newest, so it is already collected from the first batch when
      // the context ends. The call must still fail instead of returning a partial page.
      auto page = S().HotelHistory(ctx, "h1", "", "", {.From = "2026-01-01T00:00:00Z"});
      EXPECT_FALSE(page.ok());
      return page.error();
    });
    EXPECT_EQ(err, want) << err.Text();
    // The candidate read is stopped at its first occurrence, since a summary runs it once.
    err = EndDuring("UNION ALL", 1, deadline, [&](const kiln::Context& ctx) {
      auto s = S().DailySummary(ctx, "h1", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z");
      EXPECT_FALSE(s.ok());
      return s.error();
    });
    EXPECT_EQ(err, want) << err.Text();
    err = EndDuring("FROM misc_spa_operations NOT INDEXED", 2, deadline, [&](const kiln::Context& ctx) {
      // A window that matches nothing: every batch is read and skipped in memory.
      auto page = S().ProcessedEvents(ctx, "h1", {.From = "2030-01-01T00:00:00Z"});
      EXPECT_FALSE(page.ok());
      return page.error();
    });
    EXPECT_EQ(err, want) << err.Text();
  }
}

}  // namespace
}  // namespace slot::spastore::testing
