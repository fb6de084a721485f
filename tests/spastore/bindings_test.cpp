/*
 * Checks how room bindings are validated, kept exclusive and read back. The helpers build binding
 * states as JSON text, `Bind` commits them, and tables of cases compare the outcome with an
 * expected error or version. The validation cases each get a fresh database, whereas the steps on
 * exclusive relays share one and depend on their order. A relay target is identified by its device
 * and loop together, and the tests follow that pair across rooms and hotels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

// The arguments go into the JSON unescaped, which the cases rely on: a caller can pass an escape
// such as \t or \" and have the decoder turn it into the real character.
std::string Target(std::string_view device, std::string_view loop, std::string_view transport = "udp",
                   std::string_view kind = "relay") {
  return R"({"device_id":")" + std::string(device) + R"(","loop_id":")" + std::string(loop) + R"(","transport":")" +
         std::string(transport) + R"(","kind":")" + std::string(kind) + R"("})";
}

// `relay` is inserted as raw JSON, so a case can also pass an object with wrong types or repeated
// members.
std::string WithRelay(const std::string& relay) {
  return R"({"revision":1,"effective_at":"2026-01-01T08:00:00+08:00","relay":)" + relay + "}";
}

// An empty vector gives "relays":[], which is a list with no targets and not the same as a missing
// list.
std::string WithRelays(const std::vector<std::string>& relays) {
  std::string list = "[";
  for (size_t i = 0; i < relays.size(); ++i) list += (i ? "," : "") + relays[i];
  return R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","relays":)" + list + "]}";
}

class BindingTest : public SpaTest {
 protected:
  // Every call takes a new commit key, so none can pass as a replay of an earlier one. `expected`
  // is the version the room's binding must have now, with 0 for a room that has none yet.
  kiln::Result<Result> Bind(std::string hotel, std::string room, const std::string& state, int64_t expected = 0) {
    Commit c = MakeCommit(std::move(room), ++keys_, expected);
    c.HotelID = std::move(hotel);
    c.State = RawJson(state);
    return S().CommitBinding(c);
  }
  int keys_ = 0;
};

using BindingState = BindingTest;

TEST_F(BindingState, Table) {
  struct Case {
    std::string name;
    std::string state;
    std::string want;  // "" when accepted
  };
  const std::string bad = "invalid binding state", count = "invalid binding target count",
                    target = "invalid binding target", transport = "invalid binding transport";
  std::vector<std::string> many;
  // All 65 targets share one device and differ by loop, so neither the duplicate rule nor any
  // other target rule interferes. Dropping the last one gives the largest list that is accepted,
  // 64.
  for (int i = 0; i < 65; ++i) many.push_back(Target("dev", "loop-" + std::to_string(i)));
  std::vector<std::string> sixtyFour(many.begin(), many.end() - 1);
  // Some results depend on the order of the checks. An empty list fails on its count, while a null
  // or missing list falls back to the single relay and fails as a target. Targets are checked one
  // after the other, so a bad transport in the first is reported before a blank device in the
  // second. Duplicates are judged by device and loop alone: the same pair is refused even with
  // another transport and kind. Lengths are accepted up to and including 128 bytes for a device
  // and 256 for a loop.
  const Case cases[] = {
      {"one relay", WithRelay(Target("d", "1")), ""},
      {"mqtt hvout", WithRelay(Target("d", "1", "mqtt", "hvout")), ""},
      {"mqtt lvout", WithRelays({Target("d", "1", "mqtt", "lvout")}), ""},
      {"64 targets", WithRelays(sixtyFour), ""},
      {"65 targets", WithRelays(many), count},
      {"empty relays", WithRelays({}), count},
      {"no relay and no relays",
       R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z"})", target},
      {"relays null and no relay",
       R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","relays":null})", target},
      {"relays win over relay",
       R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","relay":{"device_id":" "},"relays":[)" +
           Target("d", "1") + "]}",
       ""},
      {"revision 0", R"({"revision":0,"effective_at":"2026-01-01T08:00:00Z","relay":)" + Target("d", "1") + "}", bad},
      {"revision a text", R"({"revision":"1","effective_at":"2026-01-01T08:00:00Z","relay":)" + Target("d", "1") + "}",
       bad},
      {"revision 1.0", R"({"revision":1.0,"effective_at":"2026-01-01T08:00:00Z","relay":)" + Target("d", "1") + "}", bad},
      {"no effective_at", R"({"revision":1,"relay":)" + Target("d", "1") + "}", bad},
      {"zero effective_at", R"({"revision":1,"effective_at":"0001-01-01T00:00:00Z","relay":)" + Target("d", "1") + "}",
       bad},
      {"effective_at not a time", R"({"revision":1,"effective_at":"today","relay":)" + Target("d", "1") + "}", bad},
      {"effective_at with ten fraction digits",
       R"({"revision":1,"effective_at":"2026-01-01T08:00:00.1234567891Z","relay":)" + Target("d", "1") + "}", bad},
      {"relay a list", R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","relay":[]})", bad},
      {"device_id a number", WithRelay(R"({"device_id":7,"loop_id":"1","transport":"udp","kind":"relay"})"), bad},
      // Repeated members: SQLite's JSON paths read the first, the decoder the last.
      {"repeated revision",
       R"({"revision":1,"revision":2,"effective_at":"2026-01-01T08:00:00Z","relay":)" + Target("d", "1") + "}", bad},
      {"repeated relay",
       R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","relay":)" + Target("a", "1") + R"(,"relay":)" +
           Target("d", "1") + "}",
       bad},
      {"repeated device_id in the relay",
       WithRelay(R"({"device_id":"a","device_id":"b","loop_id":"1","transport":"udp","kind":"relay"})"), bad},
      {"repeated loop_id in a relays element",
       WithRelays({Target("x", "1"), R"({"device_id":"a","loop_id":"1","loop_id":"2","transport":"udp","kind":"relay"})"}),
       bad},
      {"repeated unknown member", R"({"revision":1,"note":1,"note":2,"effective_at":"2026-01-01T08:00:00Z","relay":)" +
                                      Target("d", "1") + "}",
       bad},
      {"Relay in other case is not the relay",
       R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","Relay":)" + Target("d", "1") + "}", target},
      {"blank device", WithRelay(Target("   ", "1")), target},
      {"device of 128 bytes", WithRelay(Target(std::string(128, 'd'), "1")), ""},
      {"device of 129 bytes", WithRelay(Target(std::string(129, 'd'), "1")), target},
      {"blank loop", WithRelay(Target("d", "\\t")), target},
      {"loop of 256 bytes", WithRelay(Target("d", std::string(256, 'l'))), ""},
      {"loop of 257 bytes", WithRelay(Target("d", std::string(257, 'l'))), target},
      {"one device, two loops", WithRelays({Target("d", "1"), Target("d", "2")}), ""},
      {"same pair twice", WithRelays({Target("d", "1"), Target("d", "1", "mqtt", "hvout")}), target},
      {"pairs differing by blanks are different", WithRelays({Target("d", "1"), Target("d ", "1")}), ""},
      {"bad target before bad transport", WithRelays({Target("d", "1", "UDP"), Target("", "1")}), transport},
      {"transport in capitals", WithRelay(Target("d", "1", "UDP")), transport},
      {"kind with a capital", WithRelay(Target("d", "1", "udp", "Relay")), transport},
      {"udp with hvout", WithRelay(Target("d", "1", "udp", "hvout")), transport},
      {"mqtt with relay", WithRelay(Target("d", "1", "mqtt", "relay")), transport},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case in a room and on devices of its own hotel and room, so accepted cases do not bind
    // each other's relays: the device ids repeat across cases, so each case gets a fresh database.
    TearDown();
    // Leaves a live database after every round, so the TearDown that gtest runs at the end has its
    // matching SetUp.
    SetUp();
    auto r = Bind("h1", "room-" + std::to_string(++n), c.state);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(Count(kValveBindings), 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want);
      // Counts cannot be negative, so a sum of 0 means that all three tables are empty: a refused
      // binding leaves no state, ledger or operation row.
      EXPECT_EQ(Count(kValveBindings) + Count(kLedger) + Count(kOperations), 0);
    }
  }
}

TEST_F(BindingTest, RevisionIsStoredAsSent) {
  // The billing service owns the revision; the commit does not compare it with the version.
  auto r = Bind("h1", "101", R"({"revision":9,"effective_at":"2026-01-01T08:00:00Z","relay":)" + Target("d", "1") + "}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The version counts the room's commits and starts at 1, independent of the revision of 9 inside
  // the payload.
  EXPECT_EQ(r->Version, 1);
  auto b = S().LoadBinding("h1", "101");
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->Payload.text.find("\"revision\":9"), std::string::npos);
}

using RelayUniqueness = BindingTest;

TEST_F(RelayUniqueness, Table) {
  // The steps run in order on one database, and each depends on the bindings left by those before
  // it. An empty `want` means the step is accepted.
  struct Step {
    std::string hotel, room;
    std::string state;
    int64_t expected;
    kiln::Error want;
  };
  // The quote characters would change the meaning of a query if the text were pasted into it. Each
  // of the two device names is bound once and then tried from another room, so the lookup must
  // also find them again.
  const std::string hostileDevice = R"(dev' OR '1'='1)";
  const std::string quoted = R"(dev \"quoted\")";
  // Follow dev-a loop 1: room 101 of h1 takes it in the first step, so rooms 102 and 201 are
  // refused. Room 101 may bind it again, now expecting version 1, since a room does not conflict
  // with itself. Room 101 of h3 gets it too, because the comparison skips rows with the same room
  // id.
  const Step steps[] = {
      {"h1", "101", WithRelay(Target("dev-a", "1")), 0, {}},
      // Same target, another room of the same hotel, and of another hotel.
      {"h1", "102", WithRelay(Target("dev-a", "1")), 0, ErrRelayAlreadyBound()},
      {"h2", "201", WithRelays({Target("x", "9"), Target("dev-a", "1")}), 0, ErrRelayAlreadyBound()},
      // Another loop of the same device is free.
      {"h1", "102", WithRelay(Target("dev-a", "2")), 0, {}},
      // Re-binding its own target is a new revision of the room's own binding.
      {"h1", "101", WithRelays({Target("dev-a", "1"), Target("dev-b", "1")}), 1, {}},
      // Held through an element of a "relays" list, from another hotel.
      {"h2", "201", WithRelay(Target("dev-b", "1")), 0, ErrRelayAlreadyBound()},
      // A stored "relay" beside a "relays" list is ignored: its target is free.
      {"h1", "103",
       R"({"revision":1,"effective_at":"2026-01-01T08:00:00Z","relay":)" + Target("dev-c", "1") + R"(,"relays":[)" +
           Target("dev-d", "1") + "]}",
       0, {}},
      {"h2", "202", WithRelay(Target("dev-c", "1")), 0, {}},
      {"h2", "203", WithRelay(Target("dev-d", "1")), 0, ErrRelayAlreadyBound()},
      // Rows of the same room id never count, whatever their hotel.
      {"h3", "101", WithRelay(Target("dev-a", "1")), 0, {}},
      // Hostile text is only ever a bound value.
      {"h1", "r' OR 1=1 --", WithRelay(Target(hostileDevice, "1")), 0, {}},
      {"h1", "104", WithRelay(Target("dev-z", "1")), 0, {}},
      {"h1", "105", WithRelay(Target(hostileDevice, "1")), 0, ErrRelayAlreadyBound()},
      {"h1", "106", WithRelay(Target(quoted, "1")), 0, {}},
      {"h1", "107", WithRelay(Target(quoted, "1")), 0, ErrRelayAlreadyBound()},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(++n) + " " + s.hotel + "/" + s.room);
    auto r = Bind(s.hotel, s.room, s.state, s.expected);
    if (!s.want) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      EXPECT_EQ(r.error(), s.want) << r.error().Text();
    }
  }
  // Nine steps are accepted, but one of them binds room 101 of h1 again and replaces its row,
  // which leaves 8.
  EXPECT_EQ(Count(kValveBindings), 8);
  // The room id is matched as plain text: it finds its own row, still at its first version.
  EXPECT_EQ(S().LoadBinding("h1", "r' OR 1=1 --")->Version, 1);
}

using LoadBindings = BindingTest;

TEST_F(LoadBindings, Table) {
  // Room 101 is bound twice, the second time expecting version 1, so it stands at version 2 with
  // loop 2.
  ASSERT_TRUE(Bind("h1", "101", WithRelay(Target("d", "1"))).ok());
  ASSERT_TRUE(Bind("h1", "101", WithRelay(Target("d", "2")), 1).ok());
  ASSERT_TRUE(Bind("h1", "102", WithRelay(Target("e", "1"))).ok());
  ASSERT_TRUE(Bind("h2", "103", WithRelay(Target("f", "1"))).ok());
  const std::string missing = R"({"revision":0})";

  std::vector<std::string> hundred;
  // A full batch of 100 distinct rooms of which only the one at index 50 exists. One more room
  // makes the batch too large.
  for (int i = 0; i < 100; ++i) hundred.push_back("room-" + std::to_string(i));
  hundred[50] = "102";
  std::vector<std::string> hundredOne = hundred;
  hundredOne.push_back("x");

  struct Case {
    std::string name;
    std::string hotel;
    std::vector<std::string> rooms;
    std::string wantErr;
    // Holds just the entries worth checking, while `size` is the size of the whole result. For the
    // batch of 100, two entries are looked at and 100 are counted.
    std::map<std::string, int64_t> versions;  // checked entries
    size_t size = 0;
  };
  // The result is keyed by room, so asking for 101 twice gives one entry. A room without a
  // binding, or one that belongs to another hotel, still gets an entry, at version 0. One bad room
  // id fails the whole batch, even next to a good one.
  const Case cases[] = {
      {"found and missing", "h1", {"101", "102", "999"}, "", {{"101", 2}, {"102", 1}, {"999", 0}}, 3},
      {"other hotel's room reads as missing", "h1", {"103"}, "", {{"103", 0}}, 1},
      {"repeated room", "h1", {"101", "101"}, "", {{"101", 2}}, 1},
      {"empty list", "h1", {}, "", {}, 0},
      {"hundred rooms", "h1", hundred, "", {{"102", 1}, {"room-0", 0}}, 100},
      {"hundred and one rooms", "h1", hundredOne, "invalid binding batch"},
      {"empty hotel", "", {"101"}, "invalid binding batch"},
      {"empty room", "h1", {"101", ""}, "invalid room"},
      {"room of 129 bytes", "h1", {std::string(129, 'r')}, "invalid room"},
      {"hostile room", "h1", {"101' OR 1=1 --"}, "", {{"101' OR 1=1 --", 0}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = S().LoadBindings(c.hotel, c.rooms);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.wantErr);
      // Error cases stop here, so their `versions` and `size` stay at the defaults and are never
      // read.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), c.size);
    for (const auto& [room, version] : c.versions) {
      SCOPED_TRACE(room);
      ASSERT_TRUE(got->count(room));
      EXPECT_EQ(got->at(room).Version, version);
      // Version 0 marks a room without a binding, and its payload is a fixed placeholder rather
      // than empty text.
      if (version == 0) {
        EXPECT_EQ(got->at(room).Payload.text, missing);
      }
    }
  }
  auto one = S().LoadBindings("h1", {"101"});
  ASSERT_TRUE(one.ok());
  // The batch returns the newest state: the second commit replaced loop 1 by loop 2.
  EXPECT_NE(one->at("101").Payload.text.find("\"loop_id\":\"2\""), std::string::npos);
}

}  // namespace
}  // namespace slot::spastore::testing
