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
  auto start = Context::Clock::now();
  EXPECT_FALSE(child.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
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

}  // namespace
}  // namespace kiln
