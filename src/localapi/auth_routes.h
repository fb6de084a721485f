#pragma once

#include <functional>

#include "kiln/core/error.h"
#include "kiln/core/timefmt.h"
#include "kiln/http/event.h"
#include "kiln/http/router.h"
#include "localapi/mirror.h"
#include "localauth/verifier.h"

namespace slot::localapi {

// What the current-user, context and hotel-directory handlers use. Every member outlives the
// router the routes are registered on.
struct AuthorizationRoutes {
  const MirrorReader& mirror;
  localauth::TokenVerifier& verifier;
  // Requests a sync pass without blocking (for tokens that are ahead of the mirror).
  std::function<void()> requestSync;
  const kiln::Clock& clock = kiln::SystemClock();
};

// GET "/api/qeva/v1/users/me": the caller's user record in short.
kiln::Error me(kiln::http::RequestEvent& e, const AuthorizationRoutes& deps);
// GET "/api/qeva/v1/users/me/context": user, authorization context and reset_required.
kiln::Error context(kiln::http::RequestEvent& e, const AuthorizationRoutes& deps);
// GET "/api/qeva/v1/users/me/hotels": the paged, searchable hotel directory.
kiln::Error hotels(kiln::http::RequestEvent& e, const AuthorizationRoutes& deps);

// Registers the three routes above on the router.
void RegisterAuthorizationRoutes(kiln::http::Router& router, const AuthorizationRoutes& deps);

}  // namespace slot::localapi
