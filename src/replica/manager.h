#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "config/config.h"
#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/timefmt.h"
#include "replica/shared_text.h"
#include "replica/signal.h"
#include "replica/status_reporter.h"
#include "replica/sync_pass.h"
#include "replica/sync_status.h"
#include "replica/table_locks.h"
#include "replica/timer.h"
#include "runtimecatalog/publisher.h"
#include "store/store.h"
#include "upstream/client.h"

namespace slot::replica {

struct CatalogLoopParts;

// What tests and the assembly may replace.
struct ManagerOptions {
  // Waits of the sync loop, the status reporter and WaitForVersions.
  const Timer* timer = nullptr;  // SteadyTimer() when null
  // Wall time for last sync and last success times.
  const kiln::Clock* clock = nullptr;  // kiln::SystemClock() when null
  // Replaces the runtime catalog loop (CatalogLoop over this manager), run on the first of the
  // four tasks until the context ends.
  std::function<void(const kiln::Context&)> catalogLoop;
  // The build stamps shown by the probes; buildinfo::Snapshot() when empty.
  std::function<boost::json::object()> buildStamps;
  // Told the key set a pass has just stored, and told when a full reset forgot it, so the token
  // verifier never keeps keys the upstream withdrew.
  std::function<void(const boost::json::object& keys)> signingKeysStored;
  std::function<void()> signingKeysCleared;
  // Called after every pass, failed or not, and after every catalog publication: both free much
  // memory at once (pages, a catalog build), which the process gives back to the system here.
  std::function<void()> memoryFreed;
};

// The replication manager: one per process. It owns what its parts share (the sync status, the
// catalogs, the request signals, the table locks) and its four tasks: the runtime catalog loop
// (catalog_loop.h), the sync loop (sync_loop.h) running passes (sync_pass.h), the upstream's
// change events handed to the pass, and the status reporter (status_reporter.h). Start launches
// the tasks; Stop cancels and joins them and must run before the store's database is released.
class Manager {
 public:
  // `client` and `store` may be null (tests of the parts that do without them).
  Manager(std::shared_ptr<upstream::Client> client, std::shared_ptr<const store::Store> store, std::string version,
          config::Config cfg, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the catalog loop, the sync loop, the event reader and the status reporter, in this
  // order, and returns. They end when `ctx` ends or Stop is called. Called once.
  void Start(const kiln::Context& ctx);
  // Cancels the tasks and waits for all four to end. Safe to call more than once.
  void Stop();

  // Requests a pass; never blocks.
  void Trigger();
  bool Ready() const { return status_.ready.load(); }
  runtimecatalog::Publisher& Catalog() { return catalog_; }
  runtimecatalog::Publisher& DictionaryCatalog() { return dictionaryCatalog_; }

  // Succeeds once every listed table's applied version is at least the given one; the context's
  // error when it ends first. Brings login tables forward on the caller's thread meanwhile.
  kiln::Error WaitForVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions) {
    return pass_.WaitForVersions(ctx, versions);
  }

  boost::json::object ProbeStatus() const { return reporter_.Probe(); }
  boost::json::object Status() const { return reporter_.Status(); }

 private:
  // What the runtime catalog loop works with, all owned here.
  CatalogLoopParts catalogLoopParts();

  config::Config cfg_;
  std::shared_ptr<upstream::Client> client_;
  std::shared_ptr<const store::Store> store_;
  const Timer* timer_;
  ManagerOptions options_;

  SyncStatus status_;
  Signal trigger_;
  runtimecatalog::Publisher dictionaryCatalog_;
  runtimecatalog::Publisher catalog_;
  // Held while a pass changes manifest, schema and catalog plan, and while the catalog is built,
  // saved or restored.
  std::mutex catalogMu_;
  Signal catalogTrigger_;
  SharedText catalogLastError_;
  TableLocks tableLocks_;

  StatusReporter reporter_;
  SyncPass pass_;

  std::mutex lifeMu_;
  bool started_ = false;
  kiln::Context ctx_ = kiln::Context::Background();
  kiln::CancelFunc cancel_;
  std::vector<std::thread> tasks_;
};

}  // namespace slot::replica
