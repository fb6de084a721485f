#pragma once

#include "kiln/core/error.h"

namespace kiln::filter {

// Every failure to build a filter or a sort carries one of these identities (kind kInvalid), so
// callers can tell a bad expression from a failing query without reading texts.
const Error& ErrSyntax();            // malformed filter or sort text
const Error& ErrUnknownField();      // a path names no field (or no back-relation)
const Error& ErrHiddenField();       // a hidden field, without allowHidden; same text as unknown
const Error& ErrUnboundParam();      // "{:name}" with no value in the parameters
const Error& ErrLimit();             // too many expressions, too deep, too long
const Error& ErrUnsupported();       // well-formed but meaningless, such as sorting by a list

}  // namespace kiln::filter
