#pragma once

#include <span>

#include "kiln/core/error.h"
#include "kiln/filter/value.h"

struct sqlite3_stmt;

namespace kiln::filter {

// Binds values to the placeholders of a prepared statement, the first to index `first`.
Error BindArgs(sqlite3_stmt* stmt, std::span<const Value> args, int first = 1);

}  // namespace kiln::filter
