#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kiln/core/context.h"
#include "kiln/core/timefmt.h"
#include "replica/shared_text.h"
#include "replica/signal.h"
#include "replica/timer.h"
#include "runtimecatalog/publisher.h"
#include "store/store.h"

namespace slot::replica {

// What the runtime catalog loop works with; the replication manager owns all of it.
struct CatalogLoopParts {
  std::shared_ptr<const store::Store> store;         // none: the loop does nothing
  runtimecatalog::Publisher* catalog = nullptr;      // none: the loop does nothing
  std::mutex* catalogMu = nullptr;                   // also held by a pass while it changes manifest, schema, plan
  Signal* trigger = nullptr;                         // publication requests
  SharedText* lastError = nullptr;                   // the last refresh error, unset until a refresh ends
  std::string iotServiceToken;                       // fewer than 32 characters: nothing is built or restored
  const Timer* timer = nullptr;                      // SteadyTimer() when null
  std::function<bool()> mirrorReady;                 // for the publication log line
  std::chrono::nanoseconds period = std::chrono::seconds(2);
  std::function<void()> memoryFreed;                 // after a publication, once the build is released
};

// The runtime catalog loop: republishes the last checkpoint at start, then builds the catalog every
// period and on request, and when the build differs from what is published, checks it, saves it
// as the checkpoint and publishes it, in that order.
class CatalogLoop {
 public:
  explicit CatalogLoop(CatalogLoopParts parts);

  // Restore, then refresh, then refresh on every tick and request until the context ends.
  void Run(const kiln::Context& ctx);
  // One refresh.
  void Publish();
  // One restore from the checkpoint (only while nothing is published).
  void Restore();

 private:
  bool enabled() const;

  // Whether a new revision was published; *saved tells whether a checkpoint save committed.
  bool publishOnce(bool* saved);
  CatalogLoopParts p_;
};

}  // namespace slot::replica
