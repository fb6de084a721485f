/*
 * Fixes how loosely typed record values are printed, compared, matched against filter text, sorted
 * and turned into lists of texts, and how name fields are looked up by table. The printed form is
 * the base for much of this: values that are not both numbers are ordered by it, so changing how a
 * value prints can also change sort order and filter results. A missing field is passed as a null
 * pointer and behaves like a stored null.
 */
#include "localapi/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "localapi/business_fields.h"

namespace slot::localapi {
namespace {

using kiln::db::DateTime;
using kiln::db::RawJson;

// Gives a value of the JSON kind, so J("7") is a different kind of value from an int64 or double
// 7.
Value J(std::string_view text) { return Value::Json(boost::json::parse(text)); }

TEST(PrintedForm, Table) {
  struct Case {
    std::string name;
    std::optional<Value> v;  // nullopt: the field is missing
    std::string want;
  };
  // Doubles switch to exponent form from 1e+06 upward and below 0.0001: 123456 stays plain, while
  // 1234567 prints as 1.234567e+06. Dates are printed to the millisecond. Raw JSON keeps its
  // stored spelling, whereas parsed JSON is printed in a bracketed form with sorted keys.
  const Case cases[] = {
      {"text", Value("abc"), "abc"},
      {"digits text", Value("0010"), "0010"},
      {"int", Value(int64_t{-42}), "-42"},
      {"1234567 as double", Value(1234567.0), "1.234567e+06"},
      {"1000000 as double", Value(1000000.0), "1e+06"},
      {"100000", Value(100000.0), "100000"},
      {"123456", Value(123456.0), "123456"},
      {"0.0001", Value(0.0001), "0.0001"},
      {"0.00001", Value(0.00001), "1e-05"},
      {"1.5e-05", Value(1.5e-05), "1.5e-05"},
      {"2.5", Value(2.5), "2.5"},
      {"1e100", Value(1e100), "1e+100"},
      {"negative zero", Value(-0.0), "-0"},
      {"+Inf", Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {"NaN", Value(std::nan("")), "NaN"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"null", Value(nullptr), "<nil>"},
      {"missing", std::nullopt, "<nil>"},
      {"date", Value(DateTime::From(kiln::Time::FromUnix(1767225600, 123456789))), "2026-01-01 00:00:00.123Z"},
      {"unset date", Value(DateTime{}), ""},
      {"raw json as stored", Value(RawJson{R"({"b": 1, "a":[2]})"}), R"({"b": 1, "a":[2]})"},
      {"text list", Value(std::vector<std::string>{"a", "b"}), "[a b]"},
      {"json list", J(R"([1,true,"x",null,1000000.0])"), "[1 true x <nil> 1e+06]"},
      {"json map, keys in byte order", J(R"({"b":1,"a":"x","B":[2]})"), "map[B:[2] a:x b:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value* v = c.v ? &*c.v : nullptr;
    EXPECT_EQ(printed(v), c.want);
    // valueString differs from printed only in giving an empty text for null and missing.
    EXPECT_EQ(valueString(v), c.want == "<nil>" ? "" : c.want);
  }
}

TEST(CompareValue, Table) {
  struct Case {
    std::string name;
    std::optional<Value> a, b;
    int want;
  };
  // Two numbers compare by size: 1e6 is above 999999, though as texts "1e+06" would come first.
  // Otherwise the printed texts are compared byte by byte, so a missing value stands as "<nil>",
  // after "5" but before "abc". NaN is neither above nor below 1 and so counts as equal.
  const Case cases[] = {
      {"numbers 2 and 10", Value(2.0), Value(10.0), -1},
      {"texts 2 and 10", Value("2"), Value("10"), 1},
      {"int 3 and double 2.5", Value(int64_t{3}), Value(2.5), 1},
      {"json number and double", J("7"), Value(7.0), 0},
      {"false and true", Value(false), Value(true), -1},
      {"missing and abc", std::nullopt, Value("abc"), -1},
      {"missing and text 5", std::nullopt, Value("5"), 1},
      {"number 2 and text 10", Value(2.0), Value("10"), 1},
      {"null and missing", Value(nullptr), std::nullopt, 0},
      {"NaN and 1", Value(std::nan("")), Value(1.0), 0},
      {"1e6 and 999999", Value(1e6), Value(999999.0), 1},
      {"bytes above ASCII sort last", Value("\xe4\xb8\xad"), Value("z"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value* a = c.a ? &*c.a : nullptr;
    const Value* b = c.b ? &*c.b : nullptr;
    EXPECT_EQ(compareValue(a, b), c.want);
    // Swapping the arguments must flip the sign, which a sort relies on.
    EXPECT_EQ(compareValue(b, a), -c.want);
  }
}

TEST(EqualsFilterText, Table) {
  struct Case {
    std::string name;
    std::optional<Value> v;
    std::string text;
    bool want;
  };
  // A number matches when the filter text stands for the same number, so 2.5 matches "2.50", and
  // 1234567.0 matches "1234567" despite printing with an exponent. A stored text has to match
  // character for character, even when it holds digits.
  const Case cases[] = {
      {"large int against its digits", Value(int64_t{1234567}), "1234567", true},
      {"large double against its digits", Value(1234567.0), "1234567", true},
      {"large double against a decimal", Value(1234567.0), "1234567.0", true},
      {"double against trailing zero", Value(2.5), "2.50", true},
      {"json number", J("1234567"), "1234567.0", true},
      {"different number", Value(int64_t{1234567}), "1234568", false},
      {"number against its printed exponent", Value(1234567.0), "1.234567e+06", true},
      {"number against text", Value(int64_t{7}), "seven", false},
      {"number against infinity text", Value(std::numeric_limits<double>::infinity()), "+Inf", true},
      {"number against inf spelled for parsing", Value(int64_t{1}), "inf", false},
      {"text holding digits compares as text", Value("1234567"), "1234567.0", false},
      {"text equal", Value("101"), "101", true},
      {"missing against <nil>", std::nullopt, "<nil>", true},
      {"missing against a number", std::nullopt, "0", false},
      {"bool", Value(true), "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalsFilterText(c.v ? &*c.v : nullptr, c.text), c.want);
  }
}

// nullopt leaves the key out of the record altogether, which is not the same as storing a null.
RecordMap R(std::string id, std::optional<Value> a, std::optional<Value> b) {
  RecordMap m;
  m["id"] = Value(std::move(id));
  if (a) m["a"] = *a;
  if (b) m["b"] = *b;
  return m;
}

// Joins the ids in list order, so an expected order can be written as one text such as "25431".
std::string ids(const std::vector<RecordMap>& list) {
  std::string out;
  for (const auto& r : list) out += valueString(r, "id");
  return out;
}

TEST(SortRawBySpec, Table) {
  const std::vector<RecordMap> input = {
      R("1", Value(2.0), Value(1.0)), R("2", Value(1.0), Value(2.0)), R("3", Value(1.0), Value(1.0)),
      R("4", Value(2.0), Value(2.0)), R("5", Value(1.0), Value(2.0)),
  };
  struct Case {
    std::string spec;
    std::string want;
  };
  // Spaces around names and empty parts are ignored. An unknown field ties on every record, so the
  // next one decides. For " -a , b " records 1 and 4 lead with a = 2, and ascending b then orders
  // 3 before 2 and 5, which gives 14325.
  const Case cases[] = {
      {"-b,+a", "25431"},   // larger b first, then ascending a, ties in input order
      {"+a", "23514"},
      {"a", "23514"},
      {" -a , b ", "14325"},
      {"+-a", "23514"},     // all leading signs are dropped; "+" first ascends
      {"-+a", "14235"},     // "-" first descends
      {"nosuch,-a", "14235"},
      {"", "12345"},
      {",,", "12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // The sort works in place, so each case starts from a fresh copy.
    auto list = input;
    sortRawBySpec(list, c.spec);
    EXPECT_EQ(ids(list), c.want);
  }
}

TEST(SortRaw, FieldsAscendingAndStable) {
  std::vector<RecordMap> list = {R("1", Value(2.0), Value(1.0)), R("2", Value(1.0), Value(2.0)),
                                 R("3", Value(1.0), Value(1.0)), R("4", Value(2.0), Value(1.0))};
  sortRaw(list, {"a", "b"});
  // Records 1 and 4 are equal in both fields and keep their input order; 3 comes before 2 by its
  // smaller b.
  EXPECT_EQ(ids(list), "3214");
}

// Numbers mixed with texts and NaN make no consistent order; the sort must still return every
// record exactly once.
TEST(SortRawBySpec, InconsistentValuesKeepEveryRecord) {
  std::vector<RecordMap> list;
  for (int i = 0; i < 200; ++i) {
    std::optional<Value> a;
    switch (i % 5) {
      case 0: a = Value(static_cast<double>(i)); break;
      // Texts among numbers create cycles: 5 is below 10 as a number, "10" is below "112" as text,
      // and "112" is below "5" as text. All three values occur in this list.
      case 1: a = Value(std::to_string(i * 7)); break;
      case 2: a = Value(std::nan("")); break;
      case 3: a = Value(int64_t{i % 13}); break;
      case 4: break;
    }
    list.push_back(R(std::to_string(i) + ",", a, std::nullopt));
  }
  sortRawBySpec(list, "-a");
  std::vector<bool> seen(200, false);
  for (const auto& r : list) {
    const std::string id = valueString(r, "id");
    // Drops the comma that was added to the id above.
    const int n = std::stoi(id.substr(0, id.size() - 1));
    ASSERT_FALSE(seen[n]) << n;
    seen[n] = true;
  }
  // No id seen twice and a total of 200 together mean that none was lost.
  EXPECT_EQ(list.size(), 200u);
}

TEST(StringsFrom, Table) {
  struct Case {
    std::string name;
    std::optional<Value> v;
    std::vector<std::string> want;
  };
  // A text counts only if it holds a JSON array made up of texts; one number in it empties the
  // whole result. A real JSON list is more lenient and prints each element, so [1,true] gives "1"
  // and "true".
  const Case cases[] = {
      {"text holding an array of texts", Value(R"(["x","y"])"), {"x", "y"}},
      {"plain text", Value("x"), {}},
      {"text holding mixed array", Value(R"(["x",1])"), {}},
      {"list of values", J("[1,true]"), {"1", "true"}},
      {"text list", Value(std::vector<std::string>{"a", "b"}), {"a", "b"}},
      {"json field holding an array", Value(RawJson{R"(["r1", "r2"])"}), {"r1", "r2"}},
      {"number", Value(3.0), {}},
      {"object", J(R"({"a":"b"})"), {}},
      {"missing", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stringsFrom(c.v ? &*c.v : nullptr), c.want);
  }
}

// Order matters because callers pick a field by position, such as the first for the main name and
// the second for the alias.
TEST(BusinessFields, LookupKeepsTableOrder) {
  EXPECT_EQ(businessFields().size(), 25u);
  auto rooms = businessFieldsFor("qeva_space_rooms");
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].zhCN, "rooms_name");
  EXPECT_EQ(rooms[1].relation, "rooms_alias_term");
  auto hotels = businessFieldsFor("qeva_space_hotels");
  ASSERT_EQ(hotels.size(), 1u);
  EXPECT_EQ(hotels[0].enUS, "hotels_en_name");
  EXPECT_EQ(hotels[0].zhTW, "hotels_tw_name");
  EXPECT_EQ(businessFieldsFor("qeva_config_scenes")[1].zhCN, "scenes_alias_name");
  // An unknown table gives an empty result, so front() must not be used on it unchecked.
  EXPECT_TRUE(businessFieldsFor("qeva_space_nothing").empty());
}

}  // namespace
}  // namespace slot::localapi
