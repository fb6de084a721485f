#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/db.h"
#include "kiln/db/record.h"

namespace kiln::db {

// The name an uploaded file is stored under: the client's name without any folder part, its base
// reduced to [A-Za-z0-9_-] (at most 100 bytes, "file" when nothing is left), "_", 10 random
// [a-z0-9] and, when the client's name has one, "." and its extension reduced to at most 10
// [a-z0-9]. The result is always one valid storage segment, whatever the client sent.
std::string UploadName(std::string_view clientName);

// A file sent for a file field, named in the submitted data by its stored name. The bytes are a
// view kept alive by `owner` (the request body), so a file is held in memory once.
struct NewFile {
  std::string name;  // the stored name (UploadName)
  std::string originalName;
  std::string_view data;
  std::shared_ptr<const void> owner;
};

// Submitted data with its modifiers resolved against a record. Keys are field names, or field
// names with a modifier: "+f" prepends and "f+" appends to a multiple select, relation or file
// field ("f-" removes the values, or the files by name); on a number field "f+" adds and "f-"
// subtracts; on a single select, relation or file field "+f" and "f+" set the (last) value and
// "f-" clears it when it is named. A plain key gives the base value, the record's value serves
// otherwise. Keys that name no field are dropped; the result holds plain field names only.
boost::json::object ResolveModifiers(const Record& current, const boost::json::object& data);

// The framework's record upsert form, in two steps so that a caller can look at the normalised
// record inside the write transaction before it is saved:
//   RecordUpsert form(stored or new record);
//   KILN_TRY(form.Load(resolvedData, newFiles));  // prepare: values normalised, nothing saved
//   KILN_TRY(form.Submit(db, ctx, check));         // save, in one write transaction
class RecordUpsert {
 public:
  explicit RecordUpsert(Record record);

  // Sets the submitted fields on a copy of the record, each value prepared for its field. Names
  // that are no fields are ignored, and so is `id` on a stored record. A file field keeps only
  // names the stored record holds and names of `files`; files the data does not name are dropped.
  Error Load(const boost::json::object& data, std::vector<NewFile> files);

  // The record as it will be saved (a new record has its id already).
  const Record& Prepared() const { return next_; }

  // Runs in the write transaction on the normalised record, right before anything is written;
  // an error rolls back and is Submit's result.
  using Check = std::function<Error(const Db& tx, const Record& prepared)>;

  // In one write transaction on ctx: `check`, each new file's size and sniffed type, the new
  // files written, the record validated and saved. New files are removed again when the
  // transaction rolls back; files the record no longer holds are deleted after the commit.
  Error Submit(const Db& db, const Context& ctx, const Check& check = {});

  // The saved record, after a successful Submit.
  const Record& Saved() const { return next_; }

 private:
  Record stored_;
  Record next_;
  std::vector<NewFile> files_;
};

}  // namespace kiln::db
