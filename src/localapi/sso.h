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

}  // namespace slot::localapi
