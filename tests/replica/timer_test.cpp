#include "replica/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace slot::replica {
namespace {

using namespace std::chrono_literals;

// A caller's notification that lands while the manual timer's slice is timing out must still end
// the wait: wait_for then reports a timeout, and a timer that kept waiting on its own would sleep
// through the notification until its deadline (a signalled task never runs).
TEST(ManualTimer, NotificationAtTheEndOfASliceReachesTheCaller) {
  ManualTimer timer;
  const auto deadline = timer.Now() + 1h;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool returned = false;
  std::condition_variable done;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!ready) timer.Wait(cv, lock, deadline, kiln::Context::Background());
    returned = true;
    done.notify_all();
  });
  ASSERT_TRUE(timer.WaitForDeadline(deadline));
  {
    // The waiter holds `mu` except inside its slice, so it is in the slice now. Holding `mu` past
    // the slice's end makes the slice time out before the notification can be seen.
    std::lock_guard<std::mutex> g(mu);
    std::this_thread::sleep_for(50ms);
    ready = true;
    cv.notify_all();
  }
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    ok = done.wait_for(lock, 10s, [&] { return returned; });
  }
  if (!ok) timer.Advance(2h);  // lets a stuck waiter go before the failure is reported
  waiter.join();
  EXPECT_TRUE(ok) << "the notification was lost";
}

TEST(ManualTimer, WaitEndsWhenAdvancedPastItsDeadline) {
  ManualTimer timer;
  const auto deadline = timer.Now() + 5s;
  std::atomic<bool> slept{false};
  std::thread sleeper([&] { slept = SleepFor(timer, kiln::Context::Background(), 5s); });
  ASSERT_TRUE(timer.WaitForDeadline(deadline));
  timer.Advance(5s);
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_TRUE(timer.Deadlines().empty());
}

}  // namespace
}  // namespace slot::replica
