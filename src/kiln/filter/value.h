#pragma once

#include "kiln/db/sql_value.h"

namespace kiln::filter {

// A value that a filter compares with: a literal of the expression or a bound parameter. The
// storage layer's own value, so parameters pass to and from queries unchanged; true and false
// are 1 and 0, as SQLite stores booleans.
using Value = db::SqlValue;

// Named parameters of a filter, referenced in its text as "{:name}".
using Params = db::Params;

}  // namespace kiln::filter
