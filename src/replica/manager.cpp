/*
 * Wires the sync pass, the status reporter and the catalog loop to one shared set of flags,
 * signals and locks, then runs them on four threads. One signal carries pass requests to the sync
 * loop; a second lets a pass ask the catalog thread for a publication, and the end of a pass leads
 * to a status report. The parts hold plain pointers into the manager, so the threads must be
 * joined before its members go away.
 */
#include "replica/manager.h"

#include "replica/catalog_loop.h"
#include "replica/sync_loop.h"

namespace slot::replica {

namespace {

constexpr std::chrono::seconds kMinRetryDelay{1};
constexpr std::chrono::seconds kMaxRetryDelay{30};

}  // namespace

// Members are initialized in header order: timer_ reads options before options_ takes it by move,
// and reporter_ exists before pass_, whose callback uses it.
Manager::Manager(std::shared_ptr<upstream::Client> client, std::shared_ptr<const store::Store> store,
                 std::string version, config::Config cfg, ManagerOptions options)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      store_(std::move(store)),
      timer_(options.timer ? options.timer : &SteadyTimer()),
      options_(std::move(options)),
      reporter_(StatusReporterParts{.client = client_,
                                    .store = store_,
                                    .version = std::move(version),
                                    .status = &status_,
                                    .catalog = &catalog_,
                                    .catalogLastError = &catalogLastError_,
                                    .buildStamps = options_.buildStamps,
                                    .timer = timer_}),
      pass_(SyncPassParts{.client = client_,
                          .store = store_,
                          .cfg = cfg_,
                          .timer = timer_,
                          .clock = options_.clock,
                          .status = &status_,
                          .catalog = &catalog_,
                          .dictionaryCatalog = &dictionaryCatalog_,
                          .catalogMu = &catalogMu_,
                          .syncRequests = &trigger_,
                          .catalogRequests = &catalogTrigger_,
                          .locks = &tableLocks_,
                          .signingKeysStored = options_.signingKeysStored,
                          .signingKeysCleared = options_.signingKeysCleared,
                          .passEnded =
                              [this](const kiln::Context& ctx) {
                                // SyncPass::Run clears the syncing flag before this callback, so
                                // the report is not made while that pass still counts as running.
                                if (options_.memoryFreed) options_.memoryFreed();
                                reporter_.Report(ctx);
                              }}) {}

Manager::~Manager() { Stop(); }

CatalogLoopParts Manager::catalogLoopParts() {
  CatalogLoopParts p;
  p.store = store_;
  p.catalog = &catalog_;
  p.catalogMu = &catalogMu_;
  p.trigger = &catalogTrigger_;
  p.lastError = &catalogLastError_;
  p.iotServiceToken = cfg_.IoTServiceToken;
  p.timer = timer_;
  p.mirrorReady = [this] { return Ready(); };
  p.memoryFreed = options_.memoryFreed;
  return p;
}

void Manager::Start(const kiln::Context& ctx) {
  std::lock_guard<std::mutex> g(lifeMu_);
  if (started_) return;
  started_ = true;
  auto child = ctx.WithCancel();
  ctx_ = child.ctx;
  cancel_ = child.cancel;
  const kiln::Context c = ctx_;
  tasks_.emplace_back([this, c] {
    if (options_.catalogLoop) {
      options_.catalogLoop(c);
    } else {
      CatalogLoop(catalogLoopParts()).Run(c);
    }
  });
  tasks_.emplace_back([this, c] {
    Trigger();
    RunSyncLoop(c, *timer_, cfg_.PollInterval, kMinRetryDelay, kMaxRetryDelay, trigger_, [&] {
      pass_.Run(c);
      // A superseded pass leaves the ready flag as it was, so the loop learns the flag's state,
      // not this pass's own result.
      return Ready();
    });
  });
  tasks_.emplace_back([this, c] {
    if (client_) {
      client_->Events(c, [this](const upstream::Event& ev) { pass_.HandleEvent(ev); });
    } else {
      c.Wait();
    }
  });
  tasks_.emplace_back([this, c] { reporter_.Run(c); });
}

void Manager::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> g(lifeMu_);
    cancel_();
    // Moved out under the lock and joined without it, so a later Stop finds an empty list;
    // started_ stays true, so Start does nothing after a Stop.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

void Manager::Trigger() { trigger_.Notify(); }

}  // namespace slot::replica
