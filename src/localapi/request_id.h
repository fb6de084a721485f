#pragma once

#include <string>
#include <string_view>

#include "kiln/http/event.h"

namespace slot::localapi {

inline constexpr std::string_view kRequestIDHeader = "X-Request-ID";

// Whether a caller's id may be reused: 8 to 128 characters of ASCII letters, digits, "_", ".",
// ":" and "-". Anything else (blanks, "/", control characters) never reaches a reply or the
// upstream.
bool validRequestID(std::string_view id);

// 15 characters drawn uniformly from a-z and 0-9. Safe for concurrent use; not meant to be
// unpredictable.
std::string newRequestID();

// The request's id, set as the reply's "X-Request-ID": the one the reply already carries (so
// every reply and upstream call of one request share it), else the caller's trimmed
// "X-Request-ID" when valid, else a new one.
std::string requestIDFor(kiln::http::RequestEvent& e);

}  // namespace slot::localapi
