#include "kiln/db/field.h"

#include <array>
#include <utility>

namespace kiln::db {

namespace {
constexpr std::array<std::pair<FieldType, std::string_view>, 12> kTypeNames{{
    {FieldType::kText, "text"},
    {FieldType::kNumber, "number"},
    {FieldType::kBool, "bool"},
    {FieldType::kEmail, "email"},
    {FieldType::kUrl, "url"},
    {FieldType::kEditor, "editor"},
    {FieldType::kDate, "date"},
    {FieldType::kAutodate, "autodate"},
    {FieldType::kSelect, "select"},
    {FieldType::kFile, "file"},
    {FieldType::kRelation, "relation"},
    {FieldType::kJson, "json"},
}};
}  // namespace

std::string_view FieldTypeName(FieldType t) {
  for (const auto& [type, name] : kTypeNames) {
    if (type == t) return name;
  }
  return "text";
}

std::optional<FieldType> ParseFieldType(std::string_view name) {
  for (const auto& [type, n] : kTypeNames) {
    if (n == name) return type;
  }
  return std::nullopt;
}

std::string Field::ColumnDefinition() const {
  if (IsIdField()) return "TEXT PRIMARY KEY NOT NULL";
  switch (type) {
    case FieldType::kNumber:
      return "NUMERIC DEFAULT 0 NOT NULL";
    case FieldType::kBool:
      return "BOOLEAN DEFAULT FALSE NOT NULL";
    case FieldType::kJson:
      // TEXT, not JSON: a column declared JSON gets NUMERIC affinity and SQLite would rewrite
      // numeric-looking texts.
      return "TEXT DEFAULT NULL";
    default:
      // Single and multiple values share TEXT affinity, so a change of maxSelect is an in-place
      // value conversion rather than a table rebuild.
      return IsMultiple() ? "TEXT DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
  }
}

}  // namespace kiln::db
