/*
 * Checks the three Base64 variants: standard with padding, standard without, and URL-safe without.
 * Encoders and decoders are run against each other over many lengths, then against fixed texts,
 * and at last the decoders get malformed input. Decoding is strict: each text must be the exact
 * form its encoder would write, or the result is a kInvalid error.
 */
#include "kiln/core/base64.h"

#include <gtest/gtest.h>

#include <functional>

namespace kiln {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  // 7 is odd, so i * 7 + 3 takes all 256 byte values within any 256 consecutive steps, and 300
  // bytes cover them all.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  // Lengths 0 to 10 go one by one and so meet each remainder modulo 3 several times; after that
  // come 47, 84 and so on up to 269.
  for (size_t n = 0; n <= data.size(); n += (n < 10 ? 1 : 37)) {
    const std::string_view in(data.data(), n);
    SCOPED_TRACE(n);
    auto s = Base64StdDecode(Base64StdEncode(in));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(*s, in);
    auto r = Base64RawStdDecode(Base64RawStdEncode(in));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, in);
    auto u = Base64RawURLDecode(Base64RawURLEncode(in));
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(*u, in);
  }
}

TEST(Base64, KnownEncodings) {
  // RFC 4648 test vectors.
  struct Case {
    std::string_view in, std, raw;
  };
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.in), c.std);
    EXPECT_EQ(Base64RawStdEncode(c.in), c.raw);
  }
  // The alphabets differ only in the last two characters.
  const std::string bytes("\xfb\xff\xbf", 3);
  // The bits of fb ff bf split into the six-bit values 62, 63, 62, 63, which are the two
  // characters that differ, each twice.
  EXPECT_EQ(Base64StdEncode(bytes), "+/+/");
  EXPECT_EQ(Base64RawURLEncode(bytes), "-_-_");
}

TEST(Base64, SessionKeyForms) {
  const std::string key(32, '\x5a');
  const std::string padded = Base64StdEncode(key);
  // 32 bytes are ten groups of three and two bytes over, so the text has eleven groups of four
  // characters and ends in one "=".
  ASSERT_EQ(padded.size(), 44u);
  ASSERT_EQ(padded.back(), '=');
  auto ok = Base64StdDecode(padded);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 32u);

  // The same 32 bytes without their "=" are refused by the padded decoder.
  EXPECT_FALSE(Base64StdDecode(padded.substr(0, 43)).ok());
  // 33 bytes decode, but are not a session key: the length check is the caller's.
  auto longer = Base64StdDecode(Base64StdEncode(std::string(33, 'k')));
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer->size(), 33u);
}

TEST(Base64, RefusesMalformedText) {
  using Decoder = std::function<Result<std::string>(std::string_view)>;
  struct Case {
    const char* name;
    Decoder decode;
    std::string_view in;
  };
  // This local does not hide the namespace: a name before :: is looked up among namespaces and
  // types only, so std::string_view still works below.
  const Decoder std = Base64StdDecode;
  const Decoder raw = Base64RawStdDecode;
  const Decoder url = Base64RawURLDecode;
  // In "Zh==" the h is 33, or 100001 in bits: the top two bits finish the byte 'f' and the four
  // left over are not zero, so the text is refused. The NUL case gives its length because a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"std missing padding", std, "Zg"},
      {"std missing one pad", std, "Zg="},
      {"std extra padding", std, "Zm8=="},
      {"std three pads", std, "Z==="},
      {"std pad in middle", std, "Zg==Zg=="},
      {"std pad inside group", std, "Zm=v"},
      {"std whitespace", std, "Zm9v Zm9v"},
      {"std line break", std, "Zm9v\nZm9v"},
      {"std trailing newline", std, "Zm9v\n"},
      {"std url alphabet", std, "-_-_"},
      {"std stray char", std, "Zm9*"},
      {"std non-canonical bits", std, "Zh=="},  // "Zg==" is the canonical form
      {"std non-canonical bits 2", std, "Zm9="},
      {"std only padding", std, "===="},
      {"std NUL", std, std::string_view("Zm9\0", 4)},
      {"raw padding", raw, "Zg=="},
      {"raw one char", raw, "Z"},
      {"raw five chars", raw, "Zm9vY"},
      {"raw url alphabet", raw, "-_-_"},
      {"raw non-canonical", raw, "Zh"},
      {"raw space", raw, " Zm9v"},
      {"url padding", url, "Zg=="},
      {"url std alphabet", url, "+/+/"},
      {"url non-canonical", url, "Zm9"},  // "Zm8" is canonical
      {"url dot", url, "Zm9v.Zm9v"},
      {"url one char", url, "Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.decode(c.in);
    EXPECT_FALSE(got.ok());
    // error() is read only on failure, so one wrongly accepted text is reported and the loop goes
    // on.
    if (!got.ok()) {
        EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
      }
  }
}

}  // namespace
}  // namespace kiln
