#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kiln/json/record.h"

namespace slot::localauth {

// The claims of an upstream-signed access token.
struct Claims {
  int64_t AuthEpoch = 0;
  std::string Issuer;
  std::string Subject;     // the user id
  std::string Audience;    // the app code
  std::string TerminalID;
  std::string JWTID;       // the token id, key of the login session
  int64_t IssuedAt = 0;    // Unix seconds
  int64_t ExpiresAt = 0;   // Unix seconds
  // Table name to the lowest applied version the mirror must have reached for this token.
  std::map<std::string, int64_t> AuthzVersions;

  friend bool operator==(const Claims&, const Claims&) = default;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("auth_epoch", &Claims::AuthEpoch), j::Field("iss", &Claims::Issuer),
                     j::Field("sub", &Claims::Subject), j::Field("aud", &Claims::Audience),
                     j::Field("terminal_id", &Claims::TerminalID), j::Field("jti", &Claims::JWTID),
                     j::Field("iat", &Claims::IssuedAt), j::Field("exp", &Claims::ExpiresAt),
                     j::Field("authz_versions", &Claims::AuthzVersions, j::kOmitEmpty));
  }
};

}  // namespace slot::localauth
