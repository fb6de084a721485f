#include "store/columns.h"

#include <boost/json/array.hpp>

#include "kiln/db/record.h"
#include "kiln/json/write.h"

namespace slot::store::detail {

namespace json = boost::json;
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

// Single fields stored as the text itself: the framework's preparation keeps a text as it is.
bool plainText(const Field& f) {
  switch (f.type) {
    case FieldType::kText:
    case FieldType::kEmail:
    case FieldType::kUrl:
    case FieldType::kEditor:
      return true;
    case FieldType::kSelect:
    case FieldType::kRelation:
    case FieldType::kFile:
      return !f.IsMultiple();
    default:
      return false;
  }
}

double jsonNumber(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

}  // namespace

bool sameAsStored(const Field& f, const SqlValue& stored, const json::value& v) {
  if (v.is_string() && plainText(f)) {
    const std::string* s = stored.TextPtr();
    return s != nullptr && std::string_view(*s) == std::string_view(v.get_string());
  }
  if (v.is_number() && f.type == FieldType::kNumber) {
    return !stored.IsNull() && stored.kind() != SqlValue::Kind::kText && stored.AsDouble() == jsonNumber(v);
  }
  if (v.is_bool() && f.type == FieldType::kBool) {
    return !stored.IsNull() && stored.kind() != SqlValue::Kind::kText && stored.AsInt() == (v.get_bool() ? 1 : 0);
  }
  return false;
}

kiln::Result<SqlValue> columnValue(const Field& f, const json::value& v) {
  // The common cases directly; they give what the preparation below gives.
  if (v.is_string() && plainText(f)) return SqlValue(std::string(v.get_string()));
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

bool sameColumnValue(const Field& f, const SqlValue& a, const SqlValue& b) {
  if (f.type == FieldType::kNumber || f.type == FieldType::kBool) {
    return a.IsNull() == b.IsNull() && a.AsDouble() == b.AsDouble();
  }
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  const std::string* x = a.TextPtr();
  const std::string* y = b.TextPtr();
  if (x != nullptr && y != nullptr) return *x == *y;
  return a.AsText() == b.AsText();
}

}  // namespace slot::store::detail
