#pragma once

#include <string>
#include <string_view>

namespace kiln {

// Unicode simple case mappings (one code point to one code point), from the character
// database version named in unicase_tables.inc. Code points without a mapping map to themselves.

// Simple lower-case mapping: "A" -> "a", "İ" (U+0130) -> "i"; Chinese is unchanged.
char32_t SimpleLower(char32_t r);
// Simple case folding (statuses C and S): the form used to compare texts ignoring case.
char32_t SimpleFold(char32_t r);

// `s` with every code point lower-cased by SimpleLower. Bytes that are not valid UTF-8 are kept
// as they are, so the result has the same length in code points.
std::string LowerUTF8(std::string_view s);
// Appends LowerUTF8(s) to `out`, so a caller can reuse one buffer.
void AppendLowerUTF8(std::string& out, std::string_view s);
// `s` with every code point folded by SimpleFold; invalid bytes kept as they are.
std::string FoldUTF8(std::string_view s);
// True when `a` and `b` are equal under simple case folding. Invalid bytes compare as bytes.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kiln
