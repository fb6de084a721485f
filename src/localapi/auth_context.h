#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kiln/core/timefmt.h"
#include "localapi/authorizer.h"
#include "localapi/mirror.h"
#include "localapi/terms.h"

namespace slot::localapi {

// Builds the caller's authorization context from the mirrored user, role and space tables. Every
// table is read afresh on each call, and a read that fails counts as empty: these builders never
// fail, because the login and refresh replies carry their answer.
class AuthorizationContextBuilder {
 public:
  explicit AuthorizationContextBuilder(const MirrorReader& mirror, const kiln::Clock& clock = kiln::SystemClock())
      : mirror_(mirror), clock_(clock) {}

  // {app: {code, allowed: true}, scopes, hotel_groups, hotels}.
  boost::json::object authorizationContext(std::string_view userID, std::string_view appCode,
                                           TermResolver& resolver) const;
  // One entry per binding in force, sorted by scope, code and role code.
  boost::json::array scopes(std::string_view userID, TermResolver& resolver) const;
  // The code and localized name of a bound place; both empty for a room type, an unknown kind or
  // a place that cannot be read.
  std::pair<std::string, std::string> scopeIdentity(std::string_view kind, std::string_view id,
                                                    TermResolver& resolver) const;
  // Module code to level as a role shows it: the four modules always present, the last active
  // row of an active module deciding.
  boost::json::object rolePermissions(std::string_view roleID) const;

 private:
  struct Bindings {
    std::vector<RecordMap> active;  // in binding id order
    std::vector<RecordMap> roles;
  };
  Bindings activeBindings(std::string_view userID) const;

  const MirrorReader& mirror_;
  const kiln::Clock& clock_;
};

// {code, name, permissions} of one hotel.
boost::json::object hotelAuthorizationWith(RequestReadAuthorizer& authz, const RecordMap& hotel,
                                           const TermResolver& resolver);
// Each module's lowest level over the hotels; "none" for all four when there are none.
boost::json::object minimumHotelPermissionsWith(RequestReadAuthorizer& authz,
                                                const std::vector<const RecordMap*>& hotels);
// Whether the group is the hotel's group or one of its ancestors (archived groups passed through).
bool hotelInGroup(const RecordMap& hotel, std::string_view groupID,
                  const std::map<std::string, const RecordMap*, std::less<>>& groups);

// The current user's reply: username, display_name and status as stored (null when absent).
boost::json::object currentUserJSON(const RecordMap* user);

}  // namespace slot::localapi
