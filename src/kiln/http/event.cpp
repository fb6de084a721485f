/*
 * Carries out what a handler asks of one request: running the rest of its chain, reading the body
 * as JSON or a form, and replying. Next moves a position kept in the event, so a handler decides
 * whether later ones run by calling it. BindBody and FindUploadedFiles both get forms through
 * ParseForm, which keeps the first one it parses.
 */
#include "kiln/http/event.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kiln/http/fields.h"
#include "kiln/http/json_out.h"
#include "kiln/json/parse.h"

namespace kiln::http {

namespace {

const Error& errUnsupportedBody() {
  static const Error& e = Error::Immortal("unsupported request body content type", ErrorKind::kInvalid);
  return e;
}

const Error& errBadJSONBody() {
  static const Error& e = Error::Immortal("malformed JSON request body", ErrorKind::kInvalid);
  return e;
}

// Repeated keys collect into an array: a=1, a=2, a=3 gives "1", then ["1","2"], then
// ["1","2","3"].
boost::json::value formToJSON(const Form& f) {
  boost::json::object o;
  for (const auto& [k, v] : f.values) {
    auto it = o.find(k);
    if (it == o.end()) {
      o.emplace(k, v);
    } else if (auto* arr = it->value().if_array()) {
      arr->emplace_back(v);
    } else {
      boost::json::array a;
      a.emplace_back(std::move(it->value()));
      a.emplace_back(v);
      it->value() = std::move(a);
    }
  }
  return o;
}

}  // namespace

std::string RequestEvent::PathValue(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

Error RequestEvent::Next() {
  // The end of the chain counts as success.
  if (chain_.funcs == nullptr || chain_.next >= chain_.funcs->size()) return {};
  // The position moves on before the call, so a Next() inside the handler reaches the following
  // function, not the same one again.
  const HandlerFunc* f = (*chain_.funcs)[chain_.next++];
  return (*f)(*this);
}

Error RequestEvent::JSON(int status, const boost::json::value& v, JSONOptions opts) {
  // The "fields" query applies to 2xx replies only, so error bodies keep their full shape.
  std::string fields = opts.apply_fields && status >= 200 && status < 300 ? req_.Query("fields")
                                                                           : std::string();
  Result<std::string> body = std::string();
  if (!fields.empty()) {
    // PickFields changes its argument, so it gets a copy.
    boost::json::value picked = v;
    PickFields(picked, fields);
    body = EncodeJSON(picked);
  } else {
    body = EncodeJSON(v);
  }
  // Returned before a header is set or anything is sent.
  if (!body.ok()) return body.error();
  // A type set earlier by the handler is kept, whereas Blob sets its own.
  if (!res_.Header().Has("Content-Type")) {
    (void)res_.Header().Set("Content-Type", "application/json");
  }
  return res_.Send(status, std::move(*body));
}

Error RequestEvent::NoContent(int status) { return res_.Send(status, {}); }

Error RequestEvent::Blob(int status, std::string_view content_type, std::string bytes) {
  if (Error err = res_.Header().Set("Content-Type", content_type)) return err;
  return res_.Send(status, std::move(bytes));
}

Result<std::string> RequestEvent::ReadBody(int64_t limit) { return req_.ReadBody(limit); }

Result<boost::json::value> RequestEvent::BindBody() {
  // An empty body binds as null whatever its content type.
  if (req_.ContentLength() == 0) return boost::json::value();
  std::string type = MediaType(req_.Header("Content-Type"));
  if (type == "application/json" || type.rfind("application/json", 0) == 0) {
    auto body = req_.ReadBody(kMaxBodyBytes);
    if (!body.ok()) return body.error();
    // Catches a body that turns out empty although its length was not given as 0.
    if (body->empty()) return boost::json::value();
    auto v = json::Parse(*body);
    if (!v.ok()) return Wrap(errBadJSONBody().Text(), v.error());
    return std::move(*v);
  }
  if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data") {
    auto f = ParseForm();
    if (!f.ok()) return f.error();
    return formToJSON(**f);
  }
  return errUnsupportedBody();
}

Result<const Form*> RequestEvent::ParseForm() {
  // Later calls get the same form without reading the body again. The pointer leads into this
  // event and must not outlive it; a failed parse is not kept.
  if (form_) return &*form_;
  std::string_view ct = req_.Header("Content-Type");
  std::string type = MediaType(ct);
  if (type == "application/x-www-form-urlencoded") {
    auto body = req_.ReadBody(kMaxBodyBytes);
    if (!body.ok()) return body.error();
    form_ = ParseUrlEncodedForm(*body);
    return &*form_;
  }
  if (type == "multipart/form-data") {
    auto boundary = MediaParam(ct, "boundary");
    // Without a boundary the parts cannot be told apart, so the body counts as unsupported.
    if (!boundary) return errUnsupportedBody();
    auto body = req_.ReadSharedBody(kMaxBodyBytes);
    if (!body.ok()) return body.error();
    auto f = ParseMultipartForm(*body, *boundary);
    if (!f.ok()) return f.error();
    form_ = std::move(*f);
    return &*form_;
  }
  return errUnsupportedBody();
}

Result<std::vector<UploadedFile>> RequestEvent::FindUploadedFiles(std::string_view key) {
  auto f = ParseForm();
  if (!f.ok()) return f.error();
  return (*f)->Files(key);
}

Error RequestEvent::Stream(StreamOptions options, StreamStep step) {
  return res_.StartStream(StreamSpec{std::move(options), std::move(step)});
}

}  // namespace kiln::http
