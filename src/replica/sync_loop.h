#pragma once

#include <chrono>
#include <functional>

#include "kiln/core/context.h"
#include "replica/signal.h"
#include "replica/timer.h"

namespace slot::replica {

// The scheduler of the sync task: waits for a request on `queue`, a poll tick or the retry timer
// and runs `pass`, which says whether the mirror is ready; failures are retried after `minDelay`,
// doubling up to `maxDelay`. Returns once the context ends.
void RunSyncLoop(const kiln::Context& ctx, const Timer& timer, std::chrono::nanoseconds poll,
                 std::chrono::nanoseconds minDelay, std::chrono::nanoseconds maxDelay, Signal& queue,
                 const std::function<bool()>& pass);

}  // namespace slot::replica
