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
    at_.push_back(timer_.Now());
    cv_.notify_all();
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
    return cv_.wait_for(l, 10s, [&] { return at_.size() >= n; });
  }
  std::vector<TimePoint> At() {
    std::lock_guard<std::mutex> g(mu_);
    return at_;
  }

 private:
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
  l.pass.Script({false, false, false, false, false, false, false, true, false});
  l.queue.Notify();
  ASSERT_TRUE(l.pass.WaitCalls(1));
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  size_t calls = 1;
  for (auto d : delays) {
    SCOPED_TRACE(d.count());
    const TimePoint ranAt = l.pass.At().back();
    ASSERT_TRUE(l.timer.WaitForDeadline(ranAt + d));
    l.timer.Advance(d - 1ns);
    EXPECT_EQ(l.pass.At().size(), calls) << "not before its delay";
    l.timer.Advance(1ns);
    ASSERT_TRUE(l.pass.WaitCalls(++calls));
    EXPECT_EQ(l.pass.At().back(), ranAt + d);
  }
  // The eighth pass was ready: only the poll tick is armed, and the next failure waits 1 s again.
  ASSERT_TRUE(l.timer.WaitForDeadline(start + 1h));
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
  ASSERT_TRUE(l.timer.WaitForDeadline(start + 50s));
  EXPECT_EQ(l.pass.At().size(), 2u);
}

TEST(SyncLoop, EventsDuringAPassLeadToOneMorePass) {
  Loop l(1h);
  const TimePoint start = l.timer.Now();
  l.pass.Hold(true);
  l.queue.Notify();
  ASSERT_TRUE(l.pass.WaitCalls(1));
  for (int i = 0; i < 3; ++i) l.events->HandleEvent({.EventID = "ev-" + std::to_string(i)});
  l.pass.Hold(false);
  ASSERT_TRUE(l.pass.WaitCalls(2));
  ASSERT_TRUE(l.timer.WaitForDeadline(start + 1h));
  EXPECT_EQ(l.pass.At().size(), 2u);
}

}  // namespace
}  // namespace slot::replica::testing
