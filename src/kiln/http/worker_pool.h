#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kiln::http {

// Threads for blocking work (request handlers). It grows while every thread is busy, up to
// `max_threads`, so that handlers waiting on the database or the upstream do not starve others;
// threads above `min_threads` leave after `idle` without work. Tasks beyond the cap wait in order.
class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads,
             std::chrono::milliseconds idle = std::chrono::seconds(60));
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

  const size_t min_;
  const size_t max_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace kiln::http
