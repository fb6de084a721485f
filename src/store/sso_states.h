#pragma once

#include <cstdint>
#include <string>

#include "kiln/core/error.h"
#include "kiln/json/raw.h"
#include "kiln/json/record.h"

namespace slot::store {

// One single sign-on state: an opaque JSON payload parked under a kind and a 64-digit hex key,
// with an expiry (Unix seconds) and an optimistic version.
struct SSOState {
  std::string kind;
  std::string key;
  kiln::json::RawJson payload;
  int64_t expires_at = 0;
  int64_t version = 0;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("kind", &SSOState::kind), j::Field("key", &SSOState::key),
                     j::Field("payload", &SSOState::payload), j::Field("expires_at", &SSOState::expires_at),
                     j::Field("version", &SSOState::version));
  }
};

// "SSO state conflict": a put whose version is not the stored one. Test with Is.
const kiln::Error& ErrSSOStateConflict();

inline constexpr int64_t kSSOPayloadLimit = 262144;
inline constexpr int64_t kSSOMaxLifetime = 691200;  // 8 days
inline constexpr int kSSOPurgeBatch = 200;

}  // namespace slot::store
