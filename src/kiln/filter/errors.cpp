#include "kiln/filter/errors.h"

namespace kiln::filter {

const Error& ErrSyntax() {
  static const Error& e = Error::Immortal("invalid filter syntax", ErrorKind::kInvalid);
  return e;
}

const Error& ErrUnknownField() {
  static const Error& e = Error::Immortal("unknown field", ErrorKind::kInvalid);
  return e;
}

// Worded like an unknown field on purpose: an app that probes names must not learn that a hidden
// field exists.
const Error& ErrHiddenField() {
  static const Error& e = Error::Immortal("unknown field", ErrorKind::kInvalid);
  return e;
}

const Error& ErrUnboundParam() {
  static const Error& e = Error::Immortal("unbound filter parameter", ErrorKind::kInvalid);
  return e;
}

const Error& ErrLimit() {
  static const Error& e = Error::Immortal("filter too complex", ErrorKind::kInvalid);
  return e;
}

const Error& ErrUnsupported() {
  static const Error& e = Error::Immortal("unsupported filter", ErrorKind::kInvalid);
  return e;
}

}  // namespace kiln::filter
