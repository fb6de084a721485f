/*
 * Exercises the JSON reader at two levels: through Decode and Encode on record types, and by
 * calling Reader step by step. Shape's field list leads Decode to the hand-written Point codec
 * through a vector and an optional, so the error texts show what record and codec each contribute.
 * The other tests pin how malformed input ranks against a wrong type and which offset is reported.
 */
#include "kiln/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiln/json/record.h"

namespace kiln::json {
namespace {

// A type with a hand-written codec: a point written as [x, y].
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, which is why that is closed
// above and reopened below. It must also come before the first use of Codec<Point>.
template <>
struct Codec<Point> {
  static constexpr std::string_view kName = "point";
  static Error Read(Reader& r, Point& p) {
    if (r.ConsumeNull()) {
      p = {};
      return {};
    }
    // Checked before BeginArray so that the error carries the name "point"; an object here gives
    // "cannot decode object".
    if (r.Peek() != '[') return r.Mismatch(kName);
    KILN_TRY(r.BeginArray());
    std::vector<std::int64_t> xy;
    for (;;) {
      bool more = false;
      KILN_TRY(r.NextElement(more));
      if (!more) break;
      KILN_TRY(Codec<std::int64_t>::Read(r, xy.emplace_back()));
    }
    // The length is judged only after the whole array is read, so the message can give the true
    // count: [[1]] reports "array of 1".
    if (xy.size() != 2) return r.TypeError("array of " + std::to_string(xy.size()), kName);
    p = {xy[0], xy[1]};
    return {};
  }
  static void Write(Writer& w, const Point& p) {
    w.BeginArray();
    w.Int(p.x);
    w.Int(p.y);
    w.EndArray();
  }
  static bool IsEmpty(const Point& p) { return p == Point{}; }
};

namespace {

struct Shape {
  std::string name;
  std::vector<Point> points;
  std::optional<Point> center;
  static constexpr auto kJsonFields = Fields(Field("name", &Shape::name), Field("points", &Shape::points),
                                             Field("center", &Shape::center, kOmitEmpty));
};

TEST(JsonReader, CustomCodec) {
  Result<Shape> s = Decode<Shape>(R"({"name":"tri","points":[[0,0],[4,0],[0,3]],"center":null})", Mode::kStrict);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->points, (std::vector<Point>{{0, 0}, {4, 0}, {0, 3}}));
  EXPECT_FALSE(s->center.has_value());
  // The null center was read as an empty optional, and kOmitEmpty leaves it out again.
  EXPECT_EQ(*Encode(*s), R"({"name":"tri","points":[[0,0],[4,0],[0,3]]})");

  EXPECT_EQ(Decode<Shape>(R"({"points":[[1]]})").error().Text(),
            "json: cannot decode array of 1 into field \"points\" of type point");
  EXPECT_EQ(Decode<Shape>(R"({"points":[{"x":1}]})").error().Text(),
            "json: cannot decode object into field \"points\" of type point");
}

TEST(JsonReader, WalkByHand) {
  Reader r(R"( {"a": [1, "two", {"k": null}], "b": true, "c": {"d": "\u00e9"}} )");
  ASSERT_FALSE(r.BeginObject());
  std::vector<std::string> seen;
  for (;;) {
    bool more = false;
    std::string_view key;
    ASSERT_FALSE(r.NextMember(more, key));
    if (!more) break;
    seen.emplace_back(key);
    if (key == "a") {
      std::string_view raw;
      ASSERT_FALSE(r.CaptureValue(raw));
      EXPECT_EQ(raw, R"([1, "two", {"k": null}])");
    } else if (key == "b") {
      bool b = false;
      ASSERT_FALSE(r.ReadBool(b));
      EXPECT_TRUE(b);
    } else {
      std::string out;
      ASSERT_FALSE(r.CompactValue(out));
      EXPECT_EQ(out, "{\"d\":\"\\u00e9\"}");
    }
  }
  EXPECT_FALSE(r.ExpectEnd());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(JsonReader, MalformedBeatsWrongType) {
  struct N {
    std::int64_t n = 0;
    // A local class cannot have static data members, so the fields come from a function here and
    // not from a kJsonFields constant as in Shape.
    static constexpr auto JsonFields() { return Fields(Field("n", &N::n)); }
  };
  struct Case {
    std::string_view in;
    DecodeErrorKind kind;
  };
  // A type error is due only when the wrong value is itself well formed: "abc" gives kType, but
  // the same text without its closing quote gives kSyntax.
  const Case cases[] = {
      {R"({"n":"abc"})", DecodeErrorKind::kType},
      {R"({"n":"abc)", DecodeErrorKind::kSyntax},
      {R"({"n":nope})", DecodeErrorKind::kSyntax},
      {R"({"n":[1,)", DecodeErrorKind::kSyntax},
      {R"({"n":{"a":1}})", DecodeErrorKind::kType},
      {R"({"n":trUe})", DecodeErrorKind::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<N> n = Decode<N>(c.in);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(IsDecodeError(n.error(), c.kind)) << n.error().Text();
  }
}

TEST(JsonReader, ErrorOffsets) {
  Result<std::string> s = Decode<std::string>("  \"ab\ncd\"");
  ASSERT_FALSE(s.ok());
  const auto* d = s.error().As<DecodeError>();
  ASSERT_NE(d, nullptr);
  // Offsets start at zero and count the leading blanks: two blanks, the quote, a and b fill 0 to
  // 4, so the raw newline is at 5.
  EXPECT_EQ(d->offset, 5u);
  EXPECT_EQ(s.error().Text(), "json: syntax error at offset 5: invalid character byte 0x0a in string literal");
}

}  // namespace
}  // namespace kiln::json
