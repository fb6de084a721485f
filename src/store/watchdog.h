#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "kiln/core/context.h"
#include "store/activity.h"

namespace slot::store {

inline constexpr size_t kWatchdogDumpLimit = 131072;

// How the schema watchdog waits and where its one dump goes. The defaults wait 30 s on the real
// clock and log the process's activity register as a plain line.
struct WatchdogOptions {
  std::chrono::nanoseconds after = std::chrono::seconds(30);
  // Waits `d` or until ctx ends; true when the full time passed. Tests pass a wait they control.
  std::function<bool(const kiln::Context& ctx, std::chrono::nanoseconds d)> wait;
  ActivityRegistry* registry = nullptr;               // default: Activities()
  std::function<void(std::string_view line)> output;  // default: kiln::log::Plain
};

// Starts the watchdog of one schema application and returns its stop operation, which signals
// the watchdog and waits for it to end (so a dump that has begun is logged before the stop
// returns). The watchdog never fails or cancels the application.
std::function<void()> watchSchemaApply(const WatchdogOptions& opts);

}  // namespace slot::store
