#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kiln::http {

// Threads for blocking work (request handlers). While every thread is busy it grows at once up to
// the number of cores, and beyond that (up to `max_threads`) whenever a task has waited longer than
// `starve_after`: handlers that block on the database or the upstream then do not starve the
// others, while short handlers do not pile up more threads than cores. Threads above
// `min_threads` leave after `idle` without work. Tasks wait in order.
class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads,
             std::chrono::milliseconds idle = std::chrono::seconds(60),
             std::chrono::microseconds starve_after = std::chrono::milliseconds(2));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Tasks must not throw.
  void Post(std::function<void()> task);
  // Runs the queued tasks, then joins every thread. Later posts are dropped.
  void Stop();

  size_t Threads() const;

 private:
  void spawnLocked();
  void run(std::list<std::thread>::iterator self);
  void reapLocked();
  void supervise();

  const size_t min_;
  const size_t max_;
  const std::chrono::milliseconds idleTimeout_;
  const std::chrono::microseconds starveAfter_;
  const size_t softMax_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable supervisorCv_;
  struct Task {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };
  std::deque<Task> tasks_;
  std::thread supervisor_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;
  size_t idle_ = 0;      // sleeping on cv_
  size_t spinning_ = 0;  // looking for work without sleeping; changed under mu_
  std::atomic<size_t> queued_{0};
  // How long an idle worker looks for work before it sleeps, when tasks come that often.
  static constexpr std::chrono::microseconds kSpin{50};
  static constexpr std::chrono::milliseconds kQuietGap{1};
  std::chrono::steady_clock::time_point lastPost_{};  // under mu_
  std::chrono::steady_clock::duration postInterval_{kQuietGap};  // smoothed time between posts; under mu_
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace kiln::http
