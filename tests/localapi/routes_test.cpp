#include <gtest/gtest.h>

#include <set>

#include "localapi/routes.h"
#include "login_harness.h"

namespace slot::localapi::testing {
namespace {

TEST(RouteTable, EveryRowRegistersOnce) {
  EXPECT_EQ(RouteTable().size(), 66u);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& row : RouteTable()) {
    EXPECT_TRUE(seen.insert({row.method, row.pattern}).second) << row.method << " " << row.pattern;
  }
  kiln::http::Router router;
  for (const auto& row : RouteTable()) router.Route(row.method, row.pattern, [](kiln::http::RequestEvent&) {
      return kiln::Error();
    });
  EXPECT_FALSE(router.Err()) << router.Err().Text();
}

// Dispatch by the table alone: each route answers with its handler's name.
TEST(RouteTable, MostSpecificPatternWins) {
  kiln::http::Router router;
  for (const auto& row : RouteTable()) {
    std::string name(row.handler);
    router.Route(row.method, row.pattern, [name](kiln::http::RequestEvent& e) {
      return e.Blob(200, "text/plain", name);
    });
  }
  struct Case {
    std::string method;
    std::string path;
    std::string handler;  // empty: the framework's not-found reply
  };
  const Case cases[] = {
      {"POST", "/api/qeva/v1/auth/password", "login"},
      {"POST", "/api/qeva/v1/auth/password/initial", "setupInitialPassword"},
      {"POST", "/api/qeva/v1/auth/refresh", "refreshRememberedLogin"},
      {"POST", "/api/qeva/v1/auth/logout", "revokeRememberedLogin"},
      {"POST", "/api/qeva/v1/auth/other", "proxyWrite"},
      {"GET", "/api/qeva/v1/users/me", "me"},
      {"GET", "/api/qeva/v1/users/me/context", "context"},
      {"GET", "/api/qeva/v1/users/me/hotels", "hotels"},
      {"GET", "/api/qeva/v1/users/me/hotels/h1/roles", "hotelUserRoles"},
      {"POST", "/api/qeva/v1/users/me", "proxyWrite"},
      {"PATCH", "/api/qeva/v1/users/me", "proxyWrite"},
      {"PUT", "/api/qeva/v1/a/b/c/d", "proxyWrite"},
      {"DELETE", "/api/qeva/v1/users/me", "hardDeleteRefusal"},
      {"GET", "/api/qeva/v1/iot/x", "iotDisplayRead"},
      {"GET", "/api/qeva/v1/iot/x/y", "iotDisplayRead"},
      {"GET", "/api/qeva/v1/rooms", "resourceList"},
      {"GET", "/api/qeva/v1/rooms/r1", "resourceGet"},
      {"GET", "/api/qeva/v1/dictionaries", "dictionaryList"},
      {"GET", "/api/qeva/v1/dictionaries/d1", "dictionaryGet"},
      {"GET", "/api/qeva/v1/dictionaries/d1/values", "dictionaryValueList"},
      {"GET", "/api/qeva/v1/configuration/x", "configurationList"},
      {"GET", "/api/qeva/v1/infrared/types", "infraredRead"},
      {"GET", "/api/qeva/v1/infrared/code-versions/7", "infraredRead"},
      {"POST", "/api/qeva/v1/infrared/code-versions/7/delivery-preview", "infraredRead"},
      {"POST", "/api/qeva/v1/infrared/code-versions/7", "proxyWrite"},
      {"POST", "/api/qeva/v1/zanto-space-commands/open", "zantoSpaceCommand"},
      {"GET", "/api/qeva/v1/zanto-space-capabilities", "zantoSpaceCapabilities"},
      {"POST", "/api/slot/internal/v1/sso/state-get", "sso"},
      {"POST", "/api/slot/internal/v1/spa/op", "spaStorage"},
      {"GET", "/healthz", "healthz"},
      {"GET", "/readyz", "readyz"},
      {"GET", "/syncz", "syncz"},
      {"GET", "/api/slot/v1/status", "status"},
      {"GET", "/api/slot/v1/tables", "tableList"},
      {"GET", "/api/slot/v1/tables/t/records", "tableRecords"},
      {"GET", "/api/slot/v1/tables/t/records/r", "tableRecord"},
      {"GET", "/api/slot/v1/upgrade-assets/a/b", "artifactGateway"},
      {"POST", "/api/slot/v1/iot/upgrade/file", "upgradeExecutionFile"},
      {"GET", "/api/slot/v1/tables/", ""},
      {"GET", "/api/slot/v1/nothing", ""},
      {"POST", "/api/slot/internal/v1/sso/a/b", ""},
      {"GET", "/api/qeva/v1/a/b/c", ""},
      {"DELETE", "/api/slot/v1/status", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    kiln::http::InProcessRequest req;
    req.method = c.method;
    req.target = c.path;
    auto r = kiln::http::ServeInProcess(router, req);
    if (c.handler.empty()) {
      EXPECT_EQ(r.status, 404);
      // The framework's own shape, not the envelope.
      json::value v = r.JSON();
      ASSERT_TRUE(v.is_object()) << r.body;
      EXPECT_EQ(v.at("status"), 404);
      EXPECT_FALSE(v.as_object().contains("error"));
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.handler);
  }
}

TEST(Register, BindsBuiltHandlersAndHoldsThePlaceOfTheRest) {
  Rig h;
  auto health = h.Do("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  auto pending = h.Do("GET", "/api/qeva/v1/rooms");
  EXPECT_EQ(pending.status, 501);
  EXPECT_EQ(Code(pending), "NOT_IMPLEMENTED");
  for (const auto& row : RouteTable()) {
    if (row.handler == "login" || row.handler == "proxyWrite" || row.handler == "sso" || row.handler == "healthz") {
      EXPECT_TRUE(HandlerBuilt(row.handler));
    }
  }
}

TEST(Probes, Shapes) {
  Rig h;
  auto health = h.Do("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    h.replica.ready = ready;
    auto readyz = h.Do("GET", "/readyz");
    EXPECT_EQ(readyz.status, 200);
    json::object want = h.replica.ProbeStatus();
    want["sync_ready"] = ready;
    want["ready"] = true;
    want["status"] = "ready";
    EXPECT_EQ(readyz.JSON(), want);
    EXPECT_EQ(readyz.body, std::string(R"({"last_error":"","platform":"linux","plugin_version":"test","ready":true,)") +
                               R"("status":"ready","sync_ready":)" + (ready ? "true" : "false") +
                               R"(,"syncing":false})" + "\n");

    auto syncz = h.Do("GET", "/syncz");
    EXPECT_EQ(syncz.status, ready ? 200 : 503);
    EXPECT_EQ(syncz.JSON(), h.replica.ProbeStatus());

    for (const auto* r : {&health, &readyz, &syncz}) {
      EXPECT_TRUE(r->headers.Get("X-Request-ID").empty());
      EXPECT_EQ(r->headers.Get("Content-Type").substr(0, 16), "application/json");
    }
  }
}

TEST(StatusRoute, NeedsAUserToken) {
  Rig h;
  auto anonymous = h.Do("GET", "/api/slot/v1/status");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(Code(anonymous), "AUTH_REQUIRED");
  EXPECT_EQ(Message(anonymous), "缺少访问令牌");

  auto refused = h.Do("GET", "/api/slot/v1/status", "", {{"Authorization", "Bearer " + h.SignedIn() + "x"}});
  EXPECT_EQ(refused.status, 401);

  auto r = h.Do("GET", "/api/slot/v1/status", "", {{"Authorization", "Bearer " + h.SignedIn(kUser, false)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.Get("X-Request-ID").empty());
  json::value v = r.JSON();
  EXPECT_EQ(v, h.replica.Status());
  const json::object& table = v.at("tables").at(0).as_object();
  for (std::string_view key : {"Table", "Applied", "Target", "Cursor", "Status", "LastError", "LastSync"}) {
    EXPECT_TRUE(table.contains(key)) << key;
  }
  EXPECT_EQ(h.replica.triggers, 0);
}

}  // namespace
}  // namespace slot::localapi::testing
