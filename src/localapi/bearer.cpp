/*
 * Pulls the access token out of a request and has the verifier check it, giving either the bare
 * claims or the claims' wider caller form. Both public functions run the same three steps: read
 * the token, verify it, then pass the result through one shared helper that may ask for a sync.
 * The `API` methods bind those functions to the verifier and replica in `d_`, so handlers supply
 * only the request.
 */
#include "localapi/bearer.h"

#include <string>

#include "kiln/core/parse.h"
#include "localapi/api.h"
#include "localauth/errors.h"

namespace slot::localapi {

namespace {

// The prefix is cut before the trim: "Bearer  abc " loses 7 characters, then its outer spaces,
// giving "abc". A value of " Bearer abc" starts with a space, so it keeps the word and becomes
// "Bearer abc".
kiln::Result<std::string_view> bearerToken(kiln::http::RequestEvent& e) {
  std::string_view value = e.Request().Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (value.size() >= kBearer.size() && value.substr(0, kBearer.size()) == kBearer) value.remove_prefix(kBearer.size());
  const std::string_view token = kiln::TrimSpace(value);
  // "Bearer " followed by nothing ends here too, so the verifier is never handed an empty token.
  if (token.empty()) return kiln::Error::New(std::string(kMissingToken));
  return token;
}

// Passes the result through unchanged, so a sync request does not turn this failure into a
// success; the client has to retry.
template <class T>
kiln::Result<T> afterCheck(kiln::Result<T> got, const std::function<void()>& requestSync) {
  // The last test skips an empty `std::function`, whose call would throw.
  if (!got.ok() && localauth::IsLagging(got.error()) && requestSync) requestSync();
  return got;
}

}  // namespace

kiln::Result<localauth::Claims> VerifyBearer(kiln::http::RequestEvent& e, localauth::TokenVerifier& verifier,
                                             const std::function<void()>& requestSync) {
  auto token = bearerToken(e);
  // A missing token returns before the verifier runs, so it never causes a sync request.
  if (!token.ok()) return token.error();
  return afterCheck(verifier.Verify(e.Ctx(), *token), requestSync);
}

kiln::Result<localauth::Caller> VerifyBearerCaller(kiln::http::RequestEvent& e, localauth::TokenVerifier& verifier,
                                                   const std::function<void()>& requestSync) {
  auto token = bearerToken(e);
  if (!token.ok()) return token.error();
  return afterCheck(verifier.VerifyCaller(e.Ctx(), *token), requestSync);
}

kiln::Result<localauth::Claims> API::caller(kiln::http::RequestEvent& e) {
  // Capturing `this` is enough because the callback is run, if at all, before `VerifyBearer`
  // returns.
  return VerifyBearer(e, *d_.verifier, [this] { d_.replica->Trigger(); });
}

kiln::Result<localauth::Caller> API::callerWithUser(kiln::http::RequestEvent& e) {
  return VerifyBearerCaller(e, *d_.verifier, [this] { d_.replica->Trigger(); });
}

}  // namespace slot::localapi
