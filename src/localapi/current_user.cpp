/*
 * Answers three requests about the caller: the user record, that record with the authorization
 * context, and the hotels the caller may see. The handlers check in a fixed order: the mirror must
 * exist, then authentication must succeed, and only then is the answer built.
 */
#include <boost/json/object.hpp>

#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/auth_context.h"
#include "localapi/envelope.h"
#include "localapi/hotels.h"
#include "localapi/locale.h"
#include "localapi/terms.h"

namespace slot::localapi {

namespace json = boost::json;

kiln::Error API::Me(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = callerWithUser(e);
  if (!c.ok()) return authFail(e, c.error());
  // The record that came with authentication is preferred; the lookup by subject runs only without
  // one.
  if (c->user) return ok(e, currentUserJSON(&*c->user));
  auto user = d_.mirror->Get(kTableUsers, c->claims.Subject);
  if (!user.ok()) return fail(e, kUserNotFound);
  return ok(e, currentUserJSON(&*user));
}

kiln::Error API::Context(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = callerWithUser(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  // This moves the record out of c->user, so only c->claims may be read afterwards.
  auto user = c->user ? kiln::Result<RecordMap>(std::move(*c->user)) : mirror->Get(kTableUsers, c->claims.Subject);
  // Unlike in Me, a failed lookup is no error here: u stays null, reset_required is false and the
  // authorization is still built.
  const RecordMap* u = user.ok() ? &*user : nullptr;
  TermResolver resolver(&*mirror, requestLocale(&e.Request()));
  AuthorizationContextBuilder builder(*mirror, *d_.clock);
  json::object data;
  data["authorization"] = builder.authorizationContext(c->claims.Subject, c->claims.Audience, resolver);
  data["reset_required"] = u != nullptr && printed(*u, "users_status") == "reset_required";
  data["user"] = currentUserJSON(u);
  return ok(e, data);
}

kiln::Error API::Hotels(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  HotelDirectory directory(*mirror, *d_.clock);
  auto page = directory.authorizedHotelPage(e, c->Subject, c->Audience);
  // Every directory error becomes this one reply; its cause is not passed on.
  if (!page.ok()) return fail(e, kHotelDirectoryFailed);
  return ok(e, page->first, page->second);
}

}  // namespace slot::localapi
