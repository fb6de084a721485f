#include "kiln/http/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace kiln::http {
namespace {

// Handlers block; the pool must grow past its minimum so that a blocked handler never holds up
// the others, and must not grow past its cap.
TEST(WorkerPool, GrowsWhileEveryThreadIsBlockedAndRunsEverything) {
  WorkerPool pool(2, 16);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 12; ++i) {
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
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 12; }));
    release = true;
  }
  cv.notify_all();
  EXPECT_LE(pool.Threads(), 16u);
  pool.Stop();
  EXPECT_EQ(done.load(), 12);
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
