#include "store/columns.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "kiln/core/parse.h"
#include "kiln/core/timefmt.h"
#include "store/rows.h"

namespace slot::store::detail {

namespace json = boost::json;
using kiln::db::Field;
using kiln::db::FieldType;
using kiln::db::SqlValue;

std::string defaultText(const json::value& v, bool nullAsEmpty) {
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return kiln::FormatFloat(v.get_double());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::null:
      return nullAsEmpty ? "" : "<nil>";
    default:
      return json::serialize(v);
  }
}

std::string normalizeDate(std::string_view text) {
  std::string s(kiln::TrimSpace(text));
  if (s.empty()) return "";
  if (s.size() == 10) s += "T00:00:00Z";
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  // A time without a zone is taken as UTC.
  const bool zoned = s.back() == 'Z' || (s.size() > 19 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-'));
  if (!zoned) s += 'Z';
  auto t = kiln::ParseRFC3339(s);
  return t.ok() ? formatDate(*t) : "";
}

namespace {

double numberOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    case json::kind::bool_:
      return v.get_bool() ? 1 : 0;
    case json::kind::string: {
      const std::string s(kiln::TrimSpace(std::string_view(v.get_string())));
      if (s.empty()) return 0;
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      return (end == s.c_str() + s.size() && std::isfinite(d)) ? d : 0;
    }
    default:
      return 0;
  }
}

bool boolOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      return v.get_int64() != 0;
    case json::kind::uint64:
      return v.get_uint64() != 0;
    case json::kind::double_:
      return v.get_double() != 0;
    case json::kind::string:
      return kiln::ParseBool(std::string_view(v.get_string())).value_or(false);
    default:
      return false;
  }
}

bool textLike(FieldType t) {
  switch (t) {
    case FieldType::kNumber:
    case FieldType::kBool:
    case FieldType::kJson:
    case FieldType::kDate:
    case FieldType::kAutodate:
      return false;
    default:
      return true;
  }
}

std::string multipleValue(const json::value& v) {
  json::array out;
  auto add = [&](const json::value& e) {
    std::string s = defaultText(e, true);
    if (!s.empty()) out.emplace_back(s);
  };
  if (v.is_array()) {
    for (const auto& e : v.get_array()) add(e);
  } else if (v.is_string()) {
    const std::string_view s = v.get_string();
    boost::system::error_code ec;
    json::value parsed;
    if (!s.empty() && s.front() == '[') parsed = json::parse(s, ec);
    if (!ec && parsed.is_array()) {
      for (const auto& e : parsed.get_array()) add(e);
    } else {
      add(v);
    }
  } else if (!v.is_null()) {
    add(v);
  }
  return json::serialize(out);
}

}  // namespace

SqlValue columnValue(const Field& f, const json::value& v) {
  switch (f.type) {
    case FieldType::kNumber:
      return numberOf(v);
    case FieldType::kBool:
      return int64_t{boolOf(v) ? 1 : 0};
    case FieldType::kDate:
    case FieldType::kAutodate:
      return v.is_string() ? SqlValue(normalizeDate(v.get_string())) : SqlValue("");
    case FieldType::kJson:
      if (v.is_null()) return nullptr;
      return json::serialize(v);
    default:
      break;
  }
  if (f.IsMultiple()) return multipleValue(v);
  if ((f.type == FieldType::kSelect || f.type == FieldType::kRelation || f.type == FieldType::kFile) && v.is_array()) {
    // A single-valued field keeps the last value of a list, as a change from several values to one
    // does.
    const auto& a = v.get_array();
    return a.empty() ? std::string() : defaultText(a.back(), true);
  }
  return defaultText(v, true);
}

SqlValue emptyColumnValue(const Field& f) {
  switch (f.type) {
    case FieldType::kNumber:
    case FieldType::kBool:
      return int64_t{0};
    case FieldType::kJson:
      return nullptr;
    default:
      return f.IsMultiple() ? SqlValue("[]") : SqlValue("");
  }
}

bool sameColumnValue(const Field& f, const SqlValue& a, const SqlValue& b) {
  if (f.type == FieldType::kNumber || f.type == FieldType::kBool) {
    return a.IsNull() == b.IsNull() && a.AsDouble() == b.AsDouble();
  }
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (textLike(f.type) || f.type == FieldType::kJson || f.type == FieldType::kDate ||
      f.type == FieldType::kAutodate) {
    const std::string* x = a.TextPtr();
    const std::string* y = b.TextPtr();
    if (x != nullptr && y != nullptr) return *x == *y;
    return a.AsText() == b.AsText();
  }
  return a == b;
}

}  // namespace slot::store::detail
