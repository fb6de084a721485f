#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace kiln::db {

// The twelve field types of a collection.
enum class FieldType {
  kText,
  kNumber,
  kBool,
  kEmail,
  kUrl,
  kEditor,
  kDate,
  kAutodate,
  kSelect,
  kFile,
  kRelation,
  kJson,
};

// "text", "number", … as written in collection JSON.
std::string_view FieldTypeName(FieldType t);
std::optional<FieldType> ParseFieldType(std::string_view name);

// Texts longer than this many characters are refused when a text field sets no max of its own.
inline constexpr int64_t kDefaultTextMax = 5000;

// One field of a collection. Options are flat members; each type reads only its own (the JSON
// codec writes only the current type's options). A field's id survives renames and identifies
// its column across schema changes.
struct Field {
  std::string id;
  std::string name;
  FieldType type = FieldType::kText;
  bool system = false;
  bool hidden = false;
  bool required = false;
  bool presentable = false;

  // text: limits in characters (max 0 = kDefaultTextMax), an optional pattern, the primary-key
  // flag of the `id` field and its generation pattern.
  int64_t minLength = 0;
  int64_t maxLength = 0;
  std::string pattern;
  bool primaryKey = false;
  std::string autogeneratePattern;

  // number
  std::optional<double> minNumber;
  std::optional<double> maxNumber;
  bool onlyInt = false;

  // email, url
  std::vector<std::string> onlyDomains;
  std::vector<std::string> exceptDomains;

  // date: bounds as date texts ('' = none)
  std::string minDate;
  std::string maxDate;

  // autodate
  bool onCreate = false;
  bool onUpdate = false;

  // select: allowed values; select, file and relation: maxSelect (<= 1 means single)
  std::vector<std::string> values;
  int64_t maxSelect = 0;
  int64_t minSelect = 0;

  // relation
  std::string collectionId;
  bool cascadeDelete = false;

  // editor, json, file: size limit in bytes (0 = none for editor/file; json: no limit)
  int64_t maxSize = 0;

  // file
  std::vector<std::string> mimeTypes;
  std::vector<std::string> thumbs;
  bool protectedFile = false;

  // Members this codec does not know, kept verbatim and written back.
  boost::json::object extra;

  // select, file and relation fields holding more than one value store a JSON array of texts.
  bool IsMultiple() const {
    switch (type) {
      case FieldType::kSelect:
      case FieldType::kFile:
      case FieldType::kRelation:
        return maxSelect > 1;
      default:
        return false;
    }
  }
  // Whether a stored value of this field is the text itself: plain text kinds, and single
  // selects, files and relations. Value preparation keeps such a text as it is. (Both are asked
  // per field of every row a scan reads, so they stay inline.)
  bool StoresPlainText() const {
    switch (type) {
      case FieldType::kText:
      case FieldType::kEmail:
      case FieldType::kUrl:
      case FieldType::kEditor:
        return true;
      case FieldType::kSelect:
      case FieldType::kFile:
      case FieldType::kRelation:
        return !IsMultiple();
      default:
        return false;
    }
  }
  // The SQLite column declaration (without the name), e.g. "TEXT DEFAULT '' NOT NULL".
  std::string ColumnDefinition() const;
  bool IsIdField() const { return primaryKey && type == FieldType::kText; }
};

}  // namespace kiln::db
