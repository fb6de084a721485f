/*
 * Drives the verifier with tokens signed by test keys, against fakes for the upstream key set, the
 * store and the clock. Site builds a mirror in which its own default token passes; the tests then
 * change some part of it and check the outcome, the error text or the number of fetches and reads.
 * Keys come from memory, from the stored set if memory is empty, and otherwise from the upstream,
 * at most once per 10 s. The later tests look at which verified tokens are remembered, and small
 * tables pin the value readers and the error forms.
 */
#include "localauth/verifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "kiln/core/base64.h"
#include "localauth/errors.h"
#include "localauth/fakes.h"
#include "sim/token.h"

namespace slot::localauth {
namespace {

using testing::FakeKeys;
using testing::FakeStore;
namespace db = kiln::db;

constexpr int64_t kNow = 1767225600;

enum class Class { kOk, kRefusal, kDependency, kLagging };

// Refusal is the catch-all: the two marked kinds are tested first and whatever is left counts as a
// refusal. An unforeseen error lands there too, which is why most refusal cases pin the exact text
// as well.
Class classOf(const kiln::Error& err) {
  if (!err) return Class::kOk;
  if (err.Is(ErrDependencyUnavailable())) return Class::kDependency;
  if (IsLagging(err)) return Class::kLagging;
  return Class::kRefusal;
}

const char* className(Class c) {
  switch (c) {
    case Class::kOk: return "ok";
    case Class::kRefusal: return "refusal";
    case Class::kDependency: return "dependency";
    case Class::kLagging: return "lagging";
  }
  return "?";
}

db::RecordMap Rec(std::initializer_list<std::pair<const std::string, db::Value>> fields) {
  db::RecordMap m;
  for (const auto& [k, v] : fields) m[k] = v;
  return m;
}

// A mirror with one user allowed into app "APP1", a manifest for terminal "term-1" and one signing
// key "k1" on the upstream.
struct Site {
  Site() : k1(sim::SigningKey::Generate("k1")), clock(kiln::Time::FromUnix(kNow)) {
    keys.Serve({&k1});
    // The terminal serves APP1 itself and app2 as a consumer app. A token for app2 thus gets past
    // the manifest check and is refused later, for want of a login row.
    store.meta["manifest"] =
        R"({"token_issuer":"qeva-up","terminal_id":"term-1","app_code":"APP1","consumer_apps":[{"app_code":"app2"}]})";
    // Versions the mirror has applied, per table. A token naming sys_auth_users at 5 passes and at
    // 6 lags; a table absent from this map, such as sys_auth_roles, lags already at 1.
    store.applied = {{"sys_auth_users", 5}, {"sys_auth_user_apps", 9}};
    store.rows["sys_auth_users"] = {Rec({{"id", "u1"},
                                         {"users_status", "active"},
                                         {"users_auth_epoch", 3.0},
                                         {"users_initial_password_required", false}})};
    // App codes match without regard to case, so a0 and a1 both fit APP1. a0 comes first but is
    // inactive, which makes the lookup go on to a1. The table test reaches a1 as index 1, so keep
    // the order.
    store.rows["qeva_app_catalog"] = {Rec({{"id", "a0"}, {"catalog_code", "app1"}, {"catalog_status", "inactive"}}),
                                      Rec({{"id", "a1"}, {"catalog_code", "APP1"}, {"catalog_status", "active"}}),
                                      Rec({{"id", "a2"}, {"catalog_code", "app2"}, {"catalog_status", "active"}})};
    // The one login row ties u1 to the catalog id a1, not to the code APP1, so the app has to be
    // found in the catalog before this row can match.
    store.rows["sys_auth_user_apps"] = {Rec({{"id", "ua1"},
                                             {"user_apps_user", "u1"},
                                             {"user_apps_app", "a1"},
                                             {"user_apps_status", "active"},
                                             {"user_apps_can_login", true}})};
    VerifierOptions opts;
    opts.clock = &clock;
    verifier = std::make_unique<Verifier>(keys, store, opts);
  }

  sim::AccessClaims Claims() const {
    sim::AccessClaims c;
    c.auth_epoch = 3;
    c.iss = "qeva-up";
    c.sub = "u1";
    c.aud = "APP1";
    c.terminal_id = "term-1";
    c.jti = "jti-1";
    c.iat = kNow;
    c.exp = kNow + 600;
    c.authz_versions = {{"sys_auth_users", 5}};
    return c;
  }
  std::string Token(const sim::AccessClaims& c, sim::TokenDefect d = sim::TokenDefect::kNone) const {
    return sim::MakeAccessToken(c, k1, d);
  }
  // Signs raw text, for headers and payloads that AccessClaims cannot express, such as a claims
  // array or a fractional exp. The signature itself is good, so such a case has to fail on its
  // content.
  std::string Signed(std::string_view header, std::string_view claims) const { return sim::SignToken(header, claims, k1); }

  sim::SigningKey k1;
  kiln::ManualClock clock;
  FakeKeys keys;
  FakeStore store;
  // Declared last so that it is destroyed first: it works on the clock, keys and store above.
  std::unique_ptr<Verifier> verifier;
};

std::string b64(std::string_view s) { return kiln::Base64RawURLEncode(s); }

// Each case gets a fresh Site, whose default token passes, and changes the site, the claims or the
// whole token. The fresh verifier also keeps keys and remembered tokens from carrying over between
// cases.
TEST(Verify, HostileAndValidTokens) {
  using Mutate = std::function<void(sim::AccessClaims&)>;
  using Setup = std::function<void(Site&)>;
  using MakeToken = std::function<std::string(Site&)>;
  struct Case {
    std::string name;
    Class want;
    std::string text;  // exact text for refusals and lagging; empty: not checked
    // Runs on the claims before signing, so the token is genuine and the changed claim decides the
    // outcome. It does not reach the token when `token` below is set.
    Mutate claims = nullptr;
    Setup setup = nullptr;
    MakeToken token = nullptr;
  };
  // Only the claims text is taken from this throwaway Site; each case signs it with the key of its
  // own Site.
  const std::string claimsJson = Site().Claims().Json();
  // Some rows mark edges: exp at kNow is already expired while kNow + 1 passes, and iat may lie 60
  // s ahead, so kNow + 60 passes and kNow + 61 does not. User status works as a deny list: locked,
  // archived and suspended are refused, pending_review passes. The sub and the table name with
  // quotes have to be treated as plain values.
  const Case cases[] = {
      {"valid", Class::kOk, ""},
      // Syntax.
      {"one segment", Class::kRefusal, "Token格式无效", nullptr, nullptr, [](Site&) { return std::string("abc"); }},
      {"empty", Class::kRefusal, "Token格式无效", nullptr, nullptr, [](Site&) { return std::string(); }},
      {"two segments", Class::kRefusal, "Token格式无效", nullptr, nullptr, [](Site& s) {
         std::string t = s.Token(s.Claims());
         return t.substr(0, t.rfind('.'));
       }},
      {"four segments", Class::kRefusal, "Token格式无效", nullptr, nullptr, [](Site& s) { return s.Token(s.Claims()) + ".x"; }},
      {"header padded", Class::kRefusal, "Token Header无效", nullptr, nullptr, [](Site& s) {
         std::string t = s.Token(s.Claims());
         // Puts one '=' before the first dot. That spoils the signature as well, so the expected
         // text shows that the header is refused before the signature is looked at.
         return t.substr(0, t.find('.')) + "=" + t.substr(t.find('.'));
       }},
      {"header not JSON", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed("not json", claimsJson); }},
      {"header not an object", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"(["EdDSA"])", claimsJson); }},
      {"alg none", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"({"alg":"none","kid":"k1"})", claimsJson); }},
      {"alg EDDSA", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"({"alg":"EDDSA","kid":"k1"})", claimsJson); }},
      {"alg with trailing blank", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"({"alg":"EdDSA ","kid":"k1"})", claimsJson); }},
      {"alg HS256", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"({"alg":"HS256","kid":"k1"})", claimsJson); }},
      {"alg eddsa", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [](Site& s) { return s.Token(s.Claims(), sim::TokenDefect::kWrongAlg); }},
      {"no alg", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"({"kid":"k1"})", claimsJson); }},
      {"empty kid", Class::kRefusal, "Token Header无效", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"({"alg":"EdDSA","kid":""})", claimsJson); }},
      {"ALG member name read as alg", Class::kOk, "", nullptr, nullptr,
       [claimsJson](Site& s) { return s.Signed(R"({"ALG":"EdDSA","Kid":"k1"})", claimsJson); }},
      // Key and signature.
      {"unknown kid", Class::kRefusal, "Token签名密钥不存在", nullptr, nullptr,
       [](Site& s) { return s.Token(s.Claims(), sim::TokenDefect::kUnknownKid); }},
      {"signed by another key under the known kid", Class::kRefusal, "Token签名无效", nullptr, nullptr,
       [](Site& s) { return s.Token(s.Claims(), sim::TokenDefect::kWrongKey); }},
      {"altered payload", Class::kRefusal, "Token签名无效", nullptr, nullptr,
       [](Site& s) { return s.Token(s.Claims(), sim::TokenDefect::kAlteredPayload); }},
      {"flipped signature bit", Class::kRefusal, "Token签名无效", nullptr, nullptr,
       [](Site& s) { return s.Token(s.Claims(), sim::TokenDefect::kBadSignature); }},
      {"signature 63 bytes", Class::kRefusal, "Token签名无效", nullptr, nullptr, [](Site& s) {
         std::string t = s.Token(s.Claims());
         const size_t dot = t.rfind('.');
         // Decodes, drops one byte and encodes again, so the text is still valid base64url and
         // only the length, 63 instead of 64, is wrong. Cutting a character off the text could
         // fail in the decoder instead.
         std::string sig = *kiln::Base64RawURLDecode(t.substr(dot + 1));
         sig.pop_back();
         return t.substr(0, dot + 1) + b64(sig);
       }},
      {"signature padded", Class::kRefusal, "Token签名无效", nullptr, nullptr,
       [](Site& s) { return s.Token(s.Claims()) + "=="; }},
      // Claims.
      {"claims not an object", Class::kRefusal, "", nullptr, nullptr,
       [](Site& s) { return s.Signed(R"({"alg":"EdDSA","kid":"k1"})", "[1]"); }},
      {"exp not an integer", Class::kRefusal, "", nullptr, nullptr, [](Site& s) {
         return s.Signed(R"({"alg":"EdDSA","kid":"k1"})",
                         R"({"iss":"qeva-up","sub":"u1","aud":"APP1","terminal_id":"term-1","jti":"j","exp":1.5})");
       }},
      {"exp equals now", Class::kRefusal, "Token已过期或Claims无效", [](auto& c) { c.exp = kNow; }},
      {"exp one second ahead", Class::kOk, "", [](auto& c) { c.exp = kNow + 1; }},
      {"iat 60 s ahead", Class::kOk, "", [](auto& c) { c.iat = kNow + 60; }},
      {"iat 61 s ahead", Class::kRefusal, "Token已过期或Claims无效", [](auto& c) { c.iat = kNow + 61; }},
      {"no sub", Class::kRefusal, "Token已过期或Claims无效", [](auto& c) { c.sub.clear(); }},
      {"no aud", Class::kRefusal, "Token已过期或Claims无效", [](auto& c) { c.aud.clear(); }},
      {"no jti", Class::kRefusal, "Token已过期或Claims无效", [](auto& c) { c.jti.clear(); }},
      // Manifest.
      {"manifest missing", Class::kDependency, "", nullptr, [](Site& s) { s.store.meta.erase("manifest"); }},
      {"no iss", Class::kRefusal, "Token不属于当前App或数据终端", [](auto& c) { c.iss.clear(); }},
      {"manifest without issuer", Class::kRefusal, "Token不属于当前App或数据终端",
       [](auto& c) { c.iss.clear(); },
       [](Site& s) { s.store.meta["manifest"] = R"({"terminal_id":"term-1","app_code":"APP1"})"; }},
      {"other issuer", Class::kRefusal, "Token不属于当前App或数据终端", [](auto& c) { c.iss = "other"; }},
      {"other terminal", Class::kRefusal, "Token不属于当前App或数据终端", [](auto& c) { c.terminal_id = "term-2"; }},
      {"terminal differs in case", Class::kRefusal, "Token不属于当前App或数据终端",
       [](auto& c) { c.terminal_id = "TERM-1"; }},
      {"other app", Class::kRefusal, "Token不属于当前App或数据终端", [](auto& c) { c.aud = "app9"; }},
      {"aud in other case", Class::kOk, "", [](auto& c) { c.aud = "app1"; }},
      {"consumer app without login row", Class::kRefusal, "用户没有当前App登录权限", [](auto& c) { c.aud = "app2"; }},
      // Authorization versions.
      {"versions ahead", Class::kLagging, "AUTH_STATE_LAGGING:sys_auth_users",
       [](auto& c) { c.authz_versions = {{"sys_auth_users", 6}}; }},
      {"table without state", Class::kLagging, "AUTH_STATE_LAGGING:sys_auth_roles",
       [](auto& c) { c.authz_versions = {{"sys_auth_roles", 1}}; }},
      {"odd table name", Class::kLagging, "AUTH_STATE_LAGGING:x' OR '1'='1",
       [](auto& c) { c.authz_versions = {{"x' OR '1'='1", 1}}; }},
      {"no versions", Class::kOk, "", [](auto& c) { c.authz_versions.clear(); }},
      {"state unreadable", Class::kDependency, "", nullptr,
       [](Site& s) { s.store.stateErr = kiln::Error::New("disk I/O error"); }},
      // User checks.
      {"user missing", Class::kRefusal, "用户不存在或已停用", [](auto& c) { c.sub = "u9"; }},
      {"user locked", Class::kRefusal, "用户不存在或已停用", nullptr,
       [](Site& s) { s.store.rows["sys_auth_users"][0]["users_status"] = "locked"; }},
      {"user archived", Class::kRefusal, "用户不存在或已停用", nullptr,
       [](Site& s) { s.store.rows["sys_auth_users"][0]["users_status"] = "archived"; }},
      {"user suspended", Class::kRefusal, "用户不存在或已停用", nullptr,
       [](Site& s) { s.store.rows["sys_auth_users"][0]["users_status"] = "suspended"; }},
      {"other status passes", Class::kOk, "", nullptr,
       [](Site& s) { s.store.rows["sys_auth_users"][0]["users_status"] = "pending_review"; }},
      {"user collection retired", Class::kDependency, "", nullptr,
       [](Site& s) { s.store.retired.insert("sys_auth_users"); }},
      {"initial password", Class::kRefusal, "INITIAL_PASSWORD_REQUIRED", nullptr,
       [](Site& s) { s.store.rows["sys_auth_users"][0]["users_initial_password_required"] = 1.0; }},
      {"epoch bumped", Class::kRefusal, "登录已失效，请重新登录", nullptr,
       [](Site& s) { s.store.rows["sys_auth_users"][0]["users_auth_epoch"] = 4.0; }},
      {"epoch 1000000", Class::kOk, "", [](auto& c) { c.auth_epoch = 1000000; },
       [](Site& s) { s.store.rows["sys_auth_users"][0]["users_auth_epoch"] = 1000000.0; }},
      {"catalog retired", Class::kDependency, "", nullptr, [](Site& s) { s.store.retired.insert("qeva_app_catalog"); }},
      {"app inactive", Class::kRefusal, "App不存在或未启用", nullptr,
       [](Site& s) { s.store.rows["qeva_app_catalog"][1]["catalog_status"] = "disabled"; }},
      {"user apps retired", Class::kDependency, "", nullptr,
       [](Site& s) { s.store.retired.insert("sys_auth_user_apps"); }},
      {"login right false", Class::kRefusal, "用户没有当前App登录权限", nullptr,
       [](Site& s) { s.store.rows["sys_auth_user_apps"][0]["user_apps_can_login"] = false; }},
      {"user app inactive", Class::kRefusal, "用户没有当前App登录权限", nullptr,
       [](Site& s) { s.store.rows["sys_auth_user_apps"][0]["user_apps_status"] = "archived"; }},
      {"user app row of another user", Class::kRefusal, "用户没有当前App登录权限", nullptr,
       [](Site& s) { s.store.rows["sys_auth_user_apps"][0]["user_apps_user"] = "u2"; }},
      {"sub holding quotes", Class::kRefusal, "用户不存在或已停用", [](auto& c) { c.sub = "a' || '1'='1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (c.setup) c.setup(site);
    auto claims = site.Claims();
    if (c.claims) c.claims(claims);
    // A case with its own token leaves `claims` at the defaults, which claimsJson holds too; the
    // field checks at the end rely on that.
    const std::string token = c.token ? c.token(site) : site.Token(claims);
    auto got = site.verifier->Verify(kiln::Context::Background(), token);
    const Class cls = classOf(got.error());
    EXPECT_EQ(className(cls), className(c.want)) << got.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
    if (c.want == Class::kDependency) {
      EXPECT_EQ(got.error().Text().rfind("authentication dependency unavailable: ", 0), 0u) << got.error().Text();
    }
    // Goes by the outcome that came back, not the wanted one, since got-> may be read only when
    // there is a value.
    if (cls == Class::kOk) {
      EXPECT_EQ(got->Subject, claims.sub);
      EXPECT_EQ(got->JWTID, claims.jti);
      EXPECT_EQ(got->ExpiresAt, claims.exp);
      EXPECT_EQ(got->AuthEpoch, claims.auth_epoch);
    }
  }
}

TEST(Verify, UserAppLookupUsesTheActiveCatalogRowAndBoundParameters) {
  Site site;
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  // Both ids show up as named parameters instead of being spliced into the query text, so a sub
  // holding quotes is compared as a value like any other.
  EXPECT_EQ(site.store.lastParams.at("user").AsText(), "u1");
  EXPECT_EQ(site.store.lastParams.at("app").AsText(), "a1");  // "app1" (inactive) is passed over
}

// A forged token has to be turned away on its header or signature alone, without costing a store
// read. kUnknownKid is not in the list because it takes the key lookup path instead.
TEST(Verify, ForgedSignatureTouchesNoStore) {
  Site site;
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  site.store.reads = 0;
  for (auto d : {sim::TokenDefect::kWrongKey, sim::TokenDefect::kAlteredPayload, sim::TokenDefect::kBadSignature,
                 sim::TokenDefect::kWrongAlg}) {
    EXPECT_FALSE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims(), d)).ok());
  }
  EXPECT_EQ(site.store.reads, 0);
  EXPECT_EQ(site.keys.fetches, 1);
}

// With no keys in memory the stored set is tried before the upstream, so a restarted verifier can
// work while the upstream is down.
TEST(VerifierKeys, StoredKeysServeAnEmptyMapWithoutTheUpstream) {
  Site site;
  site.store.meta["jwks"] = FakeKeys::SetJson({&site.k1});
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  EXPECT_EQ(site.keys.fetches, 0);
}

TEST(VerifierKeys, UnknownKidInAFullMapAsksTheUpstreamNotTheStoreAndStoresTheSet) {
  Site site;
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  ASSERT_EQ(site.keys.fetches, 1);
  EXPECT_NE(site.store.meta["jwks"].find("\"k1\""), std::string::npos);

  // The upstream rotates to k2; a token under k2 arrives after the fetch interval.
  auto k2 = sim::SigningKey::Generate("k2");
  site.keys.Serve({&k2});
  // The last fetch was at kNow; by kNow + 10 the interval is over and another is allowed. Without
  // this step k2 would be refused as unknown.
  site.clock.Advance(std::chrono::seconds(10));
  site.store.jwksReads = 0;
  auto got = site.verifier->Verify(kiln::Context::Background(), sim::MakeAccessToken(site.Claims(), k2));
  EXPECT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(site.keys.fetches, 2);
  // With keys in memory the store is skipped: it still held the set with k1, so reading it could
  // not have helped.
  EXPECT_EQ(site.store.jwksReads, 0);
  EXPECT_NE(site.store.meta["jwks"].find("\"k2\""), std::string::npos);
  // The new set replaced the map whole: k1 is forgotten.
  EXPECT_EQ(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).error().Text(),
            "Token签名密钥不存在");
}

// The kid is read before the signature can be checked, so a made-up kid is enough to ask for a
// fetch. The interval caps that: 100 threads with 100 unknown kids share one fetch, and all are
// refused as unknown, including whichever thread made it.
TEST(VerifierKeys, BurstOfUnknownKidsMakesOneFetchPerInterval) {
  Site site;
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  site.clock.Advance(std::chrono::seconds(30));
  const int before = site.keys.fetches;
  std::vector<std::thread> threads;
  std::atomic<int> unknown{0};
  for (int i = 0; i < 100; ++i) {
    // i is captured by value, as the loop changes it while the threads run; the rest outlives them
    // because of the join below.
    threads.emplace_back([&, i] {
      auto key = sim::SigningKey::Generate("rand-" + std::to_string(i));
      auto got = site.verifier->Verify(kiln::Context::Background(), sim::MakeAccessToken(site.Claims(), key));
      if (!got.ok() && got.error().Text() == "Token签名密钥不存在") ++unknown;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unknown, 100);
  EXPECT_EQ(site.keys.fetches - before, 1);
  // Known keys keep working meanwhile, and the next interval allows one more fetch.
  EXPECT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  site.clock.Advance(std::chrono::seconds(10));
  auto stranger = sim::SigningKey::Generate("rand-x");
  (void)site.verifier->Verify(kiln::Context::Background(), sim::MakeAccessToken(site.Claims(), stranger));
  EXPECT_EQ(site.keys.fetches - before, 2);
}

// A failed fetch starts the interval too. The first call at kNow fetches and fails, the second at
// kNow reports a dependency failure again without asking, and the one at kNow + 10 fetches and
// passes, giving 2 fetches in total.
TEST(VerifierKeys, FetchFailureIsADependencyFailureAndIsNotRepeatedWithinTheInterval) {
  Site site;
  site.keys.fail = kiln::Error::New("QEVA HTTP 502: bad gateway");
  auto got = site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims()));
  EXPECT_TRUE(got.error().Is(ErrDependencyUnavailable()));
  EXPECT_EQ(got.error().Text(), "authentication dependency unavailable: QEVA HTTP 502: bad gateway");
  got = site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims()));
  EXPECT_TRUE(got.error().Is(ErrDependencyUnavailable()));
  EXPECT_EQ(site.keys.fetches, 1);
  site.keys.fail = {};
  site.clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  EXPECT_EQ(site.keys.fetches, 2);
}

// Feeds key sets straight to ApplyKeys. A set without one usable key is rejected whole and the old
// keys stay in force; otherwise bad entries are skipped and the good ones taken.
TEST(VerifierKeys, KeySetTable) {
  auto k = sim::SigningKey::Generate("good");
  // 32 bytes make 43 characters in unpadded base64url, so the padded case adds the single '=' that
  // standard padding would call for, and is still refused.
  const std::string x32 = k.PublicKeyBase64();
  struct Case {
    std::string name;
    std::optional<std::string> set;  // nullopt: the upstream has no key set
    std::string wantErr;             // empty: applied
    std::vector<std::string> kids;   // kids that verify afterwards
  };
  // The 31 and 33 byte keys decode without trouble, so it is the length that rules them out. A
  // numeric kid is taken in its printed form, so 7 is found under "7".
  const Case cases[] = {
      {"absent", std::nullopt, "QEVA JWKS格式无效", {"old"}},
      {"keys not an array", R"({"keys":{}})", "QEVA JWKS格式无效", {"old"}},
      {"no keys member", R"({})", "QEVA JWKS格式无效", {"old"}},
      {"empty", R"({"keys":[]})", "QEVA JWKS没有有效密钥", {"old"}},
      {"31 bytes", R"({"keys":[{"kid":"a","x":")" + b64(std::string(31, 'x')) + R"("}]})", "QEVA JWKS没有有效密钥", {"old"}},
      {"33 bytes", R"({"keys":[{"kid":"a","x":")" + b64(std::string(33, 'x')) + R"("}]})", "QEVA JWKS没有有效密钥", {"old"}},
      {"padded x", R"({"keys":[{"kid":"a","x":")" + x32 + R"(="}]})", "QEVA JWKS没有有效密钥", {"old"}},
      {"one good among bad", R"({"keys":[1,"s",{"kid":"bad","x":"!!"},{"kid":"good","x":")" + x32 + R"("}]})", "", {"good"}},
      {"numeric kid printed", R"({"keys":[{"kid":7,"x":")" + x32 + R"("}]})", "", {"7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    auto old = sim::SigningKey::Generate("old");
    const boost::json::value oldSet = boost::json::parse(FakeKeys::SetJson({&old}));
    ASSERT_FALSE(site.verifier->ApplyKeys(oldSet.if_object()));
    std::optional<boost::json::value> doc;
    if (c.set) doc = boost::json::parse(*c.set);
    // A null pointer stands for an upstream with no key set and gets the same error as a malformed
    // one. doc is declared outside the if because if_object() returns a pointer into it, which has
    // to stay valid through this call.
    kiln::Error err = site.verifier->ApplyKeys(doc ? doc->if_object() : nullptr);
    EXPECT_EQ(err ? err.Text() : "", c.wantErr);
    for (const auto& kid : c.kids) {
      const sim::SigningKey& signer = kid == "old" ? old : k;
      // The header is written by hand so that the token can name kid "7", although k was generated
      // as "good".
      const std::string token =
          sim::SignToken(R"({"alg":"EdDSA","kid":")" + kid + R"("})", site.Claims().Json(), signer);
      auto got = site.verifier->Verify(kiln::Context::Background(), token);
      EXPECT_TRUE(got.ok()) << kid << ": " << got.error().Text();
    }
    EXPECT_EQ(site.keys.fetches, 0);
  }
}

TEST(VerifierKeys, ClearKeysForgetsEveryKey) {
  Site site;
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  EXPECT_TRUE(site.verifier->HasKeys());
  site.verifier->ClearKeys();
  EXPECT_FALSE(site.verifier->HasKeys());
}

// Numbers grant the right when they are not zero, so 2.5 and 7 count as true. Of the texts, TRUE
// and 1 count while yes and 0 do not. Null and a missing field read as false, so a gap in the row
// denies the login.
TEST(LoginTruth, Table) {
  struct Case {
    std::string name;
    std::optional<db::Value> v;
    bool want;
  };
  const Case cases[] = {
      {"true", db::Value(true), true},      {"1", db::Value(1.0), true},
      {"2.5", db::Value(2.5), true},        {"int 7", db::Value(int64_t{7}), true},
      {"TRUE text", db::Value("TRUE"), true}, {"1 text", db::Value("1"), true},
      {"false", db::Value(false), false},   {"0", db::Value(0.0), false},
      {"yes", db::Value("yes"), false},     {"missing", std::nullopt, false},
      {"null", db::Value(nullptr), false},  {"text 0", db::Value("0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loginTruth(c.v ? &*c.v : nullptr), c.want);
  }
}

// A value with no usable whole number reads as 0: 2.5 is not cut to 2, and 1e300 does not fit
// int64_t. Text gives its leading digits. The large doubles guard against a detour through printed
// text: 1000000.0 in the default six-digit form is 1e+06, whose leading digits would give epoch 1.
TEST(EpochOf, Table) {
  struct Case {
    std::string name;
    std::optional<db::Value> v;
    int64_t want;
  };
  const Case cases[] = {
      {"double 3", db::Value(3.0), 3},
      {"int 3", db::Value(int64_t{3}), 3},
      {"double 1000000", db::Value(1000000.0), 1000000},
      {"double 1234567", db::Value(1234567.0), 1234567},
      {"text 1000000", db::Value("1000000"), 1000000},
      {"text leading digits", db::Value("12abc"), 12},
      {"text without digits", db::Value("abc"), 0},
      {"fractional double", db::Value(2.5), 0},
      {"huge double", db::Value(1e300), 0},
      {"missing", std::nullopt, 0},
      {"null", db::Value(nullptr), 0},
      {"bool", db::Value(true), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(epochOf(c.v ? &*c.v : nullptr), c.want);
  }
}

// Callers tell errors apart by kind, so wrapping has to keep both the kind and the text of the
// cause. The lagging mark is case-sensitive, and an empty error, meaning success, is not lagging.
TEST(Errors, Protocol) {
  kiln::Error dep = unavailable(kiln::Error::New("disk full"));
  EXPECT_TRUE(dep.Is(ErrDependencyUnavailable()));
  EXPECT_EQ(dep.Text(), "authentication dependency unavailable: disk full");
  EXPECT_TRUE(IsLagging(lagging("t")));
  EXPECT_EQ(lagging("t").Text(), "AUTH_STATE_LAGGING:t");
  EXPECT_FALSE(IsLagging(kiln::Error::New("auth_state_lagging:t")));
  EXPECT_FALSE(IsLagging(kiln::Error()));
}

// A verifier over the site with room for `size` verified tokens.
void withTokenRoom(Site& site, size_t size) {
  VerifierOptions opts;
  opts.clock = &site.clock;
  opts.verifiedTokens = size;
  // The old verifier goes, along with its keys and remembered tokens, while the site's store, key
  // source and clock carry on. Call this before making the tokens that a test wants counted.
  site.verifier = std::make_unique<Verifier>(site.keys, site.store, opts);
}

TEST(VerifiedTokens, FailedChecksAreNeverRemembered) {
  Site site;
  const sim::TokenDefect defects[] = {sim::TokenDefect::kWrongKey, sim::TokenDefect::kUnknownKid,
                                      sim::TokenDefect::kAlteredPayload, sim::TokenDefect::kBadSignature,
                                      sim::TokenDefect::kWrongAlg, sim::TokenDefect::kPadded};
  // A flood of distinct forged tokens: each is checked in full and none takes memory.
  for (int i = 0; i < 300; ++i) {
    auto c = site.Claims();
    // A jti of its own makes each token distinct, and 300 tokens over 6 defects give 50 of each.
    c.jti = "flood-" + std::to_string(i);
    const std::string token = site.Token(c, defects[i % std::size(defects)]);
    ASSERT_FALSE(site.verifier->Verify(kiln::Context::Background(), token).ok()) << i;
    ASSERT_FALSE(site.verifier->Verify(kiln::Context::Background(), token).ok()) << i << " again";
  }
  EXPECT_EQ(site.verifier->VerifiedTokens(), 0u);
  // A token that verified and failed a later check stays refused on the next call too.
  site.store.rows["sys_auth_users"][0]["users_status"] = "suspended";
  const std::string token = site.Token(site.Claims());
  // The signature is good here, so the refusal comes from the user row, which the second call has
  // to check again instead of relying on the first.
  EXPECT_EQ(site.verifier->Verify(kiln::Context::Background(), token).error().Text(), kUserDisabled);
  EXPECT_EQ(site.verifier->Verify(kiln::Context::Background(), token).error().Text(), kUserDisabled);
}

TEST(VerifiedTokens, BoundedByTheirRoom) {
  Site site;
  withTokenRoom(site, 8);
  for (int i = 0; i < 100; ++i) {
    auto c = site.Claims();
    c.jti = "valid-" + std::to_string(i);
    auto got = site.verifier->Verify(kiln::Context::Background(), site.Token(c));
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().Text();
    ASSERT_LE(site.verifier->VerifiedTokens(), 8u);
  }
  // Exactly 8 rules out emptying the whole room each time it fills, which would leave 4 after 100
  // tokens.
  EXPECT_EQ(site.verifier->VerifiedTokens(), 8u);
  withTokenRoom(site, 0);
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(site.Claims())).ok());
  EXPECT_EQ(site.verifier->VerifiedTokens(), 0u) << "a room of 0 remembers nothing";
}

TEST(VerifiedTokens, ExpiredOnesMakeRoomForNewOnes) {
  Site site;
  for (int i = 0; i < 5; ++i) {
    auto c = site.Claims();
    c.jti = "short-" + std::to_string(i);
    c.exp = kNow + 60;
    ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(c)).ok());
  }
  ASSERT_EQ(site.verifier->VerifiedTokens(), 5u);
  // Moves the clock onto the exp of the five tokens; exp equal to now is already expired.
  site.clock.Advance(std::chrono::seconds(60));
  auto c = site.Claims();
  c.iat = kNow + 60;
  c.exp = kNow + 600;
  ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), site.Token(c)).ok());
  EXPECT_EQ(site.verifier->VerifiedTokens(), 1u) << "the expired ones went when the new one came";
}

// Being remembered vouches for a token's signature and for nothing that can change later, so
// expiry, manifest, user and login right are looked at again. Refusals over the user, app or
// terminal leave the count at 1, as the signature still holds; expiry and a lost key bring it to
// 0.
TEST(VerifiedTokens, EveryOtherCheckStillRunsAndKeyChangesForgetThem) {
  struct Case {
    std::string name;
    std::function<void(Site&)> change;
    std::string want;     // refusal text after the change; empty: still verifies
    size_t remembered;    // verified tokens after the call that follows the change
  };
  const Case cases[] = {
      {"nothing changed", [](Site&) {}, "", 1},
      {"expiry passed", [](Site& s) { s.clock.Advance(std::chrono::seconds(600)); }, std::string(kTokenExpired), 0},
      {"user suspended", [](Site& s) { s.store.rows["sys_auth_users"][0]["users_status"] = "suspended"; },
       std::string(kUserDisabled), 1},
      {"epoch moved", [](Site& s) { s.store.rows["sys_auth_users"][0]["users_auth_epoch"] = 4.0; },
       std::string(kEpochChanged), 1},
      {"app right withdrawn", [](Site& s) { s.store.rows["sys_auth_user_apps"][0]["user_apps_status"] = "inactive"; },
       std::string(kNoLoginRight), 1},
      {"terminal moved", [](Site& s) {
         s.store.meta["manifest"] = R"({"token_issuer":"qeva-up","terminal_id":"term-2","app_code":"APP1"})";
       }, std::string(kTokenForeign), 1},
      {"same key set again", [](Site& s) {
         // Applying an equal set must not cost the remembered tokens, or each refresh of unchanged
         // keys would mean checking their signatures again.
         const auto set = boost::json::parse(FakeKeys::SetJson({&s.k1}));
         ASSERT_FALSE(s.verifier->ApplyKeys(set.if_object()));
       }, "", 1},
      {"key set replaced", [](Site& s) {
         auto k2 = sim::SigningKey::Generate("k2");
         const auto set = boost::json::parse(FakeKeys::SetJson({&k2}));
         ASSERT_FALSE(s.verifier->ApplyKeys(set.if_object()));
         // The upstream has to move to k2 as well, or a fetch for the now unknown k1 could bring
         // the old key back.
         s.keys.Serve({&k2});
       }, std::string(kTokenKeyUnknown), 0},
      {"keys cleared", [](Site& s) {
         // Keys can come from three places and all are emptied: with the stored set left in place,
         // the next call could reload k1 from it and pass.
         s.verifier->ClearKeys();
         s.store.meta.erase("jwks");
         s.keys.Serve({});
       }, std::string(kTokenKeyUnknown), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    const std::string token = site.Token(site.Claims());
    ASSERT_TRUE(site.verifier->Verify(kiln::Context::Background(), token).ok());
    ASSERT_EQ(site.verifier->VerifiedTokens(), 1u);
    c.change(site);
    auto got = site.verifier->Verify(kiln::Context::Background(), token);
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want);
    EXPECT_EQ(site.verifier->VerifiedTokens(), c.remembered);
  }
}

// VerifyCaller hands back the user row it read for its own checks, so a caller can use that row
// without a second read that might see a later state.
TEST(VerifiedTokens, CallerCarriesTheUserRowTheCheckRead) {
  Site site;
  auto got = site.verifier->VerifyCaller(kiln::Context::Background(), site.Token(site.Claims()));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got->user.has_value());
  EXPECT_EQ(kiln::db::PrintedForm(got->user->at("id")), "u1");
  EXPECT_EQ(got->claims.Subject, "u1");
}

}  // namespace
}  // namespace slot::localauth
