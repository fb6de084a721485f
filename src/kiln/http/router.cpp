/*
 * Matches requests against a tree of path segments for each method and runs middlewares around the
 * chosen handler. Route adds patterns and keeps the first registration error in err_, after which
 * further routes are ignored; Bind and Unbind rebuild a chain of pointers sorted by priority.
 * Serve appends the matched handler to a copy of that chain, starts it through the event's Next,
 * and turns an error or exception into a reply if none was written. PreRoute makes the checks that
 * come before routing and fills in the parsed target.
 */
#include "kiln/http/router.h"

#include <algorithm>
#include <exception>

#include <boost/json/object.hpp>

#include "kiln/core/log.h"
#include "kiln/http/api_error.h"
#include "kiln/http/target.h"

namespace kiln::http {

// The captured values are matched to names by index. The pattern is kept for conflict messages.
struct Router::RouteEntry {
  std::string method;
  std::string pattern;
  HandlerFunc handler;
  std::vector<std::string> names;  // capture names in path order; a rest capture is last
};

// One position in a path: end is the route that stops here, rest the one that takes all remaining
// segments. A param node is shared by all patterns with a capture at this position, so the names
// live in the entry: /a/{id} and /a/{key}/x go through the same node.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<RouteEntry> rest;
  std::unique_ptr<RouteEntry> end;
};

namespace {

// "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives one empty segment,
// so a trailing slash makes a different route. The views point into p.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.empty() || p.front() != '/') return out;
  p.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(p.substr(start));
      return out;
    }
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
}

Error patternError(std::string_view method, std::string_view pattern, std::string_view why) {
  return Error::New("route " + std::string(method) + " " + std::string(pattern) + ": " +
                        std::string(why),
                    ErrorKind::kInvalid);
}

// Static, because the chain in Serve stores the address of its last handler.
const HandlerFunc& notFoundHandler() {
  static const HandlerFunc h = [](RequestEvent&) { return NewNotFoundError(); };
  return h;
}

}  // namespace

Router::Router() {
  // Reads authenticator_ on each request, so SetAuthenticator needs no rebuild. The auth value is
  // set before Next, so what follows in the chain can use it.
  authMw_ = [this](RequestEvent& e) -> Error {
    if (authenticator_) e.SetAuth(authenticator_(e.Request()));
    return e.Next();
  };
  // Bound under an id like other middlewares, so Unbind with that id removes it.
  middlewares_.push_back(Middleware{"kilnAuth", kPriorityAuth, authMw_});
  rebuildChain();
}

Router::~Router() = default;

void Router::Route(std::string_view method, std::string_view pattern, HandlerFunc h) {
  if (err_) return;
  // HTTP gives methods and header names the same token grammar, so one check serves both.
  if (method.empty() || !ValidHeaderName(method)) {
    err_ = patternError(method, pattern, "invalid method");
    return;
  }
  if (pattern.empty() || pattern.front() != '/') {
    err_ = patternError(method, pattern, "pattern must begin with /");
    return;
  }
  auto segs = splitPath(pattern);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto entry = std::make_unique<RouteEntry>();
  entry->method = std::string(method);
  entry->pattern = std::string(pattern);
  entry->handler = std::move(h);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    bool braced = !s.empty() && s.front() == '{';
    if (!braced) {
      if (s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos) {
        err_ = patternError(method, pattern, "braces must enclose a whole segment");
        return;
      }
      auto it = n->literals.find(s);
      if (it == n->literals.end()) {
        // Nodes made for a pattern that is refused further on stay in the tree but lead to no
        // route.
        it = n->literals.emplace(std::string(s), std::make_unique<Node>()).first;
      }
      n = it->second.get();
      continue;
    }
    if (s.back() != '}') {
      err_ = patternError(method, pattern, "unclosed brace");
      return;
    }
    // Both braces are known to be there, so s has at least two characters and the subtraction
    // cannot wrap.
    std::string_view name = s.substr(1, s.size() - 2);
    // "{path...}" becomes the rest capture "path"; "{...}" leaves an empty name, which is refused
    // below.
    bool isRest = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (isRest) name.remove_suffix(3);
    if (name.empty() || name.find_first_of("{}/") != std::string_view::npos) {
      err_ = patternError(method, pattern, "invalid capture name");
      return;
    }
    if (std::find(entry->names.begin(), entry->names.end(), name) != entry->names.end()) {
      err_ = patternError(method, pattern, "capture name used twice");
      return;
    }
    entry->names.emplace_back(name);
    if (isRest) {
      if (i + 1 != segs.size()) {
        err_ = patternError(method, pattern, "a rest capture must be last");
        return;
      }
      // Conflicts are found by position and not by name, so /a/{x...} and /a/{y...} collide here,
      // as /a/{id} and /a/{key} do at the end of the method.
      if (n->rest) {
        err_ = patternError(method, pattern, "conflicts with " + n->rest->pattern);
        return;
      }
      n->rest = std::move(entry);
      return;
    }
    if (!n->param) n->param = std::make_unique<Node>();
    n = n->param.get();
  }
  if (n->end) {
    err_ = patternError(method, pattern, "conflicts with " + n->end->pattern);
    return;
  }
  n->end = std::move(entry);
}

void Router::BindFunc(HandlerFunc fn) { Bind(Middleware{"", 0, std::move(fn)}); }

void Router::Bind(Middleware m) {
  middlewares_.push_back(std::move(m));
  rebuildChain();
}

void Router::Unbind(std::string_view id) {
  // Middlewares added by BindFunc share the empty id, so without this check one call would remove
  // them all.
  if (id.empty()) return;
  middlewares_.erase(std::remove_if(middlewares_.begin(), middlewares_.end(),
                                    [&](const Middleware& m) { return m.id == id; }),
                     middlewares_.end());
  rebuildChain();
}

void Router::SetAuthenticator(Authenticator a) { authenticator_ = std::move(a); }

// Must run after each change to middlewares_, since chain_ points into that vector and growth or
// removal moves its elements. For the same reason middlewares must not change while Serve is
// running.
void Router::rebuildChain() {
  std::vector<const Middleware*> sorted;
  for (const auto& m : middlewares_) sorted.push_back(&m);
  // Lower priorities run first and equal ones keep their binding order: a at 0, b at -10 and c at
  // 0 run as b, a, c.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Middleware* a, const Middleware* b) { return a->priority < b->priority; });
  chain_.clear();
  for (const auto* m : sorted) chain_.push_back(&m->func);
}

// Depth first, trying a literal before a capture before a rest capture: the first full match is the
// most specific pattern.
const Router::RouteEntry* Router::walk(const Node* n, const std::vector<std::string>& segs, size_t i,
                                       std::vector<std::string>& captured) {
  // Null when no route stops here, which sends the caller back to its next choice. A rest capture
  // is not tried at this point: it needs at least one segment, though that may be empty.
  if (i == segs.size()) return n->end.get();
  if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
    if (const RouteEntry* r = walk(it->second.get(), segs, i + 1, captured)) return r;
  }
  // An empty segment never fills a capture, so /a/{id} does not match the segments "a" and "".
  if (n->param && !segs[i].empty()) {
    captured.push_back(segs[i]);
    if (const RouteEntry* r = walk(n->param.get(), segs, i + 1, captured)) return r;
    // A failed branch must leave captured as it found it. With /{a}/x and /{b...}, the segments
    // "u" and "y" first push "u", fail at "y" and pop; the rest capture then gives b the value
    // "u/y". Without the pop b would get "u".
    captured.pop_back();
  }
  if (n->rest) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) {
      if (j > i) rest.push_back('/');
      rest += segs[j];
    }
    captured.push_back(std::move(rest));
    return n->rest.get();
  }
  return nullptr;
}

const Router::RouteEntry* Router::match(
    std::string_view method, const std::vector<std::string>& segs,
    std::vector<std::pair<std::string, std::string>>& params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return nullptr;
  std::vector<std::string> captured;
  const RouteEntry* r = walk(tree->second.get(), segs, 0, captured);
  if (r != nullptr) {
    // params changes only on a match, so the HEAD lookup that fails leaves it clean for the GET
    // lookup.
    params.clear();
    for (size_t k = 0; k < r->names.size() && k < captured.size(); ++k) {
      params.emplace_back(r->names[k], std::move(captured[k]));
    }
  }
  return r;
}

void Router::Serve(RequestEvent& e) const {
  const std::vector<std::string>& segs = e.Request().Segments();
  std::vector<std::pair<std::string, std::string>> params;
  const RouteEntry* route = match(e.Request().Method(), segs, params);
  // A HEAD request uses the GET handler only when no HEAD route matches; the request's method
  // stays HEAD.
  if (route == nullptr && e.Request().Method() == "HEAD") route = match("GET", segs, params);
  e.SetPathValues(std::move(params));

  std::vector<const HandlerFunc*> chain = chain_;
  // An unmatched request also runs through the middlewares, with the not-found handler in last
  // place.
  chain.push_back(route != nullptr ? &route->handler : &notFoundHandler());
  // Restored after the run, also when a handler throws, so the event keeps no pointer to the local
  // chain and a Serve nested inside a handler leaves the outer chain where it was.
  auto saved = e.ChainState();
  e.ChainState() = RequestEvent::Chain{&chain, 0};

  Error err;
  try {
    err = e.Next();
  } catch (const std::exception& ex) {
    err = Error::New(std::string("uncaught exception: ") + ex.what());
  } catch (...) {
    err = Error::New("uncaught exception");
  }
  e.ChainState() = saved;
  if (!err) return;

  // A handler that gave up on its cancelled request before writing owes nobody a reply: the
  // client is gone or the server is stopping.
  if (err.Is(ErrorKind::kCanceled) && !e.Response().Written()) {
    e.Response().Abandon();
    return;
  }
  if (!e.Response().Written()) {
    ApiError api = ToApiError(err);
    // Errors below 500 are answered without a log entry.
    if (api.status >= 500) {
      log::Error("request handler failed", {{"method", std::string(e.Request().Method())},
                                  {"path", std::string(e.Request().Path())},
                                  {"error", err}});
    }
    if (Error werr = e.JSON(api.status, ApiErrorBody(api), JSONOptions{false})) {
      log::Error("writing the error reply failed", {{"error", werr}});
    }
    return;
  }
  // Written is also true for a buffered reply that has not left yet; it stands as the handler made
  // it, and the error is only logged.
  log::Error("request handler failed after the reply began", {{"method", std::string(e.Request().Method())},
                                        {"path", std::string(e.Request().Path())},
                                        {"error", err}});
}

std::optional<ApiError> PreRoute(std::string_view target, int64_t content_length, int64_t max_body,
                                 Target& parts) {
  // The size is checked before the target, so a request that fails both gets 413. An undeclared
  // length of -1 passes and is left to the limit applied when the body is read.
  if (content_length > max_body) return ApiError{413, std::string(kMsgTooLarge), {}};
  auto t = ParseTarget(target);
  if (!t.ok()) return ApiError{400, std::string(kMsgInvalidPath), {}};
  parts = std::move(*t);
  return std::nullopt;
}

// Builds the same kind of body, with the same options, as the error path in Serve. The caller gets
// JSON's own result, which is an error if the reply could not be written.
Error WriteApiError(RequestEvent& e, int status, std::string_view message) {
  return e.JSON(status, ApiErrorBody(ApiError{status, std::string(message), {}}),
                JSONOptions{false});
}

}  // namespace kiln::http
