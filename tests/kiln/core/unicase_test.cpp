#include "kiln/core/unicase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kiln/core/utf8.h"

namespace kiln {
namespace {

TEST(UnicodeCase, LowerUTF8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Room 12B", "room 12b"},
      {"\u0130stanbul", "istanbul"},          // dotted capital I lowers to a plain i
      {"\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},  // DŽ, Dž, dž
      {"\u0386\u0388", "\u03AC\u03AD"},        // Greek with tonos
      {"\u0460", "\u0461"},                    // Cyrillic omega
      {"\u1EA0", "\u1EA1"},                    // Latin A with dot below
      {"\uFF21\uFF42", "\uFF41\uFF42"},        // full-width letters
      {"\u5BA2\u623F", "\u5BA2\u623F"},        // Chinese is unchanged
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},      // invalid and truncated bytes kept
      {"\u03A3\u03C2", "\u03C3\u03C2"},        // lower-case keeps the final sigma
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerUTF8(c.in), c.want);
    // Appended to a buffer that already holds text (a truncated sequence included), the text
    // before is kept and the appended part reads as alone.
    std::string buffer = "X\xC3";
    AppendLowerUTF8(buffer, c.in);
    EXPECT_EQ(buffer, "X\xC3" + c.want);
  }
}

TEST(UnicodeCase, AsciiRunsMapAsSingleCodePoints) {
  // Every ASCII byte, alone, in one run, and in runs broken by other code points, maps as the
  // code point mappings say.
  std::string ascii, lower, fold;
  for (char32_t c = 0; c < 0x80; ++c) {
    ascii.push_back(static_cast<char>(c));
    lower.push_back(static_cast<char>(SimpleLower(c)));
    fold.push_back(static_cast<char>(SimpleFold(c)));
    EXPECT_EQ(LowerUTF8(std::string(1, static_cast<char>(c))), std::string(1, static_cast<char>(SimpleLower(c))));
  }
  EXPECT_EQ(LowerUTF8(ascii), lower);
  EXPECT_EQ(FoldUTF8(ascii), fold);
  EXPECT_EQ(LowerUTF8(ascii + "\u0130" + ascii + "\xFF" + ascii), lower + "i" + lower + "\xFF" + lower);
  EXPECT_EQ(FoldUTF8(ascii + "\u212A" + ascii), fold + "k" + fold);
}

TEST(UnicodeCase, AsciiRunsOfEveryLengthAroundOtherCodePoints) {
  // Runs are read eight bytes at a time: runs of every length up to three words, with another
  // code point (or an invalid byte) before, inside or after them, map code point by code point.
  auto byCodePoint = [](std::string_view s) {
    std::string out;
    while (!s.empty()) {
      const DecodedRune d = DecodeRune(s);
      if (d.rune == kRuneError && d.size <= 1) {
        out.push_back(s.front());
      } else {
        AppendRune(out, SimpleLower(d.rune));
      }
      s.remove_prefix(d.size == 0 ? 1 : d.size);
    }
    return out;
  };
  const std::string letters = "AbCdEfGhIjKlMnOpQrStUvWxYz";
  for (const std::string other : {"\u00C9", "\u5BA2", "\xFF", "\u0130"}) {
    for (size_t len = 0; len <= 24; ++len) {
      const std::string run = letters.substr(0, len);
      for (size_t at = 0; at <= len; ++at) {
        const std::string text = run.substr(0, at) + other + run.substr(at);
        ASSERT_EQ(LowerUTF8(text), byCodePoint(text)) << len << " " << at;
      }
      ASSERT_EQ(LowerUTF8(run), byCodePoint(run)) << len;
    }
  }
}

TEST(UnicodeCase, EveryCodePointMapsInTextAsAlone) {
  // Texts take the code points that map to themselves without a look at the tables: every code
  // point, written out, must still come back as its own mapping says.
  std::string text, lower, fold;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    text.clear();
    lower.clear();
    fold.clear();
    AppendRune(text, c);
    AppendRune(lower, SimpleLower(c));
    AppendRune(fold, SimpleFold(c));
    ASSERT_EQ(LowerUTF8(text), lower) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(FoldUTF8(text), fold) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeCase, FoldAndEqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"zanto", "ZANTO", true},
      {"Kivo-Web", "kIVO-wEB", true},
      {"\u212A", "k", true},                  // Kelvin sign folds to k
      {"\u03A3", "\u03C2", true},             // capital sigma and final sigma fold alike
      {"\u1E9E", "\u00DF", true},             // capital sharp s folds to sharp s
      {"\u00DF", "ss", false},                // full folding is not used
      {"\u0130", "i", false},                 // U+0130 has no simple folding
      {"abc", "abcd", false},
      {"a\xFF", "A\xFF", true},               // an invalid byte matches itself
      {"a\xFF", "a\xFE", false},
      {"a\xFF", "a\uFFFD", false},            // ... and not the replacement character
      {"\u5BA2", "\u5BA2", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
    if (c.equal) {
      EXPECT_EQ(FoldUTF8(c.a), FoldUTF8(c.b));
    }
  }
}

TEST(UnicodeCase, SingleCodePoints) {
  EXPECT_EQ(SimpleLower(U'\u0130'), U'i');
  EXPECT_EQ(SimpleFold(U'\u0130'), U'\u0130');
  EXPECT_EQ(SimpleLower(U'\U00010400'), U'\U00010428');  // Deseret, outside the BMP
  EXPECT_EQ(SimpleFold(U'\U0001E900'), U'\U0001E922');   // Adlam
  EXPECT_EQ(SimpleLower(0x10FFFF), char32_t{0x10FFFF});
}

}  // namespace
}  // namespace kiln
