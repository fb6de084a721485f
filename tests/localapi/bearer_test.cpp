/*
 * Runs VerifyBearer inside a served request and checks which token reaches the verifier and what
 * comes back. A recording verifier gives the scripted answer, so the tests compare its call count,
 * the token it saw and the returned result with a table. One test covers reading the Authorization
 * header, the other which verifier errors make VerifyBearer invoke its callback.
 */
#include "localapi/bearer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "localapi/frame_test_util.h"
#include "localauth/errors.h"

namespace slot::localapi {
namespace {

// Records the token it was given and answers as scripted.
class FakeVerifier final : public localauth::TokenVerifier {
 public:
  kiln::Result<localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    ++calls;
    seen = std::string(token);
    // A default kiln::Error is false, so a fake left untouched accepts the token with subject u1.
    if (err) return err;
    localauth::Claims c;
    c.Subject = "u1";
    return c;
  }
  kiln::Error err;
  int calls = 0;
  std::string seen;
};

TEST(VerifyBearer, BearerExtraction) {
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::optional<std::string> verified;  // the token handed to the verifier; nullopt: not called
  };
  // The prefix is matched with its exact case and its space, so "bearer x" and "Bearer" pass
  // through whole. Blanks are trimmed only around what remains, and an empty remainder stops
  // before the verifier.
  const Case cases[] = {
      {"no header", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"Bearer and nothing", "Bearer ", std::nullopt},
      {"Bearer and blanks", "Bearer    ", std::nullopt},
      {"Bearer token", "Bearer abc.def.ghi", "abc.def.ghi"},
      {"blanks around the token", "Bearer  abc.def.ghi ", "abc.def.ghi"},
      {"lower-case scheme taken whole", "bearer x", "bearer x"},
      {"scheme word alone taken whole", "Bearer", "Bearer"},
      {"no scheme", "abc.def.ghi", "abc.def.ghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVerifier v;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("Authorization", *c.header);
    // Starts as an error with another text, so a handler that did not run fails either branch
    // below.
    kiln::Result<localauth::Claims> got = kiln::Error::New("not run");
    testing::Serve(
        [&](kiln::http::RequestEvent& e) {
          got = VerifyBearer(e, v, nullptr);
          return e.NoContent();
        },
        "", headers);
    if (c.verified) {
      EXPECT_EQ(v.calls, 1);
      EXPECT_EQ(v.seen, *c.verified);
      EXPECT_TRUE(got.ok());
    } else {
      EXPECT_EQ(v.calls, 0);
      EXPECT_EQ(got.error().Text(), "缺少访问令牌");
    }
  }
}

TEST(VerifyBearer, LaggingRequestsOneSyncPass) {
  struct Case {
    std::string name;
    kiln::Error err;
    int triggers;
  };
  const Case cases[] = {
      {"lagging", localauth::lagging("sys_auth_users"), 1},
      {"dependency", localauth::unavailable(kiln::Error::New("x")), 0},
      {"refusal", kiln::Error::New("Token签名无效"), 0},
      {"verified", kiln::Error(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVerifier v;
    v.err = c.err;
    int triggers = 0;
    kiln::Error seen;
    testing::Serve(
        [&](kiln::http::RequestEvent& e) {
          auto got = VerifyBearer(e, v, [&] { ++triggers; });
          seen = got.error();
          return e.NoContent();
        },
        "", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(triggers, c.triggers);
    // The verifier's error must come back unchanged, also when it fired the callback; the verified
    // row compares two empty errors.
    EXPECT_TRUE(seen == c.err);
  }
}

}  // namespace
}  // namespace slot::localapi
