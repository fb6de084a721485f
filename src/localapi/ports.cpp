/*
 * Builds the conflict error once, on first call, and shares it afterwards.
 */
#include "localapi/ports.h"

namespace slot::localapi {

const kiln::Error& ErrSSOStateConflict() {
  static const kiln::Error e = kiln::Error::New("SSO state conflict", kiln::ErrorKind::kConflict);
  return e;
}

}  // namespace slot::localapi
