/*
 * Sends a token along the whole path with the real client in the middle: a simulated upstream
 * signs it, the client fetches the key set, and the verifier checks it against a fake store
 * holding one allowed user. A second round rotates the key and spoils the key set, and the
 * resulting fetch error has to come out as a dependency failure.
 */
#include <gtest/gtest.h>

#include "localauth/errors.h"
#include "localauth/fakes.h"
#include "localauth/verifier.h"
#include "sim/upstream.h"
#include "upstream/client.h"

namespace slot::localauth {
namespace {

using testing::FakeStore;

// Keys fetched through the real client from the simulated upstream, which also signs the tokens.
TEST(VerifierUpstream, FetchesTheUpstreamKeySetThroughTheClient) {
  sim::Upstream up;
  ASSERT_FALSE(up.Start());
  config::Config cfg;
  cfg.QEVABaseURL = up.BaseURL();
  cfg.ClientID = up.ClientID();
  cfg.ClientSecret = up.ClientSecret();
  cfg.RequestTimeout = std::chrono::seconds(20);
  cfg.MaxResponseSize = 1 << 20;
  cfg.AllowInsecure = true;
  upstream::Client client(cfg);
  ClientKeySource keys(client);

  const int64_t now = 1767225600;
  kiln::ManualClock clock(kiln::Time::FromUnix(now));
  // Pins the upstream to the instant at which the verifier's clock starts. Later only the
  // verifier's clock moves.
  up.SetClock([now] { return now; });
  FakeStore store;
  store.meta["manifest"] = R"({"token_issuer":"iss-1","terminal_id":"t-1","app_code":"APP1"})";
  store.rows["sys_auth_users"] = {{{"id", kiln::db::Value("u1")}}};
  store.rows["qeva_app_catalog"] = {
      {{"id", kiln::db::Value("a1")}, {"catalog_code", kiln::db::Value("APP1")}, {"catalog_status", kiln::db::Value("active")}}};
  store.rows["sys_auth_user_apps"] = {{{"id", kiln::db::Value("x")},
                                       {"user_apps_user", kiln::db::Value("u1")},
                                       {"user_apps_app", kiln::db::Value("a1")},
                                       {"user_apps_status", kiln::db::Value("active")},
                                       {"user_apps_can_login", kiln::db::Value("true")}}};
  VerifierOptions opts;
  opts.clock = &clock;
  Verifier v(keys, store, opts);

  sim::AccessClaims c;
  c.iss = "iss-1";
  c.sub = "u1";
  c.aud = "APP1";
  c.terminal_id = "t-1";
  c.jti = "j-1";
  c.iat = now;
  c.exp = now + 60;
  auto got = v.Verify(kiln::Context::Background(), up.IssueAccessToken(c));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Subject, "u1");
  EXPECT_EQ(up.Count(sim::Endpoint::kJwks), 1u);
  EXPECT_FALSE(store.meta["jwks"].empty());

  // An upstream without a key set is a dependency failure, not a refusal.
  up.RotateSigningKey(false);
  up.SetJwksOverride("null");
  // 11 s is past the 10 s fetch interval, so the token signed after the rotation may cause a
  // second fetch. Its claims still hold, because exp lies 60 s after now.
  clock.Advance(std::chrono::seconds(11));
  got = v.Verify(kiln::Context::Background(), up.IssueAccessToken(c));
  EXPECT_TRUE(got.error().Is(ErrDependencyUnavailable())) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "authentication dependency unavailable: QEVA JWKS格式无效");
  up.Stop();
}

}  // namespace
}  // namespace slot::localauth
