/*
 * Checks hashing, the JSON object check, the hex key check and timestamp conversion against fixed
 * inputs and expected results. The tests share no state and open no database, so each can run
 * alone. Timestamps travel from text to value and back to text, and the Unix second is compared as
 * well, so a wrong offset shows even when the text survives.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "spastore/internal.h"
#include "spastore/timestamp.h"

namespace slot::spastore {
namespace {

TEST(Hash, LowerHexSha256) {
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ValidJSON, Table) {
  struct Case {
    std::string name;
    std::string in;
    bool want;
  };
  // Exactly one object is accepted, with optional white space around it. The last two rows
  // straddle the size limit: the text around the x's takes 6 + 2 = 8 bytes, so 262144 - 8 of them
  // make exactly 262144 bytes.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"blank inside", "{ }", true},
      {"leading blanks", " \n\t{\"a\":1}", true},
      {"trailing blanks", "{\"a\":1}  \r\n", true},
      {"array", "[]", false},
      {"null", "null", false},
      {"number", "1", false},
      {"string", "\"{}\"", false},
      {"empty", "", false},
      {"blank", "   ", false},
      {"two values", "{}{}", false},
      {"broken", "{\"a\":}", false},
      {"unterminated", "{\"a\":1", false},
      {"largest", "{\"a\":\"" + std::string(262144 - 8, 'x') + "\"}", true},
      {"one byte over", "{\"a\":\"" + std::string(262144 - 7, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validJSON(c.in), c.want);
  }
}

TEST(HexKey, Table) {
  const std::string lower(64, 'a');
  struct Case {
    std::string in;
    bool want;
  };
  // Length must be exactly 64 and both letter cases count; g is the first letter past the hex
  // range.
  const Case cases[] = {
      {lower, true},
      {std::string(64, 'F'), true},
      {std::string(32, '0') + std::string(32, 'c'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isHexKey(c.in), c.want);
  }
}

TEST(Timestamp, ParseAndFormatTable) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;  // nullopt: refused
    // Left at 0 in refused rows, where the loop moves on before comparing it.
    int64_t unix = 0;
  };
  // The offset is kept in the text but removed from the second: 16:00+08:00 and 04:30-03:30 are
  // both 08:00 UTC, 1772352000, while 08:00+08:00 is 28800 seconds earlier, 1772323200. Formatting
  // drops trailing zeros of the fraction and writes +00:00 as Z. Nine fraction digits pass, ten
  // are refused.
  const Case cases[] = {
      {"2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z", 1772352000},
      {"2026-03-01T16:00:00+08:00", "2026-03-01T16:00:00+08:00", 1772352000},
      {"2026-03-01T04:30:00-03:30", "2026-03-01T04:30:00-03:30", 1772352000},
      {"2026-03-01T08:00:00+00:00", "2026-03-01T08:00:00Z", 1772352000},
      {"2026-03-01T08:00:00.5Z", "2026-03-01T08:00:00.5Z", 1772352000},
      {"2026-03-01T08:00:00.120000000Z", "2026-03-01T08:00:00.12Z", 1772352000},
      {"2026-03-01T08:00:00.123456789+08:00", "2026-03-01T08:00:00.123456789+08:00", 1772323200},
      {"2026-03-01T08:00:00.000Z", "2026-03-01T08:00:00Z", 1772352000},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", kiln::Time::kZeroUnix},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799},
      {"0001-01-01T08:00:00+08:00", "0001-01-01T08:00:00+08:00", kiln::Time::kZeroUnix},
      {"2026-03-01T08:00:00.1234567891Z", std::nullopt},
      {"2026-03-01T08:00:00,5Z", std::nullopt},
      {"2026-03-01T08:00:00.Z", std::nullopt},
      {"2026-03-01t08:00:00Z", std::nullopt},
      {"2026-03-01T08:00:00z", std::nullopt},
      {"2026-03-01 08:00:00Z", std::nullopt},
      {"2026-03-01T08:00:00", std::nullopt},
      {"2026-03-01T08:00:00+0800", std::nullopt},
      {"2026-02-30T08:00:00Z", std::nullopt},
      {"now", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTimestamp(c.in);
    // Stops the test on a mismatch, before *t could be read without a value.
    ASSERT_EQ(t.ok(), c.out.has_value()) << (t.ok() ? "" : t.error().Text());
    if (!c.out) continue;
    EXPECT_EQ(FormatTimestamp(*t), *c.out);
    EXPECT_EQ(t->time.Unix(), c.unix);
  }
}

TEST(Timestamp, ZeroValueAndJson) {
  EXPECT_EQ(FormatTimestamp(Timestamp{}), "0001-01-01T00:00:00Z");
  // Offset and fraction must survive the JSON round trip, not just the instant.
  auto t = kiln::json::Decode<Timestamp>(R"("2026-03-01T16:00:00.25+08:00")");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*kiln::json::Encode(*t), R"("2026-03-01T16:00:00.25+08:00")");
  EXPECT_FALSE(kiln::json::Decode<Timestamp>("12").ok());
  EXPECT_FALSE(kiln::json::Decode<Timestamp>(R"("2026-03-01T08:00:00.1234567891Z")").ok());
}

}  // namespace
}  // namespace slot::spastore
