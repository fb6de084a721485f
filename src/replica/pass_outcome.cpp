// The outcome of a scheduled pass, and the change events that call for the next one.

#include <algorithm>

#include "kiln/core/log.h"
#include "replica/sync_pass.h"
#include "store/catalog/catalog_checkpoint.h"
#include "store/catalog/dictionary_catalog.h"
#include "store/catalog/runtime_catalog.h"

namespace slot::replica {

namespace {

// Catalog work needs a device service token of at least this many characters.
constexpr std::size_t kMinServiceToken = 32;

}  // namespace

void SyncPass::Run(const kiln::Context& ctx) {
  bool idle = false;
  if (!status_->syncing.compare_exchange_strong(idle, true)) return;
  kiln::Error err = SyncAll(ctx);
  if (err.Is(ErrSyncSuperseded())) {
    // The pending request starts the next pass at once; ready and the last error stay.
  } else if (err) {
    status_->lastError.Store(err.Text());
    if (!catalog_->Version().Ready) catalog_->Fail(runtimecatalog::kMirrorSyncFailed);
    status_->ready.store(false);
    kiln::log::Error("数据终端同步失败", {{"error", err}});
  } else {
    status_->lastError.Store("");
    status_->lastSuccess.Store(kiln::FormatRFC3339Nano(now()));
    // An event handled after this block sees ready already set, so a new manifest version that
    // it announces clears the flag again and requests a pass.
    std::lock_guard<std::mutex> g(notificationMu_);
    if (!syncRequested()) {
      // Written before the flag is set, so whoever sees the slot ready finds the line logged.
      if (!firstReadyLogged_) {
        firstReadyLogged_ = true;
        logFirstReady();
      }
      status_->ready.store(true);
      if (cfg_.IoTServiceToken.size() >= kMinServiceToken) {
        const runtimecatalog::View current = dictionaryCatalog_->Version().ToView();
        auto view = store::DictionaryCatalog(*store_, &current);
        if (!view.ok() || dictionaryCatalog_->Publish(std::move(*view))) {
          dictionaryCatalog_->Fail(runtimecatalog::kDictionaryCatalogUnavailable);
        }
        requestCatalogPublish();
      }
    }
  }
  status_->syncing.store(false);
  if (passEnded_) passEnded_(ctx);
}

void SyncPass::logFirstReady() const {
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

void SyncPass::HandleEvent(const upstream::Event& ev) {
  std::lock_guard<std::mutex> g(notificationMu_);
  const std::int64_t applied = status_->appliedManifestVersion.load();
  const bool greeting = ev.EventID.rfind("connected-", 0) == 0;
  if (greeting && (ev.ManifestVersion <= 0 || ev.ManifestVersion == applied)) return;
  if (ev.ManifestVersion > 0 && ev.ManifestVersion != applied) status_->ready.store(false);
  requestPass();
}

}  // namespace slot::replica
