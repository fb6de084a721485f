/*
 * Builds the two failures that are told apart from plain refusals: an outage, recognised by error
 * identity, and a lagging table, recognised by its text prefix.
 */
#include "localauth/errors.h"
#include "kiln/core/nil.h"

#include <string>

namespace slot::localauth {

const kiln::Error& ErrDependencyUnavailable() {
  static const kiln::Error e =
      kiln::Error::New("authentication dependency unavailable", kiln::ErrorKind::kDependencyUnavailable);
  return e;
}

kiln::Error unavailable(const kiln::Error& cause) {
  std::string text = ErrDependencyUnavailable().Text();
  text += ": ";
  // An empty cause still gives a complete message, ending in the nil text.
  text += cause ? cause.Text() : std::string(kiln::kNilText);
  return ErrDependencyUnavailable().WrapAs(std::move(text));
}

kiln::Error lagging(std::string_view table) {
  return kiln::Error::New(std::string(kLaggingPrefix) + std::string(table));
}

bool IsLagging(const kiln::Error& err) {
  return err && std::string_view(err.Text()).substr(0, kLaggingPrefix.size()) == kLaggingPrefix;
}

}  // namespace slot::localauth
