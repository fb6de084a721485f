/*
 * Handles login, first password setup, and refresh and logout of remembered logins, with the
 * upstream deciding on the credentials. Login and refresh share one path: read the claims of the
 * returned token, store a session through establishSession, then build the reply with loginReply.
 * The upstream token is kept in the session store and is not put in the reply. A remember token
 * goes to the client in plain form while the store is given its hash, and each successful refresh
 * replaces it with a new one.
 */
#include "localapi/login.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "kiln/core/ascii.h"
#include "kiln/core/base64.h"
#include "kiln/core/crypto.h"
#include "kiln/db/query.h"
#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/envelope.h"
#include "localapi/relay.h"
#include "localauth/verifier.h"
#include "upstream/client.h"
#include "upstream/errors.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

const kiln::Error& errTokenMalformed() {
  static const kiln::Error& e = kiln::Error::Immortal("QEVA令牌格式无效", kiln::ErrorKind::kInvalid);
  return e;
}
const kiln::Error& errTokenClaims() {
  static const kiln::Error& e = kiln::Error::Immortal("QEVA令牌Claims无效", kiln::ErrorKind::kInvalid);
  return e;
}

// Accepts a JSON number when it is a whole number that fits in 64 signed bits: 1.7e9 gives
// 1700000000, while 1.5 gives nothing. The 9.2e18 bounds lie just inside the int64 range, so the
// cast is defined, and d != d catches NaN.
std::optional<std::int64_t> integerOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (d != d || d < -9.2e18 || d > 9.2e18 || static_cast<double>(static_cast<std::int64_t>(d)) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A member of another kind reads as empty, the same as a missing one; an "aud" sent as a list
// therefore gives an empty audience.
std::string textOf(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Credential bodies are tiny and come from anyone, before any check: they are held to a small cap
// instead of the configured request limit, so unauthenticated callers cannot make the slot hold or
// forward large bodies.
constexpr std::int64_t kCredentialMaxBody = 65536;

// The `remember_token` of a bound refresh or logout body; nothing when the body bound nothing.
kiln::Result<std::string> boundRememberToken(kiln::http::RequestEvent& e) {
  // The cap must be set before BindBody reads the body.
  e.Request().LimitBody(kCredentialMaxBody);
  auto bound = e.BindBody();
  if (!bound.ok()) return bound.error();
  const json::value& v = *bound;
  if (v.is_null()) return std::string();
  if (!v.is_object()) return kiln::Error::New("请求体不是对象", kiln::ErrorKind::kInvalid);
  auto it = v.get_object().find("remember_token");
  if (it == v.get_object().end() || it->value().is_null()) return std::string();
  const json::value& t = it->value();
  if (t.is_string()) return std::string(t.get_string());
  // A form field sent twice binds as a list; its first value counts.
  if (t.is_array() && !t.get_array().empty() && t.get_array().front().is_string()) {
    return std::string(t.get_array().front().get_string());
  }
  return kiln::Error::New("remember_token不是文本", kiln::ErrorKind::kInvalid);
}

// Just the JSON value true counts; "true" as text or 1 does not. A body that does not parse means
// no remember token, not an error, since the upstream judges the body itself.
bool rememberRequested(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  auto it = v.get_object().find("remember_login");
  return it != v.get_object().end() && it->value().is_bool() && it->value().get_bool();
}

}  // namespace

// Decodes the claims without checking the signature. The callers here pass the access token that
// the upstream has just returned; a token presented by a client needs the verifier instead.
kiln::Result<localauth::Claims> ParseUnverified(std::string_view token) {
  // A token of the wrong shape is refused with the same text as the verifier's.
  const kiln::Error notThreeSegments = kiln::Error::New(std::string(localauth::kTokenMalformed), kiln::ErrorKind::kInvalid);
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return notThreeSegments;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return notThreeSegments;
  // The middle segment lies between the two dots: for "a.b.c" they are at 1 and 3, so substr(2, 1)
  // gives "b".
  auto payload = kiln::Base64RawURLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload.ok()) return errTokenMalformed();
  boost::system::error_code ec;
  json::value v = json::parse(*payload, ec);
  if (ec || !v.is_object()) return errTokenClaims();
  const json::object& o = v.get_object();
  localauth::Claims c;
  c.Subject = textOf(o, "sub");
  c.Audience = textOf(o, "aud");
  c.JWTID = textOf(o, "jti");
  // A missing or null expiry leaves ExpiresAt at its default, but one that is not a whole number
  // refuses the token.
  if (auto it = o.find("exp"); it != o.end() && !it->value().is_null()) {
    auto exp = integerOf(it->value());
    if (!exp) return errTokenClaims();
    c.ExpiresAt = *exp;
  }
  if (auto it = o.find("authz_versions"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return errTokenClaims();
    // One version that is not a whole number refuses the whole token; skipping it would make the
    // later replica wait ignore that entry.
    for (const auto& kv : it->value().get_object()) {
      auto n = integerOf(kv.value());
      if (!n) return errTokenClaims();
      c.AuthzVersions[std::string(kv.key())] = *n;
    }
  }
  return c;
}

// 32 random bytes become 43 characters of unpadded base64url. The token is meant for the client
// and the hash for the store.
kiln::Result<RememberToken> NewRememberToken(kiln::Random& rng) {
  auto bytes = kiln::RandomBytes(32, rng);
  if (!bytes.ok()) return bytes.error();
  RememberToken t;
  t.token = kiln::Base64RawURLEncode(*bytes);
  t.hash = RememberTokenHash(t.token);
  return t;
}

// Hashes the token's text, not its decoded bytes. Creation, lookup and removal all depend on this
// form; changing it makes stored remember sessions unreachable.
std::string RememberTokenHash(std::string_view token) { return kiln::Sha256Hex(token); }

namespace {

// The reply of a login or refresh. The upstream token stays with the slot.
json::object loginReply(kiln::http::RequestEvent& e, LoginProfile* profile, const upstream::LoginResult& r,
                        const localauth::Claims& c) {
  json::object out;
  out["token"] = r.AccessToken;
  out["access_token"] = r.AccessToken;
  out["token_type"] = "Bearer";
  out["expires_in"] = r.ExpiresIn;
  out["app_code"] = c.Audience;
  out["user"] = r.User;
  // These three defaults keep the reply's shape the same when there is no profile.
  out["authorization"] = nullptr;
  out["reset_required"] = false;
  out["initial_hotel"] = nullptr;
  if (profile != nullptr) {
    for (auto& kv : profile->Describe(e, c.Subject, c.Audience)) {
      // Just these three keys are taken over, so a profile cannot replace the token or user fields
      // set above.
      if (kv.key() == "authorization" || kv.key() == "reset_required" || kv.key() == "initial_hotel") {
        out[kv.key()] = kv.value();
      }
    }
  }
  return out;
}

// Takes the smaller of the configured limit and the credential cap: 1000 stays 1000, while 1000000
// becomes 65536. A limit of zero or less means the HTTP default before the cap is applied.
std::int64_t bodyLimit(std::int64_t maxBody) {
  return std::min(maxBody > 0 ? maxBody : kiln::http::kMaxBodyBytes, kCredentialMaxBody);
}

}  // namespace

// Returns nothing on success; otherwise the caller must return the contained value at once, as the
// failure reply has already been made. The two Failure arguments let login and refresh report the
// same problems in their own terms.
std::optional<kiln::Error> API::establishSession(kiln::http::RequestEvent& e, const upstream::LoginResult& r,
                                                 const localauth::Claims& c, const Failure& mismatch,
                                                 const Failure& lagging) {
  // The session is found later by the token's own id; a reply naming another id would store a
  // session that no request can reach, or one that another token reaches.
  if (r.JTI.empty() || r.JTI != c.JWTID) return fail(e, mismatch);
  if (auto err = d_.sessions->PutSession(r.JTI, c.Subject, r.UpstreamToken, c.ExpiresAt)) {
    return fail(e, kSessionSaveFailed, err.Text());
  }
  // Waits until the local replica has reached the authorization versions named in the token, so
  // the client's next request is not judged on older state. The wait is bounded by loginWait, and
  // a token without versions skips it.
  if (!c.AuthzVersions.empty()) {
    auto wait = e.Ctx().WithTimeout(d_.loginWait);
    kiln::Error err = d_.replica->WaitForVersions(wait.ctx, c.AuthzVersions);
    wait.cancel();
    if (err) return fail(e, lagging);
  }
  return std::nullopt;
}

// Order matters: the throttle is asked before the upstream is contacted, and a remember token is
// created after the session stands.
kiln::Error API::Login(kiln::http::RequestEvent& e) {
  auto body = e.ReadBody(bodyLimit(d_.maxBody));
  if (!body.ok()) return fail(e, kInvalidBody);
  // The flag and user name must be read before the body is moved into the upstream call below.
  const bool remember = rememberRequested(*body);
  auto attempt = loginThrottle_->Admit(LoginPeer(e.Request().RemoteAddr()), LoginUserName(*body));
  if (attempt.Refused()) {
    (void)e.Response().Header().Set("Retry-After", std::to_string(attempt.RetryAfter().count()));
    return fail(e, kLoginThrottled);
  }

  auto result = d_.client->Login(e.Ctx(), std::move(*body));
  if (!result.ok()) {
    if (const auto* h = result.error().As<upstream::HTTPError>()) {
      // Just 4xx answers count against the caller; an upstream 5xx or a transport error says
      // nothing about the credentials.
      if (h->Status >= 400 && h->Status < 500) attempt.Failed();
      return relayJSON(e, h->Status, h->Body);
    }
    return fail(e, kLoginFailed, result.error().Text());
  }
  // Recorded as soon as the upstream accepts the credentials, so a later local failure is not
  // counted as a bad login.
  attempt.Succeeded();
  const upstream::LoginResult& r = *result;
  auto claims = ParseUnverified(r.AccessToken);
  if (!claims.ok()) return fail(e, kTokenInvalid, claims.error().Text());
  if (auto replied = establishSession(e, r, *claims, kLoginTokenMismatch, kLoginAuthStateLagging)) return *replied;
  json::object out = loginReply(e, d_.profile, r, *claims);
  if (remember) {
    auto token = NewRememberToken(*d_.random);
    if (!token.ok()) return fail(e, kRememberCreateFailed);
    RememberSession s{token->hash, claims->Subject, claims->Audience, r.UpstreamToken,
                      d_.clock->Now().Unix() + kRememberLifetime};
    // The empty first argument means there is no earlier remember session to replace; refresh
    // passes the old hash there.
    if (auto err = d_.sessions->PutRememberSession("", s)) {
      return fail(e, kRememberSaveFailed, err.Text());
    }
    out["remember_token"] = token->token;
    out["remember_expires_in"] = kRememberLifetime;
  }
  return ok(e, std::move(out));
}

// Passes the body on unread. An HTTP error from the upstream is relayed with its status and body,
// while other errors get a general failure without detail.
kiln::Error API::SetupInitialPassword(kiln::http::RequestEvent& e) {
  auto body = e.ReadBody(bodyLimit(d_.maxBody));
  if (!body.ok()) return fail(e, kInvalidBody);
  if (auto err = d_.client->SetupInitialPassword(e.Ctx(), std::move(*body))) {
    if (const auto* h = err.As<upstream::HTTPError>()) return relayJSON(e, h->Status, h->Body);
    return fail(e, kPasswordFailed);
  }
  return ok(e, json::object{{"password_set", true}});
}

// Exchanges a remember token for a new login and a new remember token. The old one is replaced
// last, after the upstream, the claims and the session have all succeeded.
kiln::Error API::RefreshRememberedLogin(kiln::http::RequestEvent& e) {
  auto bound = boundRememberToken(e);
  // An unreadable body and a blank token end in the same reply. The view points into bound, which
  // must stay alive while it is used.
  std::string_view presented = bound.ok() ? kiln::TrimASCII(*bound) : std::string_view();
  if (presented.empty()) return fail(e, kRememberTokenRequired);
  const std::string oldHash = RememberTokenHash(presented);

  auto found = d_.sessions->FindRememberSession(oldHash);
  if (!found.ok()) return fail(e, kRememberSessionExpired);
  const RememberSession& rs = *found;

  auto result = d_.client->Refresh(e.Ctx(), rs.UpstreamToken, rs.AppCode);
  if (!result.ok()) {
    const auto* h = result.error().As<upstream::HTTPError>();
    // Just 401 and 403 mean the upstream refuses the remembered login, so the stored session is
    // dropped. After another error, such as a 500, it is kept and the client can try again.
    if (h != nullptr && (h->Status == 401 || h->Status == 403)) {
      (void)d_.sessions->DeleteRememberSession(oldHash);
      return fail(e, kRememberSessionInvalid);
    }
    return fail(e, kRefreshFailed, result.error().Text());
  }
  const upstream::LoginResult& r = *result;
  auto claims = ParseUnverified(r.AccessToken);
  // The new token must belong to the same user and app as the remembered session; otherwise a
  // refresh could turn one login into another.
  if (!claims.ok() || claims->Subject != rs.UserID || claims->Audience != rs.AppCode) {
    (void)d_.sessions->DeleteRememberSession(oldHash);
    return fail(e, kRefreshTokenMismatch);
  }
  // On a failure here the remember token is not rotated, so the client can retry with it.
  if (auto replied = establishSession(e, r, *claims, kRefreshTokenMismatch, kRefreshAuthStateLagging)) {
    return *replied;
  }
  auto token = NewRememberToken(*d_.random);
  if (!token.ok()) return fail(e, kRememberRotateFailed);
  // The lifetime restarts from now, so a login that is refreshed in time keeps being extended.
  RememberSession next{token->hash, claims->Subject, claims->Audience, r.UpstreamToken,
                       d_.clock->Now().Unix() + kRememberLifetime};
  // Passing the old hash makes this a replacement, not an addition. The new token enters the reply
  // after this succeeds, so the client does not receive one that was not stored.
  if (auto err = d_.sessions->PutRememberSession(oldHash, next)) {
    // Another refresh with the same token rotated it first (or a logout removed it): the token
    // presented here is spent.
    if (err.Is(kiln::db::ErrNoRows())) {
      return fail(e, kRememberSessionExpired);
    }
    return fail(e, kRememberSaveFailed, err.Text());
  }
  json::object out = loginReply(e, d_.profile, r, *claims);
  out["remember_token"] = token->token;
  out["remember_expires_in"] = kRememberLifetime;
  return ok(e, std::move(out));
}

// A body without a token, or with a blank one, removes nothing and still answers revoked, so a
// client that has no token can log out too. A body that cannot be read is an error.
kiln::Error API::RevokeRememberedLogin(kiln::http::RequestEvent& e) {
  auto bound = boundRememberToken(e);
  if (!bound.ok()) return fail(e, kLogoutBodyInvalid);
  if (std::string_view t = kiln::TrimASCII(*bound); !t.empty()) {
    if (auto err = d_.sessions->DeleteRememberSession(RememberTokenHash(t))) {
      return fail(e, kRememberRevokeFailed, err.Text());
    }
  }
  return ok(e, json::object{{"revoked", true}});
}

}  // namespace slot::localapi
