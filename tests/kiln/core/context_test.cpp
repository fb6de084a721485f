#include "kiln/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kiln {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndEndsWaitsAtOnce) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithTimeout(1h);
  std::atomic<bool> called{false};
  auto reg = child.OnCancel([&] { called = true; });
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(child.WaitFor(10min));  // false: the cancel ended the wait, not the time
  t.join();
  EXPECT_TRUE(called);
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(parent.Done());
  cancelChild();
}

TEST(Context, DeadlineEndsWaitAndReportsExceeded) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  auto [done, c2] = Context::Background().WithCancel();
  EXPECT_TRUE(done.WaitFor(1ms));
  cancel();
  c2();
}

TEST(Context, ChildOfCancelledParentIsBornCancelled) {
  auto [parent, cancel] = Context::Background().WithCancel();
  cancel();
  auto [child, c2] = parent.WithCancel();
  EXPECT_TRUE(child.Done());
  bool ran = false;
  auto reg = child.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
  c2();
}

// A registration that goes away while its callback runs on another thread waits for it, so the
// callback never touches what the owner frees next.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// A callback may drop another callback's registration, or its own, on the cancelling thread.
TEST(Context, CallbacksMayDropRegistrationsOnTheCancellingThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::unique_ptr<Context::Registration> second;
  bool secondRan = false;
  auto first = ctx.OnCancel([&] { second.reset(); });
  second = std::make_unique<Context::Registration>(ctx.OnCancel([&] { secondRan = true; }));
  cancel();
  EXPECT_TRUE(secondRan);  // taken before the first ran, so it still runs
}

}  // namespace
}  // namespace kiln
