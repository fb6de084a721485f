/*
 * Checks the text a value prints as and the date-times that can be read from text, with tables
 * that pair an input with its exact output.
 */
#include "kiln/db/value.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

namespace kiln::db {
namespace {

TEST(PrintedForm, Table) {
  struct Case {
    Value v;
    std::string want;
  };
  // In the date-time row 05:06:07.891234 at +08:00 becomes 21:06:07.891Z of the day before, with
  // the digits past the milliseconds dropped. The JSON object prints its keys sorted, a before b.
  const Case cases[] = {
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(int64_t{-42}), "-42"},
      {Value(1e6), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(1.5e-5), "1.5e-05"},
      {Value(2.5), "2.5"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value("text"), "text"},
      {Value(DateTime{}), ""},
      {Value(*ParseDateTime("2024-03-04T05:06:07.891234+08:00")), "2024-03-03 21:06:07.891Z"},
      {Value(RawJson{"{\"a\": 1}"}), "{\"a\": 1}"},
      {Value(std::vector<std::string>{"a", "b"}), "[a b]"},
      {Value::Json(boost::json::parse(R"({"b":[1,2.5],"a":null})")), "map[a:<nil> b:[1 2.5]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PrintedForm(c.v), c.want);
  }
}

TEST(ParseDateTime, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;  // nullopt: refused
  };
  // Extra fraction digits are cut, not rounded: .9999 gives .999. An offset of -01:30 turns
  // 03:04:05 into 04:34:05 UTC.
  const Case cases[] = {
      {"", ""},
      {"2024-01-02", "2024-01-02 00:00:00.000Z"},
      {"2024-01-02 03:04:05", "2024-01-02 03:04:05.000Z"},
      {"2024-01-02 03:04:05.123456Z", "2024-01-02 03:04:05.123Z"},
      {"2024-01-02T03:04:05.9999Z", "2024-01-02 03:04:05.999Z"},
      {"2024-01-02T03:04:05-01:30", "2024-01-02 04:34:05.000Z"},
      {"yesterday", std::nullopt},
      {"2024-13-02", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDateTime(c.in);
    // Once this holds, d.ok() also means that want has a text to dereference.
    ASSERT_EQ(d.ok(), c.want.has_value());
    if (d.ok()) {
      EXPECT_EQ(d->String(), *c.want);
    }
  }
}

}  // namespace
}  // namespace kiln::db
