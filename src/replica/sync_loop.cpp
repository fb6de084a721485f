#include "replica/sync_loop.h"

#include <algorithm>
#include <optional>

namespace slot::replica {

void RunSyncLoop(const kiln::Context& ctx, const Timer& timer, std::chrono::nanoseconds poll,
                 std::chrono::nanoseconds minDelay, std::chrono::nanoseconds maxDelay, Signal& queue,
                 const std::function<bool()>& pass) {
  // The poll ticker keeps its own period whatever the passes do; a tick that finds the last one
  // not yet taken is dropped, so at most one tick is ever pending.
  std::optional<Timer::TimePoint> nextTick;
  if (poll > std::chrono::nanoseconds::zero()) nextTick = timer.Now() + poll;
  std::optional<Timer::TimePoint> retryAt;
  std::chrono::nanoseconds delay = minDelay;
  for (;;) {
    std::optional<Timer::TimePoint> deadline = nextTick;
    if (retryAt && (!deadline || *retryAt < *deadline)) deadline = retryAt;
    if (queue.WaitUntil(ctx, timer, deadline) == Signal::Wake::kDone) return;
    const auto now = timer.Now();
    if (nextTick && now >= *nextTick) {
      while (*nextTick <= now) *nextTick += poll;
    }
    retryAt.reset();
    if (ctx.Done()) return;
    if (pass()) {
      delay = minDelay;
      continue;
    }
    if (ctx.Done()) return;
    retryAt = timer.Now() + delay;
    if (delay < maxDelay) delay = std::min(delay * 2, maxDelay);
  }
}

}  // namespace slot::replica
