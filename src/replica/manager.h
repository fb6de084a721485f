#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "config/config.h"
#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "replica/shared_text.h"
#include "replica/signal.h"
#include "replica/table_locks.h"
#include "replica/timer.h"
#include "runtimecatalog/publisher.h"
#include "store/store.h"
#include "upstream/client.h"
#include "upstream/records.h"

namespace slot::replica {

struct CatalogLoopParts;

// The pass stopped early because another pass was requested. Compared by identity.
const kiln::Error& ErrSyncSuperseded();  // "synchronization superseded after committed page"

// The login tables, in the order the catch-up visits them.
inline constexpr std::string_view kLoginTables[] = {
    "sys_auth_users",   "qeva_app_catalog",            "sys_auth_user_apps",       "sys_auth_user_roles",
    "sys_auth_roles",   "sys_auth_permission_modules", "sys_auth_role_permissions"};
bool IsLoginTable(std::string_view table);
// Emptied, in this order, when the consumer apps' dictionary audience changes.
inline constexpr std::string_view kDictionaryTables[] = {"qeva_dictionary_values", "qeva_dictionaries"};

// Reported as the platform on every build.
inline constexpr std::string_view kPlatform = "windows-amd64";

// A stable copy of the manifest's tables with the login tables first, each group in manifest order.
std::vector<upstream::Table> LoginFirstTables(const std::vector<upstream::Table>& tables);
// Whether two consumer-app lists name the same set of app ids (trimmed, blanks left out).
bool SameDictionaryAudience(const std::vector<upstream::ConsumerApp>& a, const std::vector<upstream::ConsumerApp>& b);
// Whether a page refusal calls for a smaller page: the client's oversize refusal, or a 400 whose
// body names "page_size" in any letter case.
bool IsAdaptivePageSizeError(const kiln::Error& err);
// The progress of an unfinished snapshot read from its cursor; nothing when the cursor does not
// read as one of ours.
std::optional<upstream::BatchProgress> EstimateBatchProgress(const store::State& s);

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

// The replication manager: one per process. It keeps the mirror in line with the upstream by
// passes run on its sync task, reacts to change events, reports its status and lets logins wait
// for authorization versions. Start launches its four tasks; Stop cancels and joins them and must
// run before the store's database is released.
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
  bool Ready() const { return ready_.load(); }
  runtimecatalog::Publisher& Catalog() { return catalog_; }
  runtimecatalog::Publisher& DictionaryCatalog() { return dictionaryCatalog_; }

  // Succeeds once every listed table's applied version is at least the given one; the context's
  // error when it ends first. Brings login tables forward on the caller's thread meanwhile.
  kiln::Error WaitForVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions);

  boost::json::object ProbeStatus() const;
  boost::json::object Status() const;

  // The runtime catalog loop's publication requests and its last refresh error.
  Signal& CatalogTrigger() { return catalogTrigger_; }
  SharedText& CatalogLastError() { return catalogLastError_; }

  // ---- one pass and its parts; the sync task runs them, tests call them directly ----
  kiln::Error syncAll(const kiln::Context& ctx);
  // The first page of a pass's next table, fetched while the last page of the table before it is
  // applied (table_sync.cpp). A pass passes one down through the calls below; others pass none.
  class NextTablePage;
  kiln::Error syncTable(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                        NextTablePage* next = nullptr);
  // The caller holds the table's lock.
  kiln::Error syncTableLocked(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                              NextTablePage* next = nullptr);
  kiln::Error syncTableRange(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                             std::string cursor, const store::State& state, NextTablePage* next = nullptr);
  struct Fetched {
    int pageSize = 0;
    upstream::Page page;
  };
  kiln::Result<Fetched> fetchPage(const kiln::Context& ctx, std::string_view table, std::int64_t from,
                                  std::int64_t to, std::string_view cursor, int pageSize);
  kiln::Result<TableLocks::Held> lockTable(const kiln::Context& ctx, std::string_view table) {
    return tableLocks_.Acquire(ctx, table);
  }
  bool syncRequested() const { return trigger_.Pending(); }
  Signal& SyncTrigger() { return trigger_; }
  TableLocks& Locks() { return tableLocks_; }
  void requestCatalogPublish() { catalogTrigger_.Notify(); }

  // One scheduled pass: runs syncAll and records its outcome, then reports.
  void run(const kiln::Context& ctx);
  void handleEvent(const upstream::Event& ev);
  void report(const kiln::Context& ctx);
  void catchUpAuthVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions);

  std::optional<std::string> LastError() const { return lastError_.Load(); }
  std::optional<std::string> LastSuccess() const { return lastSuccess_.Load(); }
  std::int64_t AppliedManifestVersion() const { return manifestVersion_.load(); }
  bool Syncing() const { return syncing_.load(); }

 private:
  struct IdentityOutcome {
    bool audienceChanged = false;
  };
  kiln::Result<IdentityOutcome> checkIdentity(const upstream::Manifest& next);
  kiln::Error checkCatalogRegression(const upstream::Versions& versions);
  kiln::Error syncTables(const kiln::Context& ctx, const upstream::Manifest& manifest,
                         const upstream::Versions& versions);
  void loop(const kiln::Context& ctx);
  // What the runtime catalog loop works with, all owned here.
  CatalogLoopParts catalogLoopParts();
  // Logs the tables mirrored, the records received since start and the seconds since start.
  void logFirstReady() const;
  void statusLoop(const kiln::Context& ctx);
  boost::json::object probe() const;
  kiln::Time now() const { return clock_->Now(); }

  config::Config cfg_;
  std::shared_ptr<upstream::Client> client_;
  std::shared_ptr<const store::Store> store_;
  Signal trigger_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> syncing_{false};
  SharedText lastError_;
  SharedText lastSuccess_;
  std::atomic<bool> reporting_{false};
  std::string version_;
  std::string platform_;
  std::atomic<std::int64_t> manifestVersion_{0};
  // For the one line that marks the first ready pass since start: records received until then.
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> recordsReceived_{0};
  bool firstReadyLogged_ = false;  // under notificationMu_
  std::mutex notificationMu_;
  runtimecatalog::Publisher dictionaryCatalog_;
  runtimecatalog::Publisher catalog_;
  // Held while a pass changes manifest, schema and catalog plan, and while the catalog is built,
  // saved or restored.
  std::mutex catalogMu_;
  Signal catalogTrigger_;
  SharedText catalogLastError_;
  TableLocks tableLocks_;
  std::mutex authAdvancedMu_;
  std::map<std::string, std::int64_t, std::less<>> authAdvanced_;

  const Timer* timer_;
  const kiln::Clock* clock_;
  ManagerOptions options_;

  std::mutex lifeMu_;
  bool started_ = false;
  kiln::Context ctx_ = kiln::Context::Background();
  kiln::CancelFunc cancel_;
  std::vector<std::thread> tasks_;
};

}  // namespace slot::replica
