#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "kiln/core/error.h"
#include "kiln/http/event.h"
#include "localapi/codes.h"
#include "localapi/paging.h"

namespace slot::localapi {

// The success envelope, status 200: {"data": data, "meta"?: meta, "request_id": id}. `data` may
// be null; taken by value so that a caller handing over its reply (std::move) has it moved, not
// copied, into the envelope. Returns the writer's error.
kiln::Error ok(kiln::http::RequestEvent& e, boost::json::value data,
               const std::optional<ListMeta>& meta = std::nullopt);

// The same envelope around data already written as JSON text in the reply writer's form (compact,
// keys in ascending byte order at every level): the bytes `ok` writes for that data, `fields`
// applied alike. For replies too large to build as a document first.
kiln::Error okWritten(kiln::http::RequestEvent& e, std::string_view data);

// The failure envelope with the given status: {"error": {"code", "message"}, "request_id"}.
kiln::Error fail(kiln::http::RequestEvent& e, int status, std::string_view code, std::string_view message);
// The same for a reply of codes.h, the form handlers use; the second form gives the message, for
// the replies that carry their cause's text.
kiln::Error fail(kiln::http::RequestEvent& e, const Failure& f);
kiln::Error fail(kiln::http::RequestEvent& e, const Failure& f, std::string_view message);

// Writes the reply for a failed bearer check: 503 AUTH_SERVICE_UNAVAILABLE when the verifier's
// store or key fetch failed, 503 AUTH_STATE_LAGGING when the mirror lags the token, else 401
// AUTH_REQUIRED with the refusal's own text.
kiln::Error authFail(kiln::http::RequestEvent& e, const kiln::Error& err);

}  // namespace slot::localapi
