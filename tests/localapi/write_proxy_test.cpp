/*
 * Tests the proxy that passes write requests under /api/qeva/v1/ to the upstream, first its path
 * check alone and then the whole route. A route test builds a Rig, scripts the upstream, signs in
 * and sends a request, then looks at the reply, the requests the upstream recorded and the number
 * of replica passes asked for. The proxy swaps the caller's token for the upstream token of the
 * session and relays status, body and selected headers. A pass is requested after a successful
 * write, and also when a request is refused because local permission data lags behind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "localapi/write_proxy.h"
#include "login_harness.h"

namespace slot::localapi::testing {
namespace {

TEST(CheckProxyPath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The prefix and the segments are judged in decoded form, so %71 may stand for q, while %2e%2e
  // is refused like a plain "..", which would climb out of the prefix. Encoded slashes,
  // backslashes, control bytes and broken escapes are refused too, as are empty segments, a
  // trailing slash and the bare prefix.
  const Case cases[] = {
      {"/api/qeva/v1/things", true},
      {"/api/qeva/v1/things/1/items", true},
      {"/api/qeva/v1/things/a%20b", true},
      {"/api/%71eva/v1/things", true},  // decodes into the prefix
      {"/api/qeva/v1/", false},
      {"/api/qeva/v1", false},
      {"/api/qeva/v2/things", false},
      {"/api/slot/v1/things", false},
      {"api/qeva/v1/things", false},
      {"", false},
      {"/api/qeva/v1/../slot/v1/status", false},
      {"/api/qeva/v1/things/..", false},
      {"/api/qeva/v1/./things", false},
      {"/api/qeva/v1/%2e%2e/x", false},
      {"/api/qeva/v1/%2E/x", false},
      {"/api/qeva/v1/.%2e/x", false},
      {"/api/qeva/v1/a%2fb", false},
      {"/api/qeva/v1/a%2Fb", false},
      {"/api/qeva/v1/a\\b", false},
      {"/api/qeva/v1/a%5Cb", false},
      {"/api/qeva/v1/a%00b", false},
      {"/api/qeva/v1/a%0Ab", false},
      {"/api/qeva/v1/a%7fb", false},
      {"/api/qeva/v1/a\tb", false},
      {"/api/qeva/v1/a%zz", false},
      {"/api/qeva/v1/a%2", false},
      {"/api/qeva/v1/a%", false},
      {"/api/qeva/v1//things", false},
      {"/api/qeva/v1/things/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The check returns something only when it refuses a path, hence the negation.
    EXPECT_EQ(!CheckProxyPath(c.path), c.ok);
  }
}

// A scripted upstream write endpoint that records what reached it.
struct Endpoint {
  int status = 200;
  std::vector<sim::Header> headers;
  // Cases that list just a status and headers keep this body.
  std::string body = R"({"data":{"id":"x"}})";
};

void scriptWrites(Rig& h, Endpoint ep) {
  // The pattern takes any method and any depth below things/, so one handler serves all the cases.
  // ep is copied because the handler outlives this call.
  h.up.Handle("*", "/api/qeva/v1/things/{rest...}", [ep](const sim::Request&) {
    sim::Response r;
    r.status = ep.status;
    r.headers = ep.headers;
    r.body = ep.body;
    return r;
  });
}

TEST(ProxyWrite, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<std::string(Rig&)> token;  // the bearer sent; empty for none
    std::function<void(Rig&)> arrange;
    int status;
    std::string code;
    std::string message;  // checked when set
    // How many replica passes the request should have asked for.
    int triggers;
  };
  // The cases follow the order of the checks: a token is there, it verifies, the mirror is
  // current, a session exists, and the session belongs to the same user. In the last two the token
  // itself is accepted and the session is what fails. Only the lagging mirror asks for a pass,
  // since fresh data is what would let a retry succeed.
  const Case cases[] = {
      {"no token", [](Rig&) { return std::string(); }, [](Rig&) {}, 401, "AUTH_REQUIRED", "缺少访问令牌", 0},
      {"token refused", [](Rig& h) { return h.SignedIn() + "x"; }, [](Rig&) {}, 401, "AUTH_REQUIRED", "", 0},
      {"verifier unavailable", [](Rig& h) { return h.SignedIn(); }, [](Rig& h) { h.verifier.unavailable = true; },
       503, "AUTH_SERVICE_UNAVAILABLE", "鉴权服务暂时不可用，请稍后重试", 0},
      {"mirror lagging requests a pass", [](Rig& h) { return h.SignedIn(); },
       [](Rig& h) { h.verifier.laggingTable = "sys_auth_users"; }, 503, "AUTH_STATE_LAGGING",
       "本地权限数据正在同步，请稍后重试", 1},
      {"token not obtained through the slot", [](Rig& h) { return h.SignedIn(kUser, false); }, [](Rig&) {}, 401,
       "SESSION_NOT_FOUND", "登录会话不存在或已过期", 0},
      {"session of another user", [](Rig& h) { return h.SignedIn(kUser, true, kOtherUser); }, [](Rig&) {}, 401,
       "SESSION_INVALID", "登录会话与用户不匹配", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    scriptWrites(h, {});
    // The token is fetched before arrange runs, so that signing in happens while the rig still
    // works normally.
    std::string token = c.token(h);
    c.arrange(h);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    // With no token the header is left out entirely, not sent with an empty bearer.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = h.Do("POST", "/api/qeva/v1/things/1", "{}", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
    EXPECT_TRUE(h.up.Requests().empty());
    EXPECT_EQ(h.replica.triggers, c.triggers);
  }
}

TEST(ProxyWrite, HostilePathsAreRefusedWithNothingSent) {
  const std::string paths[] = {
      "/api/qeva/v1/things/a%2Fb",   "/api/qeva/v1/things/%2e%2e/x", "/api/qeva/v1/things/a%5Cb",
      "/api/qeva/v1/things/a%00b",   "/api/qeva/v1/things/a%0Db",    "/api/qeva/v1/things/..%2F..%2Fslot",
      "/api/qeva/v1/things//x",
  };
  Rig h;
  scriptWrites(h, {});
  // A valid token makes sure that the 400 comes from the path and not from authentication.
  std::string token = h.SignedIn();
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    for (std::string method : {"POST", "PATCH", "PUT"}) {
      auto r = h.Do(method, p, "{}", {{"Authorization", "Bearer " + token}});
      EXPECT_EQ(r.status, 400) << r.body;
    }
  }
  // The rig is shared by all 7 paths and 3 methods, so this covers all 21 requests at once.
  EXPECT_TRUE(h.up.Requests().empty());
  EXPECT_EQ(h.replica.triggers, 0);
}

TEST(ProxyWrite, ForwardsAndRelays) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Authorization
    Endpoint upstream;
    std::vector<std::pair<std::string, std::string>> wantHeaders;  // on the reply
    int triggers;
  };
  // Only the 201 and 200 replies ask for a pass; 302, 409 and 503 are relayed without one. A
  // redirect goes back to the caller with its Location and is not followed. When the upstream
  // repeats X-Request-ID, the first value is the one relayed.
  const Case cases[] = {
      {"created requests a pass",
       "POST",
       "/api/qeva/v1/things/rooms?expand=a%20b&x=1",
       {{"Content-Type", "application/json"}, {"Idempotency-Key", "idem-1"}, {"X-Request-ID", "caller-request-1"}},
       {201,
        {{"Content-Type", "application/json"}, {"X-QEVA-Sync-Version", "42"}, {"X-QEVA-Sync-State", "pending"},
         {"Set-Cookie", "a=b"}, {"Server", "upstream"}}},
       {{"Content-Type", "application/json"}, {"X-QEVA-Sync-Version", "42"}, {"X-QEVA-Sync-State", "pending"},
        {"X-Request-ID", "caller-request-1"}},
       1},
      {"conflict relayed without a pass",
       "PATCH",
       "/api/qeva/v1/things/rooms/1",
       {},
       {409, {{"Content-Type", "application/json"}, {"X-QEVA-Request-ID", "up-9"}}, R"({"error":{"code":"CONFLICT"}})"},
       {{"X-QEVA-Request-ID", "up-9"}},
       0},
      {"redirect relayed as it is",
       "PUT",
       "/api/qeva/v1/things/rooms/1",
       {{"Content-Type", "text/plain"}},
       {302, {{"Location", "http://elsewhere.invalid/x"}}, ""},
       {{"Location", "http://elsewhere.invalid/x"}},
       0},
      {"upstream request id replaces the slot's",
       "POST",
       "/api/qeva/v1/things/x",
       {},
       {200, {{"X-Request-ID", "upstream-id-1"}, {"Retry-After", "5"}, {"X-Request-ID", "second"}}},
       {{"X-Request-ID", "upstream-id-1"}, {"Retry-After", "5"}},
       1},
      {"empty header values are not relayed",
       "POST",
       "/api/qeva/v1/things/x",
       {},
       {503, {{"Retry-After", ""}, {"Location", ""}}, "busy"},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    scriptWrites(h, c.upstream);
    std::string token = h.SignedIn();
    // Each case has a fresh rig with one sign-in, so the first session is the one behind this
    // token.
    const std::string upstreamToken = h.sessions.sessions.begin()->second.UpstreamToken;
    auto headers = c.headers;
    headers.emplace_back("Authorization", "Bearer " + token);
    auto r = h.Do(c.method, c.target, R"({"rooms_name":"101"})", headers);
    EXPECT_EQ(r.status, c.upstream.status) << r.body;
    EXPECT_EQ(r.body, c.upstream.body);
    for (const auto& [name, value] : c.wantHeaders) EXPECT_EQ(r.headers.Get(name), value) << name;
    // Headers outside the relayed set are dropped: the first case has the upstream send both of
    // these.
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
    EXPECT_FALSE(r.headers.Has("Server"));
    if (c.upstream.headers.empty() || c.name == "empty header values are not relayed") {
      EXPECT_TRUE(r.headers.Get("Location").empty());
    }
    EXPECT_EQ(h.replica.triggers, c.triggers);

    auto sent = h.up.Requests();
    ASSERT_EQ(sent.size(), 1u);
    const sim::Request& s = sent[0];
    EXPECT_EQ(s.method, c.method);
    // The target is compared whole, so the query and its %20 must arrive without being decoded or
    // rewritten.
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.body, R"({"rooms_name":"101"})");
    // The caller's own token is replaced, so the upstream sees only the one stored with the
    // session.
    EXPECT_EQ(s.HeaderValue("Authorization"), "Bearer " + upstreamToken);
    EXPECT_EQ(s.HeaderValue("X-QEVA-Source"), std::string(kApp));
    // Gives the value the caller sent, or nullopt if there was none. Comparing with nullopt below
    // also proves that the proxy adds no Content-Type or Idempotency-Key of its own.
    auto want = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : c.headers) {
        if (n == name) return v;
      }
      return std::nullopt;
    };
    EXPECT_EQ(s.HeaderValue("Content-Type"), want("Content-Type"));
    EXPECT_EQ(s.HeaderValue("Idempotency-Key"), want("Idempotency-Key"));
    // The request id sent upstream is the one the slot answered with, unless the upstream named
    // its own.
    ASSERT_TRUE(s.HeaderValue("X-Request-ID").has_value());
    // An id sent by the caller is kept as it is; without one the upstream still gets some id, as
    // checked above.
    if (auto mine = want("X-Request-ID")) {
      EXPECT_EQ(*s.HeaderValue("X-Request-ID"), *mine);
    }
    if (r.headers.Get("X-Request-ID") != "upstream-id-1") {
      EXPECT_EQ(*s.HeaderValue("X-Request-ID"), r.headers.Get("X-Request-ID"));
    }
  }
}

TEST(ProxyWrite, BodyLimit) {
  // Sets the body limit to 64 bytes. The limit is inclusive: 64 bytes are forwarded whole, 65 are
  // refused with nothing sent.
  Rig h(64);
  scriptWrites(h, {});
  std::string token = h.SignedIn();
  auto exact = h.Do("POST", "/api/qeva/v1/things/x", std::string(64, 'a'), {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(exact.status, 200) << exact.body;
  ASSERT_EQ(h.up.Requests().size(), 1u);
  EXPECT_EQ(h.up.Requests()[0].body, std::string(64, 'a'));
  // Clears the accepted request, so that the last check speaks for the oversized one alone.
  h.up.ClearRequests();
  auto over = h.Do("POST", "/api/qeva/v1/things/x", std::string(65, 'a'), {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(Code(over), "REQUEST_TOO_LARGE");
  EXPECT_TRUE(h.up.Requests().empty());
}

TEST(ProxyWrite, UpstreamFailure) {
  Rig h;
  h.up.Handle("*", "/api/qeva/v1/things/{rest...}", [](const sim::Request&) {
    sim::Response r;
    // 2 << 20 is 2097152 bytes, more than the proxy accepts as a reply. The caller gets a 502 and
    // not a shortened body, and no pass is requested.
    r.body = std::string(2 << 20, ' ');
    return r;
  });
  std::string token = h.SignedIn();
  auto r = h.Do("POST", "/api/qeva/v1/things/x", "{}", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "QEVA_WRITE_FAILED");
  EXPECT_EQ(h.replica.triggers, 0);
}

TEST(HardDelete, RefusedWithNothingForwarded) {
  Rig h;
  scriptWrites(h, {});
  // The token is checked before the method is refused, so an anonymous caller gets 401 and learns
  // nothing about the delete rule.
  auto anonymous = h.Do("DELETE", "/api/qeva/v1/things/1");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(Code(anonymous), "AUTH_REQUIRED");
  EXPECT_EQ(Message(anonymous), "缺少访问令牌");
  // The second path lies outside the scripted things/ endpoint, which shows that the ban is not
  // tied to one collection.
  for (std::string path : {"/api/qeva/v1/things/1", "/api/qeva/v1/x"}) {
    SCOPED_TRACE(path);
    auto r = h.Do("DELETE", path, "", {{"Authorization", "Bearer " + h.SignedIn()}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Code(r), "QEVA_HARD_DELETE_FORBIDDEN");
    EXPECT_EQ(Message(r), "QEVA数据禁止硬删除，请通过PATCH修改归档状态或软删除字段");
  }
  // Deletes stop at the proxy even for a signed-in user, and no replica pass follows.
  EXPECT_TRUE(h.up.Requests().empty());
  EXPECT_EQ(h.replica.triggers, 0);
}

}  // namespace
}  // namespace slot::localapi::testing
