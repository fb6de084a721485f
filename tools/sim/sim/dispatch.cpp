/*
 * Answers the HTTP requests of a simulated upstream service from one shared State. MakeDispatcher
 * wraps a Dispatcher in a handler; Handle turns the wire request into a Request, logs it, then
 * lets a matching fault, a scripted route, the event stream or a built-in endpoint answer, in that
 * order. The State's mutex is held while a built-in endpoint runs, but not while a fault waits or
 * a scripted handler runs. The helpers ahead of the class sort paths into endpoints and parse the
 * bodies of record writes. Ordinary replies leave through finish, which applies the fault's
 * padding and cut-off; dropped requests and accepted streams bypass it.
 */
#include <boost/json.hpp>
#include <chrono>

#include "kiln/core/ascii.h"
#include "sim/state.h"

namespace slot::sim {

// ---------------------------------------------------------------------------------------------
// Request handling

namespace {

// Matches the scheme by exact case at position 0 and cuts off its 7 characters, so "Bearer abc"
// gives "abc" and "bearer abc" gives nothing. "Bearer " alone gives an empty string, not nullopt.
std::optional<std::string> bearer(const Request& r) {
  auto v = r.HeaderValue("Authorization");
  if (!v || v->rfind("Bearer ", 0) != 0) return std::nullopt;
  return v->substr(7);
}

// The endpoint a path belongs to, with the values its placeholders captured, keyed by the name in
// braces. It stays kOther when no pattern fits.
struct Classified {
  Endpoint endpoint = Endpoint::kOther;
  std::map<std::string, std::string> params;
};

std::string trimmed(std::string_view s) { return std::string(kiln::TrimASCII(s)); }

// A file part of a forwarded multipart write.
struct FormFile {
  std::string field;
  std::string name;
  std::string bytes;
};

// Adds a form value to the record body: a name sent twice becomes a list, as the platform's own
// form binding does.
void addFormValue(json::object& o, const std::string& name, json::value v) {
  // The pointer tells the three cases apart: for values a, b and c under one name the member goes
  // from "a" to ["a","b"] to ["a","b","c"]. The list is built from a copy of the old value before
  // that value is overwritten.
  json::value* have = o.if_contains(name);
  if (have == nullptr) {
    o[name] = std::move(v);
  } else if (have->is_array()) {
    have->as_array().push_back(std::move(v));
  } else {
    json::array list{*have, std::move(v)};
    *have = std::move(list);
  }
}

// Finds one parameter of a header value such as multipart/form-data; boundary="x1", which gives x1
// for the name boundary. Names are compared without regard to case, and text ahead of the first
// semicolon is never looked at. The first match wins.
std::optional<std::string> mediaParam(std::string_view type, std::string_view name) {
  size_t at = 0;
  while ((at = type.find(';', at)) != std::string_view::npos) {
    // For the last parameter the inner find returns npos; the length is then still huge after the
    // subtraction and substr cuts it to the end of the text.
    std::string param = trimmed(type.substr(at + 1, type.find(';', at + 1) - at - 1));
    // Steps past this semicolon now, so that the continue below searches on from the next one and
    // doesn't find the same one again.
    ++at;
    size_t eq = param.find('=');
    if (eq == std::string::npos || !detail::IEquals(trimmed(param.substr(0, eq)), name)) continue;
    std::string v = trimmed(param.substr(eq + 1));
    // Quotes are taken off only as a pair; the size check keeps a single quote character from
    // counting as both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// The members of a record write as the platform reads them: a JSON object, a URL-encoded form, or
// a multipart form whose file parts are stored under their own names. Nothing for a body that is
// none of these.
std::optional<json::object> writeBody(const Request& req, std::vector<FormFile>& files) {
  const std::string type = req.HeaderValue("Content-Type").value_or("");
  // With no semicolon, find gives npos and substr keeps the whole value. Lower case makes the
  // comparisons below independent of how the client spelled the type.
  const std::string media = detail::Lower(trimmed(type.substr(0, type.find(';'))));
  if (media == "application/x-www-form-urlencoded") {
    json::object o;
    for (auto& [k, v] : detail::ParseQuery(req.body)) addFormValue(o, k, json::value(v));
    return o;
  }
  // Anything but the two form types is tried as JSON, including a request with no Content-Type, so
  // a client needn't declare JSON for it to be accepted.
  if (media != "multipart/form-data") return parseObject(req.body);
  auto boundary = mediaParam(type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  const std::string_view body = req.body;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  json::object o;
  // At the top of the loop pos is just past a delimiter. A line break there means another part
  // follows; the closing delimiter is followed by "--" instead, which ends the loop. Text before
  // the first delimiter is ignored.
  for (pos += delim.size(); body.substr(pos, 2) == "\r\n";) {
    const size_t head = pos + 2;
    const size_t headEnd = body.find("\r\n\r\n", head);
    if (headEnd == std::string_view::npos) return std::nullopt;
    // The line break before a delimiter belongs to the delimiter, not to the data. Starting at
    // headEnd + 4 lets an empty part match at once, with data of length 0. A part with no
    // delimiter after it makes the whole body invalid, so a cut-off upload isn't stored in part.
    const size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) return std::nullopt;
    const std::string_view headers = body.substr(head, headEnd - head);
    const std::string_view data = body.substr(headEnd + 4, next - headEnd - 4);
    // Moves on before the part is examined: the loop header has no step of its own, so the
    // continue for a part without a name relies on pos already being at the next delimiter's end.
    pos = next + 2 + delim.size();
    std::string disposition;
    for (size_t line = 0; line < headers.size();) {
      size_t end = headers.find("\r\n", line);
      // The last header line has no line break after it, because headers stops short of the blank
      // line; it runs to the end of the block.
      if (end == std::string_view::npos) end = headers.size();
      const std::string_view h = headers.substr(line, end - line);
      const size_t colon = h.find(':');
      if (colon != std::string_view::npos && detail::IEquals(trimmed(h.substr(0, colon)), "Content-Disposition")) {
        disposition = trimmed(h.substr(colon + 1));
      }
      line = end + 2;
    }
    auto name = mediaParam(disposition, "name");
    if (!name) continue;
    // A filename is what makes a part a file: its bytes go to files and the record gets only the
    // name. Several files under one field become a list of names through addFormValue.
    if (auto filename = mediaParam(disposition, "filename")) {
      files.push_back({*name, *filename, std::string(data)});
      addFormValue(o, *name, json::value(*filename));
    } else {
      addFormValue(o, *name, json::value(std::string(data)));
    }
  }
  return o;
}

// Tries the patterns from top to bottom and takes the first that fits, so the order of the table
// matters. The from-session entry must stay above the one with {operation}, which would otherwise
// capture "from-session" as an operation.
Classified classify(const std::vector<std::string>& seg) {
  struct Pattern {
    Endpoint e;
    std::vector<std::string> p;
  };
  static const std::vector<Pattern> patterns = {
      {Endpoint::kClientToken, {"api", "qeva", "v1", "auth", "client-token"}},
      {Endpoint::kManifest, {"api", "qeva", "v1", "terminal", "manifest"}},
      {Endpoint::kVersions, {"api", "qeva", "v1", "terminal", "versions"}},
      {Endpoint::kSchema, {"api", "qeva", "v1", "terminal", "schema"}},
      {Endpoint::kPage, {"api", "qeva", "v1", "terminal", "tables", "{table}", "records"}},
      {Endpoint::kFile, {"api", "qeva", "v1", "terminal", "files", "{collection}", "{record}", "{name}"}},
      {Endpoint::kJwks, {"api", "qeva", "v1", "terminal", "auth", "jwks"}},
      {Endpoint::kStatus, {"api", "qeva", "v1", "terminal", "status"}},
      {Endpoint::kLogin, {"api", "qeva", "v1", "terminal", "auth", "password"}},
      {Endpoint::kInitialPassword, {"api", "qeva", "v1", "terminal", "auth", "password", "initial"}},
      {Endpoint::kRefresh, {"api", "qeva", "v1", "terminal", "auth", "refresh"}},
      {Endpoint::kEvents, {"api", "qeva", "v1", "terminal", "events"}},
      {Endpoint::kSpaRechargeApps, {"api", "qeva", "v1", "terminal", "spa", "hotels", "{hotel}", "recharge-apps"}},
      {Endpoint::kIdentityFromSession, {"api", "qeva", "v1", "terminal", "identity", "from-session"}},
      {Endpoint::kIdentity, {"api", "qeva", "v1", "terminal", "identity", "{operation}"}},
      {Endpoint::kMutation, {"api", "qeva", "v1", "terminal", "collections", "{collection}", "records"}},
      {Endpoint::kMutation, {"api", "qeva", "v1", "terminal", "collections", "{collection}", "records", "{id}"}},
      {Endpoint::kSpaceCommand, {"api", "qeva", "v1", "terminal", "zanto", "space-commands", "{command}"}},
      {Endpoint::kUpgradeExecution, {"api", "qeva", "v1", "upgrade-execution", "{operation}"}},
      {Endpoint::kIotAuthSnapshot, {"api", "qeva", "v1", "iot", "auth-snapshot"}},
      {Endpoint::kIotRegister, {"api", "qeva", "v1", "iot", "register"}},
  };
  Classified c;
  for (const auto& p : patterns) {
    if (matchPattern(p.p, seg, c.params)) {
      c.endpoint = p.e;
      return c;
    }
  }
  // An unmatched path must report no parameters, even if a failed attempt captured some before
  // giving up.
  c.params.clear();
  return c;
}

Response unauthorized(std::string_view message) { return Response::Error(401, "UNAUTHORIZED", message); }

}  // namespace

// Holds no state of its own beyond the reference to State, so what one request changes, such as
// tokens, rows or fault counters, is seen by the next. Private methods that touch s_ expect the
// caller to hold s_.mu, except waitGate and openStream, which lock it themselves.
class Dispatcher {
 public:
  explicit Dispatcher(Upstream::State& s) : s_(s) {}

  // Produces the reply for one request. The first locked block does the bookkeeping and picks the
  // fault and route together; afterwards the lock is taken only in short stretches, so a delayed
  // or gated request doesn't block the others.
  detail::Reply Handle(detail::WireRequest& wire) {
    Request req = parse(wire);
    std::optional<Fault> fault;
    std::optional<Handler> scripted;
    {
      std::lock_guard lock(s_.mu);
      // Numbering and logging under the same lock keeps the log in order of seq, which starts from
      // the state's counter plus one.
      req.seq = ++s_.next_seq;
      // The log gets a copy made before findRoute runs, so it lacks the parameters that a scripted
      // route adds to req.
      s_.log.push_back(req);
      // A limit of 0 keeps the whole log. Otherwise the oldest entry goes; one removal is enough,
      // since each request adds one entry.
      if (s_.log_limit > 0 && s_.log.size() > s_.log_limit) s_.log.pop_front();
      // Wakes threads that wait on the state for a request to arrive. They can see the entry once
      // this block gives up the lock.
      s_.cv.notify_all();
      fault = takeFault(req);
      scripted = findRoute(req);
    }
    if (fault) {
      if (fault->delay.count() > 0) {
        std::unique_lock lock(s_.mu);
        // wait_for gives up the lock while it sleeps, so other requests go on. The predicate ends
        // the delay early when the state is stopping, instead of holding up shutdown for the full
        // time.
        s_.cv.wait_for(lock, fault->delay, [&] { return s_.stopping; });
      }
      // The gate comes after the delay and before the drop or the canned status, so a held request
      // can still be dropped or failed once the gate opens.
      if (fault->gate) waitGate(*fault->gate);
      if (fault->drop) {
        detail::Reply r;
        r.drop_now = true;
        return r;
      }
      // Status 0 means the fault brings no answer of its own. The request then goes on to its
      // normal handler, and only the padding and drop_after remain to be applied in finish.
      if (fault->status != 0) {
        Response resp;
        resp.status = fault->status;
        resp.headers = fault->headers;
        resp.body = fault->body;
        // A body without a declared type is labelled JSON; a Content-Type set by the fault is
        // kept, whatever its case.
        if (!resp.body.empty() && !hasHeader(resp, "Content-Type")) {
          resp.headers.push_back({"Content-Type", "application/json"});
        }
        return finish(std::move(resp), *fault);
      }
    }
    // A scripted route replaces the built-in behaviour completely, the token checks and the event
    // stream included. The handler runs without s_.mu held, so it may take time or use the state's
    // lock itself.
    if (scripted) {
      return finish((*scripted)(req), fault.value_or(Fault{}));
    }
    if (req.endpoint == Endpoint::kEvents) {
      std::optional<Response> refusal;
      {
        // The token set is shared, so the check needs the lock, but the block must end before
        // openStream, which takes the same lock. An empty refusal means the stream may open.
        std::lock_guard lock(s_.mu);
        refusal = req.method == "GET" ? checkMachine(req) : methodNotAllowed();
      }
      if (refusal) return finish(std::move(*refusal), fault.value_or(Fault{}));
      return openStream();
    }
    Response resp;
    {
      std::lock_guard lock(s_.mu);
      resp = builtin(req);
    }
    return finish(std::move(resp), fault.value_or(Fault{}));
  }

 private:
  static bool hasHeader(const Response& r, std::string_view name) {
    for (const auto& h : r.headers) {
      if (IEquals(h.name, name)) return true;
    }
    return false;
  }

  // Builds the Request from the wire form. The body is moved out, so wire.body must not be read
  // afterwards; the other fields are copied.
  static Request parse(detail::WireRequest& wire) {
    Request req;
    req.connection = wire.connection;
    req.method = wire.method;
    req.target = wire.target;
    auto q = wire.target.find('?');
    // Without a question mark q is npos, and substr(0, npos) is the whole target, with an empty
    // query.
    req.raw_path = wire.target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : wire.target.substr(q + 1);
    req.query = detail::ParseQuery(req.raw_query);
    for (auto& [k, v] : wire.headers) req.headers.push_back({k, v});
    req.body = std::move(wire.body);
    auto seg = detail::SplitRawPath(req.raw_path);
    req.path.clear();
    // Decodes segment by segment after the split, so an escaped slash inside a segment doesn't
    // create a new one. Matching uses the raw segments, while path is the decoded text that fault
    // prefixes are compared with.
    for (const auto& s : seg) req.path += "/" + detail::PercentDecode(s, false);
    Classified c = classify(seg);
    req.endpoint = c.endpoint;
    req.params = std::move(c.params);
    return req;
  }

  // Returns the first rule whose conditions all fit and uses up one of its turns. An empty
  // condition fits anything. Expects s_.mu to be held, or two requests could both take a rule's
  // last turn.
  std::optional<Fault> takeFault(const Request& req) {
    for (auto& entry : s_.faults) {
      FaultRule& r = entry.rule;
      if (r.times == 0) continue;
      if (r.endpoint && *r.endpoint != req.endpoint) continue;
      if (!r.method.empty() && r.method != req.method) continue;
      if (!r.path_prefix.empty() && req.path.rfind(r.path_prefix, 0) != 0) continue;
      if (!r.table.empty()) {
        // Page requests carry the name as "table", other endpoints as "collection". A rule that
        // names a table never fits an endpoint with neither parameter.
        auto it = req.params.find(req.endpoint == Endpoint::kPage ? "table" : "collection");
        if (it == req.params.end() || it->second != r.table) continue;
      }
      // Only positive counts go down: a rule with 2 fires twice and is then skipped as 0, while a
      // negative count stays as it is and fires without limit.
      if (r.times > 0) --r.times;
      return r.fault;
    }
    return std::nullopt;
  }

  std::optional<Handler> findRoute(Request& req) {
    auto seg = detail::SplitRawPath(req.raw_path);
    // Latest registration first, so a test can override its own earlier route.
    for (auto it = s_.routes.rbegin(); it != s_.routes.rend(); ++it) {
      if (it->method != "*" && it->method != req.method) continue;
      std::map<std::string, std::string> params;
      if (matchPattern(it->pattern, seg, params)) {
        // The route's captures are added to those from classify and win where the names are the
        // same.
        for (auto& [k, v] : params) req.params[k] = v;
        return it->handler;
      }
    }
    return std::nullopt;
  }

  // Reports the arrival, then blocks until the gate is released or the state is stopping. It takes
  // s_.mu while holding the gate's mutex, so code elsewhere must not lock the gate while holding
  // s_.mu, or the two could deadlock.
  void waitGate(Gate& gate) {
    auto st = gate.s_;
    std::unique_lock lock(st->mu);
    ++st->arrived;
    st->cv.notify_all();
    while (!st->released) {
      // Wakes at least every 50 ms, because stopping belongs to the state and is guarded by
      // another mutex; waiting for the release alone could hang at shutdown.
      st->cv.wait_for(lock, std::chrono::milliseconds(50));
      std::lock_guard outer(s_.mu);
      if (s_.stopping) break;
    }
  }

  static detail::Reply finish(Response resp, const Fault& fault) {
    detail::Reply r;
    r.status = resp.status;
    for (auto& h : resp.headers) r.headers.emplace_back(h.name, h.value);
    r.body = std::move(resp.body);
    // Padding only lengthens: a body of 10 bytes with pad_to 16 gets 6 spaces, and one of 20 is
    // left alone. Trailing spaces keep a JSON body valid.
    if (fault.pad_to > r.body.size()) r.body.append(fault.pad_to - r.body.size(), ' ');
    r.drop_after = fault.drop_after;
    return r;
  }

  detail::Reply openStream() {
    auto stream = std::make_shared<detail::EventStream>();
    std::lock_guard lock(s_.mu);
    // Counts up before use, so the first stream has index 1 and the default greeting names it
    // connected-1.
    stream->index = static_cast<int>(++s_.streams_accepted);
    std::string greeting = s_.greeting ? *s_.greeting
                                       : "data: {\"event_id\":\"connected-" + std::to_string(stream->index) +
                                             "\",\"manifest_version\":" + std::to_string(s_.manifest_version) +
                                             "}\n\n";
    // A greeting set to an empty string sends nothing at first, whereas an unset one gives the
    // default event built above.
    if (!greeting.empty()) stream->out.push_back(greeting);
    // The state and the reply share the stream: events put in through the state reach the
    // connection, and neither side's release frees it under the other.
    s_.streams.push_back(stream);
    s_.cv.notify_all();
    detail::Reply r;
    r.stream = stream;
    return r;
  }

  // Returns the refusal to send, or nothing when the request may go on, so callers write: if (auto
  // r = ...) return *r. With require_machine_token off, a missing or unknown token passes as well.
  std::optional<Response> checkMachine(const Request& req) {
    if (!s_.require_machine_token) return std::nullopt;
    auto token = bearer(req);
    if (!token || s_.machine_tokens.count(*token) == 0) return unauthorized("数据终端令牌无效");
    return std::nullopt;
  }

  // The same test as checkMachine on a separate header, for endpoints whose Authorization header
  // already carries the user's token.
  std::optional<Response> checkTerminalHeader(const Request& req) {
    if (!s_.require_machine_token) return std::nullopt;
    auto token = req.HeaderValue("X-QEVA-Terminal-Token");
    if (!token || s_.machine_tokens.count(*token) == 0) return unauthorized("数据终端令牌无效");
    return std::nullopt;
  }

  // The user's upstream session named by the bearer; refusal when absent.
  const UserSession* userSession(const Request& req) {
    auto token = bearer(req);
    if (!token) return nullptr;
    return s_.session(*token);
  }

  // Runs with s_.mu held by Handle, as do the endpoint methods it calls, so none of them may lock
  // it again or wait for another request.
  Response builtin(const Request& req) {
    switch (req.endpoint) {
      case Endpoint::kClientToken: return clientToken(req);
      case Endpoint::kManifest:
      case Endpoint::kVersions:
      case Endpoint::kSchema:
      case Endpoint::kJwks: {
        if (req.method != "GET") return methodNotAllowed();
        if (auto r = checkMachine(req)) return *r;
        if (req.endpoint == Endpoint::kManifest) return Response::Data(s_.manifestJson());
        if (req.endpoint == Endpoint::kVersions) return Response::Data(s_.versionsJson());
        if (req.endpoint == Endpoint::kSchema) return Response::Data(s_.schemaJson());
        // An override is sent as it stands in place of the computed key set. Both go through Json,
        // not through Data as the other three answers do.
        if (s_.jwks_override) return Response::Json(200, *s_.jwks_override);
        return Response::Json(200, s_.jwksJson());
      }
      case Endpoint::kPage: return page(req);
      case Endpoint::kFile: return file(req);
      case Endpoint::kStatus: return status(req);
      case Endpoint::kLogin: return login(req);
      case Endpoint::kInitialPassword: return initialPassword(req);
      case Endpoint::kRefresh: return refresh(req);
      case Endpoint::kSpaRechargeApps: return spa(req);
      case Endpoint::kIdentity: return identity(req);
      case Endpoint::kIdentityFromSession: return fromSession(req);
      case Endpoint::kMutation: return mutation(req);
      case Endpoint::kSpaceCommand: return spaceCommand(req);
      case Endpoint::kUpgradeExecution: return upgrade(req);
      case Endpoint::kIotAuthSnapshot: return iotSnapshot(req);
      case Endpoint::kIotRegister: return iotRegister(req);
      // Handle answers kEvents before it gets here, unless something changes there; both cases
      // fall out to the 404.
      case Endpoint::kEvents:
      case Endpoint::kOther: break;
    }
    return Response::Error(404, "NOT_FOUND", "接口不存在");
  }

  static Response methodNotAllowed() { return Response::Error(405, "METHOD_NOT_ALLOWED", "方法不允许"); }
  static Response badRequest(std::string_view message) { return Response::Error(400, "INVALID_REQUEST", message); }

  Response clientToken(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    if (memberText(*body, "client_id") != s_.client_id || memberText(*body, "client_secret") != s_.client_secret) {
      return Response::Error(401, "INVALID_CLIENT", "数据终端凭据无效");
    }
    std::string token = randomToken("mt_");
    // Adds to the set without removing earlier tokens, so a client that still uses its previous
    // one keeps working.
    s_.machine_tokens.insert(token);
    s_.last_machine_token = token;
    json::object o;
    o["access_token"] = token;
    o["expires_in"] = s_.token_expires_in;
    return Response::Data(json::serialize(o));
  }

  // Serves one page of the rows changed in a version window. Rows are walked in id order and the
  // cursor records the last id sent, so the next page resumes right after it, even if that row has
  // been deleted since.
  Response page(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    const std::string& name = req.params.at("table");
    const TableData* t = s_.table(name);
    if (t == nullptr) return Response::Error(404, "TABLE_NOT_FOUND", "表不存在: " + name);
    auto from = detail::ParseInt(req.QueryValue("from_version").value_or(""));
    auto to = detail::ParseInt(req.QueryValue("to_version").value_or(""));
    auto size = detail::ParseInt(req.QueryValue("page_size").value_or(""));
    // Equal versions are allowed and give an empty page. A size of at least 1 matters further
    // down: has_more can then be set only after a row was written, so last_id is never empty in a
    // cursor.
    if (!from || !to || !size || *from < 0 || *to < *from || *size < 1) {
      return badRequest("from_version、to_version或page_size无效");
    }
    const PagePolicy& policy = s_.page_policy;
    if (policy.refuse_above > 0 && *size > policy.refuse_above) {
      return Response::Error(400, "PAGE_SIZE_TOO_LARGE",
                             "page_size exceeds the limit of " + std::to_string(policy.refuse_above));
    }
    std::string cursor = req.QueryValue("cursor").value_or("");
    std::string after;
    if (!cursor.empty()) {
      auto raw = Base64UrlDecode(cursor);
      auto obj = raw ? parseObject(*raw) : std::nullopt;
      // A cursor is valid only for the table and window it was issued for; used with other values
      // it would skip rows without notice, so it is refused.
      if (!obj || memberText(*obj, "table") != name || memberText(*obj, "from") != std::to_string(*from) ||
          memberText(*obj, "to") != std::to_string(*to)) {
        return Response::Error(400, "INVALID_CURSOR", "分页游标无效");
      }
      after = memberText(*obj, "id");
    }

    std::string records = "[";
    json::serializer sr;
    int count = 0;
    std::string last_id;
    bool has_more = false;
    auto it = after.empty() ? t->rows.begin() : t->rows.upper_bound(after);
    for (; it != t->rows.end(); ++it) {
      // The window leaves out from and includes to: with from 5 and to 9, versions 6 and 9 are
      // sent and 5 is not. Windows that follow on from each other therefore neither repeat nor
      // miss a version.
      if (it->second.sync_version <= *from || it->second.sync_version > *to) continue;
      // Only a matching row beyond the page size sets has_more, so an exactly full last page
      // reports false. With size 2 and matches a, c and d, the page holds a and c, last_id is c,
      // and the next page starts at d.
      if (count == *size) {
        has_more = true;
        break;
      }
      if (count > 0) records += ",";
      Upstream::State::appendExportedRow(records, it->first, it->second, sr);
      last_id = it->first;
      ++count;
    }
    records += "]";

    std::string next;
    if (has_more) {
      json::object c;
      c["table"] = name;
      c["from"] = *from;
      c["to"] = *to;
      c["version"] = *to;
      c["id"] = last_id;
      next = Base64UrlEncode(json::serialize(c));
      // These modes break paging on purpose while has_more stays true. kEmpty withholds the
      // cursor; kRepeat hands back the one just received, which can show only from the second page
      // on, as the first request has none.
      if (policy.cursor == CursorMode::kEmpty) next.clear();
      if (policy.cursor == CursorMode::kRepeat && !cursor.empty()) next = cursor;
    }
    // The reply is written once, in its envelope: a page's records run to megabytes.
    std::string body = "{\"data\":{\"table\":" + quote(name) + ",\"from_version\":" + std::to_string(*from) +
                       ",\"to_version\":" + std::to_string(*to) + ",\"count\":" + std::to_string(count) +
                       ",\"has_more\":" + (has_more ? "true" : "false") + ",\"next_cursor\":" + quote(next) +
                       ",\"records\":";
    body.reserve(body.size() + records.size() + 2);
    body += records;
    body += "}}";
    Response r = Response::Json(200, std::move(body));
    // Pads the finished reply with spaces up to oversize_bytes when the requested size, not the
    // number of rows found, is over the threshold. The JSON stays valid.
    if (policy.oversize_above > 0 && *size > policy.oversize_above && r.body.size() < policy.oversize_bytes) {
      r.body.append(policy.oversize_bytes - r.body.size(), ' ');
    }
    return r;
  }

  Response file(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    Upstream::State::FileKey key{req.params.at("collection"), req.params.at("record"), req.params.at("name")};
    auto it = s_.files.find(key);
    if (it == s_.files.end()) return Response::Error(404, "FILE_NOT_FOUND", "文件不存在");
    // Counts only downloads that found a file; refused and missing ones leave no trace here.
    ++s_.file_downloads[key];
    Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.body = it->second;
    return r;
  }

  Response status(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    s_.status_reports.push_back(req.body);
    // Trimmed by the same limit as the request log, where 0 keeps everything.
    if (s_.log_limit > 0 && s_.status_reports.size() > s_.log_limit) s_.status_reports.pop_front();
    return s_.status_reply;
  }

  Response login(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    std::string username = memberText(*body, "username");
    std::string password = memberText(*body, "password");
    std::string app = memberText(*body, "app_code");
    // A login that names no app is for the terminal's own app.
    if (app.empty()) app = s_.identity.app_code;
    auto acc = s_.accounts.find(username);
    // An unknown user and a wrong password give the same answer. The app and the user's standing
    // are looked at only after the password has matched.
    if (username.empty() || acc == s_.accounts.end() || acc->second.password != password) {
      return Response::Error(401, "INVALID_CREDENTIALS", "用户名或密码错误");
    }
    if (!s_.supportsApp(app)) return Response::Error(403, "APP_NOT_ALLOWED", "App不属于当前数据终端");
    std::string refusal = s_.userRefusal(acc->second.user_id);
    if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
    return Response::Data(s_.loginResult(acc->second.user_id, app));
  }

  // Sets a new password after checking the current one; clears the user's first-password flag.
  Response changePassword(const json::object& body) {
    std::string username = memberText(body, "username");
    std::string password = memberText(body, "password");
    std::string next = memberText(body, "new_password");
    auto acc = s_.accounts.find(username);
    if (username.empty() || acc == s_.accounts.end() || acc->second.password != password) {
      return Response::Error(401, "INVALID_CREDENTIALS", "用户名或密码错误");
    }
    // Counts bytes, so 7 ASCII characters are refused and 8 accepted. This comes after the check
    // of the current password, so a wrong one is reported first.
    if (next.size() < 8) return Response::Error(400, "WEAK_PASSWORD", "新密码至少8位");
    acc->second.password = next;
    TableData* users = s_.table("sys_auth_users");
    if (users != nullptr) {
      auto row = users->rows.find(acc->second.user_id);
      if (row != users->rows.end() && truthy(row->second.fields.if_contains("users_initial_password_required"))) {
        // Works on a copy of the fields with the id set from the row's key, then hands the whole
        // record to writeRecords, so the change is made like any other write and can be published.
        json::object rec = row->second.fields;
        rec["id"] = row->first;
        rec["users_initial_password_required"] = false;
        s_.writeRecords(*users, {rec});
        if (s_.publish_on_write) s_.publishChange({"sys_auth_users"});
      }
    }
    return Response::Data("{\"password_set\":true}");
  }

  Response initialPassword(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    return changePassword(*body);
  }

  Response refresh(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkTerminalHeader(req)) return *r;
    auto token = bearer(req);
    const UserSession* sess = token ? s_.session(*token) : nullptr;
    if (sess == nullptr) return unauthorized("登录会话已失效");
    std::string source = req.HeaderValue("X-QEVA-Source").value_or("");
    if (!source.empty() && !IEquals(source, sess->app_code)) {
      return Response::Error(403, "APP_MISMATCH", "会话不属于该App");
    }
    // Copied out because sess is a pointer obtained from the state, which is changed below before
    // the values are used.
    std::string user = sess->user_id;
    std::string app = sess->app_code;
    // Checked before the old token is switched off, so a refused user's token is not used up by
    // the attempt.
    std::string refusal = s_.userRefusal(user);
    if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
    // The upstream rotates the user's token on every refresh.
    s_.upstream_tokens[*token].active = false;
    return Response::Data(s_.loginResult(user, app));
  }

  Response spa(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto it = s_.spa_answers.find(req.params.at("hotel"));
    if (it == s_.spa_answers.end()) return Response::Error(403, "HOTEL_NOT_ALLOWED", "无权查询该酒店");
    return Response::Data(it->second);
  }

  Response identity(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    const std::string& op = req.params.at("operation");
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    if (op == "authenticate") {
      std::string username = memberText(*body, "username");
      auto acc = s_.accounts.find(username);
      if (username.empty() || acc == s_.accounts.end() || acc->second.password != memberText(*body, "password")) {
        return Response::Error(401, "INVALID_CREDENTIALS", "用户名或密码错误");
      }
      std::string refusal = s_.userRefusal(acc->second.user_id);
      if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
      json::object o;
      // Confirms the password and describes the user but issues no session; the "app-session"
      // operation does that.
      o["user_id"] = acc->second.user_id;
      o["user"] = s_.userObject(acc->second.user_id);
      return Response::Data(json::serialize(o));
    }
    if (op == "password") return changePassword(*body);
    if (op == "introspect") {
      std::string token = memberText(*body, "token");
      json::object o;
      // Starts as inactive and stays so for a malformed token or one that no key verifies; both
      // get a normal answer, not an error.
      o["active"] = false;
      auto dot1 = token.find('.');
      auto dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
      if (dot2 != std::string::npos) {
        auto sig = Base64UrlDecode(token.substr(dot2 + 1));
        auto claims = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
        for (const auto& k : s_.keys) {
          // The signature covers the first two parts with the dot between them. For "h.p.s" the
          // dots are at 1 and 3, so the signed text is "h.p", the claims are "p" and the signature
          // is "s".
          if (sig && claims && VerifyEd25519(k.PublicKey(), token.substr(0, dot2), *sig)) {
            auto c = parseObject(*claims);
            if (c) {
              auto exp = c->if_contains("exp");
              // An expiry that is missing, not an integer, or equal to the present time counts as
              // inactive. The claims are returned all the same, so the caller can see whose
              // expired token it was.
              o["active"] = exp != nullptr && exp->is_int64() && exp->get_int64() > s_.now();
              o["claims"] = std::move(*c);
            }
            break;
          }
        }
      }
      return Response::Data(json::serialize(o));
    }
    if (op == "apps") {
      json::array items;
      auto add = [&](const std::string& code) {
        json::object a;
        a["app_code"] = code;
        items.push_back(std::move(a));
      };
      add(s_.identity.app_code);
      for (const auto& c : s_.consumer_apps) {
        // The terminal's own app was added first; skipping it here, regardless of case, keeps it
        // from being listed twice.
        if (!IEquals(c.app_code, s_.identity.app_code)) add(c.app_code);
      }
      json::object o;
      o["user_id"] = memberText(*body, "user_id");
      o["items"] = std::move(items);
      return Response::Data(json::serialize(o));
    }
    if (op == "app-session") {
      std::string user = memberText(*body, "user_id");
      std::string app = memberText(*body, "app_code");
      if (user.empty() || s_.userRecord(user) == nullptr) return Response::Error(404, "USER_NOT_FOUND", "用户不存在");
      if (!s_.supportsApp(app)) return Response::Error(403, "APP_NOT_ALLOWED", "App不属于当前数据终端");
      std::string refusal = s_.userRefusal(user);
      if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
      return Response::Data(s_.loginResult(user, app));
    }
    if (op == "revoke") {
      std::string token = memberText(*body, "upstream_token");
      auto it = s_.upstream_tokens.find(token);
      // An unknown token is also reported as revoked, so repeating the call does no harm. The
      // entry is kept and only marked inactive.
      if (it != s_.upstream_tokens.end()) it->second.active = false;
      return Response::Data("{\"revoked\":true}");
    }
    return Response::Error(404, "OPERATION_NOT_FOUND", "操作不存在");
  }

  Response fromSession(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    const UserSession* sess = userSession(req);
    if (sess == nullptr) return unauthorized("登录会话已失效");
    auto body = parseObject(req.body);
    json::object o;
    o["user_id"] = sess->user_id;
    o["app_code"] = sess->app_code;
    o["user"] = s_.userObject(sess->user_id);
    // The body is optional: if it can't be parsed, remember_login is false and the session is
    // still described.
    o["remember_login"] = body ? truthy(body->if_contains("remember_login")) : false;
    return Response::Data(json::serialize(o));
  }

  // Creates, changes or deletes one record. It needs the terminal's token in its own header and
  // the user's session in Authorization. The id in the path decides which methods fit: POST takes
  // none, while PATCH, PUT and DELETE require one.
  Response mutation(const Request& req) {
    if (auto r = checkTerminalHeader(req)) return *r;
    const UserSession* sess = userSession(req);
    if (sess == nullptr) return unauthorized("登录会话已失效");
    const std::string& name = req.params.at("collection");
    TableData* t = s_.table(name);
    if (t == nullptr) return Response::Error(404, "COLLECTION_NOT_FOUND", "Collection不存在: " + name);
    auto idp = req.params.find("id");
    std::string id = idp == req.params.end() ? "" : idp->second;
    if (req.method == "DELETE") {
      if (id.empty()) return methodNotAllowed();
      if (t->rows.erase(id) == 0) return Response::Error(404, "RECORD_NOT_FOUND", "记录不存在");
      // A deletion raises the table's version itself, since it doesn't go through writeRecords. A
      // missing record has returned by now, so it changes nothing.
      ++t->version;
      if (s_.publish_on_write) s_.publishChange({name});
      return Response::Empty(204);
    }
    std::vector<FormFile> files;
    auto body = writeBody(req, files);
    if (!body) return badRequest("请求体无效");
    json::object rec;
    if (req.method == "POST" && id.empty()) {
      rec = *body;
      // A create may bring its own id, and gets a new one otherwise. An id already in use is
      // refused, so POST can't overwrite a row.
      if (memberText(rec, "id").empty()) rec["id"] = detail::NewRecordID();
      if (t->rows.count(memberText(rec, "id")) != 0) return Response::Error(409, "RECORD_EXISTS", "记录已存在");
    } else if ((req.method == "PATCH" || req.method == "PUT") && !id.empty()) {
      auto row = t->rows.find(id);
      if (row == t->rows.end()) return Response::Error(404, "RECORD_NOT_FOUND", "记录不存在");
      // PATCH starts from the stored fields and PUT from nothing. With {a:1, b:2} stored and {b:3}
      // sent, PATCH leaves a:1 and b:3, while PUT leaves only b:3.
      rec = req.method == "PATCH" ? row->second.fields : json::object();
      for (const auto& kv : *body) rec[kv.key()] = kv.value();
      // Set after the merge so that an id in the body can't turn the update into a write to
      // another row.
      rec["id"] = id;
    } else {
      return methodNotAllowed();
    }
    std::string rid = memberText(rec, "id");
    // Files are keyed by the table's collection_id, not by the name in the path, and need the
    // record id, which a create has only now. Two parts with the same file name leave the later
    // one's bytes.
    for (auto& f : files) s_.files[Upstream::State::FileKey(t->spec.collection_id, rid, f.name)] = std::move(f.bytes);
    s_.writeRecords(*t, {rec});
    if (s_.publish_on_write) s_.publishChange({name});
    // Reads the row back after the write, so the reply shows what was stored and not what was
    // sent.
    return Response::Data(json::serialize(Upstream::State::exportRow(rid, t->rows.at(rid))), req.method == "POST" ? 201 : 200);
  }

  Response spaceCommand(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkTerminalHeader(req)) return *r;
    if (userSession(req) == nullptr) return unauthorized("登录会话已失效");
    static const std::set<std::string> commands = {"execute", "create-room", "create-child", "create-group",
                                                   "create-hotel"};
    const std::string& cmd = req.params.at("command");
    if (commands.count(cmd) == 0) return Response::Error(404, "COMMAND_NOT_FOUND", "空间命令不存在");
    std::string key = req.HeaderValue("Idempotency-Key").value_or("");
    if (key.empty()) return badRequest("缺少Idempotency-Key");
    // A repeated key gets the stored reply unchanged, with the request_id of the first request, so
    // a retry can be told from a second execution. The command name is checked before this point,
    // also for a repeat.
    auto done = s_.space_command_replies.find(key);
    if (done != s_.space_command_replies.end()) return Response::Data(done->second);
    json::object o;
    o["command"] = cmd;
    o["accepted"] = true;
    o["idempotency_key"] = key;
    o["request_id"] = req.HeaderValue("X-Request-ID").value_or("");
    std::string payload = json::serialize(o);
    s_.space_command_replies[key] = payload;
    return Response::Data(payload);
  }

  // A valid access token signed by one of the upstream's keys and not expired.
  bool validAccessToken(std::string_view token) const {
    auto dot1 = token.find('.');
    auto dot2 = dot1 == std::string_view::npos ? std::string_view::npos : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return false;
    auto sig = Base64UrlDecode(token.substr(dot2 + 1));
    auto claims = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!sig || !claims) return false;
    for (const auto& k : s_.keys) {
      if (!VerifyEd25519(k.PublicKey(), token.substr(0, dot2), *sig)) continue;
      auto c = parseObject(*claims);
      auto* exp = c ? c->if_contains("exp") : nullptr;
      return exp != nullptr && exp->is_int64() && exp->get_int64() > s_.now();
    }
    return false;
  }

  Response upgrade(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    const std::string& op = req.params.at("operation");
    // Native upgrade targets are asked for with the user's own token, not the machine token.
    if (op == "targets") {
      auto token = bearer(req);
      // Either form of user token will do: one that names an upstream session, or a signed access
      // token that need not be in the session table.
      if (!token || (s_.session(*token) == nullptr && !validAccessToken(*token))) {
        return unauthorized("用户令牌无效");
      }
      return Response::Data("{\"items\":[]}");
    }
    if (auto r = checkMachine(req)) return *r;
    if (op == "resolve") return Response::Data("{\"items\":[]}");
    if (op == "cleanup") return Response::Data("{\"cleaned\":true}");
    if (op == "file") {
      Response r;
      r.status = 200;
      r.body = "qeva-sim upgrade package";
      r.headers.push_back({"Content-Type", "application/octet-stream"});
      // Computed from the body set above, so the digest matches the bytes even when the sample
      // text is changed. Padding from a fault would come later, in finish, and is not covered.
      r.headers.push_back({"X-Content-SHA256", Sha256Hex(r.body)});
      return r;
    }
    return Response::Error(404, "OPERATION_NOT_FOUND", "操作不存在");
  }

  Response iotSnapshot(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    return Response::Data("{\"devices\":[],\"generated_at\":" + std::to_string(s_.now()) + "}");
  }

  Response iotRegister(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    json::object o;
    o["registered"] = true;
    // Echoes the device's own id or makes one up when it is missing or empty. Nothing is recorded
    // in the state.
    o["device_id"] = memberText(*body, "device_id").empty() ? detail::NewRecordID() : memberText(*body, "device_id");
    return Response::Data(json::serialize(o));
  }

  // Not owned: the State must outlive the Dispatcher and the handler made from it.
  Upstream::State& s_;
};

// The handler holds the Dispatcher through a shared pointer, so copies of the handler use the same
// one and it lives as long as the last copy. The state is only referenced and must live longer
// than those copies.
detail::Server::Handler MakeDispatcher(Upstream::State& state) {
  auto dispatcher = std::make_shared<Dispatcher>(state);
  return [dispatcher](detail::WireRequest& w) { return dispatcher->Handle(w); };
}

}  // namespace slot::sim
