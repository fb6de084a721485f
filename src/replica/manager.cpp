#include "replica/manager.h"

#include <algorithm>
#include <set>

#include "buildinfo/buildinfo.h"
#include "kiln/core/ascii.h"
#include "kiln/core/log.h"
#include "replica/catalog_loop.h"
#include "upstream/errors.h"

namespace slot::replica {

const kiln::Error& ErrSyncSuperseded() {
  static const kiln::Error& e = kiln::Error::Immortal("synchronization superseded after committed page");
  return e;
}

bool IsLoginTable(std::string_view table) {
  return std::find(std::begin(kLoginTables), std::end(kLoginTables), table) != std::end(kLoginTables);
}

std::vector<upstream::Table> LoginFirstTables(const std::vector<upstream::Table>& tables) {
  std::vector<upstream::Table> out(tables);
  std::stable_partition(out.begin(), out.end(), [](const upstream::Table& t) { return IsLoginTable(t.Collection); });
  return out;
}

namespace {

std::set<std::string> audience(const std::vector<upstream::ConsumerApp>& apps) {
  std::set<std::string> out;
  for (const auto& a : apps) {
    auto id = kiln::TrimASCII(a.AppID);
    if (!id.empty()) out.emplace(id);
  }
  return out;
}

}  // namespace

bool SameDictionaryAudience(const std::vector<upstream::ConsumerApp>& a, const std::vector<upstream::ConsumerApp>& b) {
  return audience(a) == audience(b);
}

Manager::Manager(std::shared_ptr<upstream::Client> client, std::shared_ptr<const store::Store> store,
                 std::string version, config::Config cfg, ManagerOptions options)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      store_(std::move(store)),
      version_(version.empty() ? "dev" : std::move(version)),
      platform_(kPlatform),
      timer_(options.timer ? options.timer : &SteadyTimer()),
      clock_(options.clock ? options.clock : &kiln::SystemClock()),
      options_(std::move(options)) {
  if (store_) {
    upstream::Manifest m;
    if (!store_->Meta(store::kMetaManifest, m)) manifestVersion_.store(m.ManifestVersion);
  }
}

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
  tasks_.emplace_back([this, c] { loop(c); });
  tasks_.emplace_back([this, c] {
    if (client_) {
      client_->Events(c, [this](const upstream::Event& ev) { handleEvent(ev); });
    } else {
      c.Wait();
    }
  });
  tasks_.emplace_back([this, c] { statusLoop(c); });
}

void Manager::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> g(lifeMu_);
    cancel_();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

void Manager::Trigger() { trigger_.Notify(); }

}  // namespace slot::replica
