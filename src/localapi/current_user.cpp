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
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  auto user = d_.mirror->Get(kTableUsers, c->Subject);
  if (!user.ok()) return fail(e, kUserNotFound);
  return ok(e, currentUserJSON(&*user));
}

kiln::Error API::Context(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  auto user = d_.mirror->Get(kTableUsers, c->Subject);
  const RecordMap* u = user.ok() ? &*user : nullptr;
  TermResolver resolver(d_.mirror, requestLocale(&e.Request()));
  AuthorizationContextBuilder builder(*d_.mirror, *d_.clock);
  json::object data;
  data["authorization"] = builder.authorizationContext(c->Subject, c->Audience, resolver);
  data["reset_required"] = u != nullptr && printed(*u, "users_status") == "reset_required";
  data["user"] = currentUserJSON(u);
  return ok(e, data);
}

kiln::Error API::Hotels(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  HotelDirectory directory(*d_.mirror, *d_.clock);
  auto page = directory.authorizedHotelPage(e, c->Subject, c->Audience);
  if (!page.ok()) return fail(e, kHotelDirectoryFailed);
  return ok(e, page->first, page->second);
}

}  // namespace slot::localapi
