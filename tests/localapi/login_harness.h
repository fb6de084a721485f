/*
 * Gives login tests a whole local API inside the test process, with fakes whose failures are
 * switched on through public fields. A Rig starts the simulated upstream, seeds its users, points
 * a client at it, hands the fakes to the API and registers the routes. A request goes from Do or
 * PostJSON through the router into a handler, which uses the client and the fakes. The test then
 * reads the outcome from the reply, from the requests the upstream recorded and from the fakes'
 * own maps.
 */
#pragma once

// A local API wired to the simulated upstream and to in-memory stand-ins for the session
// database, the replication manager, the verifier and the authorization builders, served through
// the framework's in-process runner.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "kiln/core/base64.h"
#include "kiln/core/crypto.h"
#include "kiln/core/env.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/query.h"
#include "kiln/http/event.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "kiln/http/target.h"
#include "localapi/api.h"
#include "localapi/login.h"
#include "localapi/ports.h"
#include "localauth/errors.h"
#include "localauth/verifier.h"
#include "sim/upstream.h"
#include "upstream/client.h"

namespace slot::localapi::testing {

namespace json = boost::json;

// Copies no data and instead records what the handlers asked for. The flags are atomic because
// tests may send requests from several threads; the two vectors need mu.
class FakeReplica : public ReplicationStatus {
 public:
  void Trigger() override { triggers++; }
  bool Ready() const override { return ready.load(); }
  // The call is recorded before lagging is looked at, so a refused wait still leaves its versions
  // in waits. Entry i of hadDeadline belongs to entry i of waits, which lets a test check that the
  // handler set a time limit. Nothing blocks here: lagging gives the deadline error at once.
  kiln::Error WaitForVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& v) override {
    std::lock_guard<std::mutex> l(mu);
    waits.push_back(v);
    hadDeadline.push_back(ctx.Deadline().has_value());
    if (lagging) return kiln::ErrDeadlineExceeded();
    return {};
  }
  json::object ProbeStatus() const override {
    return json::object{{"ready", ready.load()}, {"syncing", false}, {"last_error", ""},
                        {"plugin_version", "test"}, {"platform", "linux"}};
  }
  json::object Status() const override {
    json::object m = ProbeStatus();
    m["tables"] = json::array{json::object{{"Table", "sys_auth_users"}, {"Applied", 3}, {"Target", 3},
                                           {"Cursor", ""}, {"Status", "ready"}, {"LastError", ""},
                                           {"LastSync", "2026-01-01T00:00:00Z"}}};
    return m;
  }

  std::atomic<int> triggers{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> lagging{false};
  std::mutex mu;
  std::vector<std::map<std::string, std::int64_t>> waits;
  std::vector<bool> hadDeadline;
};

// The session database's rules as the handlers rely on them, kept in memory.
class MemorySessions : public SessionStore {
 public:
  explicit MemorySessions(const kiln::Clock& clock) : clock_(clock) {}

  kiln::Error PutSession(std::string_view jti, std::string_view user, std::string_view token,
                         std::int64_t exp) override {
    std::lock_guard<std::mutex> l(mu);
    if (failPutSession) return kiln::Error::New("session save refused");
    sessions[std::string(jti)] = LoginSession{std::string(jti), std::string(user), std::string(token), exp};
    return {};
  }
  kiln::Result<LoginSession> Session(std::string_view jti) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = sessions.find(std::string(jti));
    if (it == sessions.end()) return kiln::db::ErrNoRows();
    if (undecryptable.count(it->first) != 0) return kiln::Error::New("会话密文无法解密");
    // A session still counts in the second it expires: with ExpiresAt 100 it is returned at 100
    // and refused from 101. The row stays in the map, unlike an expired remember session.
    if (it->second.ExpiresAt < clock_.Now().Unix()) return kiln::Error::New("会话已过期");
    return it->second;
  }
  // Creates a remember session when prev is empty and otherwise swaps it for the row stored under
  // prev. Erase and insert share one lock, so when two callers present the same prev, the first
  // takes the row and the second gets ErrNoRows without storing anything. The scripted refusal
  // comes before the erase, which leaves the old row usable.
  kiln::Error PutRememberSession(std::string_view prev, const RememberSession& s) override {
    std::lock_guard<std::mutex> l(mu);
    if (failPutRemember) return kiln::Error::New("remember save refused");
    if (!prev.empty()) {
      auto it = remember.find(std::string(prev));
      if (it == remember.end()) return kiln::db::ErrNoRows();
      remember.erase(it);
    }
    remember[s.TokenHash] = s;
    return {};
  }
  kiln::Result<RememberSession> FindRememberSession(std::string_view hash) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = remember.find(std::string(hash));
    if (it == remember.end()) return kiln::db::ErrNoRows();
    // The read that finds an expired row erases it and reports the expiry; a later read gets
    // ErrNoRows.
    if (it->second.ExpiresAt < clock_.Now().Unix()) {
      remember.erase(it);
      return kiln::Error::New("持久登录会话已过期");
    }
    return it->second;
  }
  kiln::Error DeleteRememberSession(std::string_view hash) override {
    std::lock_guard<std::mutex> l(mu);
    if (failDeleteRemember) return kiln::Error::New("remember delete refused");
    remember.erase(std::string(hash));
    return {};
  }
  // Keeps one state per kind and key, with put guarded by a version. An absent state counts as
  // version 0, and a put must name the version now stored: a put with 0 stores 1, the next must
  // bring 1 and stores 2, and a repeat with 0 gets the conflict error. Deleting an absent state
  // succeeds, while get and consume answer ErrNoRows.
  kiln::Result<store::SSOState> SSOStateOperation(std::string_view op, const store::SSOState& s) override {
    std::lock_guard<std::mutex> l(mu);
    if (s.key.size() != 64) return kiln::Error::New("invalid state key");
    if (op != "get" && op != "put" && op != "consume" && op != "delete") {
      return kiln::Error::New("invalid state operation");
    }
    const std::string id = s.kind + "/" + s.key;
    auto it = states.find(id);
    if (op == "delete") {
      if (it != states.end()) states.erase(it);
      return store::SSOState{};
    }
    if (op == "put") {
      std::int64_t have = it == states.end() ? 0 : it->second.version;
      if (have != s.version) return store::ErrSSOStateConflict();
      store::SSOState stored = s;
      stored.version++;
      states[id] = stored;
      return stored;
    }
    if (it == states.end()) return kiln::db::ErrNoRows();
    store::SSOState found = it->second;
    // Read and erase happen under the same lock, so of two consumers one gets the state and the
    // other ErrNoRows.
    if (op == "consume") states.erase(it);
    return found;
  }

  // Returns a copy and skips the expiry and decryption checks that Session makes. It takes mu, so
  // a test that already holds mu must read the maps directly or it would deadlock.
  std::optional<LoginSession> SessionOf(const std::string& jti) {
    std::lock_guard<std::mutex> l(mu);
    auto it = sessions.find(jti);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  std::size_t RememberCount() {
    std::lock_guard<std::mutex> l(mu);
    return remember.size();
  }

  std::mutex mu;
  std::map<std::string, LoginSession> sessions;
  std::map<std::string, RememberSession> remember;
  std::map<std::string, store::SSOState> states;
  // Sessions whose upstream token no longer decrypts.
  std::set<std::string> undecryptable;
  bool failPutSession = false;
  bool failPutRemember = false;
  bool failDeleteRemember = false;

 private:
  const kiln::Clock& clock_;
};

// Checks the signature against the simulated upstream's current key; the other refusals are
// scripted.
class SimVerifier : public localauth::TokenVerifier {
 public:
  explicit SimVerifier(const sim::Upstream& up) : up_(up) {}
  // The scripted refusals come first and ignore the token. After them, the bytes before the last
  // dot are the signed part and those behind it the signature, and claims are parsed only once the
  // signature matches. The key is read at that moment, so a changed upstream key takes effect at
  // once.
  kiln::Result<localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    if (unavailable) return localauth::unavailable(kiln::Error::New("key fetch failed"));
    if (!laggingTable.empty()) return localauth::lagging(laggingTable);
    auto dot = token.rfind('.');
    if (dot == std::string_view::npos) return kiln::Error::New("Token格式无效");
    auto sig = kiln::Base64RawURLDecode(token.substr(dot + 1));
    if (!sig.ok() || !kiln::Ed25519Verify(up_.CurrentKey().PublicKey(), token.substr(0, dot), *sig)) {
      return kiln::Error::New("Token签名无效");
    }
    return ParseUnverified(token);
  }
  std::atomic<bool> unavailable{false};
  std::string laggingTable;

 private:
  const sim::Upstream& up_;
};

// Echoes the user and app it was given, so the reply shows which identity the handler passed on.
class FakeProfile : public LoginProfile {
 public:
  json::object Describe(kiln::http::RequestEvent&, std::string_view user, std::string_view app) override {
    return json::object{{"authorization", json::object{{"user_id", user}, {"app_code", app}}},
                        {"reset_required", false},
                        {"initial_hotel", nullptr}};
  }
};

// The secure source, or a failing one when asked.
class SwitchRandom : public kiln::Random {
 public:
  kiln::Error Fill(std::span<uint8_t> out) override {
    if (fail) return kiln::Error::New("random source failed");
    return kiln::SecureRandom().Fill(out);
  }
  std::atomic<bool> fail{false};
};

// The ids match the records Rig seeds: kUser is alice, who can log in with a password, and
// kOtherUser is bob, for tokens that must belong to someone else.
inline constexpr std::string_view kUser = "user00000000001";
inline constexpr std::string_view kOtherUser = "user00000000002";
inline constexpr std::string_view kApp = "qeva_terminal";
// Gives an empty string when the reply holds no error, so the tables can use an empty code for
// success.
inline std::string Code(const kiln::http::InProcessReply& r) {
  json::value v = r.JSON();
  if (!v.is_object() || !v.get_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}
inline std::string Message(const kiln::http::InProcessReply& r) {
  json::value v = r.JSON();
  if (!v.is_object() || !v.get_object().contains("error")) return "";
  return std::string(v.at("error").at("message").as_string());
}

inline constexpr std::string_view kServiceToken = "sso-service-token-0123456789abcdef";

// One simulated upstream and one API per instance; table cases make one each, so that scripted
// upstream routes and faults never leak from one case into the next.
class Rig {
 public:
  // With a store, requests under "/api/collections" and "/api/files/" go to the native API as the
  // route gate sends them.
  explicit Rig(std::int64_t maxBodyBytes = 4096, SessionStore* sessionStore = nullptr,
               const MirrorReader* mirror = nullptr, const store::Store* store = nullptr,
               std::string localPrefix = "tav3_")
      : maxBody(maxBodyBytes) {
    EXPECT_FALSE(up.Start());
    up.AddTable({.name = "sys_auth_users", .collection_id = "pbc_users0000001"});
    up.PutRecordsJson("sys_auth_users", R"([{"id":"user00000000001","users_username":"alice","users_status":"active"},
                                            {"id":"user00000000002","users_username":"bob","users_status":"active"}])");
    up.AddAccount({"alice", "secret-pass", std::string(kUser)});
    // Access tokens carry versions for the tables named here, and a login then waits for the
    // replica to reach them. An empty list gives tokens without versions and so no wait.
    up.SetAuthzTables(std::vector<std::string>{"sys_auth_users"});
    config::Config cfg;
    cfg.QEVABaseURL = up.BaseURL();
    cfg.ClientID = up.ClientID();
    cfg.ClientSecret = up.ClientSecret();
    cfg.RequestTimeout = std::chrono::seconds(30);
    // 1 << 20 is 1,048,576 bytes. Tests that need an oversized upstream reply pad it to 2 << 20,
    // twice this limit.
    cfg.MaxResponseSize = 1 << 20;
    cfg.AllowInsecure = true;
    client = std::make_unique<upstream::Client>(cfg);
    (void)env.Set("SLOT_SSO_SERVICE_TOKEN", kServiceToken);
    APIDeps d;
    d.client = client.get();
    d.sessions = sessionStore != nullptr ? sessionStore : &sessions;
    d.verifier = &verifier;
    d.replica = &replica;
    d.profile = &profile;
    d.mirror = mirror;
    d.store = store;
    d.localPrefix = std::move(localPrefix);
    d.maxBody = maxBody;
    d.env = &env;
    d.clock = &clock;
    d.random = &random;
    api = std::make_unique<API>(d);
    if (store != nullptr) {
      // Paths that match neither prefix go on to the registered routes through e.Next(). The
      // lambda captures this and looks up api when a request arrives, so the Rig must stay at its
      // address.
      router.BindFunc([this](kiln::http::RequestEvent& e) -> kiln::Error {
        const auto& segs = e.Request().Segments();
        if (kiln::http::SegmentsMatch(segs, "/api/collections") || kiln::http::SegmentsMatch(segs, "/api/collections/")) {
          return api->NativeCollections(e);
        }
        if (kiln::http::SegmentsMatch(segs, "/api/files/")) return api->NativeFiles(e);
        return e.Next();
      });
    }
    api->Register(router);
    EXPECT_FALSE(router.Err());
  }
  ~Rig() { up.Stop(); }

  kiln::http::InProcessReply Do(std::string method, std::string target, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    kiln::http::InProcessRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return kiln::http::ServeInProcess(router, r);
  }
  kiln::http::InProcessReply PostJSON(std::string target, std::string body,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return Do("POST", std::move(target), std::move(body), std::move(headers));
  }

  // An access token the upstream signed for the user, with a login session when `withSession`.
  std::string SignedIn(std::string_view user = kUser, bool withSession = true, std::string_view sessionUser = {},
                       std::string_view app = kApp) {
    sim::AccessClaims c = up.ClaimsFor(user, app);
    std::string token = up.IssueAccessToken(c);
    if (withSession) {
      // A different sessionUser makes the stored session belong to someone other than the token's
      // subject. The row goes into the rig's own store, which the API does not read when another
      // store was given to the constructor.
      std::string owner(sessionUser.empty() ? user : sessionUser);
      EXPECT_FALSE(sessions.PutSession(c.jti, owner, up.IssueUpstreamToken(owner, app), c.exp));
    }
    return token;
  }

  std::int64_t maxBody;
  // Declaration order matters from here on. verifier refers to up and sessions to clock, so those
  // come first; destruction runs in reverse, so router and api go before the objects they point
  // to.
  sim::Upstream up;
  kiln::ManualClock clock{kiln::Time::Now()};
  std::unique_ptr<upstream::Client> client;
  MemorySessions sessions{clock};
  SimVerifier verifier{up};
  FakeReplica replica;
  FakeProfile profile;
  SwitchRandom random;
  kiln::MemoryEnv env;
  std::unique_ptr<API> api;
  kiln::http::Router router;
};

}  // namespace slot::localapi::testing
