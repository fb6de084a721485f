/*
 * Assembles one JSON object from mirror reads: the user's authorization context, the reset flag
 * and the initial hotel.
 */
#include "localapi/login_profile.h"

#include "kiln/http/event.h"
#include "localapi/auth_context.h"
#include "localapi/hotels.h"
#include "localapi/locale.h"
#include "localapi/permissions.h"
#include "localapi/terms.h"
#include "localapi/values.h"

namespace slot::localapi {

boost::json::object MirrorLoginProfile::Describe(kiln::http::RequestEvent& e, std::string_view userId,
                                                 std::string_view appCode) {
  // One resolver serves both the context and the hotel, so their texts follow the same locale.
  TermResolver resolver(&mirror_, requestLocale(&e.Request()));
  boost::json::object out;
  out["authorization"] = AuthorizationContextBuilder(mirror_, clock_).authorizationContext(userId, appCode, resolver);
  // An unreadable user record means no reset is known to be due.
  auto user = mirror_.Get(kTableUsers, userId);
  // The read result is tested before it is dereferenced, since a failed read holds no record.
  out["reset_required"] = user.ok() && printed(*user, "users_status") == "reset_required";
  out["initial_hotel"] = HotelDirectory(mirror_, clock_).initialAuthorizedHotelDTO(userId, resolver, appCode);
  return out;
}

}  // namespace slot::localapi
