#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kiln::db {

// One SQLite value as it is bound or read: NULL, integer, real or text. Blobs are not used by
// this system; a blob column reads as text.
class SqlValue {
 public:
  enum class Kind { kNull, kInt, kDouble, kText };

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  SqlValue(bool b) : v_(static_cast<int64_t>(b ? 1 : 0)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  SqlValue(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  SqlValue(T d) : v_(static_cast<double>(d)) {}  // NOLINT
  SqlValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  SqlValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  SqlValue(const char* s) : v_(std::string(s)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }
  int64_t AsInt() const;          // text is parsed; real is truncated; NULL is 0
  double AsDouble() const;        // text is parsed; NULL is 0
  std::string AsText() const;     // integers in decimal, reals in shortest round-trip form; NULL is ""
  const std::string* TextPtr() const { return std::get_if<std::string>(&v_); }

  friend bool operator==(const SqlValue& a, const SqlValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string> v_;
};

// A column value read in place, without copying: the text of a text column (or the bytes of a blob,
// which read as text here as in SqlValue) points into storage the view does not own, so a view is
// only as long-lived as what it was taken from (an owned SqlValue, or the current row of a running
// statement). AsInt, AsDouble and AsText convert exactly as SqlValue does.
class ColumnView {
 public:
  using Kind = SqlValue::Kind;

  ColumnView() = default;
  ColumnView(const SqlValue& v);  // NOLINT(google-explicit-constructor): a view of an owned value
  static ColumnView Int(int64_t i) { return ColumnView(Kind::kInt, i, 0, {}); }
  static ColumnView Double(double d) { return ColumnView(Kind::kDouble, 0, d, {}); }
  static ColumnView Text(std::string_view s) { return ColumnView(Kind::kText, 0, 0, s); }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  int64_t AsInt() const;
  double AsDouble() const;
  std::string AsText() const;
  // The text, or null when the value is not text. Points into the view itself.
  const std::string_view* TextPtr() const { return kind_ == Kind::kText ? &text_ : nullptr; }
  // An owned copy, equal to what reading the column into a SqlValue gives.
  SqlValue Copy() const;

 private:
  ColumnView(Kind k, int64_t i, double d, std::string_view s) : kind_(k), int_(i), double_(d), text_(s) {}
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double double_ = 0;
  std::string_view text_;
};

// Named parameters for "{:name}" placeholders.
using Params = std::map<std::string, SqlValue, std::less<>>;

}  // namespace kiln::db
