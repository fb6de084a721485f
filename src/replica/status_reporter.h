#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kiln/core/context.h"
#include "replica/shared_text.h"
#include "replica/sync_status.h"
#include "replica/timer.h"
#include "runtimecatalog/publisher.h"
#include "store/store.h"
#include "upstream/client.h"
#include "upstream/records.h"

namespace slot::replica {

// Reported as the platform on every build.
inline constexpr std::string_view kPlatform = "windows-amd64";

// The progress of an unfinished snapshot read from its cursor; nothing when the cursor does not
// read as one of ours.
std::optional<upstream::BatchProgress> EstimateBatchProgress(const store::State& s);

// What the status reporter reads; the replication manager owns all of it.
struct StatusReporterParts {
  std::shared_ptr<upstream::Client> client;          // none: nothing is reported upstream
  std::shared_ptr<const store::Store> store;         // none: no tables are shown
  std::string version;                               // the plugin version; "dev" when empty
  const SyncStatus* status = nullptr;                // required
  const runtimecatalog::Publisher* catalog = nullptr;  // required
  const SharedText* catalogLastError = nullptr;      // required: the catalog loop's last refresh error
  std::function<boost::json::object()> buildStamps;  // buildinfo::Snapshot() when empty
  const Timer* timer = nullptr;                      // SteadyTimer() when null
};

// The status of the sync task as the upstream and the local probes see it: the report sent
// upstream after every pass and every minute, and the probe and status maps.
class StatusReporter {
 public:
  explicit StatusReporter(StatusReporterParts parts);

  // Sends one status report upstream. A report already under way stands for this one, which then
  // returns at once.
  void Report(const kiln::Context& ctx);
  // Reports every minute until the context ends.
  void Run(const kiln::Context& ctx);

  // The probe map: ready, syncing, last error, versions, build and runtime catalog.
  boost::json::object Probe() const;
  // The probe map and the table states ("tables": null when they cannot be read).
  boost::json::object Status() const;

 private:
  StatusReporterParts p_;
  std::atomic<bool> reporting_{false};
};

}  // namespace slot::replica
