#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"
#include "kiln/db/record.h"

namespace kiln::db {

// One record by id; ErrNoRows() when there is none.
Result<Record> FindRecordById(const Db& db, const CollectionPtr& c, std::string_view id);
Result<Record> FindRecordById(const Db& db, std::string_view collectionNameOrId, std::string_view id);

// The records with the given ids, in one query: the ids travel as one JSON array parameter, so
// 20000 ids need no statement of 20000 placeholders. Missing ids are simply absent; order is by id.
Result<std::vector<Record>> FindRecordsByIds(const Db& db, const CollectionPtr& c, const std::vector<std::string>& ids);

// A record query built by a caller that owns the SQL fragments (the filter language): `where`
// and `orderBy` are SQL over the collection's table (quoted by its name) whose values travel as
// "{:name}" parameters; `joins` are extra JOIN clauses (rows are then made distinct).
struct RecordSelect {
  std::string joins;
  std::string where;
  std::string orderBy;
  int64_t limit = 0;  // <= 0: none
  int64_t offset = 0;
  Params params;
  std::optional<Context> ctx;
};
// Calls fn with each matching record in order; stops at fn's first error and returns it.
Error EachRecord(const Db& db, const CollectionPtr& c, const RecordSelect& sel,
                 const std::function<Error(Record&)>& fn);
// A test of a row before it is decoded (EachRecord): it gets the collection, the row and the
// column of each of the collection's fields (npos: none); false skips the row undecoded, an error
// ends the scan with it.
using RowTest = std::function<Result<bool>(const CollectionPtr&, const RowView&, const std::vector<size_t>& columns)>;
// As above, but rows that `keep` turns down are skipped before they are decoded.
Error EachRecord(const Db& db, const CollectionPtr& c, const RecordSelect& sel, const RowTest& keep,
                 const std::function<Error(Record&)>& fn);
// As EachRecord, but only the named fields are read and decoded: fn gets their values in the order
// named, each as a stored record of the collection holds it. A name that is no field of the
// collection is an error before any row is read.
Error EachRecordFields(const Db& db, const CollectionPtr& c, const RecordSelect& sel,
                       const std::vector<std::string>& fields, const std::function<Error(std::vector<Value>&)>& fn);
Result<std::vector<Record>> FindRecords(const Db& db, const CollectionPtr& c, const RecordSelect& sel = {});
// The records with the given ids as FindRecordsByIds reads them, each decoded in place as
// EachRecord does.
Error EachRecordByIds(const Db& db, const CollectionPtr& c, const std::vector<std::string>& ids,
                      const std::function<Error(Record&)>& fn);

// Whether text has the form of a record id of the collection, as its `id` field describes it
// (length and pattern; 15 characters of [a-z0-9] for a collection without one). "", "." and ".."
// never do.
bool HasRecordIdForm(const Collection& c, std::string_view id);

// Checks every field's value: required, limits, patterns, select values, relation ids that exist.
// A refusal carries ValidationErrors keyed by field name.
Error ValidateRecord(const Db& db, const Record& r);

// Validates and writes the record (all columns), in one transaction (joining the handle's). A new
// record without an id gets a fresh 15-character [a-z0-9] id; autodate fields are set.
Error SaveRecord(const Db& db, Record& r);
// Deletes the record. Relations of other records to it are handled first: with cascadeDelete the
// referring records are deleted too; otherwise a required single relation refuses the delete and
// other references lose the id. The record's file folder is removed after the commit.
Error DeleteRecord(const Db& db, const Record& r);

// Direct row writes for mirrored rows: no validation, no hooks. Columns must be fields of the
// collection. Statements are prepared once per column set and reused.
Error InsertRow(const Db& db, const Collection& c, const ColumnValues& columns);
// Updates the given columns of the row with that id; ErrNoRows() when no row has it.
Error UpdateRow(const Db& db, const Collection& c, std::string_view id, const ColumnValues& columns);

}  // namespace kiln::db
