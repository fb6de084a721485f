/*
 * Answers three GET routes about the caller, who is known only by the claims in the token. Each
 * handler gets the claims first and ends with an authentication error if that fails; it then reads
 * the local mirror and wraps the result in an envelope. They treat a failed read differently: me
 * replies 404, hotels replies 500, and context still replies, with no user record.
 */
#include "localapi/auth_routes.h"

#include <boost/json/object.hpp>

#include "localapi/auth_context.h"
#include "localapi/claims.h"
#include "localapi/envelope.h"
#include "localapi/hotels.h"
#include "localapi/locale.h"
#include "localapi/terms.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

const std::function<void()>& syncOf(const AuthorizationRoutes& deps) {
  // Static because the function returns a reference: a local or temporary function object would be
  // gone by the time claims uses it.
  static const std::function<void()> none = [] {};
  return deps.requestSync ? deps.requestSync : none;
}

}  // namespace

kiln::Error me(kiln::http::RequestEvent& e, const AuthorizationRoutes& deps) {
  auto c = claims(e, deps.verifier, syncOf(deps));
  if (!c.ok()) return authFail(e, c.error());
  auto user = deps.mirror.Get(kTableUsers, c->Subject);
  if (!user.ok()) return fail(e, 404, kUserNotFound, kUserNotFoundMessage);
  return ok(e, currentUserJSON(&*user));
}

kiln::Error context(kiln::http::RequestEvent& e, const AuthorizationRoutes& deps) {
  auto c = claims(e, deps.verifier, syncOf(deps));
  if (!c.ok()) return authFail(e, c.error());
  auto user = deps.mirror.Get(kTableUsers, c->Subject);
  const RecordMap* u = user.ok() ? &*user : nullptr;
  TermResolver resolver(&deps.mirror, requestLocale(&e.Request()));
  AuthorizationContextBuilder builder(deps.mirror, deps.clock);
  json::object data;
  data["authorization"] = builder.authorizationContext(c->Subject, c->Audience, resolver);
  // A user that cannot be read gives false here, and the reply still carries the authorization
  // part.
  data["reset_required"] = u != nullptr && printed(*u, "users_status") == "reset_required";
  data["user"] = currentUserJSON(u);
  return ok(e, data);
}

kiln::Error hotels(kiln::http::RequestEvent& e, const AuthorizationRoutes& deps) {
  auto c = claims(e, deps.verifier, syncOf(deps));
  if (!c.ok()) return authFail(e, c.error());
  HotelDirectory directory(deps.mirror, deps.clock);
  auto page = directory.authorizedHotelPage(e, c->Subject, c->Audience);
  if (!page.ok()) return fail(e, 500, kQueryFailed, kHotelDirectoryFailedMessage);
  return ok(e, page->first, page->second);
}

void RegisterAuthorizationRoutes(kiln::http::Router& router, const AuthorizationRoutes& deps) {
  // Each lambda holds its own copy of deps, but the references inside still point at the
  // registering code's mirror, verifier and clock.
  router.GET("/api/qeva/v1/users/me", [deps](kiln::http::RequestEvent& e) { return me(e, deps); });
  router.GET("/api/qeva/v1/users/me/context", [deps](kiln::http::RequestEvent& e) { return context(e, deps); });
  router.GET("/api/qeva/v1/users/me/hotels", [deps](kiln::http::RequestEvent& e) { return hotels(e, deps); });
}

}  // namespace slot::localapi
