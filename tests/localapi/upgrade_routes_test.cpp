/*
 * Sends device requests to the upgrade routes and compares the replies with what a scripted
 * upstream received. The resolve, file and cleanup routes use the upstream operation of the same
 * name, while native-targets takes a user token and an input out of its JSON body and calls the
 * targets operation with them. Bodies are checked first, then the sync manifest, and only then is
 * anything sent. The tests follow a request along that path and back: size limits, forwarded bytes
 * and headers, relayed reply headers, and upstream failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_rig.h"

namespace slot::localapi::testing {
namespace {

// Records what reached an upstream upgrade operation and answers as scripted.
void scriptUpgrade(DeviceRig& h, std::string operation, sim::Response reply) {
  // The reply is captured by copy because the handler runs after this function has returned.
  h.up.Handle("POST", "/api/qeva/v1/upgrade-execution/" + operation, [reply](const sim::Request&) { return reply; });
}

// input is pasted in as JSON, not quoted as a string, so "null" becomes a JSON null.
// targetsBody(3) gives a token of "ttt" and an input object.
std::string targetsBody(std::size_t tokenBytes, std::string input = "{\"device\":\"d\"}") {
  return R"({"user_token":")" + std::string(tokenBytes, 't') + R"(","input":)" + input + "}";
}

// A native targets body of exactly `size` bytes (the input is a padded text).
std::string targetsBodyOfSize(std::size_t size) {
  // The head takes 29 bytes and the tail 2, so a size of 262144 needs 262113 filler bytes. A size
  // below 31 would wrap around in the unsigned subtraction.
  std::string head = R"({"user_token":"tok","input":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'i') + tail;
}

TEST(UpgradeBodies, SizeBoundaries) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;  // 200: forwarded
    std::string message;
  };
  // The limits are inclusive: 65536 bytes for the three plain routes, 262144 for native-targets
  // and 16384 for the user token. The plain routes accept a body of x characters, so they do not
  // require JSON. For native-targets a null input counts as present, while a missing one is
  // refused.
  const Case cases[] = {
      {"resolve 65536", "/api/slot/v1/iot/upgrade/resolve", std::string(65536, 'x'), 200, ""},
      {"resolve 65537", "/api/slot/v1/iot/upgrade/resolve", std::string(65537, 'x'), 400, "升级请求体无效或过大"},
      {"cleanup 65537", "/api/slot/v1/iot/upgrade/cleanup", std::string(65537, 'x'), 400, "升级请求体无效或过大"},
      {"file 65537", "/api/slot/v1/iot/upgrade/file", std::string(65537, 'x'), 400, "升级请求体无效或过大"},
      {"targets 262144", "/api/slot/v1/iot/upgrade/native-targets", targetsBodyOfSize(262144), 200, ""},
      {"targets 262145", "/api/slot/v1/iot/upgrade/native-targets", targetsBodyOfSize(262145), 400, "请求体无效或过大"},
      {"user token 16384", "/api/slot/v1/iot/upgrade/native-targets", targetsBody(16384), 200, ""},
      {"user token 16385", "/api/slot/v1/iot/upgrade/native-targets", targetsBody(16385), 400,
       "缺少用户令牌或目标参数"},
      {"input null", "/api/slot/v1/iot/upgrade/native-targets", targetsBody(3, "null"), 200, ""},
      {"input missing", "/api/slot/v1/iot/upgrade/native-targets", R"({"user_token":"tok"})", 400,
       "缺少用户令牌或目标参数"},
      {"user token empty", "/api/slot/v1/iot/upgrade/native-targets", targetsBody(0), 400, "缺少用户令牌或目标参数"},
      {"user token null", "/api/slot/v1/iot/upgrade/native-targets", R"({"user_token":null,"input":1})", 400,
       "缺少用户令牌或目标参数"},
      {"user token a number", "/api/slot/v1/iot/upgrade/native-targets", R"({"user_token":1,"input":1})", 400,
       "缺少用户令牌或目标参数"},
      {"not JSON", "/api/slot/v1/iot/upgrade/native-targets", "user_token=tok", 400, "缺少用户令牌或目标参数"},
      {"trailing data", "/api/slot/v1/iot/upgrade/native-targets", targetsBody(3) + "{}", 400,
       "缺少用户令牌或目标参数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig h;
    // The upstream operation is called targets although the device route is native-targets.
    for (std::string op : {"resolve", "file", "cleanup", "targets"}) scriptUpgrade(h, op, sim::Response::Data("{}"));
    auto r = h.Device("POST", c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    const auto seen = h.up.RequestsTo(sim::Endpoint::kUpgradeExecution);
    if (c.status == 200) {
      EXPECT_EQ(seen.size(), 1u);
    } else {
      EXPECT_EQ(Code(r), "INVALID_BODY");
      EXPECT_EQ(Message(r), c.message);
      // A refused body must not reach the upstream at all.
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST(UpgradeBodies, WhatTheUpstreamReceives) {
  DeviceRig h;
  for (std::string op : {"resolve", "targets"}) scriptUpgrade(h, op, sim::Response::Data("{}"));
  // The uneven spacing and the 1.10 would change if the body were parsed and written out again, so
  // equality proves that the bytes are passed through.
  const std::string body = R"({"artifact": "a-1",  "n": 1.10})";
  auto r = h.Device("POST", "/api/slot/v1/iot/upgrade/resolve?x=1", body);
  ASSERT_EQ(r.status, 200);
  auto seen = h.up.RequestsTo(sim::Endpoint::kUpgradeExecution);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/qeva/v1/upgrade-execution/resolve");
  // The query x=1 sent by the device is dropped.
  EXPECT_EQ(seen[0].raw_query, "");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].HeaderValue("X-QEVA-Source"), "qeva_terminal");
  EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "application/json");
  // The device's own token must not leave for the upstream. value_or covers the case of no
  // Authorization header.
  EXPECT_NE(seen[0].HeaderValue("Authorization").value_or(""), "Bearer " + kDeviceToken);

  // Without this the resolve request would still be counted below.
  h.up.ClearRequests();
  // The input is forwarded exactly as it was spelled inside the envelope, spacing included.
  const std::string input = "{ \"device\" : [1.10, 2] }";
  r = h.Device("POST", "/api/slot/v1/iot/upgrade/native-targets",
               R"({"ignored":true,"input":)" + input + R"(,"user_token":"user-upstream-token"})");
  ASSERT_EQ(r.status, 200) << r.body;
  seen = h.up.RequestsTo(sim::Endpoint::kUpgradeExecution);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/qeva/v1/upgrade-execution/targets");
  EXPECT_EQ(seen[0].body, input);
  // The user token from the body becomes the bearer; the unknown member "ignored" has no effect.
  EXPECT_EQ(seen[0].HeaderValue("Authorization"), "Bearer user-upstream-token");
  EXPECT_EQ(seen[0].HeaderValue("X-QEVA-Source"), "qeva_terminal");
  EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].HeaderValue("Idempotency-Key"));
  EXPECT_FALSE(seen[0].HeaderValue("X-Request-ID"));
  EXPECT_EQ(h.replica.triggers, 0);
}

TEST(UpgradeBodies, BodyCheckedBeforeTheManifest) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  // An oversized or incomplete body answers 400 even though the manifest is not ready, which fixes
  // the order of the two checks.
  const Case cases[] = {
      {"/api/slot/v1/iot/upgrade/resolve", std::string(65537, 'x'), 400, "INVALID_BODY"},
      {"/api/slot/v1/iot/upgrade/resolve", "{}", 503, "SYNC_NOT_READY"},
      {"/api/slot/v1/iot/upgrade/file", "{}", 503, "SYNC_NOT_READY"},
      {"/api/slot/v1/iot/upgrade/cleanup", "{}", 503, "SYNC_NOT_READY"},
      {"/api/slot/v1/iot/upgrade/native-targets", R"({"user_token":"t"})", 400, "INVALID_BODY"},
      {"/api/slot/v1/iot/upgrade/native-targets", targetsBody(3), 503, "SYNC_NOT_READY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.code);
    // With an empty appCode the manifest is not ready, so a body that passes its check ends in
    // 503.
    DeviceRig h({.appCode = ""});
    auto r = h.Device("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Code(r), c.code);
    if (c.status == 503) {
      EXPECT_EQ(Message(r), "应用同步清单尚未就绪");
    }
    EXPECT_TRUE(h.up.Requests().empty());
  }
}

TEST(UpgradeBodies, ContentDigestOnlyOnADeliveredFile) {
  struct Case {
    std::string name;
    std::string route;
    std::string op;
    sim::Response reply;
    // An empty string means the header is present but has no value, as for a file whose upstream
    // reply named no digest.
    std::optional<std::string> digest;  // nullopt: the answer has no such header
  };
  sim::Response withDigest = sim::Response::Json(200, "bytes");
  withDigest.headers.push_back({"X-Content-SHA256", "abc123"});
  sim::Response withoutDigest = sim::Response::Json(200, "bytes");
  // Assigning the whole list replaces the headers set by Json, which also gives this case a
  // different content type to relay.
  withoutDigest.headers = {{"Content-Type", "application/octet-stream"}};
  sim::Response refusedWithDigest = sim::Response::Error(404, "NOT_FOUND", "无");
  refusedWithDigest.headers.push_back({"X-Content-SHA256", "abc123"});
  const Case cases[] = {
      {"file with digest", "file", "file", withDigest, "abc123"},
      {"file without digest", "file", "file", withoutDigest, ""},
      {"file refused", "file", "file", refusedWithDigest, std::nullopt},
      {"resolve", "resolve", "resolve", withDigest, std::nullopt},
      {"cleanup", "cleanup", "cleanup", withDigest, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig h;
    scriptUpgrade(h, c.op, c.reply);
    auto r = h.Device("POST", "/api/slot/v1/iot/upgrade/" + c.route, "{}");
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.body, c.reply.body);
    // Presence is checked apart from the value, because an empty digest and an absent one are
    // different results.
    EXPECT_EQ(r.headers.Has("X-Content-SHA256"), c.digest.has_value());
    if (c.digest) {
      EXPECT_EQ(r.headers.Get("X-Content-SHA256"), *c.digest);
    }
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    std::string ct;
    for (const auto& hd : c.reply.headers) {
      if (hd.name == "Content-Type") ct = hd.value;
    }
    EXPECT_EQ(r.headers.Get("Content-Type"), ct);
  }
}

TEST(UpgradeBodies, UpstreamFailuresAndRedirects) {
  DeviceRig h;
  sim::Response redirect = sim::Response::Empty(302);
  redirect.headers.push_back({"Location", "http://elsewhere.invalid/"});
  scriptUpgrade(h, "targets", redirect);
  auto r = h.Device("POST", "/api/slot/v1/iot/upgrade/native-targets", targetsBody(3));
  EXPECT_EQ(r.status, 302) << "a redirect is relayed, not followed";
  // The device learns the status but not the target.
  EXPECT_FALSE(r.headers.Has("Location"));

  // From here on the upstream does not answer, so both routes must turn the failed call into a
  // 502, each with its own code and message.
  h.up.Stop();
  r = h.Device("POST", "/api/slot/v1/iot/upgrade/native-targets", targetsBody(3));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "QEVA_UPGRADE_AUTH_FAILED");
  EXPECT_EQ(Message(r), "升级权限验证服务暂不可用");
  r = h.Device("POST", "/api/slot/v1/iot/upgrade/resolve", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "QEVA_UPGRADE_EXECUTION_FAILED");
  EXPECT_EQ(Message(r), "QEVA升级执行授权服务暂不可用");
}

}  // namespace
}  // namespace slot::localapi::testing
