#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiln/core/result.h"

namespace kiln {

// Lower-case hexadecimal text of the bytes.
std::string HexEncode(std::string_view data);
inline std::string HexEncode(std::span<const uint8_t> data) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// Decodes hexadecimal text (upper or lower case digits, even length).
Result<std::string> HexDecode(std::string_view text);

}  // namespace kiln
