/*
 * Builds errors that carry an ApiError payload and turns errors back into replies.
 */
#include "kiln/http/api_error.h"

namespace kiln::http {

Error NewApiError(int status, std::string_view message, boost::json::object data) {
  ApiError payload{status, std::string(message), std::move(data)};
  // The message goes in twice, as the error's own text and inside the payload that becomes the
  // reply.
  return Error::WithPayload(std::string(message), std::move(payload));
}

Error NewNotFoundError(std::string_view message) { return NewApiError(404, message); }

Error NewBadRequestError(std::string_view message) { return NewApiError(400, message); }

ApiError ToApiError(const Error& err) {
  if (const ApiError* e = err.As<ApiError>()) return *e;
  // The original error's text is dropped and does not reach the reply.
  return ApiError{500, std::string(kMsgInternal), {}};
}

boost::json::object ApiErrorBody(const ApiError& e) {
  boost::json::object o;
  o["status"] = e.status;
  o["message"] = e.message;
  o["data"] = e.data;
  return o;
}

}  // namespace kiln::http
