#pragma once

#include "kiln/core/timefmt.h"
#include "localapi/mirror.h"
#include "localapi/ports.h"

namespace slot::localapi {

// The login and refresh replies' picture of the user, from the mirror: the authorization context
// for the app, whether the user must reset the password, and the first hotel the user may read
// in the app. Texts follow the request's locale.
class MirrorLoginProfile final : public LoginProfile {
 public:
  explicit MirrorLoginProfile(const MirrorReader& mirror, const kiln::Clock& clock = kiln::SystemClock())
      : mirror_(mirror), clock_(clock) {}

  boost::json::object Describe(kiln::http::RequestEvent& e, std::string_view userId, std::string_view appCode) override;

 private:
  const MirrorReader& mirror_;
  const kiln::Clock& clock_;
};

}  // namespace slot::localapi
