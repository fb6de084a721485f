#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kiln/core/result.h"
#include "kiln/filter/schema.h"
#include "kiln/filter/value.h"

namespace kiln::filter {

struct Options {
  // Lets filters and sorts name hidden fields. Only for the server's own scans: expressions that
  // come from apps are built without it, so hidden values cannot be probed record by record.
  bool allowHidden = false;
  // Most comparisons one filter may hold.
  int maxExpressions = 200;
  // When set, every collection a relation path or a `<collection>_via_<field>` back-relation
  // enters must pass it (by its stored name); a collection it refuses reads as an unknown field.
  // For expressions written by callers who may not read every collection.
  std::function<bool(std::string_view collection)> enter;
};

// One statement: SQL text with "{:name}" placeholders and their values, as the storage layer's
// queries take them.
struct Statement {
  std::string sql;
  Params params;
};

// Turns filter and sort expressions over one collection into SQL. Every identifier in the output
// comes from the schema and is quoted; every value, literals included, is a bound parameter named
// "_f1", "_f2", ..., so no text of an expression ever becomes SQL.
//
// The SQL reads the collection's table under its own name and adds no joins, so it drops into
// the storage layer's record selects (db::RecordSelect) as it is.
//
// Semantics of a comparison over a relation path:
//  - a single relation is followed by its target's primary key; a path that reaches no record
//    (empty or dangling) reads NULL, and a comparison with '' (or null) treats NULL as '';
//  - "!=" holds when the path reaches no record ("x != 'a'" for a NULL x);
//  - a multi-valued path (a multiple relation, select or file field, or a back-relation written
//    `<collection>_via_<field>`) compiles to correlated sub-queries: a plain operator holds when
//    there is at least one value and every value satisfies it, a "?" operator when one does; with
//    '' an empty list counts as one '' value;
//  - "~" and "!~" test "contains" with LIKE, with %, _ and \ of the value escaped.
class QueryBuilder {
 public:
  // The collection is looked up by name or id. The resolver must outlive the builder.
  static Result<QueryBuilder> For(const SchemaResolver& schema, std::string_view collection,
                                  Options options = {});

  // Adds a filter, joined to earlier ones with AND. An empty or blank filter adds nothing. On
  // failure the builder is left as it was.
  Error AndFilter(std::string_view filter, const Params& params = {});
  // Appends the terms of a sort ("-a,+b,c.d") to the order. On failure nothing is appended.
  Error AddSort(std::string_view sort);

  const CollectionInfo& Collection() const { return *collection_; }
  // The condition without "WHERE"; empty when no filter was added.
  const std::string& Where() const { return where_; }
  // The order without "ORDER BY"; empty when no sort was added.
  const std::string& OrderBy() const { return orderBy_; }
  // The parameters of Where(); OrderBy() takes none.
  const Params& WhereParams() const { return params_; }

  // SELECT "<table>".* FROM "<table>" [WHERE ...] [ORDER BY ...] [LIMIT n [OFFSET m]]; limit <= 0:
  // none.
  Statement Select(std::int64_t limit = 0, std::int64_t offset = 0) const;

 private:
  friend class Compiler;

  QueryBuilder(const SchemaResolver& schema, const CollectionInfo& collection, Options options)
      : schema_(&schema), collection_(&collection), options_(options) {}

  const SchemaResolver* schema_;
  const CollectionInfo* collection_;
  Options options_;
  int nextAlias_ = 1;
  int nextParam_ = 1;
  std::string where_;
  std::string orderBy_;
  Params params_;
};

}  // namespace kiln::filter
