#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "kiln/core/result.h"
#include "kiln/db/collection.h"
#include "kiln/db/query.h"
#include "kiln/db/sql_value.h"
#include "kiln/db/value.h"

namespace kiln::db {

// Column name to SQL value, in the collection's field order.
using ColumnValues = std::vector<std::pair<std::string, SqlValue>>;

// Where a value comes from, for the one field type that treats them differently: a JSON field
// takes database text as raw JSON (and refuses text that is not JSON), while input text that is
// not JSON becomes a JSON string.
enum class ValueSource { kInput, kDatabase };

// The field's value preparation: brings any value to the field's kind.
//   text-like, single select/relation/file: text (numbers in printed form, null as "")
//   number: double; bool: true for true, nonzero numbers and "1", "t", "T", "TRUE", "true", "True"
//   date/autodate: DateTime (unparsable text is unset)
//   multiple select/relation/file: list of texts, empty ones dropped
//   json: RawJson ("" text = no value)
Result<Value> PrepareValue(const Field& f, const Value& in, ValueSource src = ValueSource::kInput);

class Record;

// The stored value of field `f` in column `column` of a statement's current row (npos: NULL), as
// a stored record holds it after its field's preparation; a failure gives "decode <field>: <cause>".
Error DecodeColumn(const Field& f, const RowView& row, size_t column, Value& out);

// One entry of a record's expansions: the related records one relation segment reached, each
// keeping its own collection and its own expansions.
struct Expansion {
  // The segment as written: a relation field, or "<collection>_via_<field>".
  std::string key;
  // Exported as a list (a multiple relation or a back-relation) rather than as one record.
  bool multiple = false;
  std::vector<Record> records;
};

// A record of one collection: one value per field, already prepared for its field.
class Record {
 public:
  explicit Record(CollectionPtr c);

  // A stored record from a result row: each column passes through its field's preparation;
  // a failure gives "decode <field>: <cause>".
  static Result<Record> FromRow(CollectionPtr c, const Row& row);
  // The same from a row of nullable texts (absent columns read as NULL).
  static Result<Record> FromTextRow(CollectionPtr c, const std::map<std::string, std::optional<std::string>, std::less<>>& row);

  const CollectionPtr& Collection() const { return c_; }
  std::string Id() const;
  void SetId(std::string id);
  bool IsNew() const { return new_; }
  void MarkAsNew() { new_ = true; }
  void MarkAsNotNew() { new_ = false; }

  // Null when the collection has no such field.
  const Value& Get(std::string_view field) const;
  // The value's printed form, but "" for null.
  std::string GetString(std::string_view field) const;
  // Prepares v for the field and stores it; names that are not fields are ignored (false).
  // A JSON field refuses database text that is not JSON.
  Result<bool> Set(std::string_view field, const Value& v, ValueSource src = ValueSource::kInput);
  // From a decoded JSON value: a JSON field keeps exactly that value; other fields prepare it.
  Result<bool> SetFromJSON(std::string_view field, const boost::json::value& v);

  // Makes this the stored record of collection `c` in the current row of a statement, read in
  // place: field i from the column at columns[i] (npos: NULL), each through its field's
  // preparation; a failure gives "decode <field>: <cause>". For scans that reuse one record.
  Error LoadRow(const CollectionPtr& c, const RowView& row, const std::vector<size_t>& columns);

  // The related records expanded onto this record (ExpandRecords), exported under "expand".
  const std::vector<Expansion>& Expansions() const { return expand_; }
  std::vector<Expansion>& Expansions() { return expand_; }

  // The record as apps see it: every non-hidden field plus collectionId and collectionName, and
  // its expansions, when it has any, under "expand" (each exported the same way).
  RecordMap PublicExport() const;
  // The same written into `out`, whose entries are reused when it holds an export of this
  // collection already (no allocation for a scan that exports every row into one map).
  void ExportInto(RecordMap& out) const;
  // Calls fn(name, value) for each entry of the public export, in key order, without building
  // it, and answers true. Answers false and calls nothing when only the built export is right: a
  // record with expansions, or a field named like collectionId or collectionName.
  template <class Fn>
  bool ForEachExported(Fn&& fn) const {
    if (!expand_.empty() || !exportOrder()) return false;
    for (int k : exportOrder_) {
      if (k == -1) {
        fn(std::string_view("collectionId"), exportId_);
      } else if (k == -2) {
        fn(std::string_view("collectionName"), exportName_);
      } else {
        fn(std::string_view(c_->fields[static_cast<size_t>(k)].name), values_[static_cast<size_t>(k)]);
      }
    }
    return true;
  }
  // Calls fn(name, text) for each entry of the public export of the stored record of `c` in the
  // current row of a statement (columns as for LoadRow), in key order, `text` being the entry's
  // printed form (PrintedForm of what LoadRow would decode), and answers true; a text lasts only
  // for its call. A field that stores plain text prints as its column, read in place, a stored
  // number straight from its value; the others are decoded into this record (whose values are then
  // unspecified until the next load) and printed into `scratch`. Answers false and calls nothing
  // when only the built export is right (as ForEachExported). A row that fails to decode fails
  // with LoadRow's error, hidden fields included, before anything is called.
  template <class Fn>
  Result<bool> ForEachExportedInRow(const CollectionPtr& c, const RowView& row, const std::vector<size_t>& columns,
                                    std::string& scratch, Fn&& fn) {
    if (c_ != c) c_ = c;
    expand_.clear();
    if (Error err = decodeNotInPlace(row, columns)) return err;
    if (!exportOrder()) return false;
    for (int k : exportOrder_) {
      if (k < 0) {
        fn(std::string_view(k == -1 ? "collectionId" : "collectionName"), std::string_view(k == -1 ? c_->id : c_->name));
        continue;
      }
      const auto i = static_cast<size_t>(k);
      std::string_view text;
      if (Error err = printColumn(i, row, columns[i], scratch, text)) return err;
      fn(std::string_view(c_->fields[i].name), text);
    }
    return true;
  }
  // Every column's stored value, hidden fields included.
  ColumnValues ColumnValueMap() const;

 private:
  CollectionPtr c_;
  std::vector<Value> values_;  // parallel to c_->fields
  std::vector<Expansion> expand_;
  // The public export's entries in key order, for ExportInto: a field index, or -1 for
  // collectionId and -2 for collectionName. Worked out for the collection `orderFor_`.
  mutable const kiln::db::Collection* orderFor_ = nullptr;
  mutable std::vector<int> exportOrder_;
  // Whether the export's names are all distinct, and its collectionId and collectionName values.
  mutable bool exportNamesDistinct_ = false;
  mutable Value exportId_;
  mutable Value exportName_;
  // Works out exportOrder_ for the record's collection, if not done yet; false when two entries
  // of the export share a name.
  bool exportOrder() const;
  // Decodes into values_ the fields of the row whose values never print from their columns (all
  // but plain texts and numbers), in field order, so the first failure is LoadRow's.
  Error decodeNotInPlace(const RowView& row, const std::vector<size_t>& columns);
  // The printed form of field i in `column` of the row: a plain text's column itself or a stored
  // number printed into `scratch`; else its value (decoded here for a text or number stored
  // otherwise, which cannot fail; left by decodeNotInPlace for the others) printed into `scratch`.
  Error printColumn(size_t i, const RowView& row, size_t column, std::string& scratch, std::string_view& text);
  bool new_ = true;
};

}  // namespace kiln::db
