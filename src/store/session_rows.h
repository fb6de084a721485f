#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/result.h"
#include "kiln/db/db.h"
#include "kiln/db/record.h"

// Row helpers shared by the session and SSO state operations.
namespace slot::store::detail {

// The first record of a table whose columns equal the given texts (bound); ErrNoRows() when none.
kiln::Result<kiln::db::Record> findOne(const kiln::db::Db& d, std::string_view table,
                                       const std::vector<std::pair<std::string_view, std::string_view>>& equal);
kiln::Result<kiln::db::Record> newRecord(const kiln::db::Db& d, std::string_view table);
// A number field as int64 (0 when unset).
int64_t intField(const kiln::db::Record& r, std::string_view field);
kiln::Error setAll(kiln::db::Record& r, const std::vector<std::pair<std::string_view, kiln::db::Value>>& values);

}  // namespace slot::store::detail
