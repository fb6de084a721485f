/*
 * Checks how Client::Events reads the upstream's event stream and how it reconnects. Most tests go
 * through follow(), which runs the blocking loop with a Sleeper in place of the real wait; the
 * Sleeper records each wait and cancels the context after a set number, which makes Events return.
 * The cancellation and simulator tests instead end the loop from another thread or from the event
 * callback.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "upstream/client.h"
#include "upstream/events.h"
#include "upstream/fake_upstream.h"

namespace slot::upstream {
namespace {

using testing::Endpoint;
using testing::FakeUpstream;
using namespace std::chrono_literals;

// Used where a test scripts the replies itself through On; other tests use the simulator's own
// events endpoint.
constexpr const char* kEvents = "/api/qeva/v1/terminal/events";

// A whole stream in one reply: the lines, then a clean end.
sim::Response stream(std::string body) {
  // The reply ends after its body, so the client sees the stream close and goes on to its
  // reconnect wait.
  return sim::Response{200, {{"Content-Type", "text/event-stream"}}, std::move(body)};
}

// Records the waits between connections; ends the loop after `stopAfter` waits.
struct Sleeper {
  std::vector<std::chrono::nanoseconds> waits;
  size_t stopAfter = 1;
  // Must be set before Events runs, as the sleep hook calls it on the last wait.
  kiln::CancelFunc cancel;
  ClientOptions Options() {
    // Returns at once without sleeping, so a wait of 64 s costs no test time. The hook captures
    // this, so the Sleeper has to outlive the client.
    return ClientOptions{.sleep = [this](const kiln::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      if (waits.size() >= stopAfter) {
        cancel();
        return false;
      }
      return true;
    }};
  }
};

struct Run {
  std::vector<Event> events;
  std::vector<std::chrono::nanoseconds> waits;
};

// Runs Events against `up` until the sleeper has seen `waits` waits.
Run follow(FakeUpstream& up, size_t waits) {
  // A wait follows each connection attempt, so asking for n waits gives n attempts.
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  Sleeper sleeper;
  sleeper.stopAfter = waits;
  sleeper.cancel = cancel;
  Client c(up.Config(), sleeper.Options());
  Run run;
  c.Events(ctx, [&](const Event& e) { run.events.push_back(e); });
  run.waits = sleeper.waits;
  return run;
}

std::vector<std::chrono::nanoseconds> seconds(std::initializer_list<long> s) {
  std::vector<std::chrono::nanoseconds> out;
  for (long v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

// The wait doubles from 1 s and stays at 64 s once it gets there, which the seventh attempt does.
TEST(EventsBackoff, RefusedConnectionsWaitLonger) {
  FakeUpstream up;
  up.sim.Fail(Endpoint::kEvents, 503, "busy");
  auto run = follow(up, 9);
  EXPECT_EQ(run.waits, seconds({1, 2, 4, 8, 16, 32, 64, 64, 64}));
  EXPECT_EQ(up.calls().size(), 9u);
  EXPECT_EQ(up.calls().front().HeaderValue("Accept"), "text/event-stream");
  EXPECT_EQ(up.calls().front().HeaderValue("Authorization"), up.bearer());
}

// The reset takes effect on the wait right after the delivering connection: attempt 2 is followed
// by 1 s, not 4 s. Doubling then starts over, and the 204, which delivers nothing, counts as one
// more failure and is followed by 4 s.
TEST(EventsBackoff, DeliveringConnectionResetsTheWait) {
  FakeUpstream up;
  int n = 0;
  up.On(kEvents, [&n](const sim::Request&) {
    // Attempts 0 and 1 fail; 2 delivers one event and ends; 3 fails again; 4 is a 204.
    switch (n++) {
      case 2:
        return stream("data: {\"event_id\":\"e1\"}\n");
      case 4:
        return sim::Response{204, {}, ""};
      default:
        return sim::Response{503, {}, "busy"};
    }
  });
  auto run = follow(up, 5);
  EXPECT_EQ(run.waits, seconds({1, 2, 1, 2, 4}));
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].EventID, "e1");
}

// Failing to get a token backs off just as a refused stream does, and the events endpoint is not
// contacted.
TEST(EventsBackoff, TokenFailureIsAFailedConnection) {
  FakeUpstream up;
  up.FailToken(500);
  auto run = follow(up, 3);
  EXPECT_EQ(run.waits, seconds({1, 2, 4}));
  EXPECT_TRUE(up.calls().empty());
}

// Each data line is decoded by itself, without waiting for a blank line or joining neighbours. A
// value that is not a fitting object is skipped and reading goes on, but null and an empty object
// are both delivered as an event with empty fields.
TEST(EventsLines, Table) {
  const std::string big = "data: {\"event_id\":\"big\"}";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;  // event ids delivered
  };
  // The limit counts the line end: this line is kMaxEventLine bytes with its newline and passes,
  // and the next is one byte longer. The padding is spaces after the JSON, so length is the sole
  // difference.
  std::string exact = big + std::string(kMaxEventLine - 1 - big.size(), ' ') + "\n";
  std::string over = big + std::string(kMaxEventLine - big.size(), ' ') + "\n";
  // The prefix is matched with its space, so data: followed directly by the value is ignored. An
  // overlong line ends the connection, which is why the event after it does not arrive while the
  // one before it does.
  const Case cases[] = {
      {"fields around data", "event: change\nid: 7\nretry: 10\n: comment\ndata: {\"event_id\":\"a\"}\n\n", {"a"}},
      {"no blank after colon", "data:{\"event_id\":\"a\"}\n", {}},
      {"skipped values", "data: [1]\ndata: 5\ndata: \"s\"\ndata: nope\ndata: {\"event_id\":\"b\"}\n", {"b"}},
      {"wrong field type", "data: {\"event_id\":\"c\",\"manifest_version\":\"x\"}\ndata: {\"event_id\":\"d\"}\n", {"d"}},
      {"null and empty", "data: null\ndata: {}\n", {"", ""}},
      {"crlf", "data: {\"event_id\":\"e\"}\r\ndata: {\"event_id\":\"f\"}\r\n", {"e", "f"}},
      {"lone cr is no line end", "data: {\"event_id\":\"g\"}\rdata: {\"event_id\":\"h\"}\n", {}},
      {"last line without end", "data: {\"event_id\":\"i\"}\ndata: {\"event_id\":\"j\"}", {"i", "j"}},
      {"lines are not joined", "data: {\"event_id\":\ndata: \"k\"}\n", {}},
      {"longest line", exact + "data: {\"event_id\":\"after\"}\n", {"big", "after"}},
      {"line too long", "data: {\"event_id\":\"before\"}\n" + over + "data: {\"event_id\":\"after\"}\n", {"before"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUpstream up;
    up.On(kEvents, [&](const sim::Request&) { return stream(tc.body); });
    // One wait means one connection, so the scripted body is read a single time and the ids are
    // not repeated.
    auto run = follow(up, 1);
    std::vector<std::string> ids;
    for (const auto& e : run.events) ids.push_back(e.EventID);
    EXPECT_EQ(ids, tc.want);
  }
}

TEST(EventsLines, DecodesEventFields) {
  FakeUpstream up;
  up.On(kEvents, [](const sim::Request&) {
    return stream("data: {\"event_id\":\"x1\",\"manifest_version\":12,\"changed_tables\":{\"t1\":5,\"t2\":6},\"more\":1}\n");
  });
  auto run = follow(up, 1);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].ManifestVersion, 12);
  EXPECT_EQ(run.events[0].ChangedTables.size(), 2u);
  EXPECT_EQ(run.events[0].ChangedTables.at("t2"), 6);
}

TEST(EventsCancel, DuringTheWait) {
  FakeUpstream up;
  up.sim.Fail(Endpoint::kEvents, 503, "busy");
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  // Unlike the Sleeper, this hook really waits on the context. It raises the flag first, so the
  // cancel comes once the loop has reached its wait.
  ClientOptions opts{.sleep = [&](const kiln::Context& c, std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu);
      waiting = true;
    }
    cv.notify_all();
    return c.WaitFor(d);
  }};
  Client c(up.Config(), opts);
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting; });
    cancel();
  });
  c.Events(ctx, [](const Event&) {});
  canceller.join();
  // A second request here would mean that the loop reconnected after the cancel.
  EXPECT_EQ(up.calls().size(), 1u);
}

TEST(EventsCancel, WithAnOpenIdleStream) {
  FakeUpstream up;
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  Client c(up.Config());
  std::thread canceller([&up, cancel = cancel] {
    // Cancelling before the stream is open would test a different path; here the client is blocked
    // reading a stream that stays open.
    up.sim.WaitForEventStreams(1);
    cancel();
  });
  c.Events(ctx, [](const Event&) {});
  canceller.join();
  EXPECT_EQ(up.calls().size(), 1u);
}

TEST(EventsStream, FollowsTheSimulatedUpstream) {
  FakeUpstream up;
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  Client c(up.Config());
  std::vector<Event> got;
  std::thread publisher([&up] {
    // Publishing waits for the stream to be open, so that the client is connected when the event
    // goes out.
    up.sim.WaitForEventStreams(1);
    up.sim.PublishEvent({"e-7", 3, {{"qeva_space_rooms", 12}}});
  });
  // Cancelling from inside the callback is what ends Events, after the greeting and the published
  // event have both arrived.
  c.Events(ctx, [&, cancel = cancel](const Event& e) {
    got.push_back(e);
    if (got.size() == 2) cancel();
  });
  publisher.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].EventID.rfind("connected-", 0), 0u);  // the greeting
  EXPECT_EQ(got[1].EventID, "e-7");
  EXPECT_EQ(got[1].ChangedTables.at("qeva_space_rooms"), 12);
}

}  // namespace
}  // namespace slot::upstream
