/*
 * Forwards a signed-in caller's write upstream under the token held in that caller's session, and
 * relays the answer. ProxyWrite settles identity, session, body size and path, in that order,
 * before the upstream call, so a failure in one of them is answered locally. A 2xx answer also
 * triggers the replica. Hard deletes are refused after sign-in without contacting upstream.
 */
#include "localapi/write_proxy.h"

#include <optional>
#include <string>

#include "kiln/http/event.h"
#include "kiln/http/target.h"
#include "localapi/api.h"
#include "localapi/envelope.h"
#include "localapi/relay.h"
#include "localapi/request_id.h"
#include "upstream/client.h"
#include "upstream/paths.h"

namespace slot::localapi {

namespace {

const kiln::Error& errBadPath() {
  static const kiln::Error& e = kiln::Error::Immortal("请求路径无效", kiln::ErrorKind::kInvalid);
  return e;
}

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

kiln::Error CheckProxyPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return errBadPath();
  std::string decoded;
  // The <= bound gives a trailing slash one last, empty segment: "/a/" reaches start 3 at size 3
  // and is refused, as is "/" alone.
  for (size_t start = 1; start <= rawPath.size();) {
    size_t end = rawPath.find('/', start);
    if (end == std::string_view::npos) end = rawPath.size();
    auto segment = kiln::http::DecodePercent(rawPath.substr(start, end - start));
    if (!segment || segment->empty() || *segment == "." || *segment == "..") return errBadPath();
    // The cast matters for UTF-8: where char is signed, a byte such as 0xE4 would be negative and
    // count as below 0x20.
    for (char c : *segment) {
      // An escaped "/" would make one segment here and two upstream.
      if (c == '/' || c == '\\' || control(static_cast<unsigned char>(c))) return errBadPath();
    }
    decoded += '/';
    decoded += *segment;
    start = end + 1;
  }
  // The prefix is compared after decoding, so an escaped letter in it matches as the letter
  // itself.
  if (decoded.size() <= upstream::kAPIPrefix.size() || decoded.compare(0, upstream::kAPIPrefix.size(), upstream::kAPIPrefix) != 0) {
    return errBadPath();
  }
  return {};
}

kiln::Error API::ProxyWrite(kiln::http::RequestEvent& e) {
  auto signedIn = caller(e);
  if (!signedIn.ok()) return authFail(e, signedIn.error());
  auto session = d_.sessions->Session(signedIn->JWTID);
  if (!session.ok()) return fail(e, kSessionNotFound);
  // The upstream token used below is the session's, so the session must belong to the user who
  // signed in.
  if (session->UserID != signedIn->Subject) return fail(e, kSessionInvalid);
  auto body = e.ReadBody(d_.maxBody > 0 ? d_.maxBody : kiln::http::kMaxBodyBytes);
  if (!body.ok()) return fail(e, kRequestTooLarge);
  const std::string_view rawPath = e.Request().RawPath();
  if (CheckProxyPath(rawPath)) return fail(e, kInvalidPath);

  upstream::ProxyRequest req;
  req.Token = session->UpstreamToken;
  req.Source = signedIn->Audience;
  req.ContentType = std::string(e.Request().Header("Content-Type"));
  req.IdempotencyKey = std::string(e.Request().Header("Idempotency-Key"));
  req.RequestID = requestIDFor(e);
  req.Body = std::move(*body);
  // The path and query go on still escaped; the decoded path served the check alone.
  auto res = d_.client->Proxy(e.Ctx(), e.Request().Method(), rawPath, e.Request().RawQuery(), req);
  if (!res.ok()) return fail(e, kWriteFailed, res.error().Text());

  relayHeaders(e, *res,
               {"Content-Type", "X-Request-ID", "X-QEVA-Request-ID", "X-QEVA-Sync-State", "X-QEVA-Sync-Version",
                "Retry-After", "Location"});
  const int status = res->Status;
  // A failed send does not skip the trigger below: upstream has already reported success, so the
  // mirror still has a change to fetch.
  kiln::Error err = e.Response().Send(status, std::move(res->Body));
  // The slot never applies a write itself; the change comes back through the mirror.
  if (status >= 200 && status <= 299) d_.replica->Trigger();
  return err;
}

kiln::Error API::HardDeleteRefusal(kiln::http::RequestEvent& e) {
  auto signedIn = caller(e);
  if (!signedIn.ok()) return authFail(e, signedIn.error());
  return fail(e, kHardDeleteForbidden);
}

}  // namespace slot::localapi
