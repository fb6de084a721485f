/*
 * Converts record values between their JSON, printed and date-text forms. Decoded JSON enters
 * through FromJSON, which picks a kind; the kind then selects the branch taken when the value is
 * printed or exported again. Containers recurse, and dates pass through DateTime::String in both
 * directions out, so print and export agree on them. The functions share no state and can be
 * called in any order.
 */
#include "kiln/core/nil.h"
#include "kiln/db/value.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "kiln/core/parse.h"

namespace kiln::db {

namespace json = boost::json;

// The round trip through whole milliseconds drops finer digits, so two set dates that print alike
// also compare equal.
DateTime DateTime::From(Time t) {
  int64_t ms = t.UnixMilli();
  return DateTime{Time::FromUnixMilli(ms), true};
}

std::string DateTime::String() const {
  if (!set) return {};
  Time::Civil c = time.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanosecond / 1000000);
}

Result<DateTime> ParseDateTime(std::string_view text) {
  if (text.empty()) return DateTime{};
  std::string s(text);
  // A bare date means midnight UTC: "2024-05-01" becomes "2024-05-01T00:00:00Z". Other
  // ten-character texts get the same suffix and are left to the parser.
  if (s.size() == 10) {
    s += "T00:00:00Z";
  } else if (s.size() > 10 && s[10] == ' ') {
    s[10] = 'T';
    char last = s.back();
    // The sign search starts at index 19, just past the seconds, so the hyphens inside the date
    // are not taken for an offset. "2024-05-01 10:00:00" has no zone and gains a Z.
    bool hasZone = last == 'Z' || (s.size() > 19 && (s.find('+', 19) != std::string::npos ||
                                                       s.find('-', 19) != std::string::npos));
    if (!hasZone) s += 'Z';
  }
  auto t = ParseRFC3339(s);
  if (!t.ok()) return Error::New(fmt::format("invalid date \"{}\"", text), ErrorKind::kInvalid);
  return DateTime::From(*t);
}

Value Value::FromJSON(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Value();
    case json::kind::bool_:
      return Value(v.get_bool());
    case json::kind::int64:
      return Value(v.get_int64());
    case json::kind::uint64:
      // Value has no unsigned kind. Above 2^53 the double may round, so 18446744073709551615
      // becomes 18446744073709551616.
      return Value(static_cast<double>(v.get_uint64()));
    case json::kind::double_:
      return Value(v.get_double());
    case json::kind::string:
      return Value(std::string(v.get_string()));
    default:
      return Value::Json(v);
  }
}

std::string PrintedForm(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return std::string(kNilText);
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return FormatFloat(v.get_double());
    // Strings carry no quotes, even when nested, so ["a b"] and ["a","b"] both print as "[a b]"
    // and the form cannot be parsed back.
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        out += PrintedForm(e);
      }
      return out + "]";
    }
    case json::kind::object: {
      // Boost keeps insertion order, so keys are sorted here: {"b":1,"a":[2,3]} prints as
      // "map[a:[2 3] b:1]". The map only borrows from `v`.
      std::map<std::string_view, const json::value*> sorted;
      for (const auto& kv : v.get_object()) sorted[kv.key()] = &kv.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += PrintedForm(*e);
      }
      return out + "]";
    }
  }
  return {};
}

// As returns null for a type the value does not hold. These dereferences rely on Kind listing its
// names in the order of the variant's alternatives.
std::string PrintedForm(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string(kNilText);
    case Value::Kind::kBool:
      return *v.As<bool>() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(*v.As<int64_t>());
    case Value::Kind::kDouble:
      return FormatFloat(*v.As<double>());
    case Value::Kind::kText:
      return *v.As<std::string>();
    case Value::Kind::kDateTime:
      return v.As<DateTime>()->String();
    case Value::Kind::kRawJson:
      return v.As<RawJson>()->text;
    case Value::Kind::kTextList: {
      std::string out = "[";
      bool first = true;
      for (const auto& s : *v.As<std::vector<std::string>>()) {
        if (!first) out += ' ';
        first = false;
        out += s;
      }
      return out + "]";
    }
    case Value::Kind::kJson:
      return PrintedForm(*v.As<json::value>());
  }
  return {};
}

void AppendPrintedForm(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      out += *v.As<std::string>();
      return;
    case Value::Kind::kInt: {
      // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always
      // fits and `ec` needs no check.
      char buf[24];
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v.As<int64_t>());
      out.append(buf, end);
      return;
    }
    case Value::Kind::kDouble:
      AppendFormatFloat(out, *v.As<double>());
      return;
    case Value::Kind::kBool:
      out += *v.As<bool>() ? "true" : "false";
      return;
    default:
      out += PrintedForm(v);
  }
}

json::value ToJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return *v.As<bool>();
    case Value::Kind::kInt:
      return *v.As<int64_t>();
    case Value::Kind::kDouble:
      return *v.As<double>();
    case Value::Kind::kText:
      return json::value(*v.As<std::string>());
    case Value::Kind::kDateTime:
      return json::value(v.As<DateTime>()->String());
    case Value::Kind::kRawJson: {
      const std::string& t = v.As<RawJson>()->text;
      // Empty or malformed text exports as null; the error_code overload reports bad syntax
      // without throwing.
      if (t.empty()) return nullptr;
      boost::system::error_code ec;
      json::value parsed = json::parse(t, ec);
      return ec ? json::value(nullptr) : parsed;
    }
    case Value::Kind::kTextList: {
      json::array a;
      for (const auto& s : *v.As<std::vector<std::string>>()) a.emplace_back(s);
      return a;
    }
    case Value::Kind::kJson:
      return *v.As<json::value>();
  }
  return nullptr;
}

json::object ToJSON(const RecordMap& m) {
  json::object o;
  o.reserve(m.size());
  // The map iterates by name and the object keeps insertion order, so fields are exported sorted.
  for (const auto& [k, v] : m) o[k] = ToJSON(v);
  return o;
}

}  // namespace kiln::db
