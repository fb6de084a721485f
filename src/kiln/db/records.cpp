/*
 * Reads, validates, saves and deletes the records of a collection as rows of its table. Lists are
 * streamed through EachRecord, which decodes row after row into one reused record, and FindRecords
 * and the lookups by a list of ids are built on it. SaveRecord sets dates, validates and writes
 * inside one transaction. DeleteRecord first settles the relations that point to a record, then
 * deletes its row, and leaves the file folders until the transaction has ended. Inserts and
 * updates end in InsertRow and UpdateRow, which keep their last statement text per thread.
 */
#include "kiln/db/records.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <set>
#include <system_error>

#include "kiln/core/parse.h"
#include "kiln/core/utf8.h"
#include "kiln/db/collections.h"
#include "kiln/db/db_internal.h"
#include "kiln/json/write.h"

namespace kiln::db {

namespace {

// Table and column names cannot be bound as parameters, so they are quoted into the SQL text here,
// while values travel as "{:name}" parameters.
std::string q(std::string_view ident) { return QuoteIdentUnchecked(ident); }

std::string selectFrom(const Collection& c) { return "SELECT " + q(c.name) + ".* FROM " + q(c.name); }

// Counts characters, not bytes, so the length limits mean the same in any script: "héllo" is 6
// bytes of UTF-8 but counts as 5. A decode that reports size 0 still moves one byte ahead, or the
// loop would not end.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto r = DecodeRune(s);
    s.remove_prefix(r.size == 0 ? 1 : r.size);
    ++n;
  }
  return n;
}

const Field* checkedField(const Collection& c, std::string_view column) { return c.FieldByName(column); }

}  // namespace

namespace detail {

std::string jsonArrayOf(const std::vector<std::string>& ids) {
  boost::json::array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  auto out = kiln::json::Write(a);
  return out.ok() ? *out : std::string("[]");
}

// Gives single and multiple fields one shape. A list comes back as it is, a non-empty string as a
// list of one, and an empty string, which means no choice, as an empty list. A value of another
// type also gives an empty list.
std::vector<std::string> listValue(const Value& v) {
  if (const auto* l = v.As<std::vector<std::string>>()) return *l;
  if (const auto* s = v.As<std::string>()) return s->empty() ? std::vector<std::string>{} : std::vector<std::string>{*s};
  return {};
}

}  // namespace detail

Result<Record> FindRecordById(const Db& db, const CollectionPtr& c, std::string_view id) {
  auto row = db.NewQuery(selectFrom(*c) + " WHERE " + q(c->name) + ".\"id\" = {:id} LIMIT 1")
                 .Bind("id", std::string(id))
                 .One();
  if (!row.ok()) return row.error();
  return Record::FromRow(c, *row);
}

Result<Record> FindRecordById(const Db& db, std::string_view collectionNameOrId, std::string_view id) {
  auto c = FindCollectionByNameOrId(db, collectionNameOrId);
  if (!c.ok()) return c.error();
  return FindRecordById(db, *c, id);
}

Result<std::vector<Record>> FindRecordsByIds(const Db& db, const CollectionPtr& c, const std::vector<std::string>& ids) {
  std::vector<Record> out;
  Error err = EachRecordByIds(db, c, ids, [&](Record& r) -> Error {
    // Moving out of r is fine although EachRecord reuses it, because LoadRow fills it again for
    // the next row.
    out.push_back(std::move(r));
    return {};
  });
  if (err) return err;
  return out;
}

namespace {

// Completes a select (`sql` holds its "SELECT ... FROM ..." and joins) with the filter, order and
// window, and binds its parameters and context.
Query selectQuery(const Db& db, std::string sql, const RecordSelect& sel) {
  if (!sel.where.empty()) sql += " WHERE " + sel.where;
  if (!sel.orderBy.empty()) sql += " ORDER BY " + sel.orderBy;
  if (sel.limit > 0) sql += fmt::format(" LIMIT {}", sel.limit);
  // SQLite accepts OFFSET only after a LIMIT, and a negative limit means none. With limit 0 and
  // offset 20 the text ends in " LIMIT -1 OFFSET 20", with limit 10 in " LIMIT 10 OFFSET 20".
  if (sel.offset > 0) sql += fmt::format("{} OFFSET {}", sel.limit > 0 ? "" : " LIMIT -1", sel.offset);
  Query query = db.NewQuery(std::move(sql));
  query.Bind(sel.params);
  if (sel.ctx) query.WithContext(*sel.ctx);
  return query;
}

}  // namespace

Error EachRecord(const Db& db, const CollectionPtr& c, const RecordSelect& sel,
                 const std::function<Error(Record&)>& fn) {
  // An empty RowTest tests false below, so no row is skipped.
  return EachRecord(db, c, sel, RowTest(), fn);
}

Error EachRecord(const Db& db, const CollectionPtr& c, const RecordSelect& sel, const RowTest& keep,
                 const std::function<Error(Record&)>& fn) {
  // A join can repeat a record once per matching joined row, hence DISTINCT. Selecting only the
  // collection's own columns keeps those of joined tables out of the result, where an equal name
  // could be taken for a field.
  std::string sql = sel.joins.empty() ? selectFrom(*c) : "SELECT DISTINCT " + q(c->name) + ".* FROM " + q(c->name) + " " + sel.joins;
  Query query = selectQuery(db, std::move(sql), sel);
  // Each row is decoded in place into one record; fn may keep or move what it needs.
  Record record(c);
  std::vector<size_t> columns;
  return query.EachView([&](const RowView& row) -> Error {
    // The first row settles which result column holds which field, and later rows reuse that by
    // index instead of comparing names again. With fields id, title and result columns title, id,
    // the vector is {1, 0}; a field without a column stays npos.
    if (columns.empty()) {
      columns.assign(c->fields.size(), std::string::npos);
      for (size_t i = 0; i < c->fields.size(); ++i) {
        for (size_t j = 0; j < row.size(); ++j) {
          if (row.Name(j) == c->fields[i].name) {
            columns[i] = j;
            break;
          }
        }
      }
    }
    if (keep) {
      auto kept = keep(c, row, columns);
      if (!kept.ok()) return kept.error();
      // Returning no error goes on to the next row; only an error ends the scan.
      if (!*kept) return {};
    }
    if (Error err = record.LoadRow(c, row, columns)) return err;
    return fn(record);
  });
}

Error EachRecordFields(const Db& db, const CollectionPtr& c, const RecordSelect& sel,
                       const std::vector<std::string>& fields, const std::function<Error(std::vector<Value>&)>& fn) {
  std::vector<const Field*> named;
  named.reserve(fields.size());
  std::string columns;
  for (const std::string& name : fields) {
    // Names are resolved to fields before they enter the SQL, so an unknown one fails here and not
    // as an SQL error. The Field pointers stay usable as long as the collection does.
    const Field* f = c->FieldByName(name);
    if (f == nullptr) return Error::New(fmt::format("no field {} in {}", name, c->name));
    named.push_back(f);
    if (!columns.empty()) columns += ", ";
    columns += q(c->name) + "." + q(f->name);
  }
  if (named.empty()) return Error::New("no fields to read");
  // With joins a record can come once per joined row: DISTINCT over the record's rowid as well, so
  // two records whose named fields agree still come once each.
  const size_t first = sel.joins.empty() ? 0 : 1;
  std::string sql = sel.joins.empty()
                        ? "SELECT " + columns + " FROM " + q(c->name)
                        : "SELECT DISTINCT " + q(c->name) + ".rowid, " + columns + " FROM " + q(c->name) + " " + sel.joins;
  Query query = selectQuery(db, std::move(sql), sel);
  // One vector serves the whole scan and is overwritten by the next row, so fn must copy or move
  // out what it wants to keep.
  std::vector<Value> values(named.size());
  return query.EachView([&](const RowView& row) -> Error {
    for (size_t i = 0; i < named.size(); ++i) {
      if (Error err = DecodeColumn(*named[i], row, first + i, values[i])) return err;
    }
    return fn(values);
  });
}

Result<std::vector<Record>> FindRecords(const Db& db, const CollectionPtr& c, const RecordSelect& sel) {
  std::vector<Record> out;
  Error err = EachRecord(db, c, sel, [&](Record& r) -> Error {
    out.push_back(std::move(r));
    return {};
  });
  if (err) return err;
  return out;
}

Error EachRecordByIds(const Db& db, const CollectionPtr& c, const std::vector<std::string>& ids,
                      const std::function<Error(Record&)>& fn) {
  // No ids means no rows, so the query is not run at all.
  if (ids.empty()) return {};
  RecordSelect sel;
  // IN tests membership, so an id given twice still yields its record once: for b, a, b the
  // callback sees a and then b.
  sel.where = q(c->name) + ".\"id\" IN (SELECT value FROM json_each({:ids}))";
  sel.orderBy = q(c->name) + ".\"id\"";
  sel.params.emplace("ids", detail::jsonArrayOf(ids));
  return EachRecord(db, c, sel, fn);
}

bool HasRecordIdForm(const Collection& c, std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  const Field* f = c.FieldByName("id");
  // Without a usable id field there are no limits or pattern to apply, so the default form
  // decides.
  if (f == nullptr || !f->IsIdField()) return IsRecordIdForm(id);
  if (!ValidUTF8(id)) return false;
  // The length is counted in characters and both bounds are inclusive. A maxLength of 0 or less
  // stands for kDefaultTextMax, as in validateValue.
  const auto n = static_cast<int64_t>(runeCount(id));
  if (n < f->minLength || n > (f->maxLength > 0 ? f->maxLength : kDefaultTextMax)) return false;
  if (f->pattern.empty()) return true;
  RE2 re(f->pattern, RE2::Quiet);
  // PartialMatch accepts a match anywhere in the id, so a pattern that must cover all of it needs
  // its own ^ and $. A pattern that does not compile turns down the id here, whereas validateValue
  // then skips the pattern test.
  return re.ok() && RE2::PartialMatch(id, re);
}

// ---- validation ----

namespace {

// There are two levels of outcome. An error means the check itself could not be done, such as a
// failed query; a message means the value is refused; an empty optional means it is accepted.
// Blank values are settled first, so an optional blank field skips its other limits.
Result<std::optional<std::string>> validateValue(const Db& db, const Field& f, const Value& v) {
  using Msg = std::optional<std::string>;
  const char* kBlank = "Cannot be blank.";
  switch (f.type) {
    case FieldType::kText:
    case FieldType::kEmail:
    case FieldType::kUrl:
    case FieldType::kEditor: {
      const std::string* s = v.As<std::string>();
      std::string text = s ? *s : std::string();
      // An empty optional text passes even with a minLength of 3; the minimum applies only once
      // something is entered.
      if (text.empty()) return f.required ? Msg(kBlank) : Msg();
      if (f.type == FieldType::kText) {
        size_t n = runeCount(text);
        int64_t max = f.maxLength > 0 ? f.maxLength : kDefaultTextMax;
        if (static_cast<int64_t>(n) > max) return Msg(fmt::format("Must be no more than {} characters.", max));
        if (f.minLength > 0 && static_cast<int64_t>(n) < f.minLength) {
          return Msg(fmt::format("Must be at least {} characters.", f.minLength));
        }
        if (!f.pattern.empty()) {
          RE2 re(f.pattern, RE2::Quiet);
          if (re.ok() && !RE2::PartialMatch(text, re)) return Msg("Invalid value format.");
        }
      } else if (f.type == FieldType::kEditor) {
        // The editor limit is in bytes of the stored text, unlike the text limit above, which is
        // in characters.
        if (f.maxSize > 0 && static_cast<int64_t>(text.size()) > f.maxSize) return Msg("Value is too large.");
      } else if (f.type == FieldType::kEmail) {
        auto at = text.find('@');
        if (at == std::string::npos || at == 0 || at + 1 >= text.size() || text.find('@', at + 1) != std::string::npos ||
            text.find(' ') != std::string::npos) {
          return Msg("Must be a valid email address.");
        }
      } else {
        if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) return Msg("Must be a valid url.");
      }
      return Msg();
    }
    case FieldType::kNumber: {
      const double* d = v.As<double>();
      double n = d ? *d : 0;
      // This has to come before the range tests: comparisons with NaN are false, so NaN would slip
      // past both the minimum and the maximum.
      if (!std::isfinite(n)) return Msg("Must be a finite number.");
      // Zero counts as blank, as does a value that is not a number. A required field thus refuses
      // 0, and an optional one accepts it even when minNumber is 5.
      if (n == 0) return f.required ? Msg(kBlank) : Msg();
      if (f.onlyInt && n != std::trunc(n)) return Msg("Must be a whole number.");
      if (f.minNumber && n < *f.minNumber) return Msg(fmt::format("Must be at least {}.", FormatFloat(*f.minNumber)));
      if (f.maxNumber && n > *f.maxNumber) return Msg(fmt::format("Must be no more than {}.", FormatFloat(*f.maxNumber)));
      return Msg();
    }
    case FieldType::kBool: {
      const bool* b = v.As<bool>();
      // For a bool, required means it must be true; false is treated as blank.
      return (f.required && !(b && *b)) ? Msg(kBlank) : Msg();
    }
    case FieldType::kDate:
    case FieldType::kAutodate: {
      const DateTime* d = v.As<DateTime>();
      // An autodate is not refused for being unset, since SaveRecord fills it and not the user.
      // The minimum and maximum below are likewise for plain dates only.
      if (!d || !d->set) return (f.required && f.type == FieldType::kDate) ? Msg(kBlank) : Msg();
      if (f.type == FieldType::kDate) {
        if (!f.minDate.empty()) {
          auto min = ParseDateTime(f.minDate);
          // Bounds are inclusive, and a bound that does not parse or is unset is not applied.
          if (min.ok() && min->set && d->time < min->time) return Msg("Date is too early.");
        }
        if (!f.maxDate.empty()) {
          auto max = ParseDateTime(f.maxDate);
          if (max.ok() && max->set && d->time > max->time) return Msg("Date is too late.");
        }
      }
      return Msg();
    }
    case FieldType::kSelect:
    case FieldType::kFile:
    case FieldType::kRelation: {
      auto list = detail::listValue(v);
      if (list.empty()) return f.required ? Msg(kBlank) : Msg();
      // A maxSelect of 0 or 1 both mean a single choice. The count is taken before duplicates are
      // removed, so a, a, b counts as 3 here.
      int64_t max = f.maxSelect > 1 ? f.maxSelect : 1;
      if (static_cast<int64_t>(list.size()) > max) return Msg(fmt::format("Select no more than {}.", max));
      if (f.type == FieldType::kRelation && f.minSelect > 0 && static_cast<int64_t>(list.size()) < f.minSelect) {
        return Msg(fmt::format("Select at least {}.", f.minSelect));
      }
      if (f.type == FieldType::kSelect) {
        for (const auto& s : list) {
          bool known = false;
          for (const auto& allowed : f.values) known = known || allowed == s;
          if (!known) return Msg("Invalid value.");
        }
      }
      if (f.type == FieldType::kRelation) {
        auto target = FindCollectionById(db, f.collectionId);
        if (!target.ok()) {
          // A missing target collection is reported on the field as a refusal, while other lookup
          // failures are passed on as errors.
          if (target.error().Is(ErrNoRows())) return Msg("The related collection does not exist.");
          return target.error();
        }
        // The query returns each record once, so the sizes can only be compared after duplicates
        // are gone. For a, a, b the set holds 2 ids and 2 records are expected; the raw list of 3
        // would be refused.
        std::set<std::string> unique(list.begin(), list.end());
        auto found = FindRecordsByIds(db, *target, std::vector<std::string>(unique.begin(), unique.end()));
        if (!found.ok()) return found.error();
        if (found->size() != unique.size()) return Msg("Failed to find all relation records with the provided ids.");
      }
      return Msg();
    }
    case FieldType::kJson: {
      const RawJson* j = v.As<RawJson>();
      std::string text = j ? j->text : std::string();
      std::string_view trimmed = TrimSpace(std::string_view(text));
      // Only these exact spellings count as blank after trimming, so "{ }" with a space inside is
      // a value. The size test below uses the untrimmed text.
      bool empty = trimmed.empty() || trimmed == "null" || trimmed == "\"\"" || trimmed == "[]" || trimmed == "{}";
      if (empty) return f.required ? Msg(kBlank) : Msg();
      if (f.maxSize > 0 && static_cast<int64_t>(text.size()) > f.maxSize) {
        return Msg(fmt::format("Must be less than {} bytes.", f.maxSize));
      }
      return Msg();
    }
  }
  return Msg();
}

}  // namespace

Error ValidateRecord(const Db& db, const Record& r) {
  ValidationErrors errs;
  for (const auto& f : r.Collection()->fields) {
    auto msg = validateValue(db, f, r.Get(f.name));
    // A failed check ends the validation at once, but refusals are gathered, so the caller gets
    // the messages of all refused fields together.
    if (!msg.ok()) return msg.error();
    if (*msg) errs.errors[f.name] = **msg;
  }
  if (!errs.errors.empty()) return NewValidationError("Failed to save record", std::move(errs));
  return {};
}

Error SaveRecord(const Db& db, Record& r) {
  return db.RunInTransaction([&](const Db& tx) -> Error {
    const bool isNew = r.IsNew();
    // The work is done on a copy, so a refused validation or a failed write leaves the caller's
    // record as it was, without a new id or changed dates.
    Record next = r;
    if (next.Id().empty()) {
      if (!isNew) return Error::New("a stored record needs an id", ErrorKind::kInvalid);
      next.SetId(NewRecordId());
    }
    // The time is read once, so the autodate fields set by one save carry the same moment.
    // onUpdate fields are set on a new record too. This comes before the validation and the column
    // map, so both see the new values.
    DateTime now = DateTime::From(Time::Now());
    for (const auto& f : next.Collection()->fields) {
      if (f.type == FieldType::kAutodate && ((isNew && f.onCreate) || f.onUpdate)) (void)next.Set(f.name, Value(now));
    }
    // Validating through tx lets relation checks find records written earlier in the same
    // transaction.
    KILN_TRY(ValidateRecord(tx, next));
    ColumnValues cols = next.ColumnValueMap();
    if (isNew) {
      KILN_TRY(InsertRow(tx, *next.Collection(), cols));
    } else {
      std::string id = next.Id();
      ColumnValues rest;
      for (auto& cv : cols) {
        // The id is the key of the WHERE clause and not a column to set. If no row has it any
        // more, UpdateRow returns ErrNoRows and the save fails.
        if (cv.first != "id") rest.push_back(std::move(cv));
      }
      KILN_TRY(UpdateRow(tx, *next.Collection(), id, rest));
    }
    next.MarkAsNotNew();
    r = std::move(next);
    return {};
  });
}

namespace {

// Deletes one record and, first, handles the relations that point to it. depth guards against
// cascades that loop through relation cycles.
Error deleteWithReferences(const Db& tx, const Record& r, int depth, std::vector<std::filesystem::path>& folders) {
  // The first record has depth 0, so a chain may cascade through 32 further levels. A row is
  // deleted only after its referrers, so two records that cascade to each other keep finding one
  // another until this error ends the delete.
  if (depth > 32) return Error::New("cascading delete is nested too deeply", ErrorKind::kInvalid);
  const CollectionPtr& c = r.Collection();
  const std::string id = r.Id();
  auto all = FindAllCollections(tx);
  if (!all.ok()) return all.error();
  for (const auto& other : *all) {
    for (const auto& f : other->fields) {
      if (f.type != FieldType::kRelation || f.collectionId != c->id) continue;
      RecordSelect sel;
      std::string col = q(other->name) + "." + q(f.name);
      // A multiple relation is stored as a JSON array and a single one as a plain id. json_each
      // fails on malformed JSON, so text that is not valid JSON is read as an empty array and
      // simply does not match.
      sel.where = f.IsMultiple() ? "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(" + col + ") THEN " + col +
                                       " ELSE '[]' END) WHERE value = {:id})"
                                 : col + " = {:id}";
      sel.params["id"] = id;
      // The referring records are loaded in full before the loop, so no statement is still reading
      // the table while its rows are changed or deleted.
      auto refs = FindRecords(tx, other, sel);
      if (!refs.ok()) return refs.error();
      for (auto& ref : *refs) {
        // A record that points to itself needs no handling, as the reference goes with its row.
        if (other->id == c->id && ref.Id() == id) continue;
        if (f.cascadeDelete) {
          KILN_TRY(deleteWithReferences(tx, ref, depth + 1, folders));
          continue;
        }
        auto remaining = detail::listValue(ref.Get(f.name));
        // With a, b, c stored and b deleted, a, c is written back. A required field that would end
        // up empty refuses the delete, and the error undoes what the transaction has done so far.
        std::erase(remaining, id);
        if (f.required && remaining.empty()) {
          return Error::New(fmt::format("The record is required by {}.{}.", other->name, f.name), ErrorKind::kConflict);
        }
        ColumnValues cols;
        auto set = ref.Set(f.name, Value(remaining));
        if (!set.ok()) return set.error();
        for (auto& cv : ref.ColumnValueMap()) {
          // Only the relation's column is written, straight through UpdateRow, so the referring
          // record is not validated and its autodate fields keep their values.
          if (cv.first == f.name) cols.push_back(std::move(cv));
        }
        KILN_TRY(UpdateRow(tx, *other, ref.Id(), cols));
      }
    }
  }
  // A cascaded record can already be gone when it was reached by another path, for example when Y
  // refers to both X and the deleted record. The statement then matches no row, which is not an
  // error.
  auto n = tx.NewQuery("DELETE FROM " + q(c->name) + " WHERE \"id\" = {:id}").Bind("id", id).Execute();
  if (!n.ok()) return n.error();
  folders.push_back(tx.StorageRoot() / c->id / id);
  return {};
}

bool safeSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\:") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

Error DeleteRecord(const Db& db, const Record& r) {
  if (r.Id().empty()) return Error::New("the record has no id", ErrorKind::kInvalid);
  return db.RunInTransaction([&](const Db& tx) -> Error {
    std::vector<std::filesystem::path> folders;
    KILN_TRY(deleteWithReferences(tx, r, 0, folders));
    // The folders are removed only once the transaction has ended without an error, since files
    // cannot be rolled back. The lambda holds its own copies because it may run after this
    // function's locals are gone.
    tx.OnComplete([folders, root = tx.StorageRoot()](const Error& err) {
      if (err) return;
      for (const auto& dir : folders) {
        // Only folders named by safe segments under the storage root are removed.
        auto rel = dir.lexically_relative(root);
        bool ok = !rel.empty();
        for (const auto& part : rel) ok = ok && safeSegment(part.string());
        if (!ok) continue;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);  // best effort: the rows are already gone
      }
    });
    return {};
  });
}

// ---- direct rows ----

namespace {

// The statement text of the last column set, per thread: a page writes thousands of rows with the
// same columns, and rebuilding (and re-checking) the text for each would cost more than the
// insert itself.
struct StatementMemo {
  std::string table;
  std::vector<std::string> columns;
  std::string sql;

  // Columns are compared in order, because the values are later passed by position; the same names
  // in another order are a miss. Only one statement is held, so writes that alternate between two
  // column sets rebuild it each time.
  bool matches(std::string_view t, const ColumnValues& cols) const {
    if (t != table || cols.size() != columns.size() || sql.empty()) return false;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].first != columns[i]) return false;
    }
    return true;
  }
  void remember(std::string_view t, const ColumnValues& cols, std::string text) {
    table = std::string(t);
    columns.clear();
    for (const auto& cv : cols) columns.push_back(cv.first);
    sql = std::move(text);
  }
};

// Column names go into the SQL text, so they must be fields of the collection. The callers run
// this only when the text is rebuilt, since a hit in the memo has the same table and names as a
// set that passed.
Error checkColumns(const Collection& c, const ColumnValues& columns) {
  for (const auto& cv : columns) {
    if (checkedField(c, cv.first) == nullptr) {
      return Error::New(fmt::format("unknown column {}", cv.first), ErrorKind::kInvalid);
    }
  }
  return {};
}

}  // namespace

Error InsertRow(const Db& db, const Collection& c, const ColumnValues& columns) {
  // InsertRow and UpdateRow each have their own memo: the same table and columns give different
  // statements. For columns a and b of t the text here is INSERT INTO "t" ("a","b") VALUES
  // ({:p0},{:p1}).
  thread_local StatementMemo memo;
  if (!memo.matches(c.name, columns)) {
    KILN_TRY(checkColumns(c, columns));
    std::string sql = "INSERT INTO " + q(c.name) + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ',';
      sql += q(columns[i].first);
    }
    sql += ") VALUES (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ',';
      sql += "{:p" + std::to_string(i) + "}";
    }
    sql += ')';
    memo.remember(c.name, columns, std::move(sql));
  }
  thread_local std::vector<const SqlValue*> values;
  // The vector is kept to reuse its memory, but the pointers in it belong to the previous call's
  // columns and must be dropped first.
  values.clear();
  for (const auto& cv : columns) values.push_back(&cv.second);
  auto n = detail::execPositional(db, memo.sql, values);
  return n.error();
}

Error UpdateRow(const Db& db, const Collection& c, std::string_view id, const ColumnValues& columns) {
  // An UPDATE with nothing to set is not valid SQL. This returns success without looking whether
  // the row exists.
  if (columns.empty()) return {};
  thread_local StatementMemo memo;
  if (!memo.matches(c.name, columns)) {
    KILN_TRY(checkColumns(c, columns));
    std::string sql = "UPDATE " + q(c.name) + " SET ";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ',';
      sql += q(columns[i].first);
      sql += "={:p" + std::to_string(i) + "}";
    }
    sql += " WHERE \"id\"={:id}";
    memo.remember(c.name, columns, std::move(sql));
  }
  std::vector<const SqlValue*> values;
  values.reserve(columns.size() + 1);
  for (const auto& cv : columns) values.push_back(&cv.second);
  // The id is the last placeholder in the text, so its value goes last. Only its address is
  // stored, so idValue has to live until the statement has run.
  SqlValue idValue{std::string(id)};
  values.push_back(&idValue);
  auto n = detail::execPositional(db, memo.sql, values);
  if (!n.ok()) return n.error();
  // An UPDATE that matches no row is no error to SQLite, so the count of changed rows is what
  // tells the caller that the id is missing.
  if (*n == 0) return ErrNoRows();
  return {};
}

}  // namespace kiln::db
