/*
 * Exercises the internal SSO endpoints by posting JSON to a Rig in process and checking status,
 * error code, headers and side effects. Three kinds of operation are covered: versioned state kept
 * locally, identity calls relayed upstream, and app-session, which also stores a login session.
 * The table tests for authentication, legacy identity and app sessions build a fresh Rig per case,
 * so those cases are independent. The state lifecycle and machine relay tests keep one Rig
 * throughout, so what one call leaves behind is visible to the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "localapi/sso.h"
#include "login_harness.h"

namespace slot::localapi::testing {
namespace {

// 64 characters is a length the state store accepts; StateLifecycle shows that 63 is answered with
// STATE_FAILED.
const std::string kKey(64, 'a');

// For state-put, version is the one the caller believes is stored: 0 creates, and 1 replaces
// version 1 with version 2. Get, consume and delete take the same body but succeed whatever
// version it names.
std::string stateBody(std::int64_t version, std::string key = kKey, std::int64_t expiresAt = 1900000000) {
  return json::serialize(json::object{{"kind", "identity"},
                                      {"key", key},
                                      {"payload", json::object{{"n", 1}}},
                                      {"expires_at", expiresAt},
                                      {"version", version}});
}

// Passing std::nullopt leaves the Authorization header out altogether, which is a different case
// from sending a wrong value.
kiln::http::InProcessReply callSSO(Rig& h, std::string_view op, std::string body,
                                   std::optional<std::string> authorization = "Bearer " + std::string(kServiceToken)) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (authorization) headers.emplace_back("Authorization", *authorization);
  return h.Do("POST", "/api/slot/internal/v1/sso/" + std::string(op), std::move(body), headers);
}

// A fresh Rig holds no state, so 404 STATE_NOT_FOUND is the sign that the caller got past
// authentication; 401 and 503 mean it was stopped before the lookup.
TEST(SSO, ServiceAuthentication) {
  const std::string token32(32, 'k');
  struct Case {
    std::string name;
    std::optional<std::string> configured;
    std::optional<std::string> authorization;
    int status;
    std::string code;
  };
  // A configured token of 31 bytes counts as not configured, even when the caller presents the
  // same 31 bytes; 32 is enough. The prefix is optional, but if sent it must be exactly "Bearer "
  // with one blank, since other letter case or extra blanks give 401.
  const Case cases[] = {
      {"unset", std::nullopt, "Bearer " + token32, 503, "SSO_NOT_CONFIGURED"},
      {"31 bytes", token32.substr(1), "Bearer " + token32.substr(1), 503, "SSO_NOT_CONFIGURED"},
      {"32 bytes", token32, "Bearer " + token32, 404, "STATE_NOT_FOUND"},
      {"without the prefix", token32, token32, 404, "STATE_NOT_FOUND"},
      {"lower-case prefix", token32, "bearer " + token32, 401, "SERVICE_AUTH_REQUIRED"},
      {"trailing blank", token32, "Bearer " + token32 + " ", 401, "SERVICE_AUTH_REQUIRED"},
      {"two blanks", token32, "Bearer  " + token32, 401, "SERVICE_AUTH_REQUIRED"},
      {"missing", token32, std::nullopt, 401, "SERVICE_AUTH_REQUIRED"},
      {"wrong", token32, "Bearer " + std::string(32, 'x'), 401, "SERVICE_AUTH_REQUIRED"},
      {"prefix of the token", token32, "Bearer " + token32.substr(0, 31), 401, "SERVICE_AUTH_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    // The environment changes after the Rig is built, so these cases pass only if the token is
    // read no earlier than the call.
    if (c.configured) {
      (void)h.env.Set(kSSOServiceTokenEnv, *c.configured);
    } else {
      (void)h.env.Unset(kSSOServiceTokenEnv);
    }
    auto r = callSSO(h, "state-get", stateBody(0), c.authorization);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
    // no-store appears only once authentication has passed; the 401 and 503 replies carry no
    // Cache-Control.
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.status == 404 ? "no-store" : "");
  }
}

TEST(SSO, BodyLimit) {
  Rig h;
  std::string exact = stateBody(0);
  // Trailing blanks are legal JSON whitespace, so the body reaches exactly kSSOMaxBody bytes and
  // still parses.
  exact.append(kSSOMaxBody - exact.size(), ' ');
  auto ok = callSSO(h, "state-put", exact);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // One byte over the limit. The state already exists at version 1, so a put with version 0 would
  // otherwise conflict with 409; getting 400 shows that the size is checked first.
  auto over = callSSO(h, "state-put", exact + " ");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(Code(over), "INVALID_BODY");
  EXPECT_EQ(Message(over), "参数过大");
  EXPECT_EQ(over.headers.Get("Cache-Control"), "no-store");
}

TEST(SSO, StateLifecycle) {
  struct Step {
    std::string op;
    std::string body;
    int status;
    std::string code;
    std::int64_t version;  // of the answered state
  };
  // The order matters, as each step builds on the state left by the earlier ones. Consume returns
  // version 2 and removes it, so a second consume finds nothing. The later put with version 0
  // answers 1 again: numbering restarts after removal, and the rejected puts in between stored
  // nothing. Delete succeeds with version 7 against a stored 1, and also when nothing is stored.
  // An unknown state- operation gives 400 for a malformed body but 500 for a valid one, so the
  // body is parsed before the operation is chosen.
  const Step steps[] = {
      {"state-put", stateBody(0), 200, "", 1},
      {"state-put", stateBody(0), 409, "STATE_CONFLICT", 0},
      {"state-put", stateBody(1), 200, "", 2},
      {"state-get", stateBody(0), 200, "", 2},
      {"state-consume", stateBody(0), 200, "", 2},
      {"state-consume", stateBody(0), 404, "STATE_NOT_FOUND", 0},
      {"state-put", stateBody(0, std::string(63, 'a')), 500, "STATE_FAILED", 0},
      {"state-foo", stateBody(0), 500, "STATE_FAILED", 0},
      {"state-", stateBody(0), 500, "STATE_FAILED", 0},
      {"state-foo", "[1]", 400, "INVALID_BODY", 0},
      {"state-put", R"({"kind":"identity","key":")" + kKey + R"(","version":"1"})", 400, "INVALID_BODY", 0},
      {"state-put", R"({"kind":"identity","key":5})", 400, "INVALID_BODY", 0},
      {"state-put", "{", 400, "INVALID_BODY", 0},
      {"state-put", stateBody(0), 200, "", 1},
      {"state-delete", stateBody(7), 200, "", 0},
      {"state-get", stateBody(0), 404, "STATE_NOT_FOUND", 0},
      {"state-delete", stateBody(0), 200, "", 0},
      {"nothing", stateBody(0), 404, "OPERATION_NOT_FOUND", 0},
  };
  Rig h;
  int i = 0;
  for (const auto& s : steps) {
    // Operations repeat in the table, so the index is needed to tell which step failed.
    SCOPED_TRACE(std::to_string(i++) + " " + s.op);
    auto r = callSSO(h, s.op, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    EXPECT_EQ(Code(r), s.code);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    if (s.status != 200) continue;
    const json::value d = r.JSON().at("data");
    EXPECT_EQ(d.at("version"), s.version);
    // Delete answers with version 0 and a null payload instead of the state it removed.
    if (s.op == "state-delete") {
      EXPECT_TRUE(d.at("payload").is_null());
      EXPECT_EQ(d.at("kind").as_string(), "");
    } else {
      EXPECT_EQ(d.at("payload"), (json::object{{"n", 1}}));
      EXPECT_EQ(d.at("key").as_string(), kKey);
      EXPECT_EQ(d.at("expires_at"), 1900000000);
    }
  }
  // State operations are served locally: the whole sequence must cause no upstream request.
  EXPECT_TRUE(h.up.Requests().empty());
}

TEST(SSO, LegacyIdentity) {
  struct Case {
    std::string name;
    // A function, because the token has to come from the same Rig that later receives the call.
    std::function<std::string(Rig&)> body;
    // Runs after body, so sign-in completes before the failure is set up.
    std::function<void(Rig&)> arrange;
    int status;
    std::string code;  // empty: the upstream's reply relayed
    std::string message;
    // Whether the request got as far as the upstream identity endpoint.
    bool sent;
  };
  auto withToken = [](std::string token, bool remember) {
    return json::serialize(json::object{{"token", token}, {"remember_login", remember}});
  };
  // A missing session and a session belonging to another user get the same code and message, so
  // the caller cannot tell them apart. The oversized reply is padded to 2 << 20 = 2097152 bytes
  // and becomes a 502 instead of being relayed.
  const Case cases[] = {
      {"body unreadable", [](Rig&) { return std::string("{"); }, [](Rig&) {}, 400, "INVALID_BODY", "会话参数无效",
       false},
      {"remember not a boolean", [](Rig& h) { return R"({"token":")" + h.SignedIn() + R"(","remember_login":"1"})"; },
       [](Rig&) {}, 400, "INVALID_BODY", "", false},
      {"token refused", [&](Rig& h) { return withToken(h.SignedIn() + "x", true); }, [](Rig&) {}, 401,
       "AUTH_REQUIRED", "", false},
      {"mirror lagging", [&](Rig& h) { return withToken(h.SignedIn(), true); },
       [](Rig& h) { h.verifier.laggingTable = "sys_auth_users"; }, 503, "AUTH_STATE_LAGGING", "", false},
      {"verifier unavailable", [&](Rig& h) { return withToken(h.SignedIn(), true); },
       [](Rig& h) { h.verifier.unavailable = true; }, 503, "AUTH_SERVICE_UNAVAILABLE", "", false},
      {"no login session", [&](Rig& h) { return withToken(h.SignedIn(kUser, false), true); }, [](Rig&) {}, 401,
       "SESSION_EXPIRED", "原会话已失效", false},
      {"another user's session", [&](Rig& h) { return withToken(h.SignedIn(kUser, true, kOtherUser), true); },
       [](Rig&) {}, 401, "SESSION_EXPIRED", "原会话已失效", false},
      {"relayed", [&](Rig& h) { return withToken(h.SignedIn(), true); }, [](Rig&) {}, 200, "", "", true},
      {"upstream refusal relayed", [&](Rig& h) { return withToken(h.SignedIn(), true); },
       [](Rig& h) { h.up.Fail(sim::Endpoint::kIdentityFromSession, 403, R"({"error":{"code":"NO"}})"); }, 403, "",
       "", true},
      {"upstream reply too large", [&](Rig& h) { return withToken(h.SignedIn(), true); },
       [](Rig& h) { h.up.AddFault({.endpoint = sim::Endpoint::kIdentityFromSession, .fault = {.pad_to = 2 << 20}}); },
       502, "IDENTITY_UPSTREAM_FAILED", "身份服务暂不可用", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    std::string body = c.body(h);
    c.arrange(h);
    auto r = callSSO(h, "legacy-identity", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A locally produced error carries X-Request-ID, while a relayed upstream reply does not, so
    // the header tells the two apart.
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
      EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
    } else {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_TRUE(r.headers.Get("X-Request-ID").empty());
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    // Identity checks never request a sync pass.
    EXPECT_EQ(h.replica.triggers, 0);
    auto sent = h.up.RequestsTo(sim::Endpoint::kIdentityFromSession);
    // Must be an ASSERT, because sent[0] is read below.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_TRUE(h.up.Requests().empty());
      continue;
    }
    // The caller's token is taken out of the forwarded body, and the stored session's upstream
    // token goes into the Authorization header instead. The case signed in once, so begin() is
    // that session.
    EXPECT_EQ(sent[0].body, R"({"remember_login":true})");
    EXPECT_EQ(sent[0].HeaderValue("X-QEVA-Source"), std::string(kApp));
    EXPECT_EQ(sent[0].HeaderValue("Authorization"), "Bearer " + h.sessions.sessions.begin()->second.UpstreamToken);
    EXPECT_EQ(sent[0].HeaderValue("Content-Type"), "application/json");
  }
}

TEST(SSO, MachineOperationsRelay) {
  Rig h;
  for (std::string op : {"authenticate", "password", "introspect", "apps", "revoke"}) {
    SCOPED_TRACE(op);
    // The Rig is shared by all five operations; without clearing, the count of one below would
    // fail from the second operation on.
    h.up.ClearRequests();
    const std::string body = R"({"username":"alice","password":"secret-pass","user_id":"user00000000001"})";
    auto r = callSSO(h, op, body);
    // One body is sent to every operation, so the exact status is left open here; what is checked
    // is the relaying.
    EXPECT_GT(r.status, 0);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_TRUE(r.headers.Get("X-Request-ID").empty());
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    auto sent = h.up.RequestsTo(sim::Endpoint::kIdentity);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].raw_path, "/api/qeva/v1/terminal/identity/" + op);
    // The body goes through unchanged, but the caller's service token is replaced by the machine
    // token. Unlike legacy-identity, no X-QEVA-Source is sent.
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[0].HeaderValue("Authorization"), "Bearer " + h.up.LastMachineToken());
    EXPECT_FALSE(sent[0].HeaderValue("X-QEVA-Source").has_value());
  }
  auto authenticated = callSSO(h, "authenticate", R"({"username":"alice","password":"secret-pass"})");
  EXPECT_EQ(authenticated.status, 200) << authenticated.body;
  auto refused = callSSO(h, "authenticate", R"({"username":"alice","password":"wrong"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.JSON().at("error").at("code").as_string(), "INVALID_CREDENTIALS");
  std::lock_guard<std::mutex> l(h.sessions.mu);
  // Even the successful authenticate call creates no local session; that is left to app-session.
  EXPECT_TRUE(h.sessions.sessions.empty());
}

TEST(SSO, AppSession) {
  const std::string body = R"({"user_id":"user00000000001","app_code":"qeva_terminal"})";
  auto scriptReply = [](Rig& h, std::string reply) {
    // The reply is captured by value because the handler runs after scriptReply has returned.
    h.up.Handle("POST", "/api/qeva/v1/terminal/identity/app-session",
                [reply](const sim::Request&) { return sim::Response::Json(200, reply); });
  };
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string body;
    int status;
    std::string code;  // empty: 200 or relayed
    std::string message;
  };
  // Lagging can be reported by the replica wait or by the token verifier. Both give 503
  // AUTH_STATE_LAGGING, so only the message shows which one stopped the call.
  const Case cases[] = {
      {"stored", [](Rig&) {}, body, 200, "", ""},
      {"upstream refusal relayed", [](Rig&) {}, R"({"user_id":"nobody","app_code":"qeva_terminal"})", 404, "", ""},
      {"reply not the envelope", [&](Rig& h) { scriptReply(h, R"({"data":"x"})"); }, body, 502,
       "IDENTITY_RESPONSE_INVALID", "身份响应无效"},
      {"token unreadable", [&](Rig& h) { scriptReply(h, R"({"data":{"access_token":"nope"}})"); }, body, 502,
       "IDENTITY_RESPONSE_INVALID", "身份令牌无效"},
      {"mirror lagging", [](Rig& h) { h.replica.lagging = true; }, body, 503, "AUTH_STATE_LAGGING",
       "权限副本尚未追平"},
      {"token refused", [](Rig& h) { h.verifier.laggingTable = "sys_auth_users"; }, body, 503, "AUTH_STATE_LAGGING",
       "本地权限数据正在同步，请稍后重试"},
      {"session not stored", [](Rig& h) { h.sessions.failPutSession = true; }, body, 500, "SESSION_SAVE_FAILED",
       "保存会话失败"},
      {"upstream reply too large",
       [](Rig& h) { h.up.AddFault({.endpoint = sim::Endpoint::kIdentity, .fault = {.pad_to = 2 << 20}}); }, body,
       502, "IDENTITY_UPSTREAM_FAILED", "身份服务暂不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    c.arrange(h);
    auto r = callSSO(h, "app-session", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
      EXPECT_EQ(Message(r), c.message);
    }
    // Declared after h, so the lock is released before the Rig and its mutex are destroyed at the
    // end of each iteration.
    std::lock_guard<std::mutex> l(h.sessions.mu);
    if (c.status != 200) {
      // No failure may leave a session behind, including those that occur after upstream has
      // issued a token.
      EXPECT_TRUE(h.sessions.sessions.empty());
      if (c.code.empty()) {
        // A relayed refusal brings no token, hence no versions for the replica to catch up to.
        EXPECT_TRUE(h.replica.waits.empty());
        EXPECT_EQ(r.JSON().at("error").at("code").as_string(), "USER_NOT_FOUND");
      }
      continue;
    }
    const json::value d = r.JSON().at("data");
    // The claims of the returned token supply the expected expiry, session key and permission
    // versions for the checks below.
    auto claims = ParseUnverified(d.at("token").as_string());
    ASSERT_TRUE(claims.ok());
    EXPECT_EQ(d.at("expires_at"), claims->ExpiresAt);
    EXPECT_EQ(d.at("app_code").as_string(), kApp);
    EXPECT_TRUE(d.at("user").is_object());
    // The upstream token stays in the stored session and must not reach the caller.
    EXPECT_FALSE(d.as_object().contains("upstream_token"));
    ASSERT_EQ(h.sessions.sessions.count(claims->JWTID), 1u);
    EXPECT_EQ(h.sessions.sessions.at(claims->JWTID).UserID, kUser);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(h.sessions.sessions.at(claims->JWTID).UpstreamToken.rfind("ut_", 0), 0u);
    ASSERT_EQ(h.replica.waits.size(), 1u);
    // The replica is waited for once, up to the versions named in the token, and with a deadline
    // so that a lagging replica cannot hold the request forever.
    EXPECT_EQ(h.replica.waits[0], claims->AuthzVersions);
    EXPECT_TRUE(h.replica.hadDeadline[0]);
  }
}

}  // namespace
}  // namespace slot::localapi::testing
