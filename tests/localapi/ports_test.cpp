#include <gtest/gtest.h>

#include <type_traits>

#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/ports.h"
#include "replica/manager.h"

// The replication manager plugs into the handlers through the adapter as it is.
template class slot::localapi::ReplicationOf<slot::replica::Manager>;

namespace slot::localapi {
namespace {

TEST(Ports, ManagerAdapterIsAReplicationStatus) {
  EXPECT_TRUE((std::is_base_of_v<ReplicationStatus, ReplicationOf<replica::Manager>>));
}

// The probes over a replication manager that has not started: the process is up, the mirror is
// not ready.
TEST(Ports, ProbesOverTheManager) {
  replica::ManagerOptions options;
  options.buildStamps = [] { return boost::json::object{{"source_revision", "r1"}}; };
  replica::Manager manager(nullptr, nullptr, "1.2.3", config::Config{}, options);
  ReplicationOf<replica::Manager> replication(manager);
  APIDeps deps;
  deps.replica = &replication;
  API api(deps);
  kiln::http::Router router;
  api.Register(router);
  auto get = [&](std::string target) {
    kiln::http::InProcessRequest req;
    req.target = std::move(target);
    return kiln::http::ServeInProcess(router, req);
  };
  auto ready = get("/readyz");
  EXPECT_EQ(ready.status, 200);
  boost::json::object want = manager.ProbeStatus();
  EXPECT_EQ(want.at("ready"), false);
  want["sync_ready"] = false;
  want["ready"] = true;
  want["status"] = "ready";
  EXPECT_EQ(ready.JSON(), want) << ready.body;
  for (std::string_view key : {"syncing", "last_error", "plugin_version", "platform", "build",
                               "applied_manifest_version", "runtime_catalog"}) {
    EXPECT_TRUE(want.contains(key)) << key;
  }
  auto sync = get("/syncz");
  EXPECT_EQ(sync.status, 503);
  EXPECT_EQ(sync.JSON(), manager.ProbeStatus());
}

}  // namespace
}  // namespace slot::localapi
