#include "kiln/http/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kiln::http {
namespace {

// Handlers block; the pool must grow past its minimum so that a blocked handler never holds up
// the others, and must not grow past its cap.
TEST(WorkerPool, GrowsWhileEveryThreadIsBlockedAndRunsEverything) {
  // More blocked tasks than cores: growth past the number of cores comes from the starvation check.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) + 6;
  WorkerPool pool(2, static_cast<size_t>(n) + 4);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == n; }));
    release = true;
  }
  cv.notify_all();
  EXPECT_LE(pool.Threads(), static_cast<size_t>(n) + 4);
  pool.Stop();
  EXPECT_EQ(done.load(), n);
}

TEST(WorkerPool, TasksBeyondTheCapWaitTheirTurn) {
  WorkerPool pool(1, 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) pool.Post([&] { ++done; });
  pool.Stop();
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(pool.Threads(), 0u);
  pool.Post([&] { ++done; });  // dropped after Stop
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace kiln::http
