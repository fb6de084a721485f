#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"

namespace kiln::db {

// A date field's value: a UTC instant to the millisecond, or unset.
struct DateTime {
  Time time;
  bool set = false;

  static DateTime From(Time t);  // truncated to the millisecond
  // "YYYY-MM-DD HH:MM:SS.mmmZ"; "" when unset.
  std::string String() const;
  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.set == b.set && (!a.set || a.time == b.time);
  }
};

// Parses the date texts a date field accepts: RFC 3339 with any fraction and offset (converted to
// UTC), "YYYY-MM-DD HH:MM:SS[.f]Z", "YYYY-MM-DD HH:MM:SS" (UTC) and "YYYY-MM-DD". "" is unset.
Result<DateTime> ParseDateTime(std::string_view text);

// A JSON field's value kept as its compact JSON text.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// A record value with its kind. The kind decides the printed form that reads compare and search
// with, and the JSON a record exports to.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kDateTime, kRawJson, kTextList, kJson };

  Value() = default;
  Value(std::nullptr_t) {}                     // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                     // NOLINT
  Value(int i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(int64_t i) : v_(i) {}                  // NOLINT
  Value(double d) : v_(d) {}                   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}   // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(DateTime d) : v_(std::move(d)) {}      // NOLINT
  Value(RawJson j) : v_(std::move(j)) {}       // NOLINT
  Value(std::vector<std::string> l) : v_(std::move(l)) {}  // NOLINT
  // Lists and objects decoded from JSON.
  static Value Json(boost::json::value v) {
    Value out;
    out.v_ = std::move(v);
    return out;
  }
  // The natural kind for a decoded JSON value: null, bool, integer, double, text; arrays and
  // objects stay JSON.
  static Value FromJSON(const boost::json::value& v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  // Makes this the text `s`, reusing the storage of the text it holds, if any: a value refilled
  // row after row allocates only when a text outgrows it.
  void SetText(std::string_view s) {
    if (auto* t = std::get_if<std::string>(&v_)) {
      t->assign(s);
    } else {
      v_ = std::string(s);
    }
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, DateTime, RawJson, std::vector<std::string>,
               boost::json::value>
      v_;
};

// The printed form: texts as they are, integers in decimal, doubles in their shortest form
// (1e+06, 0.0001), true/false, "<nil>" for null, dates in the date form ("" when unset), raw JSON
// as its text, lists as "[a b]", objects as "map[k:v …]" with sorted keys.
std::string PrintedForm(const Value& v);
std::string PrintedForm(const boost::json::value& v);
// Appends PrintedForm(v) to `out`, without a string of its own for texts, numbers and booleans.
void AppendPrintedForm(std::string& out, const Value& v);

// The JSON form of a value (dates as their text, raw JSON embedded as a value).
boost::json::value ToJSON(const Value& v);

// A record as a map from field name to value, sorted by name.
using RecordMap = std::map<std::string, Value, std::less<>>;
boost::json::object ToJSON(const RecordMap& m);

}  // namespace kiln::db
