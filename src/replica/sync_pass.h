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
#include <vector>

#include <boost/json/object.hpp>

#include "config/config.h"
#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "replica/signal.h"
#include "replica/sync_status.h"
#include "replica/table_locks.h"
#include "replica/timer.h"
#include "runtimecatalog/publisher.h"
#include "store/store.h"
#include "upstream/client.h"
#include "upstream/records.h"

namespace slot::replica {

// The pass stopped early because another pass was requested. Compared by identity.
const kiln::Error& ErrSyncSuperseded();  // "synchronization superseded after committed page"

// The login tables, in the order the catch-up visits them.
inline constexpr std::string_view kLoginTables[] = {
    "sys_auth_users",   "qeva_app_catalog",            "sys_auth_user_apps",       "sys_auth_user_roles",
    "sys_auth_roles",   "sys_auth_permission_modules", "sys_auth_role_permissions"};
bool IsLoginTable(std::string_view table);
// Emptied, in this order, when the consumer apps' dictionary audience changes.
inline constexpr std::string_view kDictionaryTables[] = {"qeva_dictionary_values", "qeva_dictionaries"};

// A stable copy of the manifest's tables with the login tables first, each group in manifest order.
std::vector<upstream::Table> LoginFirstTables(const std::vector<upstream::Table>& tables);
// Whether two consumer-app lists name the same set of app ids (trimmed, blanks left out).
bool SameDictionaryAudience(const std::vector<upstream::ConsumerApp>& a, const std::vector<upstream::ConsumerApp>& b);
// Whether a page refusal calls for a smaller page: the client's oversize refusal, or a 400 whose
// body names "page_size" in any letter case.
bool IsAdaptivePageSizeError(const kiln::Error& err);

// What a sync pass works with; the replication manager owns all of it. A pointer left null is
// served by a part of the pass's own, unseen by anyone else (a pass run on its own by a tool).
struct SyncPassParts {
  std::shared_ptr<upstream::Client> client;  // none (or no store): every pass fails at once
  std::shared_ptr<const store::Store> store;
  config::Config cfg;                        // the page size and the device service token
  const Timer* timer = nullptr;              // WaitForVersions' polls; SteadyTimer() when null
  const kiln::Clock* clock = nullptr;        // last sync and last success times; kiln::SystemClock() when null
  SyncStatus* status = nullptr;              // the outcome of scheduled passes, the applied manifest version
  runtimecatalog::Publisher* catalog = nullptr;
  runtimecatalog::Publisher* dictionaryCatalog = nullptr;
  std::mutex* catalogMu = nullptr;           // held while manifest, schema and catalog plan change
  Signal* syncRequests = nullptr;            // requests for a pass; one pending supersedes a pass
  Signal* catalogRequests = nullptr;         // requests for a runtime catalog publication
  TableLocks* locks = nullptr;               // shared with the logins' catch-up
  // Told the key set a pass has just stored, and told when a full reset forgot it.
  std::function<void(const boost::json::object& keys)> signingKeysStored;
  std::function<void()> signingKeysCleared;
  // Called after every scheduled pass, failed or not, once it no longer counts as syncing.
  std::function<void(const kiln::Context&)> passEnded;
};

// One sync pass and everything that meets it: the pass over the manifest and every table, its
// outcome as the rest of the process sees it, the change events that call for the next one, and
// the logins waiting for authorization versions (whose login tables are caught up on their own
// thread, under the same table locks).
class SyncPass {
 public:
  // Reads the applied manifest version from the stored manifest.
  explicit SyncPass(SyncPassParts parts);
  ~SyncPass();
  SyncPass(const SyncPass&) = delete;
  SyncPass& operator=(const SyncPass&) = delete;

  // One scheduled pass: SyncAll, its outcome recorded in the status (ready only when no pass was
  // requested meanwhile), then passEnded. Returns at once when a scheduled pass already runs.
  void Run(const kiln::Context& ctx);
  // One pass: manifest, identity, schema, signing keys, versions and catalog plan, then every
  // table, login tables first. ErrSyncSuperseded when a pass was requested after a committed page.
  kiln::Error SyncAll(const kiln::Context& ctx);
  // The first page of a pass's next table, fetched while the last page of the table before it is
  // applied (page_ahead.h). A pass passes one down through the table calls; others pass none.
  class NextTablePage;
  // One table brought to `target` under its lock; a failure marks the table "failed".
  kiln::Error SyncTable(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                        NextTablePage* next = nullptr);
  // A change event of the upstream: requests a pass; a manifest version other than the applied
  // one clears ready. A connection greeting without a new manifest version changes nothing.
  void HandleEvent(const upstream::Event& ev);
  // Succeeds once every listed table's applied version is at least the given one; the context's
  // error when it ends first. Requests a pass, and brings login tables forward on the caller's
  // thread meanwhile.
  kiln::Error WaitForVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions);

  // A page as fetched, with the page size that got it.
  struct Fetched {
    int pageSize = 0;
    upstream::Page page;
  };

 private:
  struct IdentityOutcome {
    bool audienceChanged = false;
  };
  kiln::Result<IdentityOutcome> checkIdentity(const upstream::Manifest& next);
  kiln::Error checkCatalogRegression(const upstream::Versions& versions);
  kiln::Error syncTables(const kiln::Context& ctx, const upstream::Manifest& manifest,
                         const upstream::Versions& versions);
  // The caller holds the table's lock.
  kiln::Error syncTableLocked(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                              NextTablePage* next = nullptr);
  kiln::Error syncTableRange(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                             std::string cursor, const store::State& state, NextTablePage* next = nullptr);
  kiln::Result<Fetched> fetchPage(const kiln::Context& ctx, std::string_view table, std::int64_t from,
                                  std::int64_t to, std::string_view cursor, int pageSize);
  void catchUpAuthVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions);
  // Logs the tables mirrored, the records received since start and the seconds since start.
  void logFirstReady() const;

  kiln::Result<TableLocks::Held> lockTable(const kiln::Context& ctx, std::string_view table) {
    return tableLocks_->Acquire(ctx, table);
  }
  bool syncRequested() const { return syncRequests_->Pending(); }
  void requestPass() { syncRequests_->Notify(); }
  void requestCatalogPublish() { catalogRequests_->Notify(); }
  kiln::Time now() const { return clock_->Now(); }

  config::Config cfg_;
  std::shared_ptr<upstream::Client> client_;
  std::shared_ptr<const store::Store> store_;
  const Timer* timer_;
  const kiln::Clock* clock_;
  SyncStatus* status_;
  runtimecatalog::Publisher* catalog_;
  runtimecatalog::Publisher* dictionaryCatalog_;
  std::mutex* catalogMu_;
  Signal* syncRequests_;
  Signal* catalogRequests_;
  TableLocks* tableLocks_;
  std::function<void(const boost::json::object& keys)> signingKeysStored_;
  std::function<void()> signingKeysCleared_;
  std::function<void(const kiln::Context&)> passEnded_;

  // The parts left null in SyncPassParts.
  struct OwnParts;
  std::unique_ptr<OwnParts> own_;

  // For the one line that marks the first ready pass since start: records received until then.
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> recordsReceived_{0};
  // Orders a pass's outcome against change events: ready is set only with no pass requested.
  std::mutex notificationMu_;
  bool firstReadyLogged_ = false;  // under notificationMu_
  // Tables a login's catch-up brought forward, and to which applied version; a pass that finds
  // its target stale by then leaves the table alone once.
  std::mutex authAdvancedMu_;
  std::map<std::string, std::int64_t, std::less<>> authAdvanced_;
};

}  // namespace slot::replica
