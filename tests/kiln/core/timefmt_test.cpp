/*
 * Pins down how RFC 3339 text turns into Time and back, and how Time does arithmetic and
 * conversions at its limits. The table tests run one case per row and name the row in a trace, so
 * a failure points at its input. Parsing yields Unix seconds plus nanoseconds in UTC; the zoned
 * variant also returns the offset, which the formatter takes to write the local form again. The
 * last tests cover carries, saturation and the hand-driven clock.
 */
#include "kiln/core/timefmt.h"

#include <gtest/gtest.h>

namespace kiln {
namespace {

using namespace std::chrono_literals;

TEST(RFC3339, ParseTable) {
  struct Case {
    std::string_view in;
    // An empty optional means the text must be refused. Nanoseconds count forward from the second,
    // also before 1970: half a second before the epoch is {-1, 500000000}.
    std::optional<std::pair<int64_t, int32_t>> want;  // Unix seconds and nanoseconds
  };
  // An offset is subtracted from the local time to reach UTC: 15:58:24.25 at -04:30 becomes
  // 20:28:24.25, the same instant as the Z rows.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", {{0, 0}}},
      {"2026-12-17T20:28:24Z", {{1797539304, 0}}},
      {"2026-12-17T20:28:24.5Z", {{1797539304, 500000000}}},
      {"2026-12-17T20:28:24.123456789Z", {{1797539304, 123456789}}},
      {"2026-12-17T20:28:24.000000001Z", {{1797539304, 1}}},
      {"2026-12-17T20:28:24.1234567891Z", {{1797539304, 123456789}}},  // tenth digit dropped
      {"2026-12-17T21:28:24+01:00", {{1797539304, 0}}},
      {"2026-12-17T15:58:24.25-04:30", {{1797539304, 250000000}}},
      {"2026-12-18T04:28:24+08:00", {{1797539304, 0}}},
      {"2026-12-17T20:28:24+00:00", {{1797539304, 0}}},
      {"2026-12-17T20:28:24-00:00", {{1797539304, 0}}},
      {"2024-02-29T00:00:00Z", {{1709164800, 0}}},
      {"0001-01-01T00:00:00Z", {{Time::kZeroUnix, 0}}},
      {"9999-12-31T23:59:59.999999999Z", {{253402300799, 999999999}}},
      {"1969-12-31T23:59:59.5Z", {{-1, 500000000}}},
      // Refused.
      {"", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"2026-12-17T20:28:24", std::nullopt},         // no zone
      {"2026-12-17 20:28:24Z", std::nullopt},        // blank instead of T
      {"2026-12-17t20:28:24Z", std::nullopt},
      {"2026-12-17T20:28:24z", std::nullopt},
      {"2026-12-17T20:28:24.Z", std::nullopt},       // fraction without digits
      {"2026-12-17T20:28:24,5Z", std::nullopt},
      {"2026-13-17T20:28:24Z", std::nullopt},
      {"2026-00-17T20:28:24Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},        // not a leap year
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-12-00T00:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17T23:60:00Z", std::nullopt},
      {"2026-12-17T23:59:60Z", std::nullopt},
      {"2026-12-17T20:28:24+0100", std::nullopt},
      {"2026-12-17T20:28:24+01", std::nullopt},
      {"2026-12-17T20:28:24+24:00", std::nullopt},
      {"2026-12-17T20:28:24+01:60", std::nullopt},
      {"2026-12-17T20:28:24Z ", std::nullopt},
      {" 2026-12-17T20:28:24Z", std::nullopt},
      {"26-12-17T20:28:24Z", std::nullopt},
      {"2026-1-17T20:28:24Z", std::nullopt},
      {"+2026-12-17T20:28:24Z", std::nullopt},
      {"2026-12-17T20:28:24ZZ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    if (!c.want) {
      // The streamed message is evaluated only when the expectation fails, that is when got holds
      // a value, so the dereference is valid there.
      EXPECT_FALSE(got.ok()) << FormatRFC3339Nano(*got);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Unix(), c.want->first);
    EXPECT_EQ(got->Nanosecond(), c.want->second);
  }
}

TEST(RFC3339, FormatTable) {
  struct Case {
    Time in;
    std::string_view want;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1797539304), "2026-12-17T20:28:24Z"},
      {Time::FromUnix(1797539304, 500000000), "2026-12-17T20:28:24.5Z"},
      {Time::FromUnix(1797539304, 120000000), "2026-12-17T20:28:24.12Z"},
      {Time::FromUnix(1797539304, 123456789), "2026-12-17T20:28:24.123456789Z"},
      {Time::FromUnix(1797539304, 1), "2026-12-17T20:28:24.000000001Z"},
      {Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromUnixMilli(1797539304123), "2026-12-17T20:28:24.123Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Fractions are written without trailing zeros, 120000000 ns as ".12", and a whole second gets
    // no fraction at all. Each row is also parsed back, so its text must carry the full value of
    // the input.
    EXPECT_EQ(FormatRFC3339Nano(c.in), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.in);
  }
}

TEST(RFC3339, ZonedParseAndFormatAtOffset) {
  struct Case {
    std::string_view in;
    // Seconds east of UTC, negative to the west: -03:30 is -(10800 + 1800) = -12600.
    int offset;
    int64_t unix;
    std::string_view utc;
  };
  const Case cases[] = {
      {"2026-12-17T20:28:24Z", 0, 1797539304, "2026-12-17T20:28:24Z"},
      {"2026-12-18T04:28:24+08:00", 8 * 3600, 1797539304, "2026-12-17T20:28:24Z"},
      {"2026-12-17T16:58:24.5-03:30", -(3 * 3600 + 1800), 1797539304, "2026-12-17T20:28:24.5Z"},
      {"0001-01-01T08:00:00+08:00", 8 * 3600, Time::kZeroUnix, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59-00:01", -60, 253402300799 + 60, "10000-01-01T00:00:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto z = ParseRFC3339Zoned(c.in);
    ASSERT_TRUE(z.ok()) << z.error().Text();
    EXPECT_EQ(z->offset_seconds, c.offset);
    EXPECT_EQ(z->time.Unix(), c.unix);
    // The UTC form may leave the four-digit years: 23:59:59 on the last day of 9999 at -00:01 is
    // 00:00:59 in year 10000.
    EXPECT_EQ(FormatRFC3339Nano(z->time), c.utc);
    // This exact round trip needs rows that write a zero offset as "Z", because "+00:00" would not
    // come back as it was typed.
    EXPECT_EQ(FormatRFC3339Nano(z->time, z->offset_seconds), c.in);
  }
  EXPECT_FALSE(ParseRFC3339Zoned("2026-12-17T20:28:24").ok());
  // "+00:00" and "Z" are the same offset and write as "Z".
  auto plus = ParseRFC3339Zoned("2026-12-17T20:28:24+00:00");
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(FormatRFC3339Nano(plus->time, plus->offset_seconds), "2026-12-17T20:28:24Z");
}

TEST(Time, ZeroTimeAndConversions) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());

  // A sys_time converts both ways inside its range; the zero time lies outside and clamps.
  const Time::SysNanos sys{std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 20h + 1ns};
  const Time t = sys;
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-17T20:00:00.000000001Z");
  EXPECT_EQ(t.Sys(), sys);
  EXPECT_EQ(Time().Sys(), Time::SysNanos::min());
  EXPECT_EQ(Time(std::chrono::sys_seconds{1797539304s}), Time::FromUnix(1797539304));
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::sys_time<std::chrono::milliseconds>{1500ms}),
            "1970-01-01T00:00:01.5Z");

  // 999999999 + 2 ns overflows the nanosecond part, so one second is carried and 1 ns remains; the
  // next line borrows a second the same way.
  EXPECT_EQ(Time::FromUnix(10, 999999999).Add(2ns), Time::FromUnix(11, 1));
  EXPECT_EQ(Time::FromUnix(10).Add(-1ns), Time::FromUnix(9, 999999999));
  EXPECT_EQ(Time::FromUnix(11, 1).Sub(Time::FromUnix(10, 999999999)), 2ns);
  // -1 ms is second -1 plus 999 ms, so the seconds are rounded down; a division that truncates
  // toward zero would give 0.
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixMilli(), -1);
  EXPECT_LT(Time(), Time::FromUnix(0));
  // The stretch from year 1 to 1970 alone is about 6.2e19 ns, beyond the 9.2e18 that an int64_t
  // can hold.
  EXPECT_EQ(Time::FromUnix(9223372036854).Sub(Time()).count(), INT64_MAX);  // saturates
}

// The clock is expected to read the same until it is told to move. Advance adds to the reading,
// 100 s + 1500 ms = 101.5 s, while Set replaces it and may go backwards, here to 5 s.
TEST(Clock, ManualClockSteps) {
  ManualClock clock(Time::FromUnix(100));
  EXPECT_EQ(clock.Now(), Time::FromUnix(100));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), Time::FromUnix(101, 500000000));
  clock.Set(Time::FromUnix(5));
  EXPECT_EQ(clock.Now().Unix(), 5);
}

}  // namespace
}  // namespace kiln
