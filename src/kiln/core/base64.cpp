/*
 * Implements the Base64 variants with one encoder and one decoder, which take the alphabet and the
 * padding rule as arguments. The encoder turns three bytes into four characters and handles a
 * shorter tail separately. The decoder settles length and padding first, then gathers six bits per
 * character and emits a byte whenever eight are ready. Its errors give the zero-based offset of
 * the offending input.
 */
#include "kiln/core/base64.h"

#include <array>

namespace kiln {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable t{};
  // -1 marks characters outside the alphabet. "=" is one of them, so padding in the middle of a
  // text is refused by the lookup itself.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // Without the unsigned cast, a byte above 127 could become a negative char and a wrong index.
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStd);
constexpr DecodeTable kURLTable = makeTable(kURL);

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, enough with padding and slightly more
  // than the 6 needed without.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  // Must return before the next line, which would read past the end of data.
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  // One byte left gives two characters, two bytes give three: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=" when padded.
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3F]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

Error illegal(size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset),
                    ErrorKind::kInvalid);
}

Result<std::string> decode(std::string_view text, const DecodeTable& table, bool pad) {
  size_t body = text.size();
  if (pad) {
    // Reports where the incomplete group starts: 6 characters give offset 4.
    if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
    // At most two "=" and only at the very end.
    if (body > 0 && text[body - 1] == '=') --body;
    // body == text.size() - 1 holds only if one "=" was just removed, which caps the padding at
    // two.
    if (body > 0 && text[body - 1] == '=' && body == text.size() - 1) --body;
  }
  const size_t rem = body % 4;
  // A single leftover character carries 6 bits, too few for a byte, so 5 unpadded characters
  // cannot be valid.
  if (rem == 1) return illegal(body - 1);
  if (pad && rem != 0 && text.size() - body != 4 - rem) return illegal(body);
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return illegal(i);
    // Old bits overflow out of the top harmlessly, since at most 12 low bits are still pending at
    // this point.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Unused low bits of the last character must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegal(body - 1);
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return encode(data, kStd, true); }
Result<std::string> Base64StdDecode(std::string_view text) { return decode(text, kStdTable, true); }
std::string Base64RawStdEncode(std::string_view data) { return encode(data, kStd, false); }
Result<std::string> Base64RawStdDecode(std::string_view text) {
  return decode(text, kStdTable, false);
}
std::string Base64RawURLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return decode(text, kURLTable, false);
}

}  // namespace kiln
