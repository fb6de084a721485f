/*
 * Answers the single-sign-on endpoint that other services call with a shared bearer token,
 * choosing the work from the "operation" path value. After the token check and a bounded body
 * read, control takes one of three routes: "state-" operations go to the local session store,
 * "legacy-identity" turns a local session into an upstream call, and a fixed list of machine
 * operations is forwarded upstream. A successful "app-session" is also verified here and saved as
 * a local session, which is where "legacy-identity" later finds the upstream token it needs.
 */
#include "localapi/sso.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kiln/core/crypto.h"
#include "kiln/db/query.h"
#include "kiln/json/record.h"
#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/login.h"
#include "localapi/envelope.h"
#include "localapi/relay.h"
#include "upstream/client.h"
#include "upstream/envelope.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kStatePrefix = "state-";
constexpr std::string_view kIdentityPath = "/api/qeva/v1/terminal/identity/";
constexpr std::string_view kFromSessionPath = "/api/qeva/v1/terminal/identity/from-session";

// The name is appended to the upstream path, so this list bounds what a caller can reach.
// "from-session" is absent and is called only through the "legacy-identity" branch.
bool machineOperation(std::string_view op) {
  return op == "authenticate" || op == "password" || op == "introspect" || op == "apps" || op == "app-session" ||
         op == "revoke";
}

}  // namespace

// Hashing first gives the constant-time comparison two inputs of equal length, whatever the
// lengths of the tokens.
bool serviceTokenMatches(std::string_view configured, std::string_view presented) {
  kiln::Sha256Digest a = kiln::Sha256(configured);
  kiln::Sha256Digest b = kiln::Sha256(presented);
  return kiln::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                 std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

kiln::Error API::SSO(kiln::http::RequestEvent& e) {
  const std::string configured = d_.env->Get(kSSOServiceTokenEnv);
  // An unset or too short token turns the whole endpoint off, before anything presented is
  // compared with it.
  if (configured.size() < kSSOServiceTokenMin) return fail(e, kSSONotConfigured);
  if (!serviceTokenMatches(configured, serviceBearer(e))) {
    return fail(e, kServiceAuthRequired);
  }
  (void)e.Response().Header().Set("Cache-Control", "no-store");

  auto body = e.ReadBody(kSSOMaxBody);
  if (!body.ok()) return fail(e, kSSOBodyTooLarge);
  const std::string op = e.PathValue("operation");

  // compare clamps to the length of op, so a name shorter than the prefix simply fails to match.
  // The store receives only the rest: "state-x" arrives there as "x".
  if (op.compare(0, kStatePrefix.size(), kStatePrefix) == 0) {
    store::SSOState state;
    if (kiln::json::DecodeInto(*body, state)) return fail(e, kSSOStateBodyInvalid);
    auto res = d_.sessions->SSOStateOperation(std::string_view(op).substr(kStatePrefix.size()), state);
    if (!res.ok()) {
      if (res.error().Is(kiln::db::ErrNoRows())) return fail(e, kSSOStateNotFound);
      if (res.error().Is(store::ErrSSOStateConflict())) return fail(e, kSSOStateConflict);
      return fail(e, kSSOStateFailed);
    }
    auto data = kiln::json::ToValue(*res);
    if (!data.ok()) return fail(e, kSSOStateFailed);
    return ok(e, *data);
  }

  if (op == "legacy-identity") {
    boost::system::error_code ec;
    json::value v = json::parse(*body, ec);
    std::string token;
    bool rememberLogin = false;
    // This flag hides the member function ok within the branch. A missing or null member keeps its
    // default, while one of the wrong type, such as "remember_login": 1, refuses the body.
    bool ok = !ec && v.is_object();
    if (ok) {
      const json::object& o = v.get_object();
      if (auto it = o.find("token"); it != o.end() && !it->value().is_null()) {
        ok = it->value().is_string();
        if (ok) token = std::string(it->value().get_string());
      }
      if (auto it = o.find("remember_login"); ok && it != o.end() && !it->value().is_null()) {
        ok = it->value().is_bool();
        if (ok) rememberLogin = it->value().get_bool();
      }
    }
    if (!ok) return fail(e, kSSOSessionBodyInvalid);
    auto claims = d_.verifier->Verify(e.Ctx(), token);
    if (!claims.ok()) return authFail(e, claims.error());
    auto session = d_.sessions->Session(claims->JWTID);
    // A valid token is not enough: its session must still exist and belong to the same subject.
    if (!session.ok() || session->UserID != claims->Subject) {
      return fail(e, kSSOSessionExpired);
    }
    upstream::ProxyRequest req;
    req.Token = session->UpstreamToken;
    req.Source = claims->Audience;
    req.ContentType = "application/json";
    // The body is rebuilt with this one member, so the caller's token and any other members are
    // not forwarded.
    req.Body = json::serialize(json::object{{"remember_login", rememberLogin}});
    auto res = d_.client->Proxy(e.Ctx(), "POST", kFromSessionPath, "", req);
    if (!res.ok()) return fail(e, kIdentityUpstreamFailed);
    return relayJSON(e, res->Status, std::move(res->Body));
  }

  if (!machineOperation(op)) return fail(e, kSSOOperationNotFound);
  auto res = d_.client->MachineRequest(e.Ctx(), "POST", std::string(kIdentityPath) + op, "", "application/json", *body);
  if (!res.ok()) return fail(e, kIdentityUpstreamFailed);
  // Other operations and failed statuses are relayed as they came; an "app-session" answered with
  // 404 stops here and saves nothing.
  if (op != "app-session" || res->Status < 200 || res->Status > 299) {
    return relayJSON(e, res->Status, std::move(res->Body));
  }

  upstream::LoginResult login;
  if (upstream::DecodeEnvelope(res->Body, login)) {
    return fail(e, kIdentityResponseInvalid);
  }
  // Read before verification only to learn which authorization versions the replica must reach.
  // The session and the reply's expiry and app code use the verified claims.
  auto unverified = ParseUnverified(login.AccessToken);
  if (!unverified.ok()) return fail(e, kIdentityTokenInvalid);
  // One deadline bounds the catch-up and the token check (which may fetch signing keys).
  auto wait = e.Ctx().WithTimeout(d_.ssoWait);
  kiln::Error lag = d_.replica->WaitForVersions(wait.ctx, unverified->AuthzVersions);
  if (lag) {
    wait.cancel();
    return fail(e, kSSOAuthStateLagging);
  }
  auto verified = d_.verifier->Verify(wait.ctx, login.AccessToken);
  wait.cancel();
  if (!verified.ok()) return authFail(e, verified.error());
  // Saved before replying, so a caller never receives a token whose session failed to store. The
  // upstream token stays in the session and is not a member of the reply.
  if (d_.sessions->PutSession(verified->JWTID, verified->Subject, login.UpstreamToken, verified->ExpiresAt)) {
    return fail(e, kSSOSessionSaveFailed);
  }
  return ok(e, json::object{{"token", login.AccessToken},
                                   {"expires_at", verified->ExpiresAt},
                                   {"app_code", verified->Audience},
                                   {"user", login.User}});
}

}  // namespace slot::localapi
