/*
 * Converts SQLite values between integer, real and text, for the owning SqlValue and for the
 * ColumnView that only points at its text. Both switch on the kind and hand text to the same
 * helpers, so a column reads the same whether viewed or copied. NULL gives 0 or an empty string.
 */
#include "kiln/db/sql_value.h"

#include <charconv>
#include <cstdlib>

namespace kiln::db {

namespace {

// Text conversions shared by SqlValue and ColumnView, so both read a text column the same way.
// strtod needs a terminated string, which an owned text has and a viewed one may not.
int64_t textToInt(std::string_view s, const char* terminated) {
  // Integers are parsed directly because a double holds only 53 bits: 9007199254740993 would come
  // back as 9007199254740992. Text that is not wholly an integer goes through strtod and is
  // truncated, so "12.9" gives 12, "1e3" gives 1000 and "abc" gives 0.
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc() && p == s.data() + s.size()) return out;
  if (terminated != nullptr) return static_cast<int64_t>(std::strtod(terminated, nullptr));
  return static_cast<int64_t>(std::strtod(std::string(s).c_str(), nullptr));
}

double textToDouble(std::string_view s, const char* terminated) {
  if (terminated != nullptr) return std::strtod(terminated, nullptr);
  return std::strtod(std::string(s).c_str(), nullptr);
}

std::string doubleToText(double d) {
  char buf[64];
  // Without a format, to_chars writes the shortest text that reads back as the same double, so 0.1
  // gives "0.1" and 1.0 gives "1".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? p : buf);
}

}  // namespace

int64_t SqlValue::AsInt() const {
  // The kind is the index of the variant's alternative, so the enum and the variant must keep the
  // same order or std::get would throw.
  switch (kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
      return std::get<int64_t>(v_);
    case Kind::kDouble:
      return static_cast<int64_t>(std::get<double>(v_));
    case Kind::kText: {
      const std::string& s = std::get<std::string>(v_);
      return textToInt(s, s.c_str());
    }
  }
  return 0;
}

double SqlValue::AsDouble() const {
  switch (kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
      return static_cast<double>(std::get<int64_t>(v_));
    case Kind::kDouble:
      return std::get<double>(v_);
    case Kind::kText: {
      const std::string& s = std::get<std::string>(v_);
      return textToDouble(s, s.c_str());
    }
  }
  return 0;
}

std::string SqlValue::AsText() const {
  switch (kind()) {
    case Kind::kNull:
      return {};
    case Kind::kInt:
      return std::to_string(std::get<int64_t>(v_));
    case Kind::kDouble:
      return doubleToText(std::get<double>(v_));
    case Kind::kText:
      return std::get<std::string>(v_);
  }
  return {};
}

ColumnView::ColumnView(const SqlValue& v) : kind_(v.kind()) {
  switch (kind_) {
    case Kind::kNull:
      break;
    case Kind::kInt:
      int_ = v.AsInt();
      break;
    case Kind::kDouble:
      double_ = v.AsDouble();
      break;
    case Kind::kText:
      // Only the position and length of the string are taken, so v must outlive the view and stay
      // unchanged.
      text_ = *v.TextPtr();
      break;
  }
}

int64_t ColumnView::AsInt() const {
  switch (kind_) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
      return int_;
    case Kind::kDouble:
      return static_cast<int64_t>(double_);
    case Kind::kText:
      // A viewed text may not end in a zero byte, so null is passed and the helper makes a
      // terminated copy if it needs strtod.
      return textToInt(text_, nullptr);
  }
  return 0;
}

double ColumnView::AsDouble() const {
  switch (kind_) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
      return static_cast<double>(int_);
    case Kind::kDouble:
      return double_;
    case Kind::kText:
      return textToDouble(text_, nullptr);
  }
  return 0;
}

std::string ColumnView::AsText() const {
  switch (kind_) {
    case Kind::kNull:
      return {};
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kDouble:
      return doubleToText(double_);
    case Kind::kText:
      return std::string(text_);
  }
  return {};
}

SqlValue ColumnView::Copy() const {
  switch (kind_) {
    case Kind::kNull:
      return SqlValue();
    case Kind::kInt:
      return SqlValue(int_);
    case Kind::kDouble:
      return SqlValue(double_);
    case Kind::kText:
      // The text is copied into a string of its own, so the result stays valid after the row or
      // value it was viewed from is gone.
      return SqlValue(text_);
  }
  return SqlValue();
}

}  // namespace kiln::db
