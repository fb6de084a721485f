#include "store/columns.h"

#include <boost/json/array.hpp>
#include <charconv>
#include <cmath>

#include "kiln/db/record.h"
#include "kiln/json/write.h"

namespace slot::store::detail {

namespace json = boost::json;
using kiln::db::ColumnView;
using kiln::db::Field;
using kiln::db::FieldType;
using kiln::db::SqlValue;
using kiln::db::Value;

namespace {

std::string compactJSON(const json::value& v) {
  auto out = kiln::json::Write(v);
  return out.ok() ? *out : std::string("null");
}

}  // namespace

SqlValue storedValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return SqlValue(*v.As<bool>());
    case Value::Kind::kInt:
      return SqlValue(*v.As<int64_t>());
    case Value::Kind::kDouble:
      return SqlValue(*v.As<double>());
    case Value::Kind::kText:
      return SqlValue(*v.As<std::string>());
    case Value::Kind::kDateTime:
      return SqlValue(v.As<kiln::db::DateTime>()->String());
    case Value::Kind::kRawJson:
      // No value is NULL, as the framework stores it.
      return v.As<kiln::db::RawJson>()->text.empty() ? SqlValue() : SqlValue(v.As<kiln::db::RawJson>()->text);
    case Value::Kind::kTextList: {
      json::array a;
      for (const auto& s : *v.As<std::vector<std::string>>()) a.emplace_back(s);
      return SqlValue(compactJSON(a));
    }
    case Value::Kind::kJson:
      return SqlValue(compactJSON(*v.As<json::value>()));
  }
  return nullptr;
}

namespace {

double jsonNumber(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

}  // namespace

// A text the JSON writer copies as it is (no escapes).
bool plainJSONText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '/') return false;
  }
  return true;
}

// Whether a list of texts stores as `stored` ('["a","b"]', empty texts dropped). Only lists of
// plain texts are judged; anything else is "not known".
bool sameTextList(const json::array& a, std::string_view stored) {
  if (stored.size() < 2 || stored.front() != '[' || stored.back() != ']') return false;
  std::string_view rest = stored.substr(1, stored.size() - 2);
  bool first = true;
  for (const auto& e : a) {
    if (!e.is_string()) return false;
    const std::string_view s = e.get_string();
    if (s.empty()) continue;
    if (!plainJSONText(s)) return false;
    if (!first) {
      if (rest.empty() || rest.front() != ',') return false;
      rest.remove_prefix(1);
    }
    first = false;
    if (rest.size() < s.size() + 2 || rest[0] != '"' || rest.substr(1, s.size()) != s || rest[s.size() + 1] != '"') {
      return false;
    }
    rest.remove_prefix(s.size() + 2);
  }
  return rest.empty();
}

// Whether an RFC 3339 text is the stored date form but for the "T" between date and time.
bool sameDate(std::string_view in, std::string_view stored) {
  return stored.size() == 24 && in.size() == 24 && in[10] == 'T' && stored[10] == ' ' &&
         in.substr(0, 10) == stored.substr(0, 10) && in.substr(11) == stored.substr(11);
}

// Whether `rest` begins with the writer's text of d (its shortest round-trip digits, in plain
// notation in this range), advancing past it. A number there in plain form (no exponent, no
// needless zeros) with at most 15 significant digits that reads back as exactly d is that text:
// two different decimals of at most 15 significant digits never read as the same double, and below
// 1e15 no text of fewer characters holds more digits. Anything else is written out and compared.
bool sameDouble(double d, std::string_view& rest) {
  const double a = std::fabs(d);
  if (a < 1e15 && (a >= 1e-6 || a == 0)) {
    const auto digit = [&](size_t i) { return i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; };
    size_t n = rest.substr(0, 1) == "-" ? 1 : 0;
    const size_t intStart = n;
    while (digit(n)) ++n;
    const size_t intEnd = n;
    size_t fracEnd = n;
    if (n < rest.size() && rest[n] == '.') {
      ++n;
      while (digit(n)) ++n;
      fracEnd = n;
    }
    const bool hasFraction = fracEnd > intEnd;
    const bool plain = intEnd > intStart && (intEnd - intStart == 1 || rest[intStart] != '0') &&
                       (!hasFraction || (fracEnd - intEnd >= 2 && rest[fracEnd - 1] != '0')) &&
                       !(n < rest.size() && (rest[n] == 'e' || rest[n] == 'E' || rest[n] == '.'));
    if (plain) {
      size_t significant = 0;
      bool leading = true;
      size_t trailingZeros = 0;
      for (size_t i = intStart; i < fracEnd; ++i) {
        if (rest[i] == '.') continue;
        if (leading && rest[i] == '0') continue;
        leading = false;
        ++significant;
        trailingZeros = rest[i] == '0' ? trailingZeros + 1 : 0;
      }
      double x = 0;
      const auto res = std::from_chars(rest.data(), rest.data() + fracEnd, x);
      if (significant - trailingZeros <= 15 && res.ec == std::errc() && res.ptr == rest.data() + fracEnd) {
        if (x != d || std::signbit(x) != std::signbit(d)) return false;
        rest.remove_prefix(fracEnd);
        return true;
      }
    }
  }
  std::string number;
  if (kiln::json::AppendDouble(number, d) || rest.substr(0, number.size()) != number) return false;
  rest.remove_prefix(number.size());
  return true;
}

// Whether `rest` begins with the compact text the JSON writer gives v, without building that text;
// on success rest is advanced past it. Only plain texts and shallow documents are judged; anything
// else is "not known".
bool sameCompactJSON(const json::value& v, std::string_view& rest, int depth) {
  if (depth > 64) return false;
  const auto literal = [&](std::string_view text) {
    if (rest.substr(0, text.size()) != text) return false;
    rest.remove_prefix(text.size());
    return true;
  };
  const auto quoted = [&](std::string_view text) {
    if (!plainJSONText(text) || rest.size() < text.size() + 2 || rest[0] != '"' ||
        rest.substr(1, text.size()) != text || rest[text.size() + 1] != '"') {
      return false;
    }
    rest.remove_prefix(text.size() + 2);
    return true;
  };
  std::string number;
  switch (v.kind()) {
    case json::kind::null:
      return literal("null");
    case json::kind::bool_:
      return literal(v.get_bool() ? "true" : "false");
    case json::kind::int64:
      kiln::json::AppendInt(number, v.get_int64());
      return literal(number);
    case json::kind::uint64:
      kiln::json::AppendUint(number, v.get_uint64());
      return literal(number);
    case json::kind::double_:
      return sameDouble(v.get_double(), rest);
    case json::kind::string:
      return quoted(v.get_string());
    case json::kind::array: {
      if (!literal("[")) return false;
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first && !literal(",")) return false;
        first = false;
        if (!sameCompactJSON(e, rest, depth + 1)) return false;
      }
      return literal("]");
    }
    case json::kind::object: {
      if (!literal("{")) return false;
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first && !literal(",")) return false;
        first = false;
        if (!quoted(kv.key()) || !literal(":") || !sameCompactJSON(kv.value(), rest, depth + 1)) return false;
      }
      return literal("}");
    }
  }
  return false;
}

StoredForm::StoredForm(const Field& f)
    : kind_(f.type == FieldType::kJson                                          ? Kind::kJson
            : f.type == FieldType::kDate || f.type == FieldType::kAutodate ? Kind::kDate
                                                                            : Kind::kOther),
      multiple_(f.IsMultiple()),
      plainText_(f.StoresPlainText()),
      number_(f.type == FieldType::kNumber),
      boolean_(f.type == FieldType::kBool) {}

bool StoredForm::Same(const ColumnView& stored, const json::value& v) const {
  if (kind_ == Kind::kJson) {
    const std::string_view* s = stored.TextPtr();
    if (s == nullptr || v.is_null()) return false;
    std::string_view rest = *s;
    return sameCompactJSON(v, rest, 0) && rest.empty();
  }
  if (kind_ == Kind::kDate) {
    const std::string_view* s = stored.TextPtr();
    return s != nullptr && v.is_string() && sameDate(v.get_string(), *s);
  }
  if (multiple_ && v.is_array()) {
    const std::string_view* s = stored.TextPtr();
    return s != nullptr && sameTextList(v.get_array(), *s);
  }
  if (v.is_string() && plainText_) {
    const std::string_view* s = stored.TextPtr();
    return s != nullptr && *s == std::string_view(v.get_string());
  }
  if (v.is_number() && number_) {
    return !stored.IsNull() && stored.kind() != SqlValue::Kind::kText && stored.AsDouble() == jsonNumber(v);
  }
  if (v.is_bool() && boolean_) {
    return !stored.IsNull() && stored.kind() != SqlValue::Kind::kText && stored.AsInt() == (v.get_bool() ? 1 : 0);
  }
  return false;
}

bool sameAsStored(const Field& f, ColumnView stored, const json::value& v) { return StoredForm(f).Same(stored, v); }

kiln::Result<SqlValue> columnValue(const Field& f, const json::value& v) {
  // The common cases directly; they give what the preparation below gives.
  if (v.is_string() && f.StoresPlainText()) return SqlValue(std::string(v.get_string()));
  if (v.is_number() && f.type == FieldType::kNumber) return SqlValue(jsonNumber(v));
  if (v.is_bool() && f.type == FieldType::kBool) return SqlValue(v.get_bool());
  if (f.type == FieldType::kJson) {
    // A JSON field keeps the decoded value itself, compacted.
    if (v.is_null()) return SqlValue();
    return SqlValue(compactJSON(v));
  }
  auto p = kiln::db::PrepareValue(f, Value::FromJSON(v));
  if (!p.ok()) return p.error();
  return storedValue(*p);
}

SqlValue emptyColumnValue(const Field& f) {
  auto p = kiln::db::PrepareValue(f, Value());
  return p.ok() ? storedValue(*p) : SqlValue();
}

bool sameColumnValue(const Field& f, ColumnView a, ColumnView b) {
  if (f.type == FieldType::kNumber || f.type == FieldType::kBool) {
    return a.IsNull() == b.IsNull() && a.AsDouble() == b.AsDouble();
  }
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  const std::string_view* x = a.TextPtr();
  const std::string_view* y = b.TextPtr();
  if (x != nullptr && y != nullptr) return *x == *y;
  return a.AsText() == b.AsText();
}

}  // namespace slot::store::detail
