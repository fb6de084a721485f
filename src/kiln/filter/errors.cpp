#include "kiln/filter/errors.h"

namespace kiln::filter {

const Error& ErrSyntax() {
  static const Error e = Error::New("invalid filter syntax", ErrorKind::kInvalid);
  return e;
}

const Error& ErrUnknownField() {
  static const Error e = Error::New("unknown field", ErrorKind::kInvalid);
  return e;
}

// Worded like an unknown field on purpose: an app that probes names must not learn that a hidden
// field exists.
const Error& ErrHiddenField() {
  static const Error e = Error::New("unknown field", ErrorKind::kInvalid);
  return e;
}

const Error& ErrUnboundParam() {
  static const Error e = Error::New("unbound filter parameter", ErrorKind::kInvalid);
  return e;
}

const Error& ErrLimit() {
  static const Error e = Error::New("filter too complex", ErrorKind::kInvalid);
  return e;
}

const Error& ErrUnsupported() {
  static const Error e = Error::New("unsupported filter", ErrorKind::kInvalid);
  return e;
}

}  // namespace kiln::filter
