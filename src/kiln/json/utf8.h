#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiln::json::detail {

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes there are not one
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short). Callers replace a
// bad byte with U+FFFD and continue with the next byte, so each bad byte yields one replacement.
inline int Utf8SeqLen(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

inline void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// True when s is valid UTF-8 throughout.
bool ValidUtf8(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string FixUtf8(std::string_view s);

// Appends the raw content of a JSON string (between the quotes, already syntax-checked, escapes kept
// as written) with the writer's extra escapes applied: "<", ">", "&", U+2028, U+2029, and U+FFFD for
// invalid bytes.
void AppendRawStringContent(std::string& out, std::string_view content);

}  // namespace kiln::json::detail
