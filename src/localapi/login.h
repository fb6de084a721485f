#pragma once

// Helpers of the login exchange: reading a fresh upstream token's claims and the remember tokens.

#include <cstdint>
#include <string>
#include <string_view>

#include "kiln/core/random.h"
#include "kiln/core/result.h"
#include "localauth/claims.h"

namespace slot::localapi {

// Seconds a remember token stays valid from its issue; every refresh restarts it.
inline constexpr std::int64_t kRememberLifetime = 604800;

// The claims of an access token just handed out by the upstream, read without checking its
// signature: the token came straight from the upstream over the slot's own connection, and the
// verifier judges it on every later request. Fails on anything but three Base64url segments
// whose middle one is a JSON object.
kiln::Result<localauth::Claims> ParseUnverified(std::string_view token);

struct RememberToken {
  std::string token;  // 32 random bytes, URL-safe Base64 without padding (43 characters)
  std::string hash;   // RememberTokenHash(token), the only form stored
};
kiln::Result<RememberToken> NewRememberToken(kiln::Random& rng);
// Lower-case hexadecimal SHA-256 of the token's text.
std::string RememberTokenHash(std::string_view token);

}  // namespace slot::localapi
