#include "store/columns.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kiln/json/write.h"

namespace slot::store::detail {
namespace {

namespace db = kiln::db;
namespace json = boost::json;

// A JSON field is judged unchanged without building its text; the verdict must never differ from
// converting the value and comparing the texts, or a page would skip a write it owes.
TEST(SameAsStored, JsonFieldAgreesWithTheConvertedValue) {
  db::Field f;
  f.name = "extra";
  f.type = db::FieldType::kJson;
  struct Case {
    std::string_view doc;     // the incoming value
    std::string_view stored;  // the column text; empty means the writer's own text of doc
    bool same;
  };
  const Case cases[] = {
      {R"({"area":12.5,"beds":2,"view":"sea"})", "", true},
      {R"([1,"x",null,{"b":1,"a":2},true,false,[]])", "", true},
      {R"({})", "", true},
      {R"([])", "", true},
      {R"(18446744073709551615)", "", true},
      {R"(-9223372036854775808)", "", true},
      {R"([1e21,1e-7,5.0,-0.0,0.1])", "", true},
      {R"("plain")", "", true},
      {R"({"k":[1,[2,[3,{"d":"e"}]]]})", "", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":1})", R"({"a": 1})", false},
      {R"({"a":1.5})", R"({"a":1.50})", false},
      {R"({"a":5.0})", R"({"a":5.0})", false},
      {R"([1,2])", R"([1,2]])", false},
      {R"([1,2])", R"([1,2)", false},
      {R"([1,2])", R"([1)", false},
      {R"("x")", R"(x)", false},
      {R"(2)", R"(2.0)", false},
      {R"(true)", R"(1)", false},
      // Texts the writer escapes are not judged here; the conversion decides.
      {R"({"html":"<b>"})", "", false},
      {R"({"q":"a\"b"})", "", false},
      {R"({"u":"é"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " vs " + std::string(c.stored));
    const json::value v = json::parse(c.doc);
    std::string stored(c.stored);
    if (stored.empty()) stored = *kiln::json::Write(v);
    const db::SqlValue storedValue(stored);
    const bool same = sameAsStored(f, storedValue, v);
    EXPECT_EQ(same, c.same);
    auto converted = columnValue(f, v);
    ASSERT_TRUE(converted.ok());
    if (same) {
      EXPECT_TRUE(sameColumnValue(f, storedValue, *converted));
    }
  }
  // NULL on either side is left to the conversion.
  EXPECT_FALSE(sameAsStored(f, db::SqlValue(), json::parse(R"({"a":1})")));
  EXPECT_FALSE(sameAsStored(f, db::SqlValue("null"), json::value()));
}

// A fractional number inside a JSON field is judged from the stored digits, without writing the
// number out; the verdict must be exactly "the stored text is the writer's text of the number".
// Every value is tried against its own text, the texts of its neighbours and other spellings of
// it (trailing zeros, exponents, all 17 digits, a sign on zero).
TEST(SameAsStored, JsonNumbersJudgedFromTheirDigits) {
  db::Field f;
  f.name = "extra";
  f.type = db::FieldType::kJson;
  std::vector<double> values = {0.0,    -0.0,   0.5,     12.5,   -3.25,   0.1,    0.3,  1.0 / 3,  2.0 / 3,
                                1e-6,   9.99e-7, 1e-7,   123456789.125, 999999999999999.9, 1e15,  1e15 + 0.5,
                                1e21,   1e20,   5e-324, 1.7976931348623157e308, 100.0, 0.30000000000000004,
                                4.35,   0.000123, 1234567.891};
  std::mt19937_64 rng(20);
  for (int i = 0; i < 400; ++i) {
    // Decimals of 1 to 17 digits at magnitudes around the plain-notation range.
    const int digits = 1 + static_cast<int>(rng() % 17);
    const int exponent = static_cast<int>(rng() % 28) - 10;
    const double mantissa = static_cast<double>(rng() % 100000000000000000ULL) / 1e17;
    values.push_back(std::stod(fmt::format("{:.{}e}", mantissa, digits - 1)) * std::pow(10.0, exponent));
    values.back() = std::stod(fmt::format("{:.{}g}", values.back(), digits));
    if (rng() % 2) values.back() = -values.back();
  }
  const auto text = [](double d) {
    std::string out;
    EXPECT_FALSE(kiln::json::AppendDouble(out, d));
    return out;
  };
  for (double d : values) {
    const std::string own = text(d);
    std::vector<std::string> stored = {own,
                                       text(std::nextafter(d, 1e300)),
                                       text(std::nextafter(d, -1e300)),
                                       own + "0",
                                       own.find('.') == std::string::npos ? own + ".0" : own + "00",
                                       fmt::format("{:.17g}", d),
                                       fmt::format("{:.15g}", d),
                                       fmt::format("{:e}", d),
                                       "-" + own,
                                       "0" + own};
    for (const std::string& s : stored) {
      for (const std::string& doc : {s, "[" + s + ",1]"}) {
        SCOPED_TRACE(fmt::format("{} ({}) vs stored {}", own, d, doc));
        const json::value v = doc.front() == '[' ? json::value(json::array{d, 1}) : json::value(d);
        EXPECT_EQ(sameAsStored(f, db::SqlValue(doc), v), doc == *kiln::json::Write(v));
      }
    }
  }
}

}  // namespace
}  // namespace slot::store::detail
