#pragma once

// The envelope, request id and bearer check as the handlers of this package write them.
// {"data":...,"request_id":...} with status 200, {"error":{"code","message"},"request_id":...}
// otherwise; the id travels in "X-Request-ID" and is the same for every reply and upstream call of
// one request.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "localapi/ports.h"

namespace kiln::http {
class RequestEvent;
}

namespace slot::localapi::reply {

// The request's id: the one already on the reply, else the caller's trimmed "X-Request-ID" when it
// has 8 to 128 of [A-Za-z0-9_.:-], else 15 drawn characters of a-z0-9. Set on the reply.
std::string RequestIDFor(kiln::http::RequestEvent& e);

kiln::Error Ok(kiln::http::RequestEvent& e, boost::json::value data);
kiln::Error Fail(kiln::http::RequestEvent& e, int status, std::string_view code, std::string_view message);
// 503 AUTH_SERVICE_UNAVAILABLE, 503 AUTH_STATE_LAGGING, or 401 AUTH_REQUIRED with the error's text.
kiln::Error AuthFail(kiln::http::RequestEvent& e, const kiln::Error& err);
// An upstream reply passed on as it came: its status and body, "Content-Type: application/json",
// no request id.
kiln::Error RelayJSON(kiln::http::RequestEvent& e, int status, std::string body);

// "缺少访问令牌": a request without a bearer token.
inline constexpr std::string_view kTokenMissing = "缺少访问令牌";

// The value of the first "Authorization" header without an exact "Bearer " prefix; untrimmed.
std::string_view BearerValue(kiln::http::RequestEvent& e);

// The caller's verified claims from its bearer token. A lagging refusal also requests a sync
// pass, so the mirror catches up for the retry.
kiln::Result<TokenClaims> Claims(kiln::http::RequestEvent& e, AccessVerifier& verifier, ReplicationStatus& replica);

}  // namespace slot::localapi::reply
