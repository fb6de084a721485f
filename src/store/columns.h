#pragma once

// How incoming upstream values become column values of a mirrored collection. Page application
// writes rows directly, so these are the framework's value preparation rules for each field kind,
// applied once per value. They must be idempotent: a value read back from its column and the same
// incoming value again must compare equal, or every pass would rewrite every row.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kiln/db/field.h"
#include "kiln/db/sql_value.h"

namespace slot::store::detail {

// The column value of an incoming JSON value for the field.
kiln::db::SqlValue columnValue(const kiln::db::Field& f, const boost::json::value& v);
// The column value of a field that a new row does not set.
kiln::db::SqlValue emptyColumnValue(const kiln::db::Field& f);
// Whether two column values of the field are the same stored value (a number column may read back
// as an integer what was written as a whole double).
bool sameColumnValue(const kiln::db::Field& f, const kiln::db::SqlValue& a, const kiln::db::SqlValue& b);

// The default text form of a JSON scalar: texts as they are, integers in decimal, other numbers in
// their shortest form, true/false; null gives "" when nullAsEmpty, else "<nil>"; lists and objects
// give their compact JSON.
std::string defaultText(const boost::json::value& v, bool nullAsEmpty);

// Date texts the date kinds accept, in the column form; "" when unset or unreadable.
std::string normalizeDate(std::string_view text);

}  // namespace slot::store::detail
