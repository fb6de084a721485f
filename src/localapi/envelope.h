#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "kiln/core/error.h"
#include "kiln/http/event.h"
#include "localapi/paging.h"

namespace slot::localapi {

// The success envelope, status 200: {"data": data, "meta"?: meta, "request_id": id}. `data` may
// be null. Returns the writer's error.
kiln::Error ok(kiln::http::RequestEvent& e, const boost::json::value& data,
               const std::optional<ListMeta>& meta = std::nullopt);

// The failure envelope with the given status: {"error": {"code", "message"}, "request_id"}.
kiln::Error fail(kiln::http::RequestEvent& e, int status, std::string_view code, std::string_view message);

// Failure replies of the bearer check.
inline constexpr std::string_view kAuthServiceUnavailable = "AUTH_SERVICE_UNAVAILABLE";
inline constexpr std::string_view kAuthServiceUnavailableMessage = "鉴权服务暂时不可用，请稍后重试";
inline constexpr std::string_view kAuthStateLagging = "AUTH_STATE_LAGGING";
inline constexpr std::string_view kAuthStateLaggingMessage = "本地权限数据正在同步，请稍后重试";
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";

// Writes the reply for a failed bearer check: 503 AUTH_SERVICE_UNAVAILABLE when the verifier's
// store or key fetch failed, 503 AUTH_STATE_LAGGING when the mirror lags the token, else 401
// AUTH_REQUIRED with the refusal's own text.
kiln::Error authFail(kiln::http::RequestEvent& e, const kiln::Error& err);

}  // namespace slot::localapi
