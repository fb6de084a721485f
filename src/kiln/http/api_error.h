#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kiln/core/error.h"

namespace kiln::http {

// A failure that the framework answers in its own shape:
// {"status":N,"message":"...","data":{...}}.
struct ApiError {
  int status = 500;
  std::string message;
  boost::json::object data;
};

// Framework messages, kept in one place.
inline constexpr std::string_view kMsgNotFound = "The requested resource wasn't found.";
inline constexpr std::string_view kMsgBadRequest = "Something went wrong while processing your request.";
inline constexpr std::string_view kMsgInternal = "Something went wrong while processing your request.";
inline constexpr std::string_view kMsgTooLarge = "Request entity too large.";
inline constexpr std::string_view kMsgInvalidPath = "Invalid request path.";
inline constexpr std::string_view kMsgBusy = "The server is busy, please try again later.";
inline constexpr std::string_view kMsgBodyTooSlow = "The request body arrived too slowly.";

// An error carrying an ApiError payload; a handler that returns it before writing gets exactly
// that reply. Any other error becomes the generic 500.
Error NewApiError(int status, std::string_view message, boost::json::object data = {});
Error NewNotFoundError(std::string_view message = kMsgNotFound);
Error NewBadRequestError(std::string_view message = kMsgBadRequest);

// The reply the framework gives for a handler error: the ApiError's own, or the generic 500.
ApiError ToApiError(const Error& err);

boost::json::object ApiErrorBody(const ApiError& e);

}  // namespace kiln::http
