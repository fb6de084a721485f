/*
 * Forwards requests upstream and hands back status, headers and undecoded body. `Proxy` sends just
 * the user's token, `MutateCollection` and `ZantoSpaceCommand` add a machine token in its own
 * header, and the machine requests leave authorization to `authenticated`. Path and query input is
 * checked or escaped before a token is asked for. All routes end in `raw`, which sends, notes the
 * status and turns an over-limit reply into an error.
 */
#include "upstream/passthrough.h"

#include <array>

#include "upstream/client.h"
#include "upstream/paths.h"

namespace slot::upstream {

namespace {

constexpr std::array<std::string_view, 5> kSpaceCommands = {"execute", "create-room", "create-child", "create-group",
                                                            "create-hotel"};
constexpr std::array<std::string_view, 3> kUpgradeOperations = {"resolve", "file", "cleanup"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

// Leaves the header out for an empty value, so it does not suit a header the upstream must see
// even when empty.
void addIfSet(Headers& h, const char* name, const std::string& value) {
  if (!value.empty()) h.Add(name, value);
}

// "?" and the checked query, or nothing for an empty one.
kiln::Result<std::string> querySuffix(std::string_view rawQuery) {
  if (rawQuery.empty()) return std::string();
  auto q = CheckedQuery(rawQuery);
  if (!q.ok()) return q.error();
  return "?" + *q;
}

}  // namespace

kiln::Result<RawResponse> Client::raw(const kiln::Context& ctx, const HttpRequest& req, bool followRedirects) {
  auto opts = sendOptions();
  opts.followRedirects = followRedirects;
  auto resp = http_->Send(ctx, req, opts);
  if (!resp.ok()) return resp.error();
  // Comes before the limit check so that the status of an oversized reply is noted too.
  noteStatus(req, resp->status);
  // Wins over any status: an oversized 404 comes back as this error, not as a reply.
  if (resp->overLimit) return ErrResponseTooLarge();
  return RawResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
}

kiln::Result<RawResponse> Client::Proxy(const kiln::Context& ctx, std::string_view method, std::string_view path,
                                        std::string_view rawQuery, const ProxyRequest& req) {
  // The URL must be built from the checked `*p` and `*q`, not from `path` and `rawQuery`, since
  // checking also rewrites escapes.
  auto p = CheckedPath(path);
  if (!p.ok()) return p.error();
  auto q = querySuffix(rawQuery);
  if (!q.ok()) return q.error();
  HttpRequest out{std::string(method), url(*p + *q), {}, req.Body};
  out.headers.Add("Authorization", "Bearer " + req.Token);
  out.headers.Add("X-QEVA-Source", req.Source);
  addIfSet(out.headers, "Content-Type", req.ContentType);
  addIfSet(out.headers, "Idempotency-Key", req.IdempotencyKey);
  addIfSet(out.headers, "X-Request-ID", req.RequestID);
  // The user's reply is relayed as it came, a redirect included.
  return raw(ctx, out, false);
}

// Builds the URL from separately escaped parts: collection "a b" with record "x/1" gives
// "/api/qeva/v1/terminal/collections/a%20b/records/x%2F1". The user's token goes in as bearer and
// the machine token beside it; unlike in `Proxy`, redirects are followed.
kiln::Result<RawResponse> Client::MutateCollection(const kiln::Context& ctx, std::string_view method,
                                                   std::string_view collection, std::string_view recordId,
                                                   const MutationRequest& req) {
  auto coll = Segment(collection);
  if (!coll.ok()) return coll.error();
  std::string path = "/api/qeva/v1/terminal/collections/" + *coll + "/records";
  // With an empty id the path ends at "/records"; the id must then bypass `Segment`, which refuses
  // empty input.
  if (!recordId.empty()) {
    auto id = Segment(recordId);
    if (!id.ok()) return id.error();
    path += "/" + *id;
  }
  auto q = querySuffix(req.RawQuery);
  if (!q.ok()) return q.error();
  // Asked for last, so a bad collection, id or query fails without needing a token.
  auto token = machineToken(ctx);
  if (!token.ok()) return token.error();
  HttpRequest out{std::string(method), url(path + *q), {}, req.Body};
  out.headers.Add("Authorization", "Bearer " + req.Token);
  out.headers.Add("X-QEVA-Terminal-Token", *token);
  out.headers.Add("X-QEVA-Source", req.Source);
  addIfSet(out.headers, "Content-Type", req.ContentType);
  addIfSet(out.headers, "Idempotency-Key", req.IdempotencyKey);
  addIfSet(out.headers, "X-Request-ID", req.RequestID);
  return raw(ctx, out, true);
}

kiln::Result<RawResponse> Client::ZantoSpaceCommand(const kiln::Context& ctx, std::string_view command,
                                                    std::string_view userToken, std::string_view source,
                                                    std::string_view idempotencyKey, std::string_view requestId,
                                                    std::string_view body) {
  // Letter case is ignored here, yet the header below carries `source` as the caller wrote it.
  if (!EqualFold(source, "zanto")) return ErrZantoOnly();
  // The command goes into the URL unescaped, so this exact, case-sensitive match is what keeps
  // other characters out of the path.
  if (!oneOf(kSpaceCommands, command)) return ErrInvalidSpaceCommand();
  auto token = machineToken(ctx);
  if (!token.ok()) return token.error();
  HttpRequest out{"POST", url("/api/qeva/v1/terminal/zanto/space-commands/" + std::string(command)), {},
                  std::string(body)};
  // All six are sent, empty values included: the upstream tells "empty" from "missing".
  out.headers.Add("Authorization", "Bearer " + std::string(userToken));
  out.headers.Add("X-QEVA-Terminal-Token", *token);
  out.headers.Add("X-QEVA-Source", std::string(source));
  out.headers.Add("Content-Type", "application/json");
  out.headers.Add("Idempotency-Key", std::string(idempotencyKey));
  out.headers.Add("X-Request-ID", std::string(requestId));
  return raw(ctx, out, true);
}

kiln::Result<RawResponse> Client::MachineRequest(const kiln::Context& ctx, std::string_view method,
                                                 std::string_view path, std::string_view rawQuery,
                                                 std::string_view contentType, std::string_view body) {
  auto p = CheckedPath(path);
  if (!p.ok()) return p.error();
  // The empty source makes `machineRequest` omit "X-QEVA-Source".
  return machineRequest(ctx, method, std::move(*p), rawQuery, contentType, body, {});
}

kiln::Result<RawResponse> Client::UpgradeMachineRequest(const kiln::Context& ctx, std::string_view operation,
                                                        std::string_view source, std::string_view body) {
  // An empty source must be refused here, because `machineRequest` would silently drop the header.
  // The operation is joined to the path unescaped and so must be one of the listed words.
  if (!oneOf(kUpgradeOperations, operation) || source.empty()) return ErrInvalidUpgradeRoute();
  return machineRequest(ctx, "POST", "/api/qeva/v1/upgrade-execution/" + std::string(operation), {},
                        "application/json", body, source);
}

// Checks the query but not the path: callers pass one that went through `CheckedPath` or is built
// from fixed words.
kiln::Result<RawResponse> Client::machineRequest(const kiln::Context& ctx, std::string_view method, std::string path,
                                                 std::string_view rawQuery, std::string_view contentType,
                                                 std::string_view body, std::string_view source) {
  auto q = querySuffix(rawQuery);
  if (!q.ok()) return q.error();
  auto req = authenticated(ctx, method, path + *q, std::string(body));
  if (!req.ok()) return req.error();
  addIfSet(req->headers, "Content-Type", std::string(contentType));
  addIfSet(req->headers, "X-QEVA-Source", std::string(source));
  return raw(ctx, *req, true);
}

}  // namespace slot::upstream
