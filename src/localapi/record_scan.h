#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"
#include "kiln/db/record.h"
#include "kiln/db/records.h"
#include "kiln/db/sql_value.h"

namespace slot::localapi {

// Streams the records of one collection to `visit`, one at a time, in query order, on the calling
// thread. `filter` is a filter expression with "{:name}" parameters taken from `params` (empty:
// every record); it may name hidden fields and relation paths, since only the server's own code
// writes these expressions, and it may hold at most 200 comparisons. `sort` is a sort text ("-a,+b";
// empty: table order); `limit` <= 0 reads every matching row.
//
// Stops at the first error: building the filter or sort, the query, the request's cancellation
// (checked before each row and also ending the database statement), "decode <field>: <cause>" for a
// stored value its field refuses, or visit's own error, which is returned unchanged.
kiln::Error scanRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                        std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                        int64_t limit, const std::function<kiln::Error(kiln::db::Record&)>& visit);

// The same, with the rows that `keep` turns down skipped before they are decoded (the request's
// cancellation is checked before each test as well).
kiln::Error scanRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                        std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                        int64_t limit, const kiln::db::RowTest& keep,
                        const std::function<kiln::Error(kiln::db::Record&)>& visit);

// As scanRecords over every matching row, but only some fields of each record are read and
// decoded: `pick` is given the collection first and names the fields (at least one, each a field
// of it), then `visit` gets their values in that order.
kiln::Error scanRecordFields(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                             std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                             const std::function<std::vector<std::string>(const kiln::db::Collection&)>& pick,
                             const std::function<kiln::Error(std::vector<kiln::db::Value>&)>& visit);

// The same for a filter and sort written by a caller: no parameters (a "{:name}" in the text
// fails as unbound), hidden fields refused, and every collection a relation path or back-relation
// enters must pass `enter` (by its stored name).
kiln::Error scanCallerRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                              std::string_view filter, std::string_view sort, int64_t limit,
                              std::function<bool(std::string_view)> enter,
                              const std::function<kiln::Error(kiln::db::Record&)>& visit);

}  // namespace slot::localapi
