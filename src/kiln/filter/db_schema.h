#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/result.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"
#include "kiln/db/records.h"
#include "kiln/filter/builder.h"
#include "kiln/filter/schema.h"

namespace kiln::filter {

// What the filter needs of one stored collection definition.
CollectionInfo FromDb(const db::Collection& c);

// Resolves collections through the storage registry of a handle (a transaction handle sees its own
// schema changes). Definitions are converted once and kept for the resolver's life, which is one
// query build; a resolver is not shared between threads.
class DbSchema final : public SchemaResolver {
 public:
  explicit DbSchema(db::Db db) : db_(std::move(db)) {}
  const CollectionInfo* Find(std::string_view nameOrId) const override;

 private:
  db::Db db_;
  mutable std::vector<std::unique_ptr<CollectionInfo>> cache_;
};

// What a list of records of one collection asks for.
struct RecordQuery {
  std::string filter;  // empty: every record
  Params params;       // values of the filter's "{:name}" parameters
  std::string sort;    // empty: the table's order
  std::int64_t limit = 0;   // <= 0: no limit
  std::int64_t offset = 0;
  Options options;
};

// The record select of `q` on collection `c`, for db::EachRecord and db::FindRecords on the same
// handle. Fails with the filter's errors (errors.h) for an expression that does not build.
Result<db::RecordSelect> NewRecordSelect(const db::Db& db, const db::Collection& c, const RecordQuery& q);

}  // namespace kiln::filter
