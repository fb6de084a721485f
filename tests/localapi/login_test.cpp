/*
 * Drives the login, refresh, logout and initial-password routes through a Rig and compares the
 * reply with what reached the simulated upstream and what the session store holds afterwards. A
 * login or refresh asks the upstream, parses the token, saves the login session, waits for the
 * replica and, last, stores a new remember token. The failure tables break one step at a time, on
 * a fresh Rig per case, and check how much of the earlier work is kept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "localapi/login.h"
#include "login_harness.h"

namespace slot::localapi::testing {
namespace {

constexpr std::string_view kLoginPath = "/api/qeva/v1/auth/password";
constexpr std::string_view kRefreshPath = "/api/qeva/v1/auth/refresh";
constexpr std::string_view kLogoutPath = "/api/qeva/v1/auth/logout";
constexpr std::string_view kInitialPath = "/api/qeva/v1/auth/password/initial";

// The default password is the one seeded for alice, so a body built without naming one logs in.
std::string loginBody(bool remember, std::string_view password = "secret-pass") {
  return json::serialize(json::object{{"username", "alice"}, {"password", password}, {"remember_login", remember}});
}
std::string refreshBody(std::string_view token) { return json::serialize(json::object{{"remember_token", token}}); }

// Expects a 200 and returns the empty string when the reply has no remember token, so the login
// behind it must have asked for one.
std::string rememberTokenOf(const kiln::http::InProcessReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  json::value v = r.JSON();
  if (!v.is_object() || !v.at("data").as_object().contains("remember_token")) return "";
  return std::string(v.at("data").at("remember_token").as_string());
}

// An upstream refresh that answers with a token for `user`, naming `jti` (the token's own when
// empty).
void scriptRefresh(Rig& h, std::string user, std::string jti = "") {
  // Takes over the refresh endpoint and signs a new token on each request. user and jti are copied
  // into the handler, but h is held by reference and must outlive it. A jti other than the token's
  // own makes the reply contradict itself.
  h.up.Handle("POST", "/api/qeva/v1/terminal/auth/refresh", [&h, user, jti](const sim::Request&) {
    sim::AccessClaims c = h.up.ClaimsFor(user, kApp);
    return sim::Response::Data(json::serialize(json::object{{"access_token", h.up.IssueAccessToken(c)},
                                                            {"upstream_token", "ut_scripted"},
                                                            {"jti", jti.empty() ? c.jti : jti},
                                                            {"expires_in", 60}}));
  });
}

TEST(ParseUnverified, Table) {
  // Joins a header, the given claims and a fixed third segment. The parser does not verify
  // signatures, so that segment need not match the rest.
  auto tok = [](std::string_view claims) {
    return kiln::Base64RawURLEncode(R"({"alg":"EdDSA"})") + "." + kiln::Base64RawURLEncode(claims) + ".c2ln";
  };
  struct Case {
    std::string name;
    std::string token;
    bool ok;
    std::string_view err = {};  // the exact refusal text, where the caller sees a fixed one
  };
  // The last dot in "four segments" is added to a token that already has three. "a.b+c.d" has the
  // right number of segments and fails later, because '+' is not in the base64url alphabet. A
  // fractional exp and a version given as text are refused, not rounded or converted. Cases
  // without an error text only require a refusal.
  const Case cases[] = {
      {"full", tok(R"({"sub":"u1","aud":"app","jti":"j1","exp":1700000000,"authz_versions":{"t":4}})"), true},
      {"no versions", tok(R"({"sub":"u1","aud":"app","jti":"j1","exp":1700000000})"), true},
      {"two segments", kiln::Base64RawURLEncode("{}") + "." + kiln::Base64RawURLEncode("{}"), false, "Token格式无效"},
      {"four segments", tok("{}") + ".x", false, "Token格式无效"},
      {"no dot", "abc", false, "Token格式无效"},
      {"payload not base64url", "a.b+c.d", false},
      {"payload not an object", tok("[1]"), false},
      {"version not a number", tok(R"({"authz_versions":{"t":"4"}})"), false},
      {"exp fractional", tok(R"({"exp":1.5})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUnverified(c.token);
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.err.empty() && !got.ok()) {
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // Parses the first case again to check its fields, so the full token has to stay at index 0.
  auto full = ParseUnverified(cases[0].token);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->Subject, "u1");
  EXPECT_EQ(full->Audience, "app");
  EXPECT_EQ(full->JWTID, "j1");
  EXPECT_EQ(full->ExpiresAt, 1700000000);
  EXPECT_EQ(full->AuthzVersions, (std::map<std::string, std::int64_t>{{"t", 4}}));
}

TEST(RememberToken, FormAndHash) {
  auto t = NewRememberToken(kiln::SecureRandom());
  ASSERT_TRUE(t.ok());
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits per character,
  // rounded up.
  EXPECT_EQ(t->token.size(), 43u);
  EXPECT_EQ(t->token.find('='), std::string::npos);
  // The digest covers the token text as the client sends it, not decoded bytes, so a lookup can
  // hash the received text directly.
  EXPECT_EQ(t->hash, kiln::Sha256Hex(t->token));
  EXPECT_EQ(t->hash.size(), 64u);
}

TEST(Login, SucceedsAfterTheMirrorCaughtUp) {
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    Rig h;
    auto r = h.PostJSON(std::string(kLoginPath), loginBody(remember));
    ASSERT_EQ(r.status, 200) << r.body;
    json::value v = r.JSON();
    const json::object& d = v.at("data").as_object();
    // The same token goes out under two names, and they must agree.
    EXPECT_EQ(d.at("token"), d.at("access_token"));
    EXPECT_EQ(d.at("token_type"), "Bearer");
    EXPECT_EQ(d.at("app_code").as_string(), kApp);
    EXPECT_EQ(d.at("user").at("username"), "alice");
    EXPECT_EQ(d.at("authorization").at("user_id").as_string(), kUser);
    EXPECT_EQ(d.at("reset_required"), false);
    EXPECT_TRUE(d.at("initial_hotel").is_null());
    // The upstream token is kept in the session store and must not reach the client.
    EXPECT_FALSE(d.contains("upstream_token"));
    EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
    EXPECT_EQ(v.at("request_id").as_string(), r.headers.Get("X-Request-ID"));

    auto claims = ParseUnverified(d.at("token").as_string());
    ASSERT_TRUE(claims.ok());
    // The token's jti is the key of its login session, so the claims lead straight to the stored
    // row.
    auto s = h.sessions.SessionOf(claims->JWTID);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->UserID, kUser);
    EXPECT_EQ(s->ExpiresAt, claims->ExpiresAt);
    EXPECT_EQ(s->UpstreamToken.rfind("ut_", 0), 0u);
    {
      // One wait is expected, for exactly the versions in the token. It must carry a deadline, or
      // a stalled replica could hold the login open without end.
      std::lock_guard<std::mutex> l(h.replica.mu);
      ASSERT_EQ(h.replica.waits.size(), 1u);
      EXPECT_EQ(h.replica.waits[0], claims->AuthzVersions);
      EXPECT_EQ(h.replica.waits[0].count("sys_auth_users"), 1u);
      EXPECT_TRUE(h.replica.hadDeadline[0]);
    }

    if (!remember) {
      EXPECT_FALSE(d.contains("remember_token"));
      EXPECT_FALSE(d.contains("remember_expires_in"));
      continue;
    }
    std::string token(d.at("remember_token").as_string());
    EXPECT_EQ(token.size(), 43u);
    // 604800 seconds are 7 days of 86,400 seconds.
    EXPECT_EQ(d.at("remember_expires_in"), 604800);
    // Held to the end of the pass while the map is read directly. SessionOf locks the same
    // non-recursive mutex, so it has to be called before this line.
    std::lock_guard<std::mutex> l(h.sessions.mu);
    ASSERT_EQ(h.sessions.remember.size(), 1u);
    const RememberSession& rs = h.sessions.remember.begin()->second;
    // Only the digest is kept.
    EXPECT_EQ(rs.TokenHash, RememberTokenHash(token));
    EXPECT_EQ(h.sessions.remember.begin()->first, RememberTokenHash(token));
    EXPECT_EQ(rs.UserID, kUser);
    EXPECT_EQ(rs.AppCode, kApp);
    EXPECT_EQ(rs.UpstreamToken, s->UpstreamToken);
    // An exact comparison works because the rig's clock stands still until a test advances it.
    EXPECT_EQ(rs.ExpiresAt, h.clock.Now().Unix() + 604800);
  }
}

TEST(Login, Failures) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string body;  // empty: a login with remember-me
    int status;
    std::string code;  // empty: the upstream's reply relayed
    bool sessionStored;
  };
  // sessionStored shows where the login stopped. It is false up to and including the session save,
  // and true for a lagging replica or a remember token that could not be made or stored, since
  // those steps come later. The oversized reply is 2,097,152 bytes against the client's limit of
  // 1,048,576, and the oversized body is one byte above the rig's 4096.
  const Case cases[] = {
      {"wrong password relayed", [](Rig&) {}, loginBody(false, "nope"), 401, "", false},
      {"not JSON still forwarded", [](Rig&) {}, "username=alice", 400, "", false},
      {"disabled user relayed",
       [](Rig& h) { h.up.PatchRecord("sys_auth_users", kUser, json::object{{"users_status", "locked"}}); }, "", 403,
       "", false},
      {"upstream reply too large",
       [](Rig& h) { h.up.AddFault({.endpoint = sim::Endpoint::kLogin, .fault = {.pad_to = 2 << 20}}); }, "", 502,
       "QEVA_LOGIN_FAILED", false},
      {"token unreadable",
       [](Rig& h) {
         // This access token has no dots, so it cannot be split into three segments and yields no
         // claims.
         h.up.Handle("POST", "/api/qeva/v1/terminal/auth/password", [](const sim::Request&) {
           return sim::Response::Data(R"({"access_token":"garbage","upstream_token":"ut_x","jti":"j","expires_in":60})");
         });
       },
       "", 502, "QEVA_TOKEN_INVALID", false},
      {"reply names another jti",
       [](Rig& h) {
         // The token itself is well formed and signed. It is refused because the jti beside it
         // differs from the one in its claims.
         std::string token = h.up.IssueAccessToken(h.up.ClaimsFor(kUser, kApp));
         h.up.Handle("POST", "/api/qeva/v1/terminal/auth/password", [token](const sim::Request&) {
           return sim::Response::Data(json::serialize(json::object{
               {"access_token", token}, {"upstream_token", "ut_x"}, {"jti", "jti_other"}, {"expires_in", 60}}));
         });
       },
       "", 502, "QEVA_TOKEN_INVALID", false},
      {"reply without jti",
       [](Rig& h) {
         // Both jti values are empty and therefore equal, so comparing them is not enough. An
         // empty jti has to be refused as well, because it is the key of the login session.
         sim::AccessClaims c = h.up.ClaimsFor(kUser, kApp);
         c.jti.clear();
         std::string token = h.up.IssueAccessToken(c);
         h.up.Handle("POST", "/api/qeva/v1/terminal/auth/password", [token](const sim::Request&) {
           return sim::Response::Data(json::serialize(
               json::object{{"access_token", token}, {"upstream_token", "ut_x"}, {"jti", ""}, {"expires_in", 60}}));
         });
       },
       "", 502, "QEVA_TOKEN_INVALID", false},
      {"session not stored", [](Rig& h) { h.sessions.failPutSession = true; }, "", 500, "SESSION_SAVE_FAILED", false},
      {"mirror lagging keeps the session", [](Rig& h) { h.replica.lagging = true; }, "", 503, "AUTH_STATE_LAGGING",
       true},
      {"remember session not stored", [](Rig& h) { h.sessions.failPutRemember = true; }, "", 500,
       "REMEMBER_SESSION_SAVE_FAILED", true},
      {"remember token not made", [](Rig& h) { h.random.fail = true; }, "", 500, "REMEMBER_SESSION_CREATE_FAILED",
       true},
      {"body over the limit", [](Rig&) {}, std::string(4097, ' '), 400, "INVALID_BODY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    c.arrange(h);
    const std::string body = c.body.empty() ? loginBody(true) : c.body;
    auto r = h.PostJSON(std::string(kLoginPath), body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A relayed refusal keeps the upstream's JSON body and has no X-Request-ID, the header that
    // the API's own successful login reply carries.
    if (c.code.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_TRUE(r.headers.Get("X-Request-ID").empty());
      EXPECT_TRUE(r.JSON().at("error").is_object()) << r.body;
    } else {
      EXPECT_EQ(Code(r), c.code);
    }
    // The body reaches the upstream unchanged, even when it is not JSON. An oversized body is
    // turned away before any upstream call.
    if (c.code != "INVALID_BODY") {
      auto sent = h.up.RequestsTo(sim::Endpoint::kLogin);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].body, body);
    } else {
      EXPECT_EQ(h.up.Count(sim::Endpoint::kLogin), 0u);
    }
    std::lock_guard<std::mutex> l(h.sessions.mu);
    EXPECT_EQ(!h.sessions.sessions.empty(), c.sessionStored);
    // Holds for all the cases, including those that log in with remember-me: the remember session
    // is written last, so no failure leaves one behind.
    EXPECT_TRUE(h.sessions.remember.empty());
  }
}

TEST(Login, NoAuthorizationVersionsDoesNotWait) {
  Rig h;
  // Tokens now carry no table versions, so there is nothing to wait for and the replica must not
  // be asked at all.
  h.up.SetAuthzTables(std::vector<std::string>{});
  auto r = h.PostJSON(std::string(kLoginPath), loginBody(false));
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard<std::mutex> l(h.replica.mu);
  EXPECT_TRUE(h.replica.waits.empty());
}

TEST(Login, LaggingMessage) {
  Rig h;
  h.replica.lagging = true;
  auto r = h.PostJSON(std::string(kLoginPath), loginBody(false));
  EXPECT_EQ(r.status, 503);
  // The text tells the user that the login itself worked. A refresh has its own wording for the
  // same code.
  EXPECT_EQ(Message(r), "登录成功，但本地权限副本尚未追平，请稍后重试");
}

TEST(Refresh, RotatesTheRememberToken) {
  Rig h;
  std::string first = rememberTokenOf(h.PostJSON(std::string(kLoginPath), loginBody(true)));
  // Blanks around the token are not part of it.
  auto r = h.PostJSON(std::string(kRefreshPath), refreshBody("  " + first + "\t"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value v = r.JSON();
  std::string second(v.at("data").at("remember_token").as_string());
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 43u);
  EXPECT_EQ(v.at("data").at("remember_expires_in"), 604800);
  EXPECT_EQ(v.at("data").at("app_code").as_string(), kApp);
  EXPECT_EQ(v.at("data").at("authorization").at("user_id").as_string(), kUser);
  EXPECT_FALSE(v.at("data").as_object().contains("upstream_token"));
  auto claims = ParseUnverified(v.at("data").at("token").as_string());
  ASSERT_TRUE(claims.ok());
  auto s = h.sessions.SessionOf(claims->JWTID);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->UserID, kUser);
  // Still one row after the refresh: the new token replaced the old one and was not added beside
  // it.
  EXPECT_EQ(h.sessions.RememberCount(), 1u);

  // The refresh carried the remembered upstream token as bearer, the app as source and the
  // machine token beside them.
  auto sent = h.up.RequestsTo(sim::Endpoint::kRefresh);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].HeaderValue("X-QEVA-Source"), std::string(kApp));
  EXPECT_TRUE(sent[0].HeaderValue("X-QEVA-Terminal-Token").has_value());
  EXPECT_EQ(sent[0].HeaderValue("Authorization").value_or("").rfind("Bearer ut_", 0), 0u);

  // The first token's row went away in the rotation, so using it again looks the same as using an
  // unknown token.
  auto old = h.PostJSON(std::string(kRefreshPath), refreshBody(first));
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(Code(old), "REMEMBER_SESSION_EXPIRED");
  EXPECT_EQ(Message(old), "持久登录会话不存在或已过期");
  // Presenting the retired token does not end the session: its successor still refreshes.
  auto again = h.PostJSON(std::string(kRefreshPath), refreshBody(second));
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST(Refresh, RequestTable) {
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    int status;
    std::string code;
  };
  // The 401 cases separate a token that was read but not found from one that could not be read.
  // The form case gives 401, which shows that form bodies are parsed, while XML and plain text end
  // in the same 400 as an empty body.
  const Case cases[] = {
      {"empty body", "application/json", "", 400, "REMEMBER_TOKEN_REQUIRED"},
      {"blank token", "application/json", R"({"remember_token":"   "})", 400, "REMEMBER_TOKEN_REQUIRED"},
      {"not JSON", "application/json", "{", 400, "REMEMBER_TOKEN_REQUIRED"},
      {"token not text", "application/json", R"({"remember_token":5})", 400, "REMEMBER_TOKEN_REQUIRED"},
      {"XML", "application/xml", "<remember_token>x</remember_token>", 400, "REMEMBER_TOKEN_REQUIRED"},
      {"plain text", "text/plain", "x", 400, "REMEMBER_TOKEN_REQUIRED"},
      {"unknown token", "application/json", R"({"remember_token":"nobody-has-this"})", 401,
       "REMEMBER_SESSION_EXPIRED"},
      {"unknown token as form", "application/x-www-form-urlencoded", "remember_token=nobody", 401,
       "REMEMBER_SESSION_EXPIRED"},
  };
  // One rig serves all the cases, since none of them gets as far as changing a session or calling
  // the upstream.
  Rig h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.Do("POST", std::string(kRefreshPath), c.body, {{"Content-Type", c.contentType}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
  }
  EXPECT_EQ(h.up.Count(sim::Endpoint::kRefresh), 0u);
}

TEST(Refresh, UpstreamOutcomes) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    int status;
    std::string code;
    std::string message;  // checked when set
    bool rememberKept;
    bool sessionStored;
  };
  // rememberKept separates failures worth retrying from final ones. A 500 or a dropped connection
  // says nothing about the user, so the remember session stays. A 401 or 403, or a token for
  // another user, removes it. From the session save onwards the old token stays usable, because
  // rotation is the last step and did not happen.
  const Case cases[] = {
      {"upstream 500 keeps the session",
       [](Rig& h) { h.up.Fail(sim::Endpoint::kRefresh, 500, R"({"error":{"code":"BOOM"}})"); }, 502,
       "QEVA_REFRESH_FAILED", "", true, false},
      {"upstream unreachable",
       [](Rig& h) { h.up.AddFault({.endpoint = sim::Endpoint::kRefresh, .fault = {.drop = true}}); }, 502,
       "QEVA_REFRESH_FAILED", "", true, false},
      {"upstream 403 ends the session",
       [](Rig& h) { h.up.Fail(sim::Endpoint::kRefresh, 403, R"({"error":{"code":"USER_DISABLED"}})"); }, 401,
       "REMEMBER_SESSION_INVALID", "持久登录会话已失效，请重新登录", false, false},
      {"upstream 401 ends the session",
       [](Rig& h) { h.up.Fail(sim::Endpoint::kRefresh, 401, R"({"error":{"code":"UNAUTHORIZED"}})"); }, 401,
       "REMEMBER_SESSION_INVALID", "", false, false},
      {"token for another user", [](Rig& h) { scriptRefresh(h, std::string(kOtherUser)); }, 502,
       "QEVA_TOKEN_INVALID", "QEVA续签令牌身份不一致", false, false},
      {"reply names another jti", [](Rig& h) { scriptRefresh(h, std::string(kUser), "jti_other"); }, 502,
       "QEVA_TOKEN_INVALID", "", true, false},
      {"session not stored", [](Rig& h) { h.sessions.failPutSession = true; }, 500, "SESSION_SAVE_FAILED", "", true,
       false},
      {"lagging keeps the old token usable", [](Rig& h) { h.replica.lagging = true; }, 503, "AUTH_STATE_LAGGING",
       "续签成功，但本地权限副本尚未追平，请稍后重试", true, true},
      {"rotation not stored", [](Rig& h) { h.sessions.failPutRemember = true; }, 500,
       "REMEMBER_SESSION_SAVE_FAILED", "", true, true},
      {"rotation token not made", [](Rig& h) { h.random.fail = true; }, 500, "REMEMBER_SESSION_CREATE_FAILED",
       "轮换持久登录令牌失败", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    std::string token = rememberTokenOf(h.PostJSON(std::string(kLoginPath), loginBody(true)));
    {
      // The login left a session of its own. Clearing it makes sessionStored speak for the refresh
      // alone.
      std::lock_guard<std::mutex> l(h.sessions.mu);
      h.sessions.sessions.clear();
    }
    // Faults go in after the login, because a failing store or random source would already break
    // the login that supplies the token.
    c.arrange(h);
    auto r = h.PostJSON(std::string(kRefreshPath), refreshBody(token));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
    {
      std::lock_guard<std::mutex> l(h.sessions.mu);
      EXPECT_EQ(!h.sessions.sessions.empty(), c.sessionStored);
      EXPECT_EQ(h.sessions.remember.count(RememberTokenHash(token)), c.rememberKept ? 1u : 0u);
    }
    // With the row gone, the second attempt gets the plain expired answer, whatever fault is still
    // set on the upstream.
    if (!c.rememberKept) {
      auto next = h.PostJSON(std::string(kRefreshPath), refreshBody(token));
      EXPECT_EQ(Code(next), "REMEMBER_SESSION_EXPIRED");
    }
  }
}

TEST(Refresh, ConcurrentRefreshesWithOneTokenLetOneWin) {
  Rig h;
  std::string token = rememberTokenOf(h.PostJSON(std::string(kLoginPath), loginBody(true)));
  // The upstream answers both; both reach it before either rotates the remember token.
  scriptRefresh(h, std::string(kUser));
  // Holding the replies makes the overlap certain. Both requests have already found the remember
  // session, whose upstream token they send, so the lookup cannot pick a winner. That falls to the
  // rotation: the first one erases the old row and the second finds none.
  auto gate = h.up.Hold(sim::Endpoint::kRefresh);
  kiln::http::InProcessReply replies[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] { replies[i] = h.PostJSON(std::string(kRefreshPath), refreshBody(token)); });
  }
  // EXPECT and not ASSERT: returning here would leave the gate closed and destroy joinable
  // threads, which ends the whole program.
  EXPECT_TRUE(gate->WaitArrived(2));
  gate->Release();
  // The replies are read only after both joins; until then each thread writes its own element.
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      won++;
      continue;
    }
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Code(r), "REMEMBER_SESSION_EXPIRED");
  }
  EXPECT_EQ(won, 1);
  // The winner's new row is the one left. The loser must not have stored a second one.
  EXPECT_EQ(h.sessions.RememberCount(), 1u);
}

TEST(Logout, AlwaysRevokesLocally) {
  Rig h;
  std::string token = rememberTokenOf(h.PostJSON(std::string(kLoginPath), loginBody(true)));
  // Counted now so the end of the test can show that logout leaves login sessions alone. Clearing
  // the recorded requests next removes the login's own call from the later check for none.
  const std::size_t loginSessions = h.sessions.sessions.size();
  h.up.ClearRequests();
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    int status;
    std::string code;
  };
  // An empty, blank or unknown token counts as already revoked, so logging out twice is no error.
  // A body in an unsupported format is refused. The real token comes last, wrapped in blanks that
  // must be trimmed for its hash to match.
  const Case cases[] = {
      {"empty body", "application/json", "", 200, ""},
      {"empty token", "application/json", R"({"remember_token":""})", 200, ""},
      {"unknown token", "application/json", R"({"remember_token":"unknown"})", 200, ""},
      {"unreadable", "text/plain", "x", 400, "INVALID_BODY"},
      {"the token", "application/json", refreshBody(" " + token + " "), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.Do("POST", std::string(kLogoutPath), c.body, {{"Content-Type", c.contentType}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    if (c.status == 200) {
      EXPECT_EQ(r.JSON().at("data"), (json::object{{"revoked", true}}));
    }
  }
  EXPECT_EQ(h.sessions.RememberCount(), 0u);
  // Local only: the upstream is not told and login sessions stay.
  EXPECT_TRUE(h.up.Requests().empty());
  EXPECT_EQ(h.sessions.sessions.size(), loginSessions);
  auto r = h.PostJSON(std::string(kRefreshPath), refreshBody(token));
  EXPECT_EQ(Code(r), "REMEMBER_SESSION_EXPIRED");

  // Deleting is attempted even for a token nobody holds, so a failing store shows as a 500 and is
  // not reported as revoked.
  h.sessions.failDeleteRemember = true;
  auto failed = h.PostJSON(std::string(kLogoutPath), R"({"remember_token":"x"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Code(failed), "REMEMBER_SESSION_REVOKE_FAILED");
}

TEST(Login, RepeatedWrongPasswordsAreSlowedLocally) {
  Rig h;
  for (int i = 0; i < 5; ++i) {
    auto r = h.PostJSON(std::string(kLoginPath), loginBody(false, "nope"));
    EXPECT_EQ(r.status, 401) << r.body;
  }
  // The sixth attempt is answered locally, which is why the upstream's count stays at 5.
  // Retry-After gives the wait in seconds.
  auto r = h.PostJSON(std::string(kLoginPath), loginBody(false, "nope"));
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(Code(r), "LOGIN_THROTTLED");
  EXPECT_EQ(r.headers.Get("Retry-After"), "1");
  EXPECT_EQ(h.up.Count(sim::Endpoint::kLogin), 5u);
  // The wait over, the right password goes through and clears the count.
  h.clock.Advance(std::chrono::seconds(1));
  // The wait is measured on the rig's clock, so advancing it by one second is enough and the test
  // does not sleep.
  EXPECT_EQ(h.PostJSON(std::string(kLoginPath), loginBody(false)).status, 200);
  // Five more plain 401 replies match the first run, so the success did start the count from zero.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.PostJSON(std::string(kLoginPath), loginBody(false, "nope")).status, 401);
}

TEST(CredentialRoutes, BodiesAreCappedBelowTheRequestLimit) {
  // A large configured request limit does not reach the routes that anyone may call.
  const std::string padded = loginBody(false);
  // Pads with trailing spaces, which JSON allows, so the body stays valid at the wanted size. n
  // must not be below the unpadded length, or the unsigned subtraction would wrap to a huge count.
  auto sized = [&](std::size_t n) { return padded + std::string(n - padded.size(), ' '); };
  struct Case {
    std::string_view path;
    std::size_t size;
    int status;
    std::string code;  // empty: accepted and forwarded or handled
  };
  // 65536 bytes is 64 KiB: the login body of exactly that size passes and one byte more is
  // refused. Refresh reports the oversized body as an absent token, with its own code.
  const Case cases[] = {
      {kLoginPath, 65536, 200, ""},
      {kLoginPath, 65537, 400, "INVALID_BODY"},
      {kInitialPath, 65537, 400, "INVALID_BODY"},
      {kRefreshPath, 65537, 400, "REMEMBER_TOKEN_REQUIRED"},
      {kLogoutPath, 65537, 400, "INVALID_BODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    // 32 << 20 is 33,554,432 bytes, far above the cap, so a refusal at 65537 cannot come from the
    // configured limit.
    Rig h(32 << 20);
    auto r = h.PostJSON(std::string(c.path), sized(c.size));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    // A refused body must not cause any upstream request, and the accepted one must.
    EXPECT_EQ(h.up.Requests().empty(), !c.code.empty());
  }
}

TEST(InitialPassword, ForwardsAndRelays) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string body;
    int status;
    std::string code;  // empty: 200 or relayed
  };
  // The body with just a username is still forwarded, so the route leaves checking the fields to
  // the upstream.
  const Case cases[] = {
      {"set", [](Rig&) {}, R"({"username":"alice","password":"secret-pass","new_password":"longer-secret"})", 200,
       ""},
      {"refused relayed", [](Rig&) {}, R"({"username":"alice","password":"wrong","new_password":"longer-secret"})",
       401, ""},
      {"upstream reply too large",
       [](Rig& h) { h.up.AddFault({.endpoint = sim::Endpoint::kInitialPassword, .fault = {.pad_to = 2 << 20}}); },
       R"({"username":"alice"})", 502, "QEVA_PASSWORD_FAILED"},
      {"body over the limit", [](Rig&) {}, std::string(4097, 'x'), 400, "INVALID_BODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    c.arrange(h);
    auto r = h.PostJSON(std::string(kInitialPath), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.JSON().at("data"), (json::object{{"password_set", true}}));
    }
    // The code here is the upstream's own, and the absent X-Request-ID marks the reply as relayed.
    if (c.status == 401) {
      EXPECT_TRUE(r.headers.Get("X-Request-ID").empty());
      EXPECT_EQ(r.JSON().at("error").at("code"), "INVALID_CREDENTIALS");
    }
    // Apart from the oversized body, what the client sent arrives unchanged, also when the
    // upstream's reply turns out to be unusable.
    if (c.code == "INVALID_BODY") {
      EXPECT_EQ(h.up.Count(sim::Endpoint::kInitialPassword), 0u);
    } else {
      auto sent = h.up.RequestsTo(sim::Endpoint::kInitialPassword);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].body, c.body);
    }
    // Setting an initial password does not sign the user in, so no login session may exist, not
    // even after the 200.
    std::lock_guard<std::mutex> l(h.sessions.mu);
    EXPECT_TRUE(h.sessions.sessions.empty());
  }
}

}  // namespace
}  // namespace slot::localapi::testing
