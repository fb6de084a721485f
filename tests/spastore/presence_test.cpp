/*
 * Tests how device presence is observed and how processed events are read back as a feed.
 * ObservePresence checks its input against the room's binding and the last stored observation,
 * updates that observation and, when the state is news, writes an event into the operations table.
 * ProcessedEvents reads events from the same table, filters and pages them, and checks each one's
 * shape. A binding has to be committed before an observation can count. The last test runs the
 * whole path, from binding to feed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

// The members are public because a step of the Sequence test calls Bind through a
// PresenceObservation reference. Test bodies are derived classes, and C++ does not let them reach
// protected members through a reference to the base.
class PresenceTest : public SpaTest {
 public:
  void SetUp() override {
    SpaTest::SetUp();
    // Matches the room, device and revision that Input fills in, so an unchanged Input fits the
    // binding. It needs the store, hence the base set-up first.
    Bind("101", 1, "dev1");
  }

  // Commits the room's binding; `revision` lands as the state's "revision".
  void Bind(const std::string& room, int64_t revision, const std::string& device) {
    auto current = S().LoadBinding("h1", room);
    const int64_t version = current.ok() ? current->Version : 0;
    // The number changes with the version, so committing a room again gets a new one: room "101"
    // uses 530 and then 531. Another room with a name of three characters also starts at 530, so
    // numbers are distinct only within a room.
    Commit c = MakeCommit(room, 500 + static_cast<int>(version) + static_cast<int>(room.size()) * 10, version);
    // The effective time equals 2026-01-01T00:00:00Z, and observations must be later than that to
    // count.
    c.State = RawJson(R"({"revision":)" + std::to_string(revision) +
                      R"(,"effective_at":"2026-01-01T08:00:00+08:00","relay":{"device_id":")" + device +
                      R"(","loop_id":"l1","transport":"udp","kind":"relay"}})");
    auto r = S().CommitBinding(c);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  static PresenceInput Input(std::string epoch, uint64_t seq, std::string state, std::string at) {
    PresenceInput in;
    in.HotelID = "h1";
    in.RoomID = "101";
    in.DeviceID = "dev1";
    in.BindingRevision = 1;
    in.Epoch = std::move(epoch);
    in.Sequence = seq;
    in.State = std::move(state);
    // The parse result is used unchecked, so the text has to be a valid timestamp.
    in.At = *ParseTimestamp(at);
    return in;
  }

  // Presence events of the room, oldest first: status and previous state.
  std::vector<std::string> Events() {
    // Without COALESCE a missing previous state would make the whole text null, as SQL's || gives
    // null when one side is null. With it, a first observation reads "first_observation:".
    auto rows = db_.NewQuery(
                       "SELECT json_extract(payload,'$.status') || ':' || "
                       "COALESCE(json_extract(payload,'$.timeline.previous_state'),'') AS e FROM misc_spa_operations "
                       "WHERE json_extract(payload,'$.timeline.kind')='device_presence' ORDER BY rowid")
                    .All();
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.Text("e"));
    return out;
  }

  kiln::Context ctx_ = kiln::Context::Background();
};

using PresenceObservation = PresenceTest;

TEST_F(PresenceObservation, ExactRowsOfAFirstObservation) {
  // The sequence is the largest 64-bit unsigned value, which must be stored without losing digits.
  // The fraction .500 must come back as .5 and the offset must stay +08:00.
  auto in = Input("e1", 18446744073709551615u, "online", "2026-01-01T09:00:00.500+08:00");
  auto r = S().ObservePresence(ctx_, in);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->Recorded);
  const std::string observation =
      R"({"hotel_id":"h1","room_id":"101","device_id":"dev1","binding_revision":1,"epoch":"e1",)"
      R"("sequence":18446744073709551615,"state":"online","at":"2026-01-01T09:00:00.5+08:00"})";
  // The key is fixed, so a room has one observation row, and its version counts the updates.
  auto stored = find(db_, kPresenceObservations, "h1", "101", "presence");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(jsonField(*stored, "payload"), observation);
  EXPECT_EQ(intField(*stored, "version"), 1);
  // The event key is a hash over the exact stored text. Any change to the order of members or the
  // format of times would therefore give the same observation another key.
  const std::string key = hash("presence:" + observation);
  auto event = find(db_, kOperations, "h1", "101", key);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->GetString("digest"), key);
  EXPECT_EQ(intField(*event, "version"), 0);
  // occurred_at is the time given by the input, while processed_at is the store's clock. They are
  // independent, and here processing even appears an hour before the event.
  EXPECT_EQ(jsonField(*event, "payload"),
            R"({"status":"first_observation","timeline":{"binding_revision":1,"event_type":"online",)"
            R"("kind":"device_presence","occurred_at":"2026-01-01T09:00:00.5+08:00",)"
            R"("processed_at":"2026-01-01T00:00:00Z","version":1}})");
}

// The steps share one room and depend on their order: each is judged against the observation left
// by the steps before it.
TEST_F(PresenceObservation, Sequence) {
  struct Step {
    std::string name;
    std::function<void(PresenceObservation&)> before;  // may be null
    PresenceInput in;
    // False does not mean that nothing was stored. A higher sequence with the same state raises
    // the row's version from 1 to 2 but writes no event.
    bool recorded;
    int64_t storedVersion;   // the observation row's version afterwards
    std::string lastEvent;   // the newest event afterwards
  };
  // An observation must be later than the binding's effective time. Within an epoch it needs a
  // higher sequence and a time that is not earlier, and an equal time will do. In a new epoch the
  // sequence may start again, but the time must be strictly later: 13:00+08:00 equals 05:00Z and
  // is ignored. A new epoch also starts the history again, so its event is a first observation
  // even when the state is the same.
  const Step steps[] = {
      {"at the binding's effective_at", nullptr, Input("e1", 1, "online", "2026-01-01T00:00:00Z"), false, 0, ""},
      {"first", nullptr, Input("e1", 1, "online", "2026-01-01T01:00:00Z"), true, 1, "first_observation:"},
      {"same again", nullptr, Input("e1", 1, "online", "2026-01-01T01:00:00Z"), false, 1, "first_observation:"},
      {"higher sequence, same state", nullptr, Input("e1", 2, "online", "2026-01-01T01:00:00Z"), false, 2,
       "first_observation:"},
      {"earlier at", nullptr, Input("e1", 9, "offline", "2026-01-01T00:59:59Z"), false, 2, "first_observation:"},
      {"lower sequence, later at", nullptr, Input("e1", 1, "offline", "2026-01-01T02:00:00Z"), false, 2,
       "first_observation:"},
      {"online to offline", nullptr, Input("e1", 3, "offline", "2026-01-01T02:00:00Z"), true, 3, "observed:online"},
      {"offline to online", nullptr, Input("e1", 4, "online", "2026-01-01T03:00:00Z"), true, 4, "recovered:offline"},
      {"online to unknown", nullptr, Input("e1", 5, "unknown", "2026-01-01T04:00:00Z"), true, 5, "observed:online"},
      {"unknown to online", nullptr, Input("e1", 6, "online", "2026-01-01T05:00:00Z"), true, 6, "observed:unknown"},
      {"new epoch, equal instant at another offset", nullptr, Input("e2", 1, "online", "2026-01-01T13:00:00+08:00"),
       false, 6, "observed:unknown"},
      {"new epoch, later at, same state", nullptr, Input("e2", 1, "online", "2026-01-01T06:00:00Z"), true, 7,
       "first_observation:"},
      {"other device", nullptr,
       [] {
         auto in = Input("e2", 2, "offline", "2026-01-01T07:00:00Z");
         // Later than the last observation and with a higher sequence, so the device that is not
         // bound to the room is the only reason to ignore it.
         in.DeviceID = "dev2";
         return in;
       }(),
       false, 7, "first_observation:"},
      {"new binding revision and device",
       [](PresenceObservation& t) { t.Bind("101", 2, "dev2"); },
       [] {
         auto in = Input("e2", 2, "online", "2026-01-01T07:00:00Z");
         in.DeviceID = "dev2";
         // Follows the binding committed just before. Epoch and state are those of the last
         // observation, yet the event is a first observation, as the new binding cuts the link to
         // the earlier state.
         in.BindingRevision = 2;
         return in;
       }(),
       true, 8, "first_observation:"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before) s.before(*this);
    auto r = S().ObservePresence(ctx_, s.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Recorded, s.recorded);
    auto stored = find(db_, kPresenceObservations, "h1", "101", "presence");
    // Before the first accepted step there is no row, which is counted as version 0.
    EXPECT_EQ(stored.ok() ? intField(*stored, "version") : 0, s.storedVersion);
    auto events = Events();
    EXPECT_EQ(events.empty() ? "" : events.back(), s.lastEvent);
  }
}

// Ignored means success with Recorded false, which is the answer for a room without a binding.
// Stored data that contradicts itself gives an error instead.
TEST_F(PresenceObservation, RefusedOrIgnored) {
  // A room without a binding: ignored.
  auto in = Input("e1", 1, "online", "2026-01-01T01:00:00Z");
  in.RoomID = "102";
  auto r = S().ObservePresence(ctx_, in);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->Recorded);

  // A binding whose revision is not its row version blocks the room until it is committed again.
  Bind("103", 2, "dev3");
  in.RoomID = "103";
  in.DeviceID = "dev3";
  in.BindingRevision = 2;
  r = S().ObservePresence(ctx_, in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid stored binding");

  // A stored observation of another room.
  ASSERT_TRUE(S().ObservePresence(ctx_, Input("e1", 1, "online", "2026-01-01T01:00:00Z")).ok());
  // The row stays under room 101 while its payload names room 999, so reading it back has to
  // notice the mismatch.
  ASSERT_TRUE(db_.NewQuery("UPDATE misc_spa_presence_observations SET payload=json_set(payload,'$.room_id','999')")
                  .Execute()
                  .ok());
  r = S().ObservePresence(ctx_, Input("e1", 2, "offline", "2026-01-01T02:00:00Z"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid stored presence");
}

// Names are limited to 128 bytes, states are case-sensitive, and sequence and revision start at 1.
TEST_F(PresenceObservation, InputRules) {
  struct Case {
    std::string name;
    std::function<void(PresenceInput&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](PresenceInput&) {}, true},
      {"sequence 0", [](PresenceInput& in) { in.Sequence = 0; }, false},
      {"binding revision 0", [](PresenceInput& in) { in.BindingRevision = 0; }, false},
      {"state with a capital", [](PresenceInput& in) { in.State = "Online"; }, false},
      {"epoch of 129 bytes", [](PresenceInput& in) { in.Epoch.assign(129, 'e'); }, false},
      {"epoch of 128 bytes", [](PresenceInput& in) { in.Epoch.assign(128, 'e'); }, true},
      {"empty device", [](PresenceInput& in) { in.DeviceID.clear(); }, false},
      {"room of 129 bytes", [](PresenceInput& in) { in.RoomID.assign(129, 'r'); }, false},
      {"zero time", [](PresenceInput& in) { in.At = Timestamp{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Input("e1", 1, "online", "2026-01-01T01:00:00Z");
    c.change(in);
    // An Error is false when it holds none, so !err means the input was accepted.
    kiln::Error err = in.Validate();
    EXPECT_EQ(!err, c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "invalid presence observation");
      // ObservePresence applies the same rules itself and gives the same text, so callers need not
      // validate first.
      EXPECT_EQ(S().ObservePresence(ctx_, in).error().Text(), "invalid presence observation");
    }
  }
}

// Shows that the observation and its event are written together or not at all: a cancel during the
// last write has to undo the first one too.
TEST_F(PresenceObservation, CancelledAtTheEndWritesNothing) {
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  // The event is the last write of the observation: cancel as it is saved.
  instance_->SetStatementHook([&](std::string_view sql) {
    // Both parts are needed, because the table's name alone would also match statements that only
    // read from it.
    if (sql.find("INSERT INTO") != std::string_view::npos && sql.find("misc_spa_operations") != std::string_view::npos) {
      cancel();
    }
  });
  auto r = S().ObservePresence(ctx, Input("e1", 1, "online", "2026-01-01T01:00:00Z"));
  // The hook refers to the local cancel function, so it must be removed before the test ends, and
  // before the queries below run.
  instance_->SetStatementHook({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kiln::ErrCanceled());
  EXPECT_EQ(Count("misc_spa_presence_observations"), 0);
  EXPECT_EQ(Events().size(), 0u);
}

// A first observation has no previous state. Recovered stands only for offline to online, and
// observed for every other change between two different known states, so a given change fits just
// one status.
TEST(PresenceEventRules, Table) {
  struct Case {
    std::string type, previous, status;
    bool want;
  };
  const Case cases[] = {
      {"online", "", "first_observation", true},    {"online", "offline", "first_observation", false},
      {"online", "offline", "recovered", true},     {"unknown", "offline", "recovered", false},
      {"online", "unknown", "recovered", false},    {"offline", "online", "observed", true},
      {"online", "unknown", "observed", true},      {"online", "offline", "observed", false},
      {"online", "online", "observed", false},      {"online", "", "observed", false},
      {"Online", "", "first_observation", false},   {"online", "", "created", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.previous + "/" + c.status);
    EXPECT_EQ(validPresenceEvent(c.type, c.previous, c.status), c.want);
  }
}

// Filter members are checked before the cursor, and a wrong value in either gives a fixed text.
// Empty members mean no restriction.
TEST(EventFilter, Table) {
  struct Case {
    std::string name;
    ProcessedEventFilter f;
    std::string want;  // "" valid; else the error text (or its start)
  };
  const std::string cycle(64, 'c');
  // A cursor is a positive decimal number in its shortest form, so "007", "+5" and "5 " are
  // refused though they could be read as numbers. From must be strictly before To as an instant:
  // 08:00+08:00 and 00:00Z are equal and leave an empty interval.
  const Case cases[] = {
      {"empty", {}, ""},
      {"all given", {"101", "pms", "created", cycle, "2026-01-01T00:00:00Z", "2026-01-02T00:00:00+08:00", "12"}, ""},
      {"status unknown", {.Status = "queued"}, "invalid event filter"},
      {"upper-case cycle", {.CycleID = std::string(64, 'C')}, "invalid event filter"},
      {"kind presence", {.Kind = "presence"}, "invalid event filter"},
      {"room of 129 bytes", {.RoomID = std::string(129, 'r')}, "invalid event filter"},
      {"before 007", {.Before = "007"}, "invalid event cursor"},
      {"before 0", {.Before = "0"}, "invalid event cursor"},
      {"before -5", {.Before = "-5"}, "invalid event cursor"},
      {"before +5", {.Before = "+5"}, "invalid event cursor"},
      {"before with a blank", {.Before = "5 "}, "invalid event cursor"},
      {"bad filter before bad cursor", {.Status = "queued", .Before = "0"}, "invalid event filter"},
      {"from not a time", {.From = "yesterday"}, "parsing time"},
      {"from equal to to", {.From = "2026-01-01T08:00:00+08:00", .To = "2026-01-01T00:00:00Z"},
       "invalid event interval"},
      {"from after to", {.From = "2026-01-02T00:00:00Z", .To = "2026-01-01T00:00:00Z"}, "invalid event interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiln::Error err = c.f.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // Finding the text at position 0 means the error starts with it. That is enough for time
      // errors, where only the beginning is expected.
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    }
  }
}

// Writes rows straight into the operations table and reads them through ProcessedEvents, so
// payloads that the store itself would not produce can be tested too.
class FeedTest : public SpaTest {
 protected:
  // A "pms" receipt as the billing service logs it.
  static std::string PMS(std::string_view occurred, std::string_view extra = R"(,"close_queued":false)") {
    // The extra text is inserted inside the object, so it has to start with a comma unless it is
    // empty.
    return R"({"status":"created","balance_after":100)" + std::string(extra) +
           R"(,"timeline":{"version":1,"kind":"pms","event_type":"checkin","occurred_at":")" + std::string(occurred) +
           R"(","processed_at":"2026-01-01T00:00:00Z"}})";
  }
  void Put(std::string_view room, int n, const std::string& payload) {
    // Key and digest both come from n, so n must not be reused for a row that should stand on its
    // own.
    kiln::Error err = save(db_, kOperations, "h1", room, 1, Key(n), payload, Key(n, 'd'));
    ASSERT_FALSE(err) << err.Text();
  }
  kiln::Result<ProcessedEventsPage> Feed(const ProcessedEventFilter& f) {
    return S().ProcessedEvents(ctx_, "h1", f);
  }
  kiln::Context ctx_ = kiln::Context::Background();
};

using FeedPaging = FeedTest;

// A page holds 50 events. With exactly 50 there must be no cursor, so a full page alone does not
// mean that more follow.
TEST_F(FeedPaging, FiftyAndFiftyOne) {
  for (int n : {50, 51}) {
    SCOPED_TRACE(n);
    const std::string room = "r" + std::to_string(n);
    for (int i = 0; i < n; ++i) {
      // The three factors keep the numbers apart: for n = 50 they run from 5000, 50000 and 500000,
      // for 51 from 5100, 51000 and 510000, each for at most 51 rows.
      Put(room, n * 100 + i, PMS("2026-01-01T00:00:00Z"));
      // Rows the feed never shows: other versions, the hotel's own rows, another room.
      Put(room, n * 1000 + i, R"({"kind":"charge"})");
      Put("_hotel", n * 10000 + i, PMS("2026-01-01T00:00:00Z"));
    }
    auto first = Feed({.RoomID = room});
    ASSERT_TRUE(first.ok()) << first.error().Text();
    ASSERT_EQ(first->Items.size(), 50u);
    EXPECT_EQ(first->HotelID, "h1");
    EXPECT_EQ(first->ReadAt, clock_.Now());
    if (n == 50) {
      EXPECT_EQ(first->Next, "");
      continue;
    }
    ASSERT_NE(first->Next, "");
    // The cursor goes back as Before, together with the same filter, and gives the one oldest
    // event that is left.
    auto second = Feed({.RoomID = room, .Before = first->Next});
    ASSERT_TRUE(second.ok()) << second.error().Text();
    ASSERT_EQ(second->Items.size(), 1u);
    EXPECT_EQ(second->Next, "");
    // Without a room, the hotel's whole feed: both rooms, newest first, no "_hotel" rows.
    auto all = Feed({});
    ASSERT_TRUE(all.ok()) << all.error().Text();
    EXPECT_EQ(all->Items.size(), 50u);
    EXPECT_EQ(all->Items[0].RoomID, room);
  }
}

TEST_F(FeedPaging, WindowAndFilters) {
  Put("101", 1, PMS("2026-01-01T00:00:00Z"));
  Put("101", 2, PMS("2026-01-01T08:00:00+08:00"));  // the same instant as the window's end below
  Put("101", 3, PMS("2025-12-31T23:59:59.999999999Z"));
  // The window is one nanosecond wide. It takes in rows 1 and 2, which lie exactly at its start,
  // and leaves out row 3, one nanosecond earlier.
  auto page = Feed({.From = "2026-01-01T00:00:00Z", .To = "2026-01-01T00:00:00.000000001Z"});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 2u);
  // Row 2 was written last and so comes first, and its time keeps the offset it was stored with.
  EXPECT_EQ(FormatTimestamp(page->Items[0].OccurredAt), "2026-01-01T08:00:00+08:00");
  // The end is now the instant of rows 1 and 2, written with another offset. Both drop out and row
  // 3 remains.
  page = Feed({.From = "2025-12-31T00:00:00Z", .To = "2026-01-01T08:00:00+08:00"});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 1u);  // to is exclusive
  EXPECT_EQ(page->Items[0].ID, find(db_, kOperations, "h1", "101", Key(3))->Id());
  page = Feed({.Kind = "relay_feedback"});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Items.size(), 0u);
  page = Feed({.Status = "created"});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Items.size(), 3u);
  auto json = kiln::json::Encode(page->Items[0]);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("balance_after":100,"close_queued":false})"), std::string::npos) << *json;
}

// An event that breaks the rules fails the whole request instead of being left out of the page.
TEST_F(FeedPaging, ProjectionRules) {
  struct Case {
    std::string name;
    std::string payload;
    std::string want;  // "" when the row is shown
  };
  // An empty prev leaves the member out altogether, which is how a first observation is stored.
  auto presence = [](std::string_view status, std::string_view prev, std::string_view extra = "") {
    return R"({"status":")" + std::string(status) + R"(")" + std::string(extra) +
           R"(,"timeline":{"version":1,"kind":"device_presence","event_type":"online","binding_revision":1,)" +
           (prev.empty() ? std::string() : R"("previous_state":")" + std::string(prev) + R"(",)") +
           R"("occurred_at":"2026-01-01T00:00:00Z","processed_at":"2026-01-01T00:00:00Z"}})";
  };
  const std::string proj = "invalid processed event projection";
  // A pms event needs a balance of at least 0 and a close_queued that is not null, while a
  // presence event must have no balance. Going from offline to online has to be called recovered,
  // so observed is refused there. A payload that cannot be read, such as one with a bad time,
  // gives the shorter error text.
  const Case cases[] = {
      {"pms", PMS("2026-01-01T00:00:00Z"), ""},
      {"pms with null close_queued", PMS("2026-01-01T00:00:00Z", R"(,"close_queued":null)"), proj},
      {"pms without close_queued", PMS("2026-01-01T00:00:00Z", ""), proj},
      {"pms with negative balance",
       R"({"status":"created","balance_after":-1,"close_queued":true,"timeline":{"version":1,"kind":"pms","event_type":"checkin","occurred_at":"2026-01-01T00:00:00Z","processed_at":"2026-01-01T00:00:00Z"}})",
       proj},
      {"presence recovered", presence("recovered", "offline"), ""},
      {"presence observed from offline to online", presence("observed", "offline"), proj},
      {"presence with a balance", presence("first_observation", "", R"(,"balance_after":1)"), proj},
      {"relay feedback without revision",
       R"({"status":"observed","balance_after":1,"close_queued":false,"timeline":{"version":1,"kind":"relay_feedback","event_type":"on","occurred_at":"2026-01-01T00:00:00Z","processed_at":"2026-01-01T00:00:00Z"}})",
       proj},
      {"upper-case cycle",
       R"({"status":"created","balance_after":1,"close_queued":false,"timeline":{"cycle_id":")" +
           std::string(64, 'A') +
           R"(","version":1,"kind":"pms","event_type":"checkin","occurred_at":"2026-01-01T00:00:00Z","processed_at":"2026-01-01T00:00:00Z"}})",
       proj},
      {"processed_at missing",
       R"({"status":"created","balance_after":1,"close_queued":false,"timeline":{"version":1,"kind":"pms","event_type":"checkin","occurred_at":"2026-01-01T00:00:00Z"}})",
       proj},
      {"occurred_at not a time",
       R"({"status":"created","timeline":{"version":1,"kind":"pms","event_type":"checkin","occurred_at":"soon"}})",
       "invalid processed event"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad row would make the request of each later case fail as well, so the table is emptied
    // first.
    ASSERT_TRUE(db_.NewQuery("DELETE FROM misc_spa_operations").Execute().ok());
    Put("101", ++n, c.payload);
    auto page = Feed({});
    if (c.want.empty()) {
      ASSERT_TRUE(page.ok()) << page.error().Text();
      EXPECT_EQ(page->Items.size(), 1u);
    } else {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error().Text(), c.want);
    }
  }
}

TEST_F(FeedPaging, PresenceEventsAppearInTheFeed) {
  // The first commit gives row version 1, which has to equal the revision in the state, or the
  // observations below would be refused.
  Commit b = MakeCommit("101", 900, 0);
  b.State = RawJson(
      R"({"revision":1,"effective_at":"2026-01-01T00:00:00Z","relay":{"device_id":"dev1","loop_id":"l1","transport":"udp","kind":"relay"}})");
  ASSERT_TRUE(S().CommitBinding(b).ok());
  PresenceInput in{"h1", "101", "dev1", 1, "e1", 1, "offline", *ParseTimestamp("2026-01-01T01:00:00Z")};
  ASSERT_TRUE(S().ObservePresence(ctx_, in).ok());
  // The time stays the same. Within an epoch a higher sequence is enough, and the change from
  // offline to online writes the second event.
  in.Sequence = 2;
  in.State = "online";
  ASSERT_TRUE(S().ObservePresence(ctx_, in).ok());
  auto page = Feed({.Kind = "device_presence"});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 2u);
  // Both events have the same time, so the newest-first order here cannot come from when they
  // occurred.
  EXPECT_EQ(page->Items[0].Status, "recovered");
  EXPECT_EQ(page->Items[0].PreviousState, "offline");
  // Presence has no balance, and the feed leaves it unset rather than showing 0.
  EXPECT_FALSE(page->Items[0].BalanceAfter.has_value());
  EXPECT_EQ(page->Items[1].Status, "first_observation");
}

}  // namespace
}  // namespace slot::spastore::testing
