#pragma once

#include <string_view>

#include "kiln/core/error.h"

namespace slot::localauth {

// "authentication dependency unavailable": the store or the key fetch failed, so the token could
// not be judged. Callers answer 503 and test for it with err.Is(ErrDependencyUnavailable()).
const kiln::Error& ErrDependencyUnavailable();

// The dependency failure around a cause: "authentication dependency unavailable: <cause>". Only
// the cause's text is kept, so callers cannot branch on what the store or upstream said.
kiln::Error unavailable(const kiln::Error& cause);

// A token that needs newer authorization data than the mirror holds: "AUTH_STATE_LAGGING:<table>".
// Callers request a sync pass and answer 503.
inline constexpr std::string_view kLaggingPrefix = "AUTH_STATE_LAGGING:";
kiln::Error lagging(std::string_view table);
// Whether the error's text begins with the lagging prefix (exactly, case-sensitive).
bool IsLagging(const kiln::Error& err);

}  // namespace slot::localauth
