/*
 * Checks the JSON writer from single values up to whole documents. Documents go through Parse and
 * Write, while the Append functions add one string, number or raw fragment to an existing buffer.
 * Writer builds output call by call and places the commas itself. The expected texts are exact, so
 * they fix number format, escaping and key order.
 */
#include "kiln/json/write.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "kiln/json/errors.h"
#include "kiln/json/parse.h"

namespace kiln::json {
namespace {

// Failures come back as marked text instead of stopping the test, so a mismatch in the calling
// table shows the error beside the expected output.
std::string rewrite(std::string_view text, KeyOrder order = KeyOrder::kInsertion) {
  Result<boost::json::value> v = Parse(text);
  if (!v.ok()) return "parse error: " + v.error().Text();
  Result<std::string> out = Write(*v, order);
  if (!out.ok()) return "write error: " + out.error().Text();
  return *out;
}

TEST(JsonWrite, Golden) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Doubles use plain digits up to 1e20 and an exponent from 1e21 on; at the small end 0.000001
  // stays plain and 1e-7 does not. A whole double loses its fraction, so 5.0 gives 5, but -0.0
  // keeps its sign. Large integers keep all their digits. Byte 7f is written as it is, unlike the
  // control characters below 20 hex.
  const Case cases[] = {
      {R"({"a":"<&>"})", R"({"a":"\u003c\u0026\u003e"})"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"5.0", "5"},
      {"-5.0", "-5"},
      {"-0.0", "-0"},
      {"0.5", "0.5"},
      {"1e6", "1000000"},
      {"123456789.125", "123456789.125"},
      {"1.5e300", "1.5e+300"},
      {"-2.5e-10", "-2.5e-10"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.1", "0.1"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("tab\tnl\ncr\rbs\bff\fq\"bsl\\ctl\u0001\u001f")", R"("tab\tnl\ncr\rbs\bff\fq\"bsl\\ctl\u0001\u001f")"},
      {R"("\u007f/é中😀")", "\"\x7f/é中😀\""},
      {"\"a\xff" "b\"", "\"a\xef\xbf\xbd" "b\""},  // Parse already replaced the byte
      {R"( { "b" : [ 1 , true , null ] , "a" : { } } )", R"({"b":[1,true,null],"a":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite(c.in), c.want);
  }
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementPerByte) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8", R"("a\ufffd\ufffd")"},           // cut-short sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x80\xa8x", R"("\u2028x")"},
      {"ok\xe4\xb8\xad", "\"ok\xe4\xb8\xad\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, LongStringsTakeTheWordPath) {
  // Specials at every position of an eight-byte word.
  for (std::size_t at = 0; at < 20; ++at) {
    // Twenty characters make two full words and a tail of four, so moving the "<" from 0 to 19
    // tests both words and the leftover bytes.
    std::string in(20, 'x');
    in[at] = '<';
    std::string want = "\"" + std::string(at, 'x') + "\\u003c" + std::string(19 - at, 'x') + "\"";
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, want) << at;
  }
}

TEST(JsonWrite, NonFiniteIsAnError) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The starting "x" shows that a refused number adds nothing to the buffer.
    std::string out = "x";
    EXPECT_TRUE(AppendDouble(out, v));
    EXPECT_EQ(out, "x");
    boost::json::value doc = {{"a", v}};
    EXPECT_FALSE(Write(doc).ok());
  }
  std::string out;
  EXPECT_EQ(AppendDouble(out, std::nan("")).Text(), "json: unsupported value: NaN");
}

TEST(JsonWrite, FloatUsesSinglePrecisionDigits) {
  std::string out;
  // Widened to double, 0.1f would print as 0.10000000149011612. The digits must be the shortest
  // that give back the same float.
  ASSERT_FALSE(AppendFloat(out, 0.1f));
  EXPECT_EQ(out, "0.1");
}

TEST(JsonWrite, SortedKeys) {
  const std::string in = R"({"b":1,"a":{"z":1,"y":[{"d":1,"c":2}]},"B":2})";
  EXPECT_EQ(rewrite(in, KeyOrder::kInsertion), in);
  // Sorting goes by byte value, so "B" comes before "a", and it reaches objects nested inside
  // arrays.
  EXPECT_EQ(rewrite(in, KeyOrder::kSorted), R"({"B":2,"a":{"y":[{"c":2,"d":1}],"z":1},"b":1})");

  boost::json::object obj{{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"Z", 4}};
  // This sorts the object in place, so a plain Write then shows the new order. The key that starts
  // with byte c3 lands after the ASCII letters.
  SortKeys(obj);
  EXPECT_EQ(*Write(obj), "{\"Z\":4,\"a\":2,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JsonWrite, Raw) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: refused
  };
  // Raw text loses its blanks but keeps its number spelling, such as 1.0 and 2E5.
  const Case cases[] = {
      {" { \"a\" : [ 1.0 , 2E5, \"<x>\" ] ,\n\t\"b\":null } ", R"({"a":[1.0,2E5,"\u003cx\u003e"],"b":null})"},
      {R"("\u0041\n\"")", R"("\u0041\n\"")"},  // escapes kept as written
      {"\"\xe2\x80\xa9&\"", R"("\u2029\u0026")"},
      {"\"\xff\"", R"("\ufffd")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1,]", ""},
      {"{\"a\":1}x", ""},
      {"{\"a\" 1}", ""},
      {"\"a\nb\"", ""},
      {"", ""},
      {"01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The "x" proves two things: good text is appended after it, and refused text leaves the
    // buffer as it was, even when the error comes late, as in {"a":1}x.
    std::string out = "x";
    Error err = AppendRaw(out, c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(err);
      EXPECT_EQ(out, "x");
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out, "x" + std::string(c.want));
    }
  }
}

TEST(JsonWriter, PlacesSeparators) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(2);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("s");
  w.EndArray();
  w.Key("b");
  // Raw counts as one value, so the comma before the next key is still placed.
  w.Raw(" { \"x\" : 1 } ");
  w.Key("c");
  w.Double(2.5);
  w.Key("d");
  w.Null();
  w.Key("e");
  w.Bool(false);
  w.EndObject();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(out, R"({"a":[-1,2,{},[],"s"],"b":{"x":1},"c":2.5,"d":null,"e":false})");

  std::string bad;
  Writer wb(bad);
  wb.BeginArray();
  // The first error is the one kept: the invalid raw text that follows does not replace it.
  wb.Double(INFINITY);
  wb.Raw("nope");
  wb.EndArray();
  EXPECT_EQ(wb.error().Text(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace kiln::json
