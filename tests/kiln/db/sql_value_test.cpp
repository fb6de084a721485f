#include "kiln/db/sql_value.h"

#include <gtest/gtest.h>

#include <string>

namespace kiln::db {
namespace {

// A view converts exactly as the owned value it views.
TEST(ColumnView, ConvertsAsSqlValue) {
  const SqlValue cases[] = {SqlValue(),        SqlValue(0),       SqlValue(-7),     SqlValue(int64_t{1} << 62),
                            SqlValue(2.75),    SqlValue(-1e300),  SqlValue(""),     SqlValue("12"),
                            SqlValue("-3.9"),  SqlValue("1.5e3"), SqlValue(" 7"),   SqlValue("abc"),
                            SqlValue("12abc"), SqlValue("1e400"), SqlValue("0x10"), SqlValue(std::string("4\0 5", 4))};
  for (const auto& v : cases) {
    SCOPED_TRACE(v.AsText());
    const ColumnView view(v);
    EXPECT_EQ(view.kind(), v.kind());
    EXPECT_EQ(view.IsNull(), v.IsNull());
    EXPECT_EQ(view.AsInt(), v.AsInt());
    EXPECT_EQ(view.AsDouble(), v.AsDouble());
    EXPECT_EQ(view.AsText(), v.AsText());
    EXPECT_EQ(view.Copy(), v);
    EXPECT_EQ(view.TextPtr() != nullptr, v.TextPtr() != nullptr);
  }
}

// A viewed text need not be terminated: conversions stop at its end, not at the next byte.
TEST(ColumnView, TextIsReadOnlyToItsEnd) {
  const std::string buffer = "12345.5";
  const ColumnView head = ColumnView::Text(std::string_view(buffer).substr(0, 3));
  EXPECT_EQ(head.AsInt(), 123);
  EXPECT_EQ(head.AsDouble(), 123.0);
  EXPECT_EQ(head.AsText(), "123");
  EXPECT_EQ(head.Copy(), SqlValue("123"));
  const ColumnView tail = ColumnView::Text(std::string_view(buffer).substr(0, 7));
  EXPECT_EQ(tail.AsInt(), 12345);
  EXPECT_EQ(tail.AsDouble(), 12345.5);
}

}  // namespace
}  // namespace kiln::db
