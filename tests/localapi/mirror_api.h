#pragma once

// The local API over a mirror alone, registered through API::Register: for the routes that read
// the mirror on behalf of the signed-in user. The bearer token is taken as the user's id.

#include <string>
#include <string_view>

#include "kiln/core/timefmt.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/mirror.h"
#include "localauth/verifier.h"
#include "login_harness.h"

namespace slot::localapi::testing {

class TokenIsUser final : public localauth::TokenVerifier {
 public:
  kiln::Result<localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    localauth::Claims c;
    c.Subject = std::string(token);
    c.Audience = "kivo";
    return c;
  }
};

class MirrorAPI {
 public:
  MirrorAPI(const MirrorReader& mirror, const kiln::Clock& clock) : api_(deps(mirror, clock)) {
    api_.Register(router);
  }

  kiln::http::Router router;

 private:
  APIDeps deps(const MirrorReader& mirror, const kiln::Clock& clock) {
    APIDeps d;
    d.verifier = &verifier_;
    d.replica = &replica_;
    d.mirror = &mirror;
    d.clock = &clock;
    return d;
  }

  TokenIsUser verifier_;
  FakeReplica replica_;
  API api_;
};

}  // namespace slot::localapi::testing
