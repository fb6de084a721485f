/*
 * Checks time members in JSON records. Time turns the text into an instant and writes it in UTC,
 * while ZonedTime also keeps the offset and writes the time back with it. Both go through Decode
 * and Encode inside a one-member record, where null gives the zero time and kOmitEmpty then drops
 * the member.
 */
#include <gtest/gtest.h>

#include "kiln/json/time.h"

namespace kiln::json {
namespace {

struct Stamped {
  Time at;
  static constexpr auto JsonFields() { return Fields(Field("at", &Stamped::at, kOmitEmpty)); }
};

TEST(JsonTime, ReadsRFC3339AndWritesUTC) {
  auto s = Decode<Stamped>(R"({"at":"2026-12-18T04:28:24.5+08:00"})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // 04:28:24 at +08:00 is 20:28:24 UTC on the day before, and the .5 becomes 500000000
  // nanoseconds.
  EXPECT_EQ(s->at, Time::FromUnix(1797539304, 500000000));
  EXPECT_EQ(*Encode(*s), R"({"at":"2026-12-17T20:28:24.5Z"})");

  auto null = Decode<Stamped>(R"({"at":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->at.IsZero());
  EXPECT_EQ(*Encode(*null), "{}");  // the zero time is empty

  // These documents are valid JSON, so the error is kType and not kSyntax. The last one has a
  // blank where the "T" belongs.
  for (std::string_view bad : {R"({"at":"yesterday"})", R"({"at":12})", R"({"at":"2026-12-17 20:28:24Z"})"}) {
    SCOPED_TRACE(bad);
    auto r = Decode<Stamped>(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsDecodeError(r.error(), DecodeErrorKind::kType));
  }
}

struct Zoned {
  ZonedTime at;
  static constexpr auto JsonFields() { return Fields(Field("at", &Zoned::at, kOmitEmpty)); }
};

TEST(JsonZonedTime, WritesBackAtTheOffsetRead) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused
  };
  // Trailing zeros of the fraction are dropped, so .250 comes back as .25, but the offset stays as
  // read.
  const Case cases[] = {
      {R"({"at":"2026-12-17T16:00:00.250+08:00"})", R"({"at":"2026-12-17T16:00:00.25+08:00"})"},
      {R"({"at":"2026-12-17T03:30:00-05:30"})", R"({"at":"2026-12-17T03:30:00-05:30"})"},
      {R"({"at":"2026-12-17T08:00:00Z"})", R"({"at":"2026-12-17T08:00:00Z"})"},
      {R"({"at":null})", "{}"},
      {R"({"at":"yesterday"})", ""},
      {R"({"at":12})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto z = Decode<Zoned>(c.in);
    ASSERT_EQ(z.ok(), !c.out.empty());
    if (!z.ok()) continue;
    EXPECT_EQ(*Encode(*z), c.out);
  }
  auto z = Decode<Zoned>(R"({"at":"2026-12-17T16:00:00+08:00"})");
  ASSERT_TRUE(z.ok());
  // The instant is 08:00 UTC; the eight hours are kept apart in offset_seconds.
  EXPECT_EQ(z->at.time, Time::FromUnix(1797494400));
  EXPECT_EQ(z->at.offset_seconds, 8 * 3600);
}

}  // namespace
}  // namespace kiln::json
