#pragma once

#include <boost/json/value.hpp>

#include <string_view>

#include "kiln/core/result.h"

namespace kiln::json {

// Parses exactly one JSON document; anything but white space after it is refused (kTrailingData).
// Integers keep full 64-bit precision (int64, or uint64 above the int64 range); other numbers become
// doubles. Invalid UTF-8 inside strings and keys becomes U+FFFD; a repeated key keeps its last value.
// Errors carry a DecodeError payload.
Result<boost::json::value> Parse(std::string_view text);

}  // namespace kiln::json
