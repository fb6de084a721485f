#include <optional>
#include <string>

#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/envelope.h"
#include "localapi/relay.h"
#include "localapi/request_id.h"
#include "localapi/routes.h"
#include "upstream/client.h"
#include "upstream/paths.h"

namespace slot::localapi {

namespace {

constexpr std::string_view kIDParam = "{id}";

// The pattern with `id` in place of "{id}".
std::string fill(std::string_view pattern, std::string_view id) {
  std::string out(pattern);
  if (size_t at = out.find(kIDParam); at != std::string::npos) out.replace(at, kIDParam.size(), id);
  return out;
}

// The upstream path of an infrared request: the pattern of the infrared route it matched, with
// the id escaped as one segment, so that what is forwarded never depends on how the caller spelt
// its path. Nothing when the id cannot stand as a segment of its own ("", "." or "..").
std::optional<std::string> infraredPath(kiln::http::RequestEvent& e) {
  const std::string id = e.PathValue("id");
  const std::string_view method = e.Request().Method();
  for (const RouteRow& row : RouteTable()) {
    if (row.handler != &API::InfraredRead || row.method != method) continue;
    const bool hasID = row.pattern.find(kIDParam) != std::string_view::npos;
    if (fill(row.pattern, id) != e.Request().Path() || (hasID == id.empty())) continue;
    if (!hasID) return std::string(row.pattern);
    auto segment = upstream::Segment(id);
    if (!segment.ok()) return std::nullopt;
    return fill(row.pattern, *segment);
  }
  return std::nullopt;
}

}  // namespace

kiln::Error API::InfraredRead(kiln::http::RequestEvent& e) {
  auto signedIn = caller(e);
  if (!signedIn.ok()) return authFail(e, signedIn.error());
  return infraredReadFor(e, *signedIn);
}

kiln::Error API::infraredReadFor(kiln::http::RequestEvent& e, const localauth::Claims& who) {
  auto session = d_.sessions->Session(who.JWTID);
  if (!session.ok() || session->UserID != who.Subject) return fail(e, kInfraredSessionInvalid);
  auto body = e.ReadBody(65536);
  if (!body.ok()) return fail(e, kRequestTooLarge);
  auto path = infraredPath(e);
  if (!path) return fail(e, kInvalidPath);

  upstream::ProxyRequest req;
  req.Token = session->UpstreamToken;
  req.Source = who.Audience;
  req.ContentType = std::string(e.Request().Header("Content-Type"));
  req.RequestID = requestIDFor(e);
  req.Body = std::move(*body);
  auto res = d_.client->Proxy(e.Ctx(), e.Request().Method(), *path, e.Request().RawQuery(), req);
  if (!res.ok()) return fail(e, kInfraredReadFailed);

  // A redirect is relayed as a status only: its Location would send the caller past the slot.
  relayHeaders(e, *res, {"Content-Type", "X-Request-ID", "Retry-After"});
  (void)e.Response().Header().Set("Cache-Control", "no-store");
  return e.Response().Send(res->Status, std::move(res->Body));
}

}  // namespace slot::localapi
