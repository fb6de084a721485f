#pragma once

// The local API as the device service sees it: the device token, a real mirror store holding the
// IoT authorization tables' states, the two catalog publishers on a stepped clock and the
// simulated upstream, served through the framework's in-process runner.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiln/core/timefmt.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/device.h"
#include "localapi/store_mirror.h"
#include "login_harness.h"
#include "runtimecatalog/publisher.h"
#include "sim/upstream.h"
#include "store_site.h"
#include "upstream/client.h"

namespace slot::localapi::testing {

inline const std::string kDeviceToken = "device-token-0123456789abcdef-0123456789";

struct DeviceRigOptions {
  std::string token = kDeviceToken;
  // How many of the IoT authorization tables (in their order) have a sync state.
  std::size_t syncedTables = kIoTAuthTables.size();
  std::string appCode = "qeva_terminal";  // empty: no manifest stored
  bool withCatalogs = true;
  std::int64_t maxBody = 4096;
  // The event stream's timings.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(20)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  // Declares further mirrored tables before the schema is applied.
  std::function<void(StoreSite&)> define;
};

class DeviceRig {
 public:
  explicit DeviceRig(DeviceRigOptions o = {}) : opts(std::move(o)) {
    EXPECT_FALSE(up.Start());
    config::Config cfg;
    cfg.QEVABaseURL = up.BaseURL();
    cfg.ClientID = up.ClientID();
    cfg.ClientSecret = up.ClientSecret();
    cfg.RequestTimeout = std::chrono::seconds(30);
    cfg.MaxResponseSize = 32 << 20;
    cfg.AllowInsecure = true;
    client = std::make_unique<upstream::Client>(cfg);

    EXPECT_FALSE(site.Err());
    for (std::size_t i = 0; i < opts.syncedTables; ++i) site.Define(std::string(kIoTAuthTables[i]), {{"x", "text"}});
    if (opts.define) opts.define(site);
    EXPECT_FALSE(site.Apply());
    if (!opts.appCode.empty()) {
      EXPECT_FALSE(site.SetManifestAppCode(opts.appCode));
    }
    mirror = std::make_unique<StoreMirror>(site.Store());

    APIDeps d;
    d.client = client.get();
    d.replica = &replica;
    d.mirror = mirror.get();
    d.store = &site.Store();
    d.maxBody = opts.maxBody;
    d.iotToken = opts.token;
    d.catalogHeartbeat = opts.heartbeat;
    d.catalogWriteTimeout = opts.writeTimeout;
    if (opts.withCatalogs) {
      d.catalog = &runtime;
      d.dictionaryCatalog = &dictionary;
    }
    api = std::make_unique<API>(d);
    api->Register(router);
    EXPECT_FALSE(router.Err());
  }
  ~DeviceRig() { up.Stop(); }

  kiln::http::InProcessReply Do(std::string method, std::string target, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    kiln::http::InProcessRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return kiln::http::ServeInProcess(router, r);
  }
  // The same with the device token as bearer.
  kiln::http::InProcessReply Device(std::string method, std::string target, std::string body = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + kDeviceToken);
    return Do(std::move(method), std::move(target), std::move(body), std::move(headers));
  }

  DeviceRigOptions opts;
  sim::Upstream up;
  kiln::ManualClock clock;
  std::unique_ptr<upstream::Client> client;
  StoreSite site;
  std::unique_ptr<StoreMirror> mirror;
  FakeReplica replica;
  runtimecatalog::Publisher runtime{clock};
  runtimecatalog::Publisher dictionary{clock};
  std::unique_ptr<API> api;
  kiln::http::Router router;
};

inline runtimecatalog::View CatalogView(std::int64_t manifest, std::vector<std::string> ids = {}) {
  runtimecatalog::View v;
  v.SourceInstance = "inst-1";
  v.SourceGeneration = 7;
  v.ManifestVersion = manifest;
  v.TerminalID = "term-1";
  v.AppCode = "APP1";
  v.TableVersions = runtimecatalog::VersionMap{{"qeva_space_rooms", manifest}};
  for (auto& id : ids) {
    runtimecatalog::Entry e;
    e.Entity = "qeva_space_rooms";
    e.Data = boost::json::object{{"id", id}, {"manifest", manifest}};
    v.Entries.push_back(std::move(e));
  }
  return v;
}

}  // namespace slot::localapi::testing
