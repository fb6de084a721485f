#pragma once

// Replies and credentials of the handlers that stand between a caller and the upstream.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/core/error.h"

namespace kiln::http {
class RequestEvent;
}

namespace slot::upstream {
struct RawResponse;
}

namespace slot::localapi {

// Copies the named headers of an upstream reply onto the reply, in the order named: each only
// when the upstream sent it with a non-empty value, its first value replacing any local one.
void relayHeaders(kiln::http::RequestEvent& e, const upstream::RawResponse& from,
                  std::initializer_list<std::string_view> names);

// An upstream reply passed on as it came: its status and body with "Content-Type:
// application/json", no request id and no other upstream header.
kiln::Error relayJSON(kiln::http::RequestEvent& e, int status, std::string body);

// The first "Authorization" value less an exact "Bearer " prefix, untrimmed: an internal service
// token is compared exactly as presented.
std::string_view serviceBearer(kiln::http::RequestEvent& e);

// What follows an exact "Bearer " prefix of the first "Authorization" value, untrimmed and
// possibly empty; nothing when the header does not begin so.
std::optional<std::string_view> bearerToken(kiln::http::RequestEvent& e);

}  // namespace slot::localapi
