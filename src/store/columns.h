#pragma once

// How incoming upstream values become column values of a mirrored collection. Page application
// writes rows directly, but each value still passes through the framework's value preparation for
// its field, so a mirrored row holds what a save of the same record would hold. The conversion is
// idempotent: a value read back from its column and the same incoming value again compare equal,
// or every pass would rewrite every row.

#include <string>

#include <boost/json/value.hpp>

#include "kiln/core/result.h"
#include "kiln/db/field.h"
#include "kiln/db/sql_value.h"
#include "kiln/db/value.h"

namespace slot::store::detail {

// The column value of an incoming JSON value for the field.
kiln::Result<kiln::db::SqlValue> columnValue(const kiln::db::Field& f, const boost::json::value& v);
// Whether an incoming value would store exactly the stored column value, for the common cases
// that need no conversion (a text for a single text-like field, a number for a number field, a
// boolean for a bool field). False means "not known to be equal": convert and compare.
bool sameAsStored(const kiln::db::Field& f, kiln::db::ColumnView stored, const boost::json::value& v);

// sameAsStored with what it asks of the field worked out once, for comparing many values of one
// field (a page's records).
class StoredForm {
 public:
  explicit StoredForm(const kiln::db::Field& f);
  bool Same(const kiln::db::ColumnView& stored, const boost::json::value& v) const;

 private:
  enum class Kind : unsigned char { kJson, kDate, kOther };
  Kind kind_;
  bool multiple_;
  bool plainText_;
  bool number_;
  bool boolean_;
};
// The column value of a field that a new row does not set.
kiln::db::SqlValue emptyColumnValue(const kiln::db::Field& f);
// The stored form of a prepared value (the framework's database export of one column).
kiln::db::SqlValue storedValue(const kiln::db::Value& v);
// Whether two column values of the field are the same stored value (a number column may read back
// as an integer what was written as a whole double).
bool sameColumnValue(const kiln::db::Field& f, kiln::db::ColumnView a, kiln::db::ColumnView b);

}  // namespace slot::store::detail
