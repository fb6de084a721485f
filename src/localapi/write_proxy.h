#pragma once

#include <string_view>

#include "kiln/core/error.h"

namespace slot::localapi {

// Checks a write's raw (still escaped) request path before it is forwarded upstream. Refused: a
// malformed escape; a decoded path outside "/api/qeva/v1/" or ending there; an empty, "." or ".."
// segment; a backslash; an escaped "/"; a control character, raw or escaped.
kiln::Error CheckProxyPath(std::string_view rawPath);

}  // namespace slot::localapi
