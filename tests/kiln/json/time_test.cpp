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
  EXPECT_EQ(s->at, Time::FromUnix(1797539304, 500000000));
  EXPECT_EQ(*Encode(*s), R"({"at":"2026-12-17T20:28:24.5Z"})");

  auto null = Decode<Stamped>(R"({"at":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->at.IsZero());
  EXPECT_EQ(*Encode(*null), "{}");  // the zero time is empty

  for (std::string_view bad : {R"({"at":"yesterday"})", R"({"at":12})", R"({"at":"2026-12-17 20:28:24Z"})"}) {
    SCOPED_TRACE(bad);
    auto r = Decode<Stamped>(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsDecodeError(r.error(), DecodeErrorKind::kType));
  }
}

}  // namespace
}  // namespace kiln::json
