#pragma once

#include <atomic>
#include <cstdint>

#include "replica/shared_text.h"

namespace slot::replica {

// What the sync task shows the rest of the process. The sync pass writes it; the status reporter,
// the probes, the catalog loop's log line and the logins read it from any thread.
struct SyncStatus {
  // The last scheduled pass succeeded, no pass was requested since and no newer manifest version
  // was seen.
  std::atomic<bool> ready{false};
  // A scheduled pass is running.
  std::atomic<bool> syncing{false};
  // The last scheduled pass's error: empty after a success, unset until a pass failed or succeeded.
  SharedText lastError;
  // When the last scheduled pass succeeded (RFC 3339); unset until then.
  SharedText lastSuccess;
  // The version of the manifest the mirror follows: the stored one at start, then each pass's.
  std::atomic<std::int64_t> appliedManifestVersion{0};
};

}  // namespace slot::replica
