#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/field.h"

namespace kiln::db {

inline constexpr std::string_view kCollectionTypeBase = "base";

// A collection: one SQLite table named after the collection, one column per field (the column is
// the field's name), plus raw index statements kept byte for byte.
//
// Access rules: nullopt means unset (only superusers), which differs from an empty rule.
struct Collection {
  std::string id;
  std::string name;
  std::string type{kCollectionTypeBase};
  bool system = false;
  std::optional<std::string> listRule;
  std::optional<std::string> viewRule;
  std::optional<std::string> createRule;
  std::optional<std::string> updateRule;
  std::optional<std::string> deleteRule;
  std::vector<Field> fields;
  std::vector<std::string> indexes;
  std::string created;  // "YYYY-MM-DD HH:MM:SS.mmmZ", set on save
  std::string updated;
  // Members this codec does not know, kept verbatim and written back.
  boost::json::object extra;

  // A new base collection with a fresh id and the system `id` field (text, primary key, 15
  // characters of [a-z0-9]).
  static Collection NewBase(std::string name);
  // The system `id` field every base collection starts with.
  static Field NewIdField();

  // Exact match on name; nullptr when absent.
  const Field* FieldByName(std::string_view name) const;
  Field* FieldByName(std::string_view name);
  const Field* FieldById(std::string_view id) const;
  Field* FieldById(std::string_view id);

  bool IsBase() const { return type == kCollectionTypeBase; }
  void UnsetRules();

  // The collection JSON form: id, name, type, system, the five rules, fields, indexes, created,
  // updated and every kept unknown member.
  boost::json::object ToJSON() const;
  std::string ToJSONText() const;
};

using CollectionPtr = std::shared_ptr<const Collection>;

// Decodes collection JSON over an existing collection: present members replace, absent members
// keep. `fields` replaces the whole list; an incoming field whose id matches a current field
// updates that field, one without an id whose name and type equal a current field's takes that
// field's id, and when the list lacks the primary-key `id` field the current one is put back first.
// Unknown members are kept verbatim; an unknown field type is an error.
Error DecodeCollectionJSONOver(Collection& c, const boost::json::value& json);
Error DecodeCollectionJSONOver(Collection& c, std::string_view jsonText);
Result<Collection> DecodeCollectionJSON(std::string_view jsonText);

// A fresh 15-character [a-z0-9] id from the secure random source (records, collections, fields).
std::string NewRecordId();
// Whether text has the form of a generated record id: exactly 15 characters of [a-z0-9].
bool IsRecordIdForm(std::string_view text);

}  // namespace kiln::db
