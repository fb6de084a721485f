#pragma once

#include <boost/json/value.hpp>

#include <string_view>

#include "kiln/core/result.h"
#include "kiln/json/reader.h"

namespace kiln::json {

// Parses exactly one JSON document; anything but white space after it is refused (kTrailingData).
// Integers keep full 64-bit precision (int64, or uint64 above the int64 range); other numbers become
// doubles. Invalid UTF-8 inside strings and keys becomes U+FFFD; a repeated key keeps its last value.
// Errors carry a DecodeError payload.
// A number that does not fit a double (1e400) is refused. Nesting deeper than kMaxDepth is refused.
Result<boost::json::value> Parse(std::string_view text);

// Reads the next value of `r` as a document (for codecs of types holding generic JSON).
Error ReadValue(Reader& r, boost::json::value& out);

}  // namespace kiln::json
