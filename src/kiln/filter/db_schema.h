#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/result.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"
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

// A list of records of one collection.
struct RecordQuery {
  std::string filter;  // empty: every record
  Params params;       // values of the filter's "{:name}" parameters
  std::string sort;    // empty: the table's order
  std::int64_t limit = 0;   // <= 0: no limit
  std::int64_t offset = 0;
  Options options;
};

// The query `SELECT "r".* FROM <collection> ...` on the handle, with the filter, sort and row
// window of `q` built in and every parameter bound; run it with All() or Each().
Result<db::Query> NewRecordQuery(const db::Db& db, std::string_view collection, const RecordQuery& q);

}  // namespace kiln::filter
