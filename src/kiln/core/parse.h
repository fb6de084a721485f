#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kiln/core/result.h"

namespace kiln {

// Removes leading and trailing white space: the ASCII blanks (space, \t, \n, \v, \f, \r) and the
// Unicode white space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Invalid UTF-8 is not white space and stops the trimming.
std::string_view TrimSpace(std::string_view s);
// For a temporary string the trimmed text is returned by value, so
// `auto v = TrimSpace(env.Get("X"));` never refers to a destroyed string.
template <class S, std::enable_if_t<std::is_same_v<S, std::string>, int> = 0>
std::string TrimSpace(S&& s) {
  const std::string_view t = TrimSpace(std::string_view(s));
  return std::string(t);
}
// Whether the code point counts as white space for TrimSpace.
bool IsSpace(char32_t r);

// A duration: an optional sign, then "0" alone, or one or more groups of a decimal number (digits,
// optionally with a fraction, as in "1.5h" or ".5s") directly followed by a unit: "ns", "us"
// ("µs" with the micro sign U+00B5 or the Greek mu U+03BC), "ms", "s", "m", "h". Groups follow one
// another without separators, as in "1h30m". The result must fit a signed 64-bit count of
// nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A duration written the way people read it in logs: "1h30m0s", "1.5s", "850ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The default text of a floating-point number: the shortest digits that read back to the same
// value, in plain notation when the decimal exponent is from -4 to 5 and in exponent notation
// otherwise, with at least two exponent digits ("123456", "0.0001", "1e+06", "1.5e-05"); "NaN",
// "+Inf", "-Inf".
std::string FormatFloat(double v);
// Appends FormatFloat(v) to `out`; a whole number below a million without a string of its own.
void AppendFormatFloat(std::string& out, double v);

// A decimal integer: an optional "+" or "-" followed by one or more digits, within int64.
Result<int64_t> ParseInt(std::string_view s);

// The boolean spellings "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE",
// "false", "False"; anything else is absent.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace kiln
