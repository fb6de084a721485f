/*
 * Writes the JSON replies the handlers return: success around data, failure around a code and
 * message, both with the request id. The `fail` overloads all end in the one that takes a status,
 * and authFail picks which failure a refused login becomes. Success has a second path, okWritten,
 * which splices ready JSON text into the envelope by hand and so has to reproduce the form `ok`
 * gives.
 */
#include "localapi/envelope.h"

#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "kiln/http/fields.h"
#include "kiln/json/write.h"
#include "localapi/request_id.h"
#include "localauth/errors.h"

namespace slot::localapi {

namespace json = boost::json;

kiln::Error ok(kiln::http::RequestEvent& e, json::value data, const std::optional<ListMeta>& meta) {
  // Built in a value: an object handed to the writer would be copied, data and all, into one.
  json::value body(json::object_kind);
  json::object& o = body.get_object();
  o["data"] = std::move(data);
  if (meta) o["meta"] = ToJSON(*meta);
  o["request_id"] = requestIDFor(e);
  return e.JSON(200, body);
}

kiln::Error okWritten(kiln::http::RequestEvent& e, std::string_view data) {
  // The members `fields` keeps are picked on the envelope's shape, as ok's writer picks them.
  json::value shape(json::object_kind);
  // Only the presence of the key matters; the real data never enters this object.
  shape.get_object()["data"] = nullptr;
  shape.get_object()["request_id"] = requestIDFor(e);
  if (const std::string fields = e.Request().Query("fields"); !fields.empty()) kiln::http::PickFields(shape, fields);
  const json::object& kept = shape.get_object();
  std::string body;
  body.reserve(data.size() + 64);
  body.push_back('{');
  if (kept.contains("data")) {
    body += "\"data\":";
    // Spliced in without a check, so the caller must pass one complete JSON value.
    body += data;
  }
  if (const auto* id = kept.if_contains("request_id")) {
    // A size above 1 means `data` was written after the brace; when `fields` dropped it, no comma
    // may lead.
    if (body.size() > 1) body.push_back(',');
    body += "\"request_id\":";
    kiln::json::AppendString(body, id->get_string());
  }
  body += "}\n";
  auto& headers = e.Response().Header();
  // A content type set earlier by the handler is kept.
  if (!headers.Has("Content-Type")) (void)headers.Set("Content-Type", "application/json");
  return e.Response().Send(200, std::move(body));
}

kiln::Error fail(kiln::http::RequestEvent& e, int status, std::string_view code, std::string_view message) {
  json::object body;
  body["error"] = json::object{{"code", code}, {"message", message}};
  body["request_id"] = requestIDFor(e);
  return e.JSON(status, body);
}

kiln::Error fail(kiln::http::RequestEvent& e, const Failure& f) { return fail(e, f.status, f.code, f.message); }

kiln::Error fail(kiln::http::RequestEvent& e, const Failure& f, std::string_view message) {
  return fail(e, f.status, f.code, message);
}

kiln::Error authFail(kiln::http::RequestEvent& e, const kiln::Error& err) {
  if (err.Is(localauth::ErrDependencyUnavailable())) {
    return fail(e, kAuthServiceUnavailable);
  }
  if (localauth::IsLagging(err)) return fail(e, kAuthStateLagging);
  // An empty error still gives a 401, with an empty message.
  return fail(e, kAuthRequired, err ? err.Text() : std::string());
}

}  // namespace slot::localapi
