#pragma once

#include <span>
#include <string_view>

namespace slot::localapi {

// One translatable name field of a mirrored table: `relation` holds the id of the term record that
// translates it, `zhCN` the plain Simplified-Chinese name (replaced by the translation in localized
// replies), `enUS` and `zhTW` the plain English and Traditional-Chinese names when the table has
// them (empty otherwise).
struct BusinessField {
  std::string_view collection;
  std::string_view relation;
  std::string_view zhCN;
  std::string_view enUS;
  std::string_view zhTW;
};

// Every translatable name field, in table order.
std::span<const BusinessField> businessFields();

// The rows of one table, in table order; empty for a table without translatable names.
std::span<const BusinessField> businessFieldsFor(std::string_view table);

}  // namespace slot::localapi
