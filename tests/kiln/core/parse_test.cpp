/*
 * Checks the small text helpers: trimming, number and duration formatting, and the parsers for
 * durations, integers and booleans. Each is driven by a table of inputs and expected results, with
 * std::nullopt marking text that must be refused. The parsers take the whole text or nothing: they
 * do not trim, and they do not stop at the first bad character.
 */
#include "kiln/core/parse.h"

#include <gtest/gtest.h>

#include <limits>

namespace kiln {
namespace {

using namespace std::chrono_literals;

TEST(TrimSpace, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // White space is judged by whole code points, not bytes. The last entry holds the first two of
  // the three bytes of U+3000: the ASCII spaces around them go, but the incomplete sequence stays.
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {"abc", "abc"},
      {" \tabc \r\n", "abc"},
      {"a b", "a b"},
      {"\v\fx\v\f", "x"},
      {"\u00a0x\u00a0", "x"},                  // no-break space
      {"\u3000值\u3000", "值"},                // ideographic space around a Chinese text
      {"\u2028\u2029\u200ax\u2002", "x"},
      {"\u0085x\u0085", "x"},
      {"\ufeffx", "\ufeffx"},                 // a byte order mark is not white space
      {"\u200bx", "\u200bx"},                 // nor is a zero-width space
      {"\xff x \xff", "\xff x \xff"},         // invalid UTF-8 stops the trim
      {" \xe3\x80 ", "\xe3\x80"},             // truncated sequence is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimSpace, TemporaryStringIsReturnedByValue) {
  auto make = [] { return std::string("  value\t"); };
  auto v = TrimSpace(make());
  // A temporary string gives back an owning string, because a view into it would dangle once the
  // statement ends. A named string gives a view, which is valid only as long as that string.
  static_assert(std::is_same_v<decltype(v), std::string>);
  EXPECT_EQ(v, "value");
  const std::string held = " x ";
  static_assert(std::is_same_v<decltype(TrimSpace(held)), std::string_view>);
  EXPECT_EQ(TrimSpace(" lit "), "lit");
}

TEST(FormatFloat, Table) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The output is the shortest text that reads back as the same double. Exponent form starts at
  // one million and below 0.0001, with at least two exponent digits: 999999.5 stays plain, 1234567
  // becomes 1.234567e+06 and 0.00001 becomes 1e-05. The entry just under 1e6 checks that the
  // choice is made on the value itself and not on a rounded one.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {999999, "999999"},
      {-999999, "-999999"},
      {-1, "-1"},
      {42, "42"},
      {999999.5, "999999.5"},
      {-1e6, "-1e+06"},
      {1e6 - 1e-10, "999999.9999999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {12.75, "12.75"},
      {100.5, "100.5"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
    // The existing "x" shows that the function appends and does not overwrite.
    std::string appended = "x";
    AppendFormatFloat(appended, c.in);
    EXPECT_EQ(appended, "x" + std::string(c.want));
  }
}

TEST(ParseDuration, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Only a single "0", with or without a sign, may lack a unit. The range is that of int64
  // nanoseconds, which reaches one further below zero than above: 2562047h47m16.854775808s is
  // refused, yet the same text with a minus is the minimum.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"1h30m", 90min},
      {"10s", 10s},
      {"60s", 1min},
      {"1m", 1min},
      {"59s", 59s},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000000001s", 1s},  // finer than a nanosecond is dropped
      {"100ms", 100ms},
      {"2us", 2us},
      {"2\u00b5s", 2us},  // micro sign
      {"2\u03bcs", 2us},  // Greek mu
      {"3ns", 3ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"-1.5m", -90s},
      {"+10m", 10min},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      // Refused.
      {"", std::nullopt},
      {"-", std::nullopt},
      {"10", std::nullopt},   // a number without a unit
      {"00", std::nullopt},
      {"1d", std::nullopt},   // no day unit
      {"1H", std::nullopt},   // units are lower case
      {"1 h", std::nullopt},
      {" 1h", std::nullopt},  // callers trim first
      {"1h ", std::nullopt},
      {".s", std::nullopt},
      {"s", std::nullopt},
      {"1h-30m", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},  // one past the maximum
      {"9223372036854775808ns", std::nullopt},
      {"99999999999999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    if (!c.want) {
      // The streamed count is evaluated only when the expectation fails, that is when a value is
      // present.
      EXPECT_FALSE(got.ok()) << got->count();
      if (!got.ok()) {
        EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  // Below one second a single unit is used, with a fraction if needed: 1100ns is 1.1µs. From one
  // second up the text is built of hours, minutes and seconds, where leading zero units are left
  // out but trailing ones stay: 90 minutes gives 1h30m0s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {850ms, "850ms"},
      {1234ms, "1.234s"},
      {3s, "3s"},
      {90min, "1h30m0s"},
      {-90s, "-1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // What the formatter writes, the parser reads back.
    auto back = ParseDuration(FormatDuration(c.in));
    // This holds for the minimum too, whose positive counterpart does not fit in int64.
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.in);
  }
}

TEST(ParseInt, Table) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  // Decimal digits with an optional sign, nothing else. Leading zeros do not mean octal, so "007"
  // is 7. Both int64 limits parse, and one step beyond either is refused instead of wrapping or
  // being clamped.
  const Case cases[] = {
      {"0", 0},
      {"20000", 20000},
      {"+42", 42},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
      {"\uff11", std::nullopt},  // full-width digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ParseBool, Table) {
  struct Case {
    std::string_view in;
    std::optional<bool> want;
  };
  // Words are accepted in lower case, upper case or capitalised, but not in other mixtures such as
  // "tRUE".
  const Case cases[] = {
      {"1", true},      {"t", true},      {"T", true},         {"true", true},
      {"TRUE", true},   {"True", true},   {"0", false},        {"f", false},
      {"F", false},     {"false", false}, {"FALSE", false},    {"False", false},
      {"", std::nullopt}, {"yes", std::nullopt}, {"on", std::nullopt}, {"tRUE", std::nullopt},
      {"2", std::nullopt}, {" true", std::nullopt}, {"truee", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The optionals are compared whole, so a refused text is not mistaken for false.
    EXPECT_EQ(ParseBool(c.in), c.want);
  }
}

}  // namespace
}  // namespace kiln
