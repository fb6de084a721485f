/*
 * Checks the route table as plain data, then by dispatch through a router whose handlers echo
 * their own pattern, and last through the handlers that a Rig serves. RouteToPatterns links these
 * steps: the reply body is the pattern that answered, so a test can see which row won without
 * running a real handler. The handler test first proves on the echo router that the path built by
 * PathOf lands on its own row, and only then sends it to the Rig. The probe and status tests
 * compare each reply with the Rig's replica, whose ready flag they switch between requests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "localapi/routes.h"
#include "login_harness.h"
#include "mini_site.h"

namespace slot::localapi::testing {
namespace {

TEST(RouteTable, EveryRowRegistersOnce) {
  // The row count is pinned, so adding or removing a route means changing this number too.
  EXPECT_EQ(RouteTable().size(), 66u);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& row : RouteTable()) {
    // The key is the pair of method and pattern: one pattern may serve several methods, but a
    // repeated pair makes insert return false and names the row.
    EXPECT_TRUE(seen.insert({row.method, row.pattern}).second) << row.method << " " << row.pattern;
  }
  // Putting the whole table into one router lets the router object to rows it cannot hold side by
  // side. Its error is read once after the loop, and these handlers are never called.
  kiln::http::Router router;
  for (const auto& row : RouteTable()) router.Route(row.method, row.pattern, [](kiln::http::RequestEvent&) {
      return kiln::Error();
    });
  EXPECT_FALSE(router.Err()) << router.Err().Text();
}

// Routes by the table alone: each route answers with its own pattern.
void RouteToPatterns(kiln::http::Router& router) {
  for (const auto& row : RouteTable()) {
    // The handler runs after this iteration has ended, so it captures its own copy of the text.
    std::string pattern(row.pattern);
    router.Route(row.method, row.pattern, [pattern](kiln::http::RequestEvent& e) {
      return e.Blob(200, "text/plain", pattern);
    });
  }
}

TEST(RouteTable, MostSpecificPatternWins) {
  kiln::http::Router router;
  RouteToPatterns(router);
  struct Case {
    std::string method;
    std::string path;
    std::string pattern;  // of the row that answers; empty: the framework's not-found reply
  };
  // Literal segments win over captures, and captures over the rest pattern. POST .../auth/other
  // has no row of its own and falls to {path...}, which also takes the unmatched PUT, PATCH and
  // DELETE cases, while GET .../a/b/c gets a 404.
  const Case cases[] = {
      {"POST", "/api/qeva/v1/auth/password", "/api/qeva/v1/auth/password"},
      {"POST", "/api/qeva/v1/auth/password/initial", "/api/qeva/v1/auth/password/initial"},
      {"POST", "/api/qeva/v1/auth/refresh", "/api/qeva/v1/auth/refresh"},
      {"POST", "/api/qeva/v1/auth/logout", "/api/qeva/v1/auth/logout"},
      {"POST", "/api/qeva/v1/auth/other", "/api/qeva/v1/{path...}"},
      {"GET", "/api/qeva/v1/users/me", "/api/qeva/v1/users/me"},
      {"GET", "/api/qeva/v1/users/me/context", "/api/qeva/v1/users/me/context"},
      {"GET", "/api/qeva/v1/users/me/hotels", "/api/qeva/v1/users/me/hotels"},
      {"GET", "/api/qeva/v1/users/me/hotels/h1/roles", "/api/qeva/v1/users/me/hotels/{hotel}/roles"},
      {"POST", "/api/qeva/v1/users/me", "/api/qeva/v1/{path...}"},
      {"PATCH", "/api/qeva/v1/users/me", "/api/qeva/v1/{path...}"},
      {"PUT", "/api/qeva/v1/a/b/c/d", "/api/qeva/v1/{path...}"},
      {"DELETE", "/api/qeva/v1/users/me", "/api/qeva/v1/{path...}"},
      {"GET", "/api/qeva/v1/iot/x", "/api/qeva/v1/iot/{resource}"},
      {"GET", "/api/qeva/v1/iot/x/y", "/api/qeva/v1/iot/{resource}/{id}"},
      {"GET", "/api/qeva/v1/rooms", "/api/qeva/v1/{resource}"},
      {"GET", "/api/qeva/v1/rooms/r1", "/api/qeva/v1/{resource}/{id}"},
      {"GET", "/api/qeva/v1/dictionaries", "/api/qeva/v1/dictionaries"},
      {"GET", "/api/qeva/v1/dictionaries/d1", "/api/qeva/v1/dictionaries/{id}"},
      {"GET", "/api/qeva/v1/dictionaries/d1/values", "/api/qeva/v1/dictionaries/{id}/values"},
      {"GET", "/api/qeva/v1/configuration/x", "/api/qeva/v1/configuration/{resource}"},
      {"GET", "/api/qeva/v1/infrared/types", "/api/qeva/v1/infrared/types"},
      {"GET", "/api/qeva/v1/infrared/code-versions/7", "/api/qeva/v1/infrared/code-versions/{id}"},
      {"POST", "/api/qeva/v1/infrared/code-versions/7/delivery-preview",
       "/api/qeva/v1/infrared/code-versions/{id}/delivery-preview"},
      {"POST", "/api/qeva/v1/infrared/code-versions/7", "/api/qeva/v1/{path...}"},
      {"POST", "/api/qeva/v1/zanto-space-commands/open", "/api/qeva/v1/zanto-space-commands/{operation}"},
      {"GET", "/api/qeva/v1/zanto-space-capabilities", "/api/qeva/v1/zanto-space-capabilities"},
      {"POST", "/api/slot/internal/v1/sso/state-get", "/api/slot/internal/v1/sso/{operation}"},
      {"POST", "/api/slot/internal/v1/spa/op", "/api/slot/internal/v1/spa/{operation}"},
      {"GET", "/healthz", "/healthz"},
      {"GET", "/readyz", "/readyz"},
      {"GET", "/syncz", "/syncz"},
      {"GET", "/api/slot/v1/status", "/api/slot/v1/status"},
      {"GET", "/api/slot/v1/tables", "/api/slot/v1/tables"},
      {"GET", "/api/slot/v1/tables/t/records", "/api/slot/v1/tables/{table}/records"},
      {"GET", "/api/slot/v1/tables/t/records/r", "/api/slot/v1/tables/{table}/records/{id}"},
      {"GET", "/api/slot/v1/upgrade-assets/a/b", "/api/slot/v1/upgrade-assets/{path...}"},
      {"POST", "/api/slot/v1/iot/upgrade/file", "/api/slot/v1/iot/upgrade/file"},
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
    if (c.pattern.empty()) {
      EXPECT_EQ(r.status, 404);
      // The framework's own shape, not the envelope.
      json::value v = r.JSON();
      // The assertion ends the test here, so the lookups below run only on an object.
      ASSERT_TRUE(v.is_object()) << r.body;
      EXPECT_EQ(v.at("status"), 404);
      EXPECT_FALSE(v.as_object().contains("error"));
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.pattern);
  }
}

// A path that the row's pattern matches: each capture filled with "x1", a rest with "a/b".
std::string PathOf(std::string_view pattern) {
  // For example, /api/slot/v1/tables/{table}/records/{id} becomes
  // /api/slot/v1/tables/x1/records/x1. Each opening brace needs its closing one.
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      out += pattern[i++];
      continue;
    }
    const size_t close = pattern.find('}', i);
    // The piece tested stops before the closing brace, so "{path...}" is seen as "{path..." and
    // ends with the dots.
    out += pattern.substr(i, close - i).ends_with("...") ? "a/b" : "x1";
    i = close + 1;
  }
  return out;
}

// Walks the table as the API registers it: every row names a handler and reaches it, so none
// answers 501 "NOT_IMPLEMENTED".
TEST(Register, EveryRowReachesItsHandler) {
  kiln::http::Router byTable;
  RouteToPatterns(byTable);
  // Declared before the Rig that takes its address, so it is destroyed after it.
  FakeMirror mirror;
  Rig h(4096, nullptr, &mirror);
  for (const auto& row : RouteTable()) {
    const std::string path = PathOf(row.pattern);
    SCOPED_TRACE(std::string(row.method) + " " + path);
    kiln::http::InProcessRequest req;
    req.method = std::string(row.method);
    req.target = path;
    // The path is this row's, not a more specific one's.
    ASSERT_EQ(kiln::http::ServeInProcess(byTable, req).body, row.pattern);
    ASSERT_NE(row.handler, nullptr);

    // No body and no headers are given, so a refusal is a fine answer here. Only the 501 with this
    // code fails the row.
    auto r = h.Do(std::string(row.method), path);
    const bool notImplemented = r.status == 501 && Code(r) == "NOT_IMPLEMENTED";
    EXPECT_FALSE(notImplemented) << r.status << " " << r.body;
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
    // The replica's own probe fields are the base. "sync_ready" follows the flag, while "ready"
    // stays true in both rounds: a replica that is not ready does not make /readyz fail.
    json::object want = h.replica.ProbeStatus();
    want["sync_ready"] = ready;
    want["ready"] = true;
    want["status"] = "ready";
    EXPECT_EQ(readyz.JSON(), want);
    // Comparing the text as well pins the order of the keys and the final newline.
    EXPECT_EQ(readyz.body, std::string(R"({"last_error":"","platform":"linux","plugin_version":"test","ready":true,)") +
                               R"("status":"ready","sync_ready":)" + (ready ? "true" : "false") +
                               R"(,"syncing":false})" + "\n");

    auto syncz = h.Do("GET", "/syncz");
    // This is the probe that turns to 503 while the replica is not ready.
    EXPECT_EQ(syncz.status, ready ? 200 : 503);
    EXPECT_EQ(syncz.JSON(), h.replica.ProbeStatus());

    for (const auto* r : {&health, &readyz, &syncz}) {
      EXPECT_TRUE(r->headers.Get("X-Request-ID").empty());
      // Sixteen characters are exactly "application/json", so a charset after it is accepted.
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

  // One extra character on a token that was just issued must be enough to refuse it.
  auto refused = h.Do("GET", "/api/slot/v1/status", "", {{"Authorization", "Bearer " + h.SignedIn() + "x"}});
  EXPECT_EQ(refused.status, 401);

  auto r = h.Do("GET", "/api/slot/v1/status", "", {{"Authorization", "Bearer " + h.SignedIn(kUser, false)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.Get("X-Request-ID").empty());
  json::value v = r.JSON();
  EXPECT_EQ(v, h.replica.Status());
  const json::object& table = v.at("tables").at(0).as_object();
  // These keys are capitalised in the reply, so renaming one would break its readers.
  for (std::string_view key : {"Table", "Applied", "Target", "Cursor", "Status", "LastError", "LastSync"}) {
    EXPECT_TRUE(table.contains(key)) << key;
  }
  // Reading the status must not start a sync; the count covers all three requests above.
  EXPECT_EQ(h.replica.triggers, 0);
}

}  // namespace
}  // namespace slot::localapi::testing
