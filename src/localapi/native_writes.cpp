#include <optional>
#include <string>
#include <utility>

#include "kiln/db/records.h"
#include "kiln/json/reader.h"
#include "localapi/native.h"
#include "localapi/relay.h"
#include "localapi/request_id.h"
#include "upstream/client.h"

namespace slot::localapi {

namespace {

namespace db = kiln::db;

constexpr std::string_view kSessionExpired = "Authentication session expired.";
constexpr std::string_view kMutationFailed = "QEVA mutation failed.";
constexpr std::string_view kDeleteFailed = "Failed to delete record.";

// The `data` member of an upstream reply, exactly as its bytes stand in the body: the body must be
// one JSON object, and the member must be present with a value. Nothing when it is not so.
std::optional<std::string_view> rawDataMember(std::string_view body) {
  kiln::json::Reader r(body, kiln::json::Mode::kLenient, kiln::json::KeyMatch::kExact);
  if (r.BeginObject()) return std::nullopt;
  std::optional<std::string_view> data;
  for (;;) {
    bool more = false;
    std::string_view key;
    if (r.NextMember(more, key)) return std::nullopt;
    if (!more) break;
    // The first `data` counts; a repeated one is skipped like any other member.
    if (key == "data" && !data) {
      std::string_view raw;
      if (r.CaptureValue(raw)) return std::nullopt;
      data = raw;
    } else if (r.SkipValue()) {
      return std::nullopt;
    }
  }
  if (r.ExpectEnd()) return std::nullopt;
  if (data && data->empty()) return std::nullopt;
  return data;
}

}  // namespace

kiln::Error NativeAPI::proxyNativeMutation(kiln::http::RequestEvent& e, const db::Collection& c, std::string_view id,
                                           const localauth::Claims& claims) const {
  // An id that is not one of this collection's ids could name another upstream path once the
  // client or a proxy normalises it ("..", "."); it never leaves the process.
  if (!id.empty() && !db::HasRecordIdForm(c, id)) return klError(e, 404, kNativeNotFound);
  if (d_.sessions == nullptr || d_.client == nullptr) return klError(e, 501, kNativeNotImplemented);
  // The session is checked before a byte of the body is read, so a caller without one cannot make
  // the slot take in a large body.
  auto session = d_.sessions->Session(claims.JWTID);
  if (!session.ok() || session->UserID != claims.Subject) return klError(e, 401, kSessionExpired);

  kiln::Error replied;
  std::optional<std::string> body = readNativeBody(e, replied);
  if (!body) return replied;

  const kiln::http::Request& req = e.Request();
  upstream::MutationRequest m;
  m.RawQuery = std::string(req.RawQuery());
  m.Token = std::move(session->UpstreamToken);
  m.Source = claims.Audience;
  m.ContentType = std::string(req.Header("Content-Type"));
  m.IdempotencyKey = std::string(req.Header("Idempotency-Key"));
  m.RequestID = requestIDFor(e);
  m.Body = std::move(*body);
  // On the request's context: a caller that leaves cancels the call, and nothing is relayed or
  // triggered; the next sync pass brings whatever the upstream did.
  auto res = d_.client->MutateCollection(e.Ctx(), req.Method(), c.name, id, m);
  if (!res.ok()) return klError(e, 502, kMutationFailed, NativeDetail::kUpstream, res.error().Text());

  relayHeaders(e, *res, {"X-Request-ID", "X-QEVA-Request-ID", "X-QEVA-Sync-State", "X-QEVA-Sync-Version",
                         "Retry-After", "Location"});
  const int status = res->Status;
  if (status >= 200 && status <= 299) {
    if (d_.replica != nullptr) d_.replica->Trigger();
    if (auto data = rawDataMember(res->Body)) return relayJSON(e, status, std::string(*data));
  }
  return relayJSON(e, status, std::move(res->Body));
}

kiln::Error NativeAPI::deleteLocalRecord(kiln::http::RequestEvent& e, const db::CollectionPtr& c, std::string_view id,
                                         const localauth::Claims& claims) const {
  const db::Db& app = d_.store->App();
  auto rec = db::FindRecordById(app, c, id);
  if (!rec.ok()) return klError(e, 404, kNativeNotFound);
  if (!d_.storage->sharedRecordAllowed(c->name, rec->PublicExport(), true, claims)) {
    return klError(e, 404, kNativeNotFound);
  }
  if (kiln::Error err = db::DeleteRecord(app, *rec)) {
    return klError(e, 400, kDeleteFailed, NativeDetail::kRecord, err.Text());
  }
  return e.NoContent(204);
}

kiln::Error NativeAPI::saveLocalRecord(kiln::http::RequestEvent& e, const db::CollectionPtr& c, std::string_view id,
                                       const localauth::Claims& claims) const {
  (void)c;
  (void)id;
  (void)claims;
  return klError(e, 501, kNativeNotImplemented);
}

}  // namespace slot::localapi
