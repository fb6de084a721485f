/*
 * Reads the bearer token from a request, verifies it and, when the failure means the local
 * authorization data is behind, asks for a sync before handing the error back. The `API` method
 * supplies the verifier and a callback that triggers the replica.
 */
#include "localapi/claims.h"

#include <string>

#include "kiln/core/parse.h"
#include "localapi/api.h"
#include "localauth/errors.h"

namespace slot::localapi {

kiln::Result<localauth::Claims> claims(kiln::http::RequestEvent& e, localauth::TokenVerifier& verifier,
                                       const std::function<void()>& requestSync) {
  std::string_view value = e.Request().Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The length test comes first, since `remove_prefix` must not go past the end of the view.
  if (value.size() >= kBearer.size() && value.substr(0, kBearer.size()) == kBearer) value.remove_prefix(kBearer.size());
  const std::string_view token = kiln::TrimSpace(value);
  // Stops before the verifier, so a request without a token triggers no sync.
  if (token.empty()) return kiln::Error::New(std::string(kMissingToken));
  auto got = verifier.Verify(e.Ctx(), token);
  if (!got.ok() && localauth::IsLagging(got.error()) && requestSync) requestSync();
  return got;
}

kiln::Result<localauth::Claims> API::caller(kiln::http::RequestEvent& e) {
  return claims(e, *d_.verifier, [this] { d_.replica->Trigger(); });
}

}  // namespace slot::localapi
