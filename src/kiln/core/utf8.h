#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiln {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first code point of `s`. Invalid or truncated sequences, overlong forms and
// surrogates give {kRuneError, 1}; an empty input gives {kRuneError, 0}.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// Decodes the last code point of `s`, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of `r` (kRuneError for values that are not scalar values).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

#ifdef _WIN32
// UTF-8 to UTF-16 and back, for the wide-character system calls.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
#endif

}  // namespace kiln
