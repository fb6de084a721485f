// The sync task, the outcome of a scheduled pass, change events and the status reporter's ticker.

#include <algorithm>

#include "kiln/core/log.h"
#include "replica/manager.h"
#include "replica/sync_loop.h"
#include "store/catalog/catalog_checkpoint.h"
#include "store/catalog/dictionary_catalog.h"
#include "store/catalog/runtime_catalog.h"

namespace slot::replica {

namespace {

// Catalog work needs a device service token of at least this many characters.
constexpr std::size_t kMinServiceToken = 32;
constexpr std::chrono::seconds kMinRetryDelay{1};
constexpr std::chrono::seconds kMaxRetryDelay{30};
constexpr std::chrono::seconds kStatusInterval{60};

}  // namespace

void Manager::loop(const kiln::Context& ctx) {
  Trigger();
  RunSyncLoop(ctx, *timer_, cfg_.PollInterval, kMinRetryDelay, kMaxRetryDelay, trigger_, [&] {
    run(ctx);
    return ready_.load();
  });
}

void Manager::run(const kiln::Context& ctx) {
  bool idle = false;
  if (!syncing_.compare_exchange_strong(idle, true)) return;
  kiln::Error err = syncAll(ctx);
  if (err.Is(ErrSyncSuperseded())) {
    // The pending request starts the next pass at once; ready and the last error stay.
  } else if (err) {
    lastError_.Store(err.Text());
    if (!catalog_.Version().Ready) catalog_.Fail(runtimecatalog::kMirrorSyncFailed);
    ready_.store(false);
    kiln::log::Error("数据终端同步失败", {{"error", err}});
  } else {
    lastError_.Store("");
    lastSuccess_.Store(kiln::FormatRFC3339Nano(now()));
    // An event handled after this block sees ready already set, so a new manifest version that
    // it announces clears the flag again and requests a pass.
    std::lock_guard<std::mutex> g(notificationMu_);
    if (!syncRequested()) {
      // Written before the flag is set, so whoever sees the slot ready finds the line logged.
      if (!firstReadyLogged_) {
        firstReadyLogged_ = true;
        logFirstReady();
      }
      ready_.store(true);
      if (cfg_.IoTServiceToken.size() >= kMinServiceToken) {
        const runtimecatalog::View current = dictionaryCatalog_.Version().ToView();
        auto view = store::DictionaryCatalog(*store_, &current);
        if (!view.ok() || dictionaryCatalog_.Publish(std::move(*view))) {
          dictionaryCatalog_.Fail(runtimecatalog::kDictionaryCatalogUnavailable);
        }
        requestCatalogPublish();
      }
    }
  }
  syncing_.store(false);
  if (options_.memoryFreed) options_.memoryFreed();
  report(ctx);
}

void Manager::logFirstReady() const {
  std::int64_t tables = 0;
  if (store_) {
    if (auto states = store_->Tables(); states.ok()) {
      for (const auto& s : *states) {
        if (s.Status != store::kStatusRetired) ++tables;
      }
    }
  }
  const auto took = std::chrono::steady_clock::now() - created_;
  kiln::log::Info("first sync pass complete",
                  {{"tables", tables},
                   {"records", recordsReceived_.load()},
                   {"seconds", std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 1000.0}});
}

void Manager::handleEvent(const upstream::Event& ev) {
  std::lock_guard<std::mutex> g(notificationMu_);
  const std::int64_t applied = manifestVersion_.load();
  const bool greeting = ev.EventID.rfind("connected-", 0) == 0;
  if (greeting && (ev.ManifestVersion <= 0 || ev.ManifestVersion == applied)) return;
  if (ev.ManifestVersion > 0 && ev.ManifestVersion != applied) ready_.store(false);
  Trigger();
}

void Manager::statusLoop(const kiln::Context& ctx) {
  const Timer& timer = *timer_;
  Signal never;
  auto next = timer.Now() + kStatusInterval;
  for (;;) {
    if (never.WaitUntil(ctx, timer, next) == Signal::Wake::kDone) return;
    const auto now = timer.Now();
    while (next <= now) next += kStatusInterval;
    report(ctx);
  }
}

}  // namespace slot::replica
