#pragma once

#include <string>
#include <string_view>

namespace kiln {

// ASCII-only helpers: identifiers, header names, app codes and escapes are ASCII, and folding
// other letters there would make distinct names equal.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// The ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
inline constexpr std::string_view kSpaceASCII = " \t\n\r\v\f";

// s without leading and trailing characters of `chars` (by default the ASCII white space). For
// protocol text (header lines, form fields, filter terms); user text is trimmed by TrimSpace.
constexpr std::string_view TrimASCII(std::string_view s, std::string_view chars = kSpaceASCII) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// The value of a hexadecimal digit, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kiln
