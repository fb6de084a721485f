/*
 * Forwards two allowlisted sets of operations to the upstream service through one shared handler,
 * with a constant Gateway record supplying what differs between them. A request takes a permit
 * first, then passes the operation, source and token checks before its body is read, and only then
 * goes upstream. The permit is tied to the response, not to the handler, so each pool bounds
 * replies still being sent as well as calls in progress. A 2xx reply to an operation that its
 * gateway marks as syncing also triggers the replica.
 */
#include "localapi/gateways.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "kiln/core/parse.h"
#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/envelope.h"
#include "localapi/permissions.h"
#include "localapi/relay.h"
#include "localapi/request_id.h"
#include "upstream/client.h"

namespace slot::localapi {

std::shared_ptr<void> PermitPool::TryTake() {
  int n = free_.load();
  // A failed exchange reloads n with the current count, so the zero test runs again on every retry
  // and the count never drops below zero. With one permit left and two callers, the loser comes
  // round with n = 0 and gets null.
  do {
    if (n <= 0) return nullptr;
  } while (!free_.compare_exchange_weak(n, n - 1));
  // The pointer owns no memory: it carries the pool's address only so that the deleter runs when
  // the last copy goes and adds the permit back.
  return std::shared_ptr<void>(this, [](PermitPool* p) { p->free_.fetch_add(1); });
}

// What tells the two gateways apart.
struct Gateway {
  std::string_view prefix;
  bool (*allowed)(std::string_view method, std::string_view rest);
  // Whether the trimmed X-QEVA-Source is one this gateway serves.
  bool (*sourceOK)(std::string_view source);
  std::int64_t bodyCap;
  // The upstream path is this followed by the rest.
  std::string_view upstreamBase;
  // Whether a 2xx reply to the operation asks for a sync pass.
  bool (*syncs)(std::string_view method, std::string_view rest);
  const Failure& busy;
  const Failure& notFound;
  const Failure& unavailable;
  const Failure& redirect;
};

namespace {

constexpr std::string_view kClientToken = "/auth/client-token";
constexpr std::int64_t kClientTokenCap = 8192;

// Each key is a method, one blank and a path, and both halves must be equal in full: "GET /hotels"
// accepts "/hotels" but not "/hotels/".
template <size_t N>
bool fixedKey(const std::array<std::string_view, N>& keys, std::string_view method, std::string_view rest) {
  for (std::string_view k : keys) {
    const size_t blank = k.find(' ');
    if (k.substr(0, blank) == method && k.substr(blank + 1) == rest) return true;
  }
  return false;
}

bool patternKey(const RE2& pattern, std::string_view method, std::string_view rest) {
  std::string key;
  key.reserve(method.size() + 1 + rest.size());
  key.append(method).append(" ").append(rest);
  // FullMatch ties the pattern to both ends of the key, so every alternative has to cover the
  // whole operation and not just a part of it.
  return RE2::FullMatch(key, pattern);
}

// Compiled once, on first use (the API's construction), and only read afterwards.
const RE2& artifactPattern() {
  // An id may hold only letters, digits, "_" and "-". The same text is later appended to the
  // upstream path, so an id can add no slash, dot or percent sign there.
  static const RE2 re(
      "^(GET /artifacts/[a-zA-Z0-9_-]+|POST /artifacts/[a-zA-Z0-9_-]+/assign|GET /admin/jobs/[a-zA-Z0-9_-]+|"
      "GET /upgrade-files/[a-zA-Z0-9_-]+/download)$");
  return re;
}

const RE2& loopPattern() {
  static const RE2 re("^(GET|PUT) /hotels/[a-zA-Z0-9_-]+/trulo-room-types/[0-9]+$|^GET /operations/[a-zA-Z0-9_-]+$");
  return re;
}

constexpr std::array<std::string_view, 7> kArtifactKeys = {
    "GET /hotels",          "GET /artifacts",     "GET /room-types",
    "POST /artifacts",      "POST /artifacts/resolve", "POST /auth/client-token",
    "POST /upgrade-execution/targets"};
constexpr std::array<std::string_view, 1> kLoopKeys = {"POST /auth/client-token"};

bool anyAppSource(std::string_view source) { return !source.empty() && source.size() <= 64; }
bool zantoSource(std::string_view source) { return zantoApp(source); }

bool artifactSyncs(std::string_view method, std::string_view rest) { return method == "POST" && rest != kClientToken; }
// The only POST this gateway allows is the client-token call, so PUT alone covers its writes.
bool loopSyncs(std::string_view method, std::string_view) { return method == "PUT"; }

// The cap is 24 MiB (24 * 1048576). The upstream base has no segment for this gateway, so
// "/artifacts" after the prefix becomes "/api/qeva/v1/artifacts", while the loop gateway keeps its
// own segment in the base.
const Gateway kArtifactGateway{
    "/api/slot/v1/upgrade-assets", &artifactGatewayAllowed, &anyAppSource, 25165824, "/api/qeva/v1",
    &artifactSyncs, kArtifactBusy, kArtifactOperationNotFound, kArtifactUnavailable, kArtifactRedirect};
const Gateway kLoopGateway{"/api/slot/v1/zanto-loop-configurations",
                           &zantoLoopGatewayAllowed,
                           &zantoSource,
                           2097152,
                           "/api/qeva/v1/zanto-loop-configurations",
                           &loopSyncs,
                           kLoopBusy,
                           kLoopOperationNotFound,
                           kLoopUnavailable,
                           kLoopRedirect};

}  // namespace

bool artifactGatewayAllowed(std::string_view method, std::string_view rest) {
  return fixedKey(kArtifactKeys, method, rest) || patternKey(artifactPattern(), method, rest);
}

bool zantoLoopGatewayAllowed(std::string_view method, std::string_view rest) {
  return fixedKey(kLoopKeys, method, rest) || patternKey(loopPattern(), method, rest);
}

GatewayPermits::GatewayPermits() {
  // The patterns are compiled now, before any request needs them.
  (void)artifactPattern();
  (void)loopPattern();
}

// Each gateway draws on its own pool, so a full one does not turn away the callers of the other.
kiln::Error API::ArtifactGateway(kiln::http::RequestEvent& e) { return gateway(e, kArtifactGateway, gates_.artifacts); }

kiln::Error API::ZantoLoopGateway(kiln::http::RequestEvent& e) { return gateway(e, kLoopGateway, gates_.loops); }

kiln::Error API::gateway(kiln::http::RequestEvent& e, const Gateway& g, PermitPool& permits) {
  auto permit = permits.TryTake();
  if (!permit) return fail(e, g.busy);
  // Given back once the reply has left (or failed, or the client left), not when this returns:
  // until then the reply's bytes are still held.
  e.Response().OnDone([permit = std::move(permit)] {});

  const std::string_view method = e.Request().Method();
  std::string_view rest = e.Request().Path();
  // The prefix is cut by length without being compared, so the route must already have matched it.
  // The min keeps remove_prefix within the path; a shorter path leaves an empty rest, which no key
  // accepts.
  rest.remove_prefix(std::min(rest.size(), g.prefix.size()));
  if (!g.allowed(method, rest)) return fail(e, g.notFound);

  const std::string source(kiln::TrimSpace(e.Request().Header("X-QEVA-Source")));
  if (!g.sourceOK(source)) return fail(e, kAppSourceRequired);

  const bool clientToken = rest == kClientToken;
  const std::optional<std::string_view> bearer = bearerToken(e);
  // The client-token call is how a caller gets a token: whatever it sent goes on as it is.
  const std::string_view token = bearer.value_or(e.Request().Header("Authorization"));
  if (!clientToken && (!bearer || token.empty())) return fail(e, kCallerTokenRequired);

  // The body is read after the checks above, so a refused request never costs the memory of a body
  // up to the cap.
  auto body = e.ReadBody(clientToken ? kClientTokenCap : g.bodyCap);
  if (!body.ok()) return fail(e, kRequestTooLarge);

  upstream::ProxyRequest req;
  req.Token = std::string(token);
  req.Source = source;
  req.ContentType = std::string(e.Request().Header("Content-Type"));
  req.IdempotencyKey = std::string(e.Request().Header("Idempotency-Key"));
  req.RequestID = requestIDFor(e);
  req.Body = std::move(*body);
  // Both gateways send the token call to the same upstream path. Built from the base, the loop
  // gateway's would wrongly contain "/zanto-loop-configurations".
  const std::string path = clientToken ? "/api/qeva/v1/auth/client-token" : std::string(g.upstreamBase) + std::string(rest);
  auto res = d_.client->Proxy(e.Ctx(), method, path, e.Request().RawQuery(), req);
  if (!res.ok()) return fail(e, g.unavailable);
  const int status = res->Status;
  if (status >= 300 && status <= 399) return fail(e, g.redirect);

  relayHeaders(e, *res,
               {"Content-Type", "Content-Disposition", "X-Content-SHA256", "Location", "Retry-After",
                "X-QEVA-Job-Reused"});
  (void)e.Response().Header().Set("Cache-Control", "no-store");
  kiln::Error err = e.Response().Send(status, std::move(res->Body));
  // The upstream status decides here, not err: the operation has succeeded upstream even when
  // sending the reply to the caller failed.
  if (status >= 200 && status <= 299 && g.syncs(method, rest)) d_.replica->Trigger();
  return err;
}

}  // namespace slot::localapi
