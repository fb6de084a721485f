#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/http/api_error.h"
#include "kiln/http/event.h"
#include "kiln/http/target.h"

namespace kiln::http {

// A global middleware. Lower priorities run first; equal priorities run in bind order.
struct Middleware {
  std::string id;
  int priority = 0;
  HandlerFunc func;
};

// Priorities of the framework's own middlewares; the slot's route gate binds at 0 after them.
inline constexpr int kPriorityAuth = -900;

// Finds the framework token's record for a request; never refuses (an unknown token simply leaves
// the record absent, since other kinds of token travel in the same header).
using Authenticator = std::function<std::optional<AuthRecord>(const Request&)>;

// Routes by method and path pattern. Literal segments match exactly, "{name}" matches one
// non-empty segment, "{name...}" (last only) matches the rest of the path, possibly empty. Each
// segment of the raw path is percent-decoded before it is compared or captured. When several
// patterns match, the most specific wins whatever the registration order: comparing from the left,
// at the first difference a literal beats "{name}", which beats "{name...}". A GET route also
// answers HEAD when no HEAD route matches. A request that matches nothing, also one that matches
// under another method only, gets the framework's 404.
//
// Routes and middlewares are registered before serving; the router is read-only afterwards.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Route(std::string_view method, std::string_view pattern, HandlerFunc h);
  void GET(std::string_view p, HandlerFunc h) { Route("GET", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) { Route("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) { Route("PUT", p, std::move(h)); }
  void PATCH(std::string_view p, HandlerFunc h) { Route("PATCH", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) { Route("DELETE", p, std::move(h)); }

  // A global middleware with priority 0 and no id.
  void BindFunc(HandlerFunc fn);
  void Bind(Middleware m);
  // Removes the middlewares with this id.
  void Unbind(std::string_view id);

  void SetAuthenticator(Authenticator a);

  // The first registration mistake (a malformed pattern, two routes of equal specificity for one
  // method); the server refuses to start while one is recorded.
  Error Err() const { return err_; }

  // Matches the route, runs the middlewares and the route handler, and answers a handler error
  // that left the reply unwritten in the framework's shape (an ApiError keeps its status and
  // message, anything else is a 500); an error after the reply started is only logged. A C++
  // exception from a handler is caught here and treated as such an error.
  void Serve(RequestEvent& e) const;

 private:
  struct Node;
  struct RouteEntry;
  static const RouteEntry* walk(const Node* n, const std::vector<std::string>& segs, size_t i,
                               std::vector<std::string>& captured);
  const RouteEntry* match(std::string_view method, const std::vector<std::string>& segs,
                          std::vector<std::pair<std::string, std::string>>& params) const;
  void rebuildChain();

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<Middleware> middlewares_;
  std::vector<const HandlerFunc*> chain_;
  HandlerFunc authMw_;
  Authenticator authenticator_;
  Error err_;
};

// The framework's own refusals before any middleware runs: a declared body over `max_body` (413)
// and a target whose path could be read two ways (400). Fills `parts` when the request may go on.
std::optional<ApiError> PreRoute(std::string_view target, int64_t content_length, int64_t max_body,
                                 Target& parts);

// Writes the framework's error shape {"status":N,"message":...,"data":{}} as the reply.
Error WriteApiError(RequestEvent& e, int status, std::string_view message);

}  // namespace kiln::http
