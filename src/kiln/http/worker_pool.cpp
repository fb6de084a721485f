#include "kiln/http/worker_pool.h"

#include <algorithm>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KILN_CPU_RELAX() _mm_pause()
#elif defined(_M_X64) || defined(_M_IX86)
#include <intrin.h>
#define KILN_CPU_RELAX() _mm_pause()
#else
#define KILN_CPU_RELAX() ((void)0)
#endif

namespace kiln::http {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle,
                       std::chrono::microseconds starve_after)
    : min_(std::max<size_t>(1, min_threads)),
      max_(std::max(std::max<size_t>(1, min_threads), max_threads)),
      idleTimeout_(idle),
      starveAfter_(starve_after),
      softMax_(std::min(max_, std::max<size_t>(min_, std::thread::hardware_concurrency()))) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_; ++i) spawnLocked();
  supervisor_ = std::thread([this] { supervise(); });
}

// Adds a thread when the oldest task has waited too long with every thread busy.
void WorkerPool::supervise() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      supervisorCv_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
      continue;
    }
    auto due = tasks_.front().queued + starveAfter_;
    if (std::chrono::steady_clock::now() < due) {
      supervisorCv_.wait_until(lock, due);
      continue;
    }
    if (idle_ + spinning_ == 0 && live_ < max_) {
      reapLocked();
      spawnLocked();
    }
    // Give the new thread (or a finishing one) time to take the task before looking again.
    supervisorCv_.wait_for(lock, starveAfter_);
  }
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
  const auto now = std::chrono::steady_clock::now();
  // The time between tasks, smoothed; a long quiet spell counts as the cap only, so that the
  // first burst after it soon lets workers spin again.
  const auto gap = std::min<std::chrono::steady_clock::duration>(now - lastPost_, kQuietGap);
  postInterval_ = (postInterval_ * 7 + gap) / 8;
  lastPost_ = now;
  tasks_.push_back(Task{std::move(task), now});
  queued_.store(tasks_.size(), std::memory_order_release);
  // A spinning worker takes the task without a wake-up; otherwise wake a sleeper or add a thread.
  if (spinning_ + idle_ >= tasks_.size()) {
    // Each spinning worker takes one task; the tasks beyond them need a sleeper woken.
    bool wake = spinning_ < tasks_.size();
    lock.unlock();
    if (wake) cv_.notify_one();
    return;
  }
  if (live_ < softMax_) spawnLocked();
  lock.unlock();
  cv_.notify_one();
  supervisorCv_.notify_one();
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      // Looking for work without sleeping pays only when the next task is due within the spin:
      // under load it usually is, and taking it without a futex wake-up saves a context switch
      // on both sides. When tasks come further apart (a quiet server, or one connection at a
      // time) the worker sleeps at once rather than burn the spin on every task.
      const auto now = std::chrono::steady_clock::now();
      if (lastPost_ + postInterval_ < now + kSpin) {
        ++spinning_;
        lock.unlock();
        const auto until = now + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
          for (int i = 0; i < 32; ++i) KILN_CPU_RELAX();
        }
        lock.lock();
        --spinning_;
        if (!tasks_.empty() || stopping_) continue;
      }
      ++idle_;
      bool timedOut = !cv_.wait_for(lock, idleTimeout_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (timedOut && tasks_.empty() && live_ > min_) break;
      continue;
    }
    auto task = std::move(tasks_.front().fn);
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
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
  supervisorCv_.notify_all();
  cv_.wait(lock, [&] { return live_ == 0; });
  reapLocked();
  lock.unlock();
  if (supervisor_.joinable()) supervisor_.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace kiln::http
