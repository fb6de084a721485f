#include "kiln/http/worker_pool.h"

#include <algorithm>

namespace kiln::http {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle)
    : min_(std::max<size_t>(1, min_threads)),
      max_(std::max(std::max<size_t>(1, min_threads), max_threads)),
      idle_timeout_(idle) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::spawnLocked() {
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  ++live_;
  *it = std::thread([this, it] { run(it); });
}

void WorkerPool::reapLocked() {
  for (auto& t : finished_) {
    if (t.joinable()) t.join();
  }
  finished_.clear();
}

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  reapLocked();
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  if (live_ < max_) spawnLocked();
  lock.unlock();
  cv_.notify_one();
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool timedOut = !cv_.wait_for(lock, idle_timeout_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (timedOut && tasks_.empty() && live_ > min_) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --live_;
  // A leaving thread cannot join itself; the next Post or Stop joins it.
  finished_.splice(finished_.end(), threads_, self);
  cv_.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return live_ == 0; });
  reapLocked();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace kiln::http
