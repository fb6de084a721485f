#include "store/columns.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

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

}  // namespace
}  // namespace slot::store::detail
