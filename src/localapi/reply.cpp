/*
 * Writes the JSON envelope of successes and failures and checks the caller's bearer token. Ok and
 * Fail take their id from RequestIDFor, which puts the chosen id on the reply and finds it there
 * on later calls, so header and body agree. AuthFail turns an error such as Claims returns into a
 * status and code. RelayJSON stands apart and adds neither envelope nor id.
 */
#include "localapi/reply.h"

#include <boost/json/object.hpp>

#include "kiln/core/random.h"
#include "kiln/http/event.h"

namespace slot::localapi::reply {

namespace {

constexpr std::string_view kRequestIDHeader = "X-Request-ID";

// One character outside the set refuses the whole id; nothing is stripped or shortened. Seven
// characters fail, eight pass.
bool validCallerID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns a view into the same text, so the result must not outlive what s points at; all-blank
// text gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RequestIDFor(kiln::http::RequestEvent& e) {
  auto& out = e.Response().Header();
  // Comes before any draw: a second call would otherwise pick another id and replace the one
  // already given out.
  if (std::string_view have = out.Get(kRequestIDHeader); !have.empty()) return std::string(have);
  std::string id;
  if (std::string_view in = trimSpace(e.Request().Header(kRequestIDHeader)); validCallerID(in)) {
    id = std::string(in);
  } else {
    auto drawn = kiln::RandomString(15, kiln::kIdAlphabet);
    // The secure source failing leaves no good id; a fixed one still ties the reply together.
    id = drawn ? *drawn : std::string("000000000000000");
  }
  (void)out.Set(kRequestIDHeader, id);
  return id;
}

kiln::Error Ok(kiln::http::RequestEvent& e, boost::json::value data) {
  boost::json::object body;
  body["data"] = std::move(data);
  body["request_id"] = RequestIDFor(e);
  return e.JSON(200, body);
}

kiln::Error Fail(kiln::http::RequestEvent& e, int status, std::string_view code, std::string_view message) {
  boost::json::object body;
  body["error"] = boost::json::object{{"code", code}, {"message", message}};
  body["request_id"] = RequestIDFor(e);
  return e.JSON(status, body);
}

kiln::Error AuthFail(kiln::http::RequestEvent& e, const kiln::Error& err) {
  // Both 503 cases are sorted out before the 401, because they mean the token could not be judged
  // yet and a retry may succeed.
  if (err.Is(ErrVerifierUnavailable())) {
    return Fail(e, 503, "AUTH_SERVICE_UNAVAILABLE", "鉴权服务暂时不可用，请稍后重试");
  }
  if (IsLagging(err)) return Fail(e, 503, "AUTH_STATE_LAGGING", "本地权限数据正在同步，请稍后重试");
  return Fail(e, 401, "AUTH_REQUIRED", err.Text());
}

kiln::Error RelayJSON(kiln::http::RequestEvent& e, int status, std::string body) {
  return e.Blob(status, "application/json", std::move(body));
}

std::string_view BearerValue(kiln::http::RequestEvent& e) {
  std::string_view v = e.Request().Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.size() >= kPrefix.size() && v.substr(0, kPrefix.size()) == kPrefix) v.remove_prefix(kPrefix.size());
  return v;
}

kiln::Result<TokenClaims> Claims(kiln::http::RequestEvent& e, AccessVerifier& verifier, ReplicationStatus& replica) {
  std::string_view token = trimSpace(BearerValue(e));
  // A blank value is refused here, without a call to the verifier.
  if (token.empty()) return kiln::Error::New(std::string(kTokenMissing));
  auto claims = verifier.Verify(e.Ctx(), token);
  if (!claims && IsLagging(claims.error())) replica.Trigger();
  return claims;
}

}  // namespace slot::localapi::reply
