#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "kiln/core/context.h"
#include "kiln/core/result.h"
#include "kiln/http/form.h"
#include "kiln/http/request.h"
#include "kiln/http/response.h"
#include "kiln/http/stream.h"

namespace kiln::app {
class App;
}

namespace kiln::http {

class RequestEvent;
using HandlerFunc = std::function<Error(RequestEvent&)>;

// The record a framework token authenticated; absent for every other caller.
struct AuthRecord {
  std::string id;
  std::string collection_id;
  std::string collection_name;
};

struct JSONOptions {
  // Apply the `fields` query parameter (2xx replies only). The native record list turns it off
  // because it applies the parameter to each item itself.
  bool apply_fields = true;
};

// Everything a middleware or handler touches for one request.
class RequestEvent {
 public:
  RequestEvent(http::Request& req, http::Response& res, Context ctx, app::App* app = nullptr)
      : req_(req), res_(res), ctx_(std::move(ctx)), app_(app) {}
  RequestEvent(const RequestEvent&) = delete;
  RequestEvent& operator=(const RequestEvent&) = delete;

  http::Request& Request() { return req_; }
  const http::Request& Request() const { return req_; }
  http::Response& Response() { return res_; }
  // The instance that serves the request; null where none was given (tests).
  app::App* App() const { return app_; }
  // Cancelled when the client goes away or the server force-closes; for a streamed reply also at
  // the server's shutdown.
  const Context& Ctx() const { return ctx_; }

  // A `{name}` or `{path...}` capture of the matched route, or empty.
  std::string PathValue(std::string_view name) const;
  void SetPathValues(std::vector<std::pair<std::string, std::string>> v) { params_ = std::move(v); }

  const std::optional<AuthRecord>& Auth() const { return auth_; }
  void SetAuth(std::optional<AuthRecord> a) { auth_ = std::move(a); }

  // Continues with the next middleware, or the route handler at the end of the chain.
  Error Next();

  // Replies: JSON through our writer (with `fields` picking on 2xx), an empty reply, raw bytes.
  Error JSON(int status, const boost::json::value& v, JSONOptions opts = {});
  Error NoContent(int status = 204);
  Error Blob(int status, std::string_view content_type, std::string bytes);

  // The body, capped at `limit` (and at the request's own cap); a body over it fails with
  // ErrBodyTooLarge() and the handler answers with its own refusal.
  Result<std::string> ReadBody(int64_t limit = kMaxBodyBytes);
  // Binds the body by its content type: JSON as sent, URL-encoded and multipart forms as an object
  // of name to text (a name sent twice gives an array). A declared length of 0 binds nothing
  // (null). Any other content type, XML included, is a binding error.
  Result<boost::json::value> BindBody();
  // The URL-encoded or multipart form of the body, read once.
  Result<const Form*> ParseForm();
  Result<std::vector<UploadedFile>> FindUploadedFiles(std::string_view key);

  // Turns the reply into an event stream: once the handler returns, the framework sends the
  // headers (status 200 unless set) and runs `step` whenever the stream is woken or ticks, on a
  // worker; between steps the stream holds no thread.
  Error Stream(StreamOptions options, StreamStep step);

  // Used by the router to run the chain.
  struct Chain {
    const std::vector<const HandlerFunc*>* funcs = nullptr;
    size_t next = 0;
  };
  Chain& ChainState() { return chain_; }

 private:
  http::Request& req_;
  http::Response& res_;
  Context ctx_;
  app::App* app_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<AuthRecord> auth_;
  std::optional<Form> form_;
  Chain chain_;
};

}  // namespace kiln::http
