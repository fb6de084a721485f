/*
 * Converts bytes to lower-case hexadecimal text and back, accepting either case when decoding.
 */
#include "kiln/core/hex.h"

namespace kiln {
namespace {

// Returns -1 for anything that is not a hex digit, which the decoder tests for before combining
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    // Plain char may be signed, and a byte such as 0xAF would then give a negative index. As
    // unsigned it splits into 10 and 15, "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::New("odd length hex string", ErrorKind::kInvalid);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair: "4g" reports offset 1.
      return Error::New("invalid hex byte at offset " + std::to_string(hi < 0 ? i : i + 1),
                        ErrorKind::kInvalid);
    }
    // "4a" gives 4 << 4 | 10 = 74, the byte 0x4A.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kiln
