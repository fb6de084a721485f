#pragma once

#include <cstdint>
#include <string_view>

namespace slot::localapi {

// The environment variable that holds the internal single sign-on service's token; it counts as
// configured from 32 bytes on.
inline constexpr std::string_view kSSOServiceTokenEnv = "SLOT_SSO_SERVICE_TOKEN";
inline constexpr std::size_t kSSOServiceTokenMin = 32;
// The largest body an SSO operation takes.
inline constexpr std::int64_t kSSOMaxBody = 262144;

// Equal digests of the configured and presented tokens, compared without an early exit, so the
// time taken says nothing about how much of the token was right.
bool serviceTokenMatches(std::string_view configured, std::string_view presented);

}  // namespace slot::localapi
