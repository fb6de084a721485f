#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kiln/core/context.h"

namespace slot::replica {

// The monotonic time the manager's tasks wait on. The real one follows the steady clock; a test
// hands in a ManualTimer and steps it, so retry delays and tickers run without sleeping.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  virtual ~Timer() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` (its mutex held through `lock`) until notified, until `deadline` by this timer
  // has passed, or until the context's own deadline has passed. May return early; callers loop
  // over their condition.
  virtual void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::optional<TimePoint> deadline, const kiln::Context& ctx) const = 0;
};

// The steady clock of the machine.
const Timer& SteadyTimer();

// Waits for `d` by `timer` or until `ctx` ends; false when the context ended first.
bool SleepFor(const Timer& timer, const kiln::Context& ctx, Timer::Clock::duration d);

// A timer that moves only when told to; for tests. A wait returns after a few milliseconds of
// real time at most, so its caller notices Advance, notifications and its context by looping over
// its condition.
class ManualTimer : public Timer {
 public:
  ManualTimer();
  TimePoint Now() const override;
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline,
            const kiln::Context& ctx) const override;

  void Advance(Clock::duration d);
  // Blocks (at most `timeout` of real time) until some wait is blocked with exactly this deadline,
  // or one has begun since the call; tests use it to see that a task has armed the timer they
  // expect.
  bool WaitForDeadline(TimePoint deadline, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The deadlines of the waits blocked now.
  std::vector<TimePoint> Deadlines() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  mutable std::list<std::optional<TimePoint>> waiters_;
  // Waits begun so far, and for each deadline the count when the last wait for it began.
  mutable uint64_t started_ = 0;
  mutable std::map<TimePoint, uint64_t> lastStarted_;
};

}  // namespace slot::replica
