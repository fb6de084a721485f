#include "replica/timer.h"

namespace slot::replica {

namespace {

class steadyTimer final : public Timer {
 public:
  TimePoint Now() const override { return Clock::now(); }
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline,
            const kiln::Context& ctx) const override {
    std::optional<TimePoint> until = deadline;
    if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;
    if (until) {
      cv.wait_until(lock, *until);
    } else {
      cv.wait(lock);
    }
  }
};

}  // namespace

const Timer& SteadyTimer() {
  static const steadyTimer t;
  return t;
}

bool SleepFor(const Timer& timer, const kiln::Context& ctx, Timer::Clock::duration d) {
  std::mutex mu;
  std::condition_variable cv;
  const auto deadline = timer.Now() + d;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  while (!ctx.Done()) {
    if (timer.Now() >= deadline) return true;
    timer.Wait(cv, lock, deadline, ctx);
  }
  return false;
}

ManualTimer::ManualTimer() : now_(TimePoint{} + std::chrono::hours(1)) {}

Timer::TimePoint ManualTimer::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

void ManualTimer::Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::optional<TimePoint> deadline, const kiln::Context& ctx) const {
  (void)ctx;  // the caller looks at its context after every return
  std::list<std::optional<TimePoint>>::iterator me;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (deadline && now_ >= *deadline) return;
    me = waiters_.insert(waiters_.end(), deadline);
    ++started_;
    if (deadline) lastStarted_[*deadline] = started_;
    changed_.notify_all();
  }
  // Advance cannot notify the caller's condition variable safely (it may be gone by then), so a
  // wait lasts one short slice and the caller looks at the manual time again. The slice also
  // returns when it timed out: wait_for reports a timeout whenever its time has passed, even when
  // the caller's own notification came in that moment, and only the caller can tell.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> g(mu_);
  waiters_.erase(me);
  changed_.notify_all();
}

void ManualTimer::Advance(Clock::duration d) {
  std::lock_guard<std::mutex> g(mu_);
  now_ += d;
}

bool ManualTimer::WaitForDeadline(TimePoint deadline, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t since = started_;
  return changed_.wait_for(lock, timeout, [&] {
    if (auto it = lastStarted_.find(deadline); it != lastStarted_.end() && it->second > since) return true;
    for (const auto& w : waiters_) {
      if (w == deadline) return true;
    }
    return false;
  });
}

std::vector<Timer::TimePoint> ManualTimer::Deadlines() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<TimePoint> out;
  for (const auto& w : waiters_) {
    if (w) out.push_back(*w);
  }
  return out;
}

}  // namespace slot::replica
