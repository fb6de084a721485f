/*
 * Keeps one pending flag under a mutex: Notify sets it and wakes the waiters, while TryTake and
 * WaitUntil clear it as they take the request.
 */
#include "replica/signal.h"

namespace slot::replica {

bool Signal::Notify() {
  std::lock_guard<std::mutex> g(mu_);
  if (pending_) return false;
  pending_ = true;
  cv_.notify_all();
  return true;
}

bool Signal::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_;
}

bool Signal::TryTake() {
  std::lock_guard<std::mutex> g(mu_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

Signal::Wake Signal::WaitUntil(const kiln::Context& ctx, const Timer& timer, std::optional<Timer::TimePoint> deadline) {
  // Taking mu_ before notifying keeps a cancellation from slipping in between the waiter's context
  // check and its wait, where the wakeup would be lost.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (ctx.Done()) return Wake::kDone;
    if (pending_) {
      pending_ = false;
      return Wake::kTaken;
    }
    if (deadline && timer.Now() >= *deadline) return Wake::kDeadline;
    timer.Wait(cv_, lock, deadline, ctx);
  }
}

}  // namespace slot::replica
