#include "localapi/envelope.h"

#include <string>

#include <boost/json/object.hpp>

#include "localapi/request_id.h"
#include "localauth/errors.h"

namespace slot::localapi {

namespace json = boost::json;

kiln::Error ok(kiln::http::RequestEvent& e, const json::value& data, const std::optional<ListMeta>& meta) {
  json::object body;
  body["data"] = data;
  if (meta) body["meta"] = ToJSON(*meta);
  body["request_id"] = requestIDFor(e);
  return e.JSON(200, body);
}

kiln::Error fail(kiln::http::RequestEvent& e, int status, std::string_view code, std::string_view message) {
  json::object body;
  body["error"] = json::object{{"code", code}, {"message", message}};
  body["request_id"] = requestIDFor(e);
  return e.JSON(status, body);
}

kiln::Error authFail(kiln::http::RequestEvent& e, const kiln::Error& err) {
  if (err.Is(localauth::ErrDependencyUnavailable())) {
    return fail(e, 503, kAuthServiceUnavailable, kAuthServiceUnavailableMessage);
  }
  if (localauth::IsLagging(err)) return fail(e, 503, kAuthStateLagging, kAuthStateLaggingMessage);
  return fail(e, 401, kAuthRequired, err ? err.Text() : std::string());
}

}  // namespace slot::localapi
