#pragma once

#include <functional>

#include "kiln/core/result.h"
#include "kiln/http/event.h"
#include "localauth/claims.h"
#include "localauth/verifier.h"

namespace slot::localapi {

inline constexpr std::string_view kMissingToken = "缺少访问令牌";

// The caller's verified claims. The token is the first "Authorization" value less an exact
// "Bearer " prefix (any other spelling is taken whole), trimmed; none gives "缺少访问令牌". A
// token that needs newer authorization data calls `requestSync` (which must not block) so the
// mirror catches up; the error is returned either way. Turn errors into replies with authFail.
kiln::Result<localauth::Claims> VerifyBearer(kiln::http::RequestEvent& e, localauth::TokenVerifier& verifier,
                                             const std::function<void()>& requestSync);
// The same, with the user row the check read (when the verifier gives it), so a handler that
// shows the user need not read it again.
kiln::Result<localauth::Caller> VerifyBearerCaller(kiln::http::RequestEvent& e, localauth::TokenVerifier& verifier,
                                                   const std::function<void()>& requestSync);

}  // namespace slot::localapi
