#pragma once

// Sign-ins for the pass-through and partner route tests: an access token for any user and app,
// with the login session in the state a case needs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "login_harness.h"

namespace slot::localapi::testing {

enum class SessionState { kLive, kMissing, kExpired, kOtherUser, kUndecryptable };

struct SignIn {
  std::string token;
  std::string upstreamToken;  // the session's, empty without one
};

inline SignIn SignInAs(Rig& h, std::string_view user, std::string_view app, SessionState state = SessionState::kLive) {
  sim::AccessClaims c = h.up.ClaimsFor(user, app);
  SignIn out{h.up.IssueAccessToken(c), {}};
  if (state == SessionState::kMissing) return out;
  const std::string owner = state == SessionState::kOtherUser ? std::string(kOtherUser) : std::string(user);
  const std::int64_t expires = state == SessionState::kExpired ? h.clock.Now().Unix() - 1 : c.exp;
  out.upstreamToken = h.up.IssueUpstreamToken(owner, app);
  EXPECT_FALSE(h.sessions.PutSession(c.jti, owner, out.upstreamToken, expires));
  if (state == SessionState::kUndecryptable) h.sessions.undecryptable.insert(c.jti);
  return out;
}

// Answers every upstream path below "/api/qeva/v1/" with the reply given.
inline void AnswerAll(Rig& h, sim::Response reply) {
  h.up.Handle("*", "/api/qeva/v1/{rest...}", [reply](const sim::Request&) { return reply; });
}

inline std::vector<std::pair<std::string, std::string>> Bearer(std::string_view token,
                                                               std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("Authorization", "Bearer " + std::string(token));
  return more;
}

}  // namespace slot::localapi::testing
