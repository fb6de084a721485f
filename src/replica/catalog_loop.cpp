#include "replica/catalog_loop.h"

#include <utility>

#include "kiln/core/log.h"
#include "replica/manager.h"
#include "store/catalog/catalog_checkpoint.h"
#include "store/catalog/runtime_catalog.h"

namespace slot::replica {

namespace rc = slot::runtimecatalog;

namespace {
// A device service token shorter than this counts as not configured.
constexpr size_t kMinServiceToken = 32;
}  // namespace

CatalogLoop::CatalogLoop(CatalogLoopParts parts) : p_(std::move(parts)) {
  if (p_.timer == nullptr) p_.timer = &SteadyTimer();
}

bool CatalogLoop::enabled() const {
  return p_.store && p_.catalog != nullptr && p_.catalogMu != nullptr && p_.lastError != nullptr &&
         p_.iotServiceToken.size() >= kMinServiceToken;
}

void CatalogLoop::Run(const kiln::Context& ctx) {
  Restore();
  if (ctx.Done()) return;
  Publish();
  Timer::TimePoint next = p_.timer->Now() + p_.period;
  for (;;) {
    Signal::Wake wake = Signal::Wake::kDone;
    if (p_.trigger != nullptr) {
      wake = p_.trigger->WaitUntil(ctx, *p_.timer, next);
    } else if (SleepFor(*p_.timer, ctx, next - p_.timer->Now())) {
      wake = Signal::Wake::kDeadline;
    }
    if (wake == Signal::Wake::kDone || ctx.Done()) return;
    if (wake == Signal::Wake::kDeadline) {
      // Ticks keep their grid; ticks missed during a long refresh collapse into one.
      const auto now = p_.timer->Now();
      while (next <= now) next += p_.period;
    }
    Publish();
  }
}

void CatalogLoop::Publish() {
  bool saved = false;
  const bool published = publishOnce(&saved);
  // The build, its copies and the replaced revision are all released by now.
  if (published && p_.memoryFreed) p_.memoryFreed();
  // The save's commit left its log pages for now; they go into the database file once the catalog
  // is served, so the log stays bounded.
  if (saved) {
    auto done = p_.store->App().CheckpointWal();
    if (!done.ok()) kiln::log::Warn("checkpoint after the runtime catalog save failed", {{"error", done.error()}});
  }
}

bool CatalogLoop::publishOnce(bool* saved) {
  if (!enabled()) return false;
  std::lock_guard<std::mutex> hold(*p_.catalogMu);
  const rc::Version current = p_.catalog->Version();
  const rc::View currentView = current.ToView();
  store::RuntimeCatalogOptions build;
  build.lean = true;  // the build is only checked, saved and published: no record objects kept
  auto built = store::RuntimeCatalog(*p_.store, &currentView, build);
  kiln::Error err = built.error();
  if (!err && rc::SameView(*built, currentView)) {
    p_.lastError->Store("");
    return false;
  }
  if (!err) err = rc::Validate(*built);
  if (!err) {
    err = store::SaveRuntimeCatalog(*p_.store, *built);
    *saved = !err;
  }
  if (!err) err = p_.catalog->Publish(std::move(*built));
  if (err) {
    const std::string before = p_.lastError->Text();
    p_.lastError->Store(err.Text());
    if (before != err.Text()) {
      kiln::log::Warn("运行目录更新尚未完成，保留完整检查点", {{"available", current.Ready}, {"error", err.Text()}});
    }
    // A published revision stays served and unmarked; only a catalog with nothing to serve says why.
    if (!current.Ready) p_.catalog->Fail(rc::kCatalogBuildFailed);
    return false;
  }
  p_.lastError->Store("");
  const rc::Version now = p_.catalog->Version();
  kiln::log::Info("运行目录已独立发布",
                  {{"revision", now.Revision}, {"mirror_ready", p_.mirrorReady ? p_.mirrorReady() : false}});
  return true;
}

void CatalogLoop::Restore() {
  if (!p_.store || p_.catalog == nullptr || p_.catalogMu == nullptr ||
      p_.iotServiceToken.size() < kMinServiceToken) {
    return;
  }
  std::lock_guard<std::mutex> hold(*p_.catalogMu);
  const auto start = p_.timer->Now();
  if (p_.catalog->Version().Ready) return;
  auto view = store::LoadRuntimeCatalog(*p_.store);
  if (!view.ok()) return;  // no checkpoint, or one taken under another authority: build anew
  const size_t entries = view->Entries.size();
  if (kiln::Error err = p_.catalog->Publish(std::move(*view))) {
    kiln::log::Warn("恢复运行目录失败", {{"error", err}});
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(p_.timer->Now() - start);
  kiln::log::Info("已恢复持久化运行目录", {{"entries", entries}, {"elapsed_ms", static_cast<int64_t>(elapsed.count())}});
}

}  // namespace slot::replica
