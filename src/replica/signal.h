#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "kiln/core/context.h"
#include "replica/timer.h"

namespace slot::replica {

// A request queue of capacity one that carries no data. Putting never blocks: a request made
// while one is pending adds nothing, so a burst of requests before the consumer takes the pending
// one leads to one run.
class Signal {
 public:
  // Puts a request when none is pending; false when one already was.
  bool Notify();
  // Whether a request is pending.
  bool Pending() const;
  // Takes the pending request, if any.
  bool TryTake();

  enum class Wake { kTaken, kDeadline, kDone };
  // Waits until a request is pending (and takes it), `deadline` by `timer` has passed, or the
  // context has ended; checked in that order, so a pending request wins over a passed deadline
  // and a pending request is not taken once the context has ended.
  Wake WaitUntil(const kiln::Context& ctx, const Timer& timer, std::optional<Timer::TimePoint> deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace slot::replica
