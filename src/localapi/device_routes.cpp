// The device service's routes: every one checks the device token first, none writes locally or
// asks for a sync pass, and the forwarded ones relay the upstream's reply as it came.

#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "kiln/http/event.h"
#include "kiln/json/reader.h"
#include "kiln/json/write.h"
#include "localapi/api.h"
#include "localapi/device.h"
#include "localapi/envelope.h"
#include "runtimecatalog/publisher.h"
#include "upstream/client.h"

namespace slot::localapi {

namespace {

// Body caps handed to ReadBody: the three upgrade actions share this one, native targets have the
// larger one below, and registration uses the configured d_.maxBody instead.
constexpr std::int64_t kUpgradeBodyLimit = 65536;
constexpr std::int64_t kNativeTargetsBodyLimit = 262144;
// Counted in bytes by std::string::size: a token of 16384 bytes passes, one of 16385 is refused.
constexpr std::size_t kMaxUserToken = 16384;

constexpr std::string_view kSnapshotPath = "/api/qeva/v1/iot/auth-snapshot";
constexpr std::string_view kRegisterPath = "/api/qeva/v1/iot/register";
constexpr std::string_view kTargetsPath = "/api/qeva/v1/upgrade-execution/targets";

// Used for the reply built here in IoTAuthVersions; relayed replies get the same header in
// copyMachineResponse.
void setNoStore(kiln::http::RequestEvent& e) { (void)e.Response().Header().Set("Cache-Control", "no-store"); }

// The native targets body: `user_token` and the raw text of `input` (empty when absent; a JSON
// null is present). A repeated member keeps its last value; other members are skipped.
struct TargetsBody {
  std::string userToken;
  // A view that owns nothing, so the body text it was captured from must stay alive until the
  // value is copied out.
  std::string_view input;
};

kiln::Error readTargetsBody(std::string_view text, TargetsBody& out) {
  kiln::json::Reader r(text);
  // A body of just `null` succeeds with both fields left empty; the caller's emptiness checks then
  // refuse it.
  if (r.ConsumeNull()) return r.ExpectEnd();
  KILN_TRY(r.BeginObject());
  for (;;) {
    bool more = false;
    std::string_view key;
    KILN_TRY(r.NextMember(more, key));
    if (!more) break;
    if (key == "user_token") {
      // A null token counts as empty and also wipes an earlier one:
      // {"user_token":"a","user_token":null} ends with no token.
      if (r.ConsumeNull()) {
        out.userToken.clear();
      } else {
        KILN_TRY(r.ReadString(out.userToken));
      }
    } else if (key == "input") {
      KILN_TRY(r.CaptureValue(out.input));
    } else {
      KILN_TRY(r.SkipValue());
    }
  }
  // Anything but the end of the text after the closing brace is an error, so two objects in a row
  // are refused.
  return r.ExpectEnd();
}

}  // namespace

bool API::authorizeIoTService(kiln::http::RequestEvent& e) const {
  return deviceTokenAccepted(d_.iotToken, e.Request().Header("Authorization"));
}

// Derived from the catalog's current version on each call, so two calls in one request may differ;
// IoTAuthSnapshot relies on that. Without a catalog the epoch is 0.
std::uint64_t API::iotSourceEpoch() const {
  if (d_.catalog == nullptr) return 0;
  return slotEpoch(d_.catalog->Version());
}

// Relays the status and body, but of the upstream's headers only a non-empty Content-Type. A
// caller that wants another header passed on must set it before calling. The body is moved out of
// `r`, so `r` must not be read for it afterwards.
kiln::Error API::copyMachineResponse(kiln::http::RequestEvent& e, upstream::RawResponse& r) {
  auto& h = e.Response().Header();
  if (auto ct = r.Header.Get("Content-Type"); ct && !ct->empty()) (void)h.Set("Content-Type", *ct);
  (void)h.Set("Cache-Control", "no-store");
  // Replies may be as large as the upstream client's cap: the body moves, it is never copied.
  return e.Response().Send(r.Status, std::move(r.Body));
}

kiln::Error API::IoTAuthVersions(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kIoTUnauthorized);
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  boost::json::object versions;
  for (std::string_view table : kIoTAuthTables) {
    auto st = d_.mirror->ExistingState(table);
    // One table without state fails the whole reply and is named in the message, so the device
    // never gets a partial version map.
    if (!st.ok()) return fail(e, kIoTTableNotSynced, std::string(kIoTTableNotSyncedPrefix) + std::string(table));
    versions[table] = st->Applied;
  }
  // The epoch sits in the same object as the table versions, under its own key, so the device
  // receives both together.
  versions[kSlotEpochKey] = iotSourceEpoch();
  auto body = kiln::json::WriteSorted(boost::json::object{{"data", boost::json::object{{"versions", versions}}}});
  if (!body.ok()) return body.error();
  setNoStore(e);
  return e.Blob(200, "application/json", std::move(*body));
}

kiln::Error API::IoTAuthSnapshot(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kIoTUnauthorized);
  // Read once before the upstream call: the same number goes into the query, is compared after the
  // answer and is stamped into the body.
  const std::uint64_t epoch = iotSourceEpoch();
  const std::string query = snapshotQuery(e.Request().QueryPairs(), epoch);
  auto r = d_.client->MachineRequest(e.Ctx(), "GET", kSnapshotPath, query, "", "");
  if (!r.ok()) return fail(e, kIoTSnapshotFailed, r.error().Text());
  // Any other status is relayed with its body untouched, before the epoch check and the stamping,
  // which apply to a 200 only.
  if (r->Status != 200) return copyMachineResponse(e, *r);
  // A source that changed while the upstream answered makes the device's versions meaningless.
  if (iotSourceEpoch() != epoch) return fail(e, kIoTSourceChanged);
  auto stamped = stampSnapshot(r->Body, epoch);
  if (!stamped.ok()) return fail(e, kIoTSnapshotInvalid);
  r->Body = std::move(*stamped);
  return copyMachineResponse(e, *r);
}

kiln::Error API::IoTRegister(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kIoTUnauthorized);
  // The body is forwarded as read, without being parsed here, and is labelled application/json
  // whatever the device declared.
  auto body = e.ReadBody(d_.maxBody);
  if (!body.ok()) return fail(e, kInvalidBody);
  auto r = d_.client->MachineRequest(e.Ctx(), "POST", kRegisterPath, "", "application/json", *body);
  if (!r.ok()) return fail(e, kIoTRegisterFailed, r.error().Text());
  return copyMachineResponse(e, *r);
}

kiln::Error API::UpgradeExecution(kiln::http::RequestEvent& e) { return upgradeExecutionAction(e, "resolve"); }
kiln::Error API::UpgradeExecutionFile(kiln::http::RequestEvent& e) { return upgradeExecutionAction(e, "file"); }
kiln::Error API::UpgradeExecutionCleanup(kiln::http::RequestEvent& e) { return upgradeExecutionAction(e, "cleanup"); }

// Shared by the three routes above, which differ only in `action`. The body goes upstream unparsed
// together with the app code from the mirror's manifest, so nothing is sent until that code is
// known.
kiln::Error API::upgradeExecutionAction(kiln::http::RequestEvent& e, std::string_view action) {
  if (!authorizeIoTService(e)) return fail(e, kIoTUnauthorized);
  auto body = e.ReadBody(kUpgradeBodyLimit);
  if (!body.ok()) return fail(e, kUpgradeBodyInvalid);
  // A missing mirror is turned into an empty app code, so no mirror, a failed lookup and an empty
  // code all end in the same not-ready reply.
  auto app = d_.mirror != nullptr ? d_.mirror->ManifestAppCode() : kiln::Result<std::string>(std::string());
  if (!app.ok() || app->empty()) return fail(e, kUpgradeSyncNotReady);
  auto r = d_.client->UpgradeMachineRequest(e.Ctx(), action, *app, *body);
  if (!r.ok()) return fail(e, kUpgradeExecutionFailed);
  // copyMachineResponse does not carry this header over, so it has to be set here, before the
  // reply is sent.
  if (action == "file" && r->Status == 200) {
    // Present on every delivered file, empty when the upstream gave no digest, so the device can
    // tell "no digest" from a reply that lost the header.
    const std::string digest = r->Header.Get("X-Content-SHA256").value_or("");
    // Set returns an error when it does not take the digest; the header is then set empty instead
    // of being left out.
    if (e.Response().Header().Set("X-Content-SHA256", digest)) (void)e.Response().Header().Set("X-Content-SHA256", "");
  }
  return copyMachineResponse(e, *r);
}

kiln::Error API::UpgradeNativeTargets(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kIoTUnauthorized);
  auto body = e.ReadBody(kNativeTargetsBodyLimit);
  if (!body.ok()) return fail(e, kNativeTargetsBodyInvalid);
  TargetsBody t;
  // The order matters: readTargetsBody fills `t`, and the tests after it read what it stored. An
  // `input` of null passes, since its raw text is the four characters `null`.
  if (readTargetsBody(*body, t) || t.userToken.empty() || t.userToken.size() > kMaxUserToken || t.input.empty()) {
    return fail(e, kNativeTargetsArgsMissing);
  }
  auto app = d_.mirror != nullptr ? d_.mirror->ManifestAppCode() : kiln::Result<std::string>(std::string());
  if (!app.ok() || app->empty()) return fail(e, kUpgradeSyncNotReady);
  upstream::ProxyRequest req;
  req.Token = std::move(t.userToken);
  req.Source = std::move(*app);
  req.ContentType = "application/json";
  // Copied while `body` is still in scope; the upstream receives the text of `input` alone,
  // without the token or the surrounding object.
  req.Body = std::string(t.input);
  // Goes out under the user's own token in `req`, through Proxy and not MachineRequest as the
  // other forwarded routes do.
  auto r = d_.client->Proxy(e.Ctx(), "POST", kTargetsPath, "", req);
  if (!r.ok()) return fail(e, kUpgradeAuthFailed);
  return copyMachineResponse(e, *r);
}

}  // namespace slot::localapi
