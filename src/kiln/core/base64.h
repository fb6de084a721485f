#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiln/core/result.h"

namespace kiln {

// Strict Base64 codecs. The decoders refuse every character outside the alphabet (white space and
// line breaks included), padding where none belongs or missing where it is required, and encodings
// whose unused trailing bits are not zero, so that every byte sequence has exactly one accepted
// text. Errors have kind kInvalid.

// Standard alphabet ("+", "/") with "=" padding; the padding is required.
std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);

// Standard alphabet without padding; "=" is refused.
std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding; "=" is refused.
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

inline std::string_view AsChars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kiln
