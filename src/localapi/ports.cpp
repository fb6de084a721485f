#include "localapi/ports.h"

namespace slot::localapi {

const kiln::Error& ErrSSOStateConflict() {
  static const kiln::Error e = kiln::Error::New("SSO state conflict", kiln::ErrorKind::kConflict);
  return e;
}

const kiln::Error& ErrVerifierUnavailable() {
  static const kiln::Error e =
      kiln::Error::New("authentication dependency unavailable", kiln::ErrorKind::kDependencyUnavailable);
  return e;
}

bool IsLagging(const kiln::Error& err) {
  return err && err.Text().compare(0, kLaggingPrefix.size(), kLaggingPrefix) == 0;
}

}  // namespace slot::localapi
