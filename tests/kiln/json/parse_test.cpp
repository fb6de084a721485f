/*
 * Checks what Parse accepts, how it maps JSON onto boost::json values and which kind of error it
 * gives on refusal. The tests call it directly, each with its own input and no shared state.
 */
#include "kiln/json/parse.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "kiln/json/errors.h"

namespace kiln::json {
namespace {

TEST(JsonParse, Values) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers do not
  // pass through floating point. 1.0 stays a double although it has no fraction, and 1e-400 is too
  // small for one and becomes zero instead of an error.
  Result<boost::json::value> v = Parse(R"( {"i":9007199254740993,"u":18446744073709551615,"n":-9223372036854775808,
      "d":1.0,"tiny":1e-400,"s":"\u00e9","a":[true,false,null],"o":{}} )");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  const auto& o = v->get_object();
  EXPECT_EQ(o.at("i").as_int64(), 9007199254740993);
  EXPECT_EQ(o.at("u").as_uint64(), 18446744073709551615ULL);
  EXPECT_EQ(o.at("n").as_int64(), INT64_MIN);
  EXPECT_TRUE(o.at("d").is_double());
  EXPECT_EQ(o.at("tiny").as_double(), 0.0);
  EXPECT_EQ(o.at("s").as_string(), "é");
  EXPECT_EQ(o.at("a").as_array().size(), 3u);
}

TEST(JsonParse, LastDuplicateWins) {
  Result<boost::json::value> v = Parse(R"({"k":1,"x":0,"k":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("k").as_int64(), 2);
  EXPECT_EQ(v->get_object().size(), 2u);
}

TEST(JsonParse, InvalidUtf8BecomesReplacement) {
  // Each bad byte gives its own U+FFFD: one for \xff, two for \xc0\xaf. The valid three-byte
  // sequence must come through unchanged.
  Result<boost::json::value> v = Parse("{\"k\xff\":\"a\xc0\xaf\",\"ok\":\"\xe4\xb8\xad\"}");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  const auto& o = v->get_object();
  ASSERT_TRUE(o.contains("k\xef\xbf\xbd"));
  EXPECT_EQ(o.at("k\xef\xbf\xbd").as_string(), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(o.at("ok").as_string(), "\xe4\xb8\xad");
}

TEST(JsonParse, Refusals) {
  struct Case {
    std::string_view in;
    DecodeErrorKind kind;
  };
  // 1e400 is well-formed JSON but too large for a double, so it is a type error and not a syntax
  // error.
  const Case cases[] = {
      {"", DecodeErrorKind::kSyntax},
      {"{", DecodeErrorKind::kSyntax},
      {"[1,]", DecodeErrorKind::kSyntax},
      {"{\"a\":1}{}", DecodeErrorKind::kTrailingData},
      {"1 2", DecodeErrorKind::kTrailingData},
      {"nul", DecodeErrorKind::kSyntax},
      {"// c\n1", DecodeErrorKind::kSyntax},
      {"[1e400]", DecodeErrorKind::kType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<boost::json::value> v = Parse(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(IsDecodeError(v.error(), c.kind)) << v.error().Text();
  }
}

TEST(JsonParse, DepthLimit) {
  EXPECT_TRUE(Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).ok());
  EXPECT_FALSE(Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')).ok());
}

}  // namespace
}  // namespace kiln::json
