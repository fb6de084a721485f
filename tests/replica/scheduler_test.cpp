/*
 * Tests when passes run and what they leave behind. The SyncLoop tests run RunSyncLoop on its own
 * thread with a manual timer and a scripted FakePass; requests come in through a shared Signal,
 * and time moves only when a test advances it. Since two threads are involved, a test waits for a
 * call or an armed deadline before it relies on the loop's state. The tests after them use a real
 * SyncPass or Manager from Env, with a simulated upstream.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "replica/replica_fixture.h"
#include "replica/sync_loop.h"

namespace slot::replica::testing {
namespace {

using namespace std::chrono_literals;
using TimePoint = Timer::TimePoint;

// A pass for RunSyncLoop: records when it ran, can be held, and answers from a script (true
// once the script is used up).
class FakePass {
 public:
  explicit FakePass(const ManualTimer& t) : timer_(t) {}
  bool operator()() {
    std::unique_lock<std::mutex> l(mu_);
    // Recorded before the hold, so WaitCalls also sees a pass that has started but is still held.
    at_.push_back(timer_.Now());
    cv_.notify_all();
    // The wait gives up mu_, so the test can still call At, WaitCalls and Hold while the pass is
    // held.
    cv_.wait(l, [&] { return !hold_; });
    if (script_.empty()) return true;
    bool r = script_.front();
    script_.pop_front();
    return r;
  }
  void Script(std::deque<bool> s) {
    std::lock_guard<std::mutex> g(mu_);
    script_ = std::move(s);
  }
  void Hold(bool h) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Waits until the pass has started `n` times.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // The 10 s are real time, not the manual timer's; a pass that never starts fails the test
    // instead of hanging it.
    return cv_.wait_for(l, 10s, [&] { return at_.size() >= n; });
  }
  std::vector<TimePoint> At() {
    std::lock_guard<std::mutex> g(mu_);
    return at_;
  }

 private:
  // Held by reference: Loop declares its timer before its pass, so the timer is built first and
  // destroyed last.
  const ManualTimer& timer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> at_;
  std::deque<bool> script_;
  bool hold_ = false;
};

// The sync loop over a scripted pass; change events reach a sync pass without upstream or store
// whose requests are the loop's queue.
struct Loop {
  explicit Loop(std::chrono::nanoseconds poll) : pass(timer) {
    events = std::make_unique<SyncPass>(SyncPassParts{.timer = &timer, .syncRequests = &queue});
    auto c = kiln::Context::Background().WithCancel();
    cancel = c.cancel;
    thread = std::thread([this, poll, ctx = c.ctx] {
      RunSyncLoop(ctx, timer, poll, 1s, 30s, queue, [this] { return pass(); });
    });
  }
  ~Loop() {
    // A held pass waits on its own condition variable and would not notice the cancelled context,
    // so it is released before the join. The context is cancelled first, so that the loop finds it
    // cancelled when that pass returns. The join comes before the members go, as the thread uses
    // them.
    cancel();
    pass.Hold(false);
    thread.join();
  }
  ManualTimer timer;
  FakePass pass;
  Signal queue;
  std::unique_ptr<SyncPass> events;
  kiln::CancelFunc cancel;
  std::thread thread;
};

TEST(SyncLoop, FailedPassesAreRetriedWithDoublingDelaysResetByAReadyPass) {
  Loop l(1h);
  const TimePoint start = l.timer.Now();
  // Seven failures, one for each delay below, then a success that resets the delay and a failure
  // that shows the reset.
  l.pass.Script({false, false, false, false, false, false, false, true, false});
  l.queue.Notify();
  ASSERT_TRUE(l.pass.WaitCalls(1));
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  size_t calls = 1;
  for (auto d : delays) {
    SCOPED_TRACE(d.count());
    const TimePoint ranAt = l.pass.At().back();
    // The retry must be armed before the time moves; otherwise the loop could count the delay from
    // a later time.
    ASSERT_TRUE(l.timer.WaitForDeadline(ranAt + d));
    l.timer.Advance(d - 1ns);
    EXPECT_EQ(l.pass.At().size(), calls) << "not before its delay";
    l.timer.Advance(1ns);
    ASSERT_TRUE(l.pass.WaitCalls(++calls));
    EXPECT_EQ(l.pass.At().back(), ranAt + d);
  }
  // The eighth pass was ready: only the poll tick is armed, and the next failure waits 1 s again.
  ASSERT_TRUE(l.timer.WaitForDeadline(start + 1h));
  // The seven delays add up to 91 s, so the hourly tick is still far off and this request starts
  // the ninth pass.
  l.queue.Notify();
  ASSERT_TRUE(l.pass.WaitCalls(++calls));
  ASSERT_TRUE(l.timer.WaitForDeadline(l.pass.At().back() + 1s));
}

TEST(SyncLoop, TicksDuringALongPassLeadToOneMorePass) {
  Loop l(10s);
  const TimePoint start = l.timer.Now();
  l.pass.Hold(true);
  ASSERT_TRUE(l.timer.WaitForDeadline(start + 10s));
  l.timer.Advance(10s);
  ASSERT_TRUE(l.pass.WaitCalls(1));
  l.timer.Advance(35s);  // three ticks while the pass runs
  l.pass.Hold(false);
  ASSERT_TRUE(l.pass.WaitCalls(2));
  // The ticks at 20, 30 and 40 s merge into the second pass, which runs at 45 s. The next one is
  // due at 50 s, not 55 s: ticks keep their grid from the start, however long a pass takes.
  ASSERT_TRUE(l.timer.WaitForDeadline(start + 50s));
  EXPECT_EQ(l.pass.At().size(), 2u);
}

TEST(SyncLoop, EventsDuringAPassLeadToOneMorePass) {
  Loop l(1h);
  const TimePoint start = l.timer.Now();
  l.pass.Hold(true);
  l.queue.Notify();
  ASSERT_TRUE(l.pass.WaitCalls(1));
  // These events carry no version and no greeting id, so each asks for a pass; the Signal merges
  // the three requests into one.
  for (int i = 0; i < 3; ++i) l.events->HandleEvent({.EventID = "ev-" + std::to_string(i)});
  l.pass.Hold(false);
  ASSERT_TRUE(l.pass.WaitCalls(2));
  ASSERT_TRUE(l.timer.WaitForDeadline(start + 1h));
  EXPECT_EQ(l.pass.At().size(), 2u);
}

TEST(SyncPassEvents, GreetingsAndChanges) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  e.NewPass();
  e.pass->Run(kiln::Context::Background());
  ASSERT_TRUE(e.parts.status.ready.load());
  const int64_t applied = e.parts.status.appliedManifestVersion.load();
  ASSERT_GT(applied, 0);
  struct Case {
    const char* name;
    upstream::Event ev;
    bool wantReady;
    bool wantPass;
  };
  const Case cases[] = {
      {"greeting without version", {.EventID = "connected-1", .ManifestVersion = 0}, true, false},
      {"greeting with the applied version", {.EventID = "connected-2", .ManifestVersion = applied}, true, false},
      {"greeting with a new version", {.EventID = "connected-3", .ManifestVersion = applied + 1}, false, true},
      {"change with the applied version", {.EventID = "ev-1", .ManifestVersion = applied}, true, true},
      {"change without version", {.EventID = "ev-2"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!e.parts.status.ready.load()) {
      e.pass->Run(kiln::Context::Background());
      ASSERT_TRUE(e.parts.status.ready.load());
    }
    e.pass->HandleEvent(c.ev);
    EXPECT_EQ(e.parts.status.ready.load(), c.wantReady);
    // TryTake both checks and empties the queue; a request left over would supersede the pass that
    // restores ready for the next case.
    EXPECT_EQ(e.parts.syncRequests.TryTake(), c.wantPass);
  }
}

// What one scheduled pass leaves behind.
TEST(SyncPassRun, Outcomes) {
  const std::string token(32, 't');
  {
    SCOPED_TRACE("superseded");
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 1);
    e.NewPass();
    // The pass looks at the queue while it works on a table, so this request ends it early; the
    // case without tables below runs through.
    e.parts.syncRequests.Notify();
    e.pass->Run(kiln::Context::Background());
    EXPECT_FALSE(e.parts.status.ready.load());
    EXPECT_EQ(e.parts.status.lastError.Load(), std::nullopt);
    EXPECT_EQ(e.parts.status.lastSuccess.Load(), std::nullopt);
    EXPECT_FALSE(e.parts.status.syncing.load());
    EXPECT_EQ(e.up.StatusReports().size(), 1u);
  }
  {
    SCOPED_TRACE("failed");
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 1);
    e.up.Fail(Endpoint::kManifest, 503, "down");
    e.NewPass();
    e.pass->Run(kiln::Context::Background());
    EXPECT_FALSE(e.parts.status.ready.load());
    EXPECT_EQ(e.parts.status.lastError.Load(), "QEVA HTTP 503: down");
    EXPECT_EQ(e.parts.status.lastSuccess.Load(), std::nullopt);
    // The catalog gets a fixed code, while lastError above keeps the upstream's status and body.
    EXPECT_EQ(e.parts.catalog.Version().LastError, "MIRROR_SYNC_FAILED");
    EXPECT_EQ(e.up.StatusReports().size(), 1u);
  }
  {
    SCOPED_TRACE("success with a request pending");
    Env e;  // no tables: nothing in the pass looks at the pending request
    ASSERT_TRUE(e.ok);
    e.cfg.IoTServiceToken = token;
    e.NewPass();
    e.parts.syncRequests.Notify();
    e.pass->Run(kiln::Context::Background());
    EXPECT_FALSE(e.parts.status.ready.load());
    EXPECT_EQ(e.parts.status.lastError.Load(), "");
    EXPECT_TRUE(e.parts.status.lastSuccess.Load());
    auto dict = e.parts.dictionaryCatalog.Version();
    EXPECT_FALSE(dict.Ready);
    EXPECT_EQ(dict.LastError, "");
  }
  for (bool withToken : {false, true}) {
    SCOPED_TRACE(withToken ? "ready with a device token" : "ready without a device token");
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 1);
    if (withToken) e.cfg.IoTServiceToken = token;
    e.NewPass();
    e.pass->Run(kiln::Context::Background());
    EXPECT_TRUE(e.parts.status.ready.load());
    EXPECT_EQ(e.parts.status.lastError.Load(), "");
    auto success = e.parts.status.lastSuccess.Load();
    ASSERT_TRUE(success);
    EXPECT_TRUE(kiln::ParseRFC3339(*success).ok());
    auto dict = e.parts.dictionaryCatalog.Version();
    EXPECT_EQ(dict.Ready || !dict.LastError.empty(), withToken) << "a dictionary catalog is built only with a token";
    EXPECT_EQ(e.up.StatusReports().size(), 1u);
  }
}

// A pass that finds a new manifest version clears ready at once, even when it then stops early.
TEST(SyncPassRun, NewManifestVersionClearsReady) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  e.NewPass();
  e.pass->Run(kiln::Context::Background());
  ASSERT_TRUE(e.parts.status.ready.load());
  e.parts.syncRequests.Notify();
  e.pass->Run(kiln::Context::Background());  // superseded, same manifest version
  EXPECT_TRUE(e.parts.status.ready.load());
  e.up.BumpManifestVersion();
  e.parts.syncRequests.Notify();
  e.pass->Run(kiln::Context::Background());  // superseded again
  EXPECT_FALSE(e.parts.status.ready.load());
  // Still the empty text from the first pass, as a superseded pass stores no error.
  EXPECT_EQ(e.parts.status.lastError.Load(), "");
}

// Start runs a first pass at once; a change event published upstream runs another.
TEST(ManagerStart, FirstPassAndChangeEvents) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  // Without the greeting, whose manifest version may arrive before the first pass stored one and
  // then rightly asks for a second pass.
  e.up.SetEventGreeting(std::string());
  e.NewManager().Start(kiln::Context::Background());
  // A pass ends with a status report, so the first report tells that the first pass is over.
  ASSERT_TRUE(e.up.WaitForCount(Endpoint::kStatus, 1));
  // The change is published only once the event stream is open; with the poll interval at one
  // hour, a missed event would leave the second pass waiting for the next tick.
  ASSERT_TRUE(e.up.WaitForEventStreams(1));
  EXPECT_TRUE(e.mgr->Ready());
  EXPECT_EQ(e.State("qeva_things").Applied, 1);

  e.Put("qeva_things", 2);
  e.up.PublishChange({"qeva_things"});
  ASSERT_TRUE(e.up.WaitForCount(Endpoint::kStatus, 2));
  EXPECT_EQ(e.State("qeva_things").Applied, 2);
  e.mgr->Stop();
}

}  // namespace
}  // namespace slot::replica::testing
