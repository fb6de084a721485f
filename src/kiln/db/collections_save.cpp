/*
 * Validates collection definitions and writes them, keeping each collection's SQLite table in step
 * with its row in _collections. A save runs in one transaction: it finds the stored definition,
 * works on a copy of the caller's, checks it, lets syncSchema alter the table and then upserts the
 * row. Fields are paired between the old and new definitions by counterpart, which both the checks
 * and the schema change use, so they agree on what was renamed, added or dropped. Writes and
 * deletes mark the transaction as having changed collections, which turns later lookups in it away
 * from the cache.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "kiln/db/collections.h"
#include "kiln/core/ascii.h"
#include "kiln/db/db_internal.h"
#include "kiln/db/index_sql.h"
#include "kiln/db/value.h"

namespace kiln::db {

namespace {

// Accepts ASCII letters, digits and underscores only, with the underscore counted as a letter. So
// "2024_log" passes when letterFirst is false and fails when it is true, while "_log" passes both
// ways.
bool matchesName(std::string_view s, size_t maxLen, bool letterFirst) {
  if (s.empty() || s.size() > maxLen) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(letter || digit)) return false;
    if (i == 0 && letterFirst && !letter) return false;
  }
  return true;
}

// The field of `in` that holds the same column as f. Fields are matched by field id, except the
// primary key: every collection has exactly one, and a definition decoded over a shell may carry
// another field id for it, which must not drop and re-add the id column.
const Field* counterpart(const Collection& in, const Field& f) {
  if (f.IsIdField()) {
    for (const auto& g : in.fields) {
      if (g.IsIdField()) return &g;
    }
    return nullptr;
  }
  const Field* g = in.FieldById(f.id);
  // A primary key found under this id is no match, because f is an ordinary field here and the
  // key's column is paired only with another key.
  return (g && !g->IsIdField()) ? g : nullptr;
}

// Collection names, ids and field names reach SQL (always quoted) and ids reach file paths, so
// they are checked on every save, with or without validation.
void checkIdentifiers(const Collection& c, ValidationErrors& errs) {
  if (!matchesName(c.id, 100, false)) errs.errors["id"] = "Invalid collection id.";
  if (!matchesName(c.name, 255, false)) {
    errs.errors["name"] = "Invalid collection name.";
  } else {
    std::string lower = ToLowerASCII(c.name);
    // SQLite keeps the sqlite_ prefix for itself and compares table names without regard to case,
    // hence the lowered copy. The two full names would clash with tables that are not collections.
    if (lower.rfind("sqlite_", 0) == 0 || lower == "_collections" || lower == "_kiln_meta") {
      errs.errors["name"] = "Reserved collection name.";
    }
  }
  for (size_t i = 0; i < c.fields.size(); ++i) {
    if (!matchesName(c.fields[i].name, 100, true)) {
      errs.errors[fmt::format("fields.{}.name", i)] = "Invalid field name.";
    }
  }
}

// Parses every index statement and checks that it indexes this collection's own columns.
void checkIndexes(const Collection& c, ValidationErrors& errs, std::vector<IndexStatement>* out) {
  // Collects the index names seen so far in lower case. A statement reaches out only after passing
  // every check, in the order of c.indexes, and a refused one leaves a message under its position,
  // such as "indexes.1".
  std::set<std::string> names;
  for (size_t i = 0; i < c.indexes.size(); ++i) {
    std::string key = fmt::format("indexes.{}", i);
    auto st = ParseIndexStatement(c.indexes[i]);
    if (!st.ok()) {
      errs.errors[key] = "Invalid index statement.";
      continue;
    }
    if (ToLowerASCII(st->table) != ToLowerASCII(c.name)) {
      errs.errors[key] = "The index must be on the collection's own table.";
      continue;
    }
    bool ok = true;
    for (const auto& col : st->Columns()) {
      if (c.FieldByName(col) == nullptr) {
        errs.errors[key] = fmt::format("Unknown column {}.", col);
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    if (!names.insert(ToLowerASCII(st->name)).second) {
      errs.errors[key] = "Duplicate index name.";
      continue;
    }
    if (out) out->push_back(std::move(*st));
  }
}

// Messages are filed under key plus the member, so "fields.2" and "max" give "fields.2.max". A
// later message for the same member replaces the earlier one, and checking goes on, so several
// members can be reported at once.
void validateFieldSettings(const Db& db, const Collection& c, const Field& f, const std::string& key,
                           ValidationErrors& errs) {
  auto put = [&](std::string_view member, std::string msg) {
    errs.errors[member.empty() ? key : key + "." + std::string(member)] = std::move(msg);
  };
  if (!matchesName(f.name, 100, true)) put("name", "Invalid field name.");
  if (f.name == "collectionId" || f.name == "collectionName" || f.name == "expand") {
    put("name", "Reserved field name.");
  }
  if (f.id.empty()) put("id", "Missing field id.");
  switch (f.type) {
    case FieldType::kText:
      // A maxLength of 0 is left out of the comparison: a minimum of 5 with a maximum of 0 passes,
      // while 5 with 3 is refused.
      if (f.minLength < 0 || f.maxLength < 0 || (f.maxLength > 0 && f.minLength > f.maxLength)) {
        put("max", "Invalid length limits.");
      }
      if (!f.pattern.empty()) {
        // Compiled only to learn whether the pattern parses; the Quiet option keeps RE2 from
        // logging a bad one.
        RE2 re(f.pattern, RE2::Quiet);
        if (!re.ok()) put("pattern", "Invalid pattern.");
      }
      if (f.primaryKey && f.name != "id") put("primaryKey", "Only the id field can be the primary key.");
      break;
    case FieldType::kNumber:
      // Both limits are optional, so they are compared only when both are set; equal limits pass.
      if (f.minNumber && f.maxNumber && *f.minNumber > *f.maxNumber) put("max", "Invalid number limits.");
      break;
    case FieldType::kDate:
      if (!f.minDate.empty() && !ParseDateTime(f.minDate).ok()) put("min", "Invalid date.");
      if (!f.maxDate.empty() && !ParseDateTime(f.maxDate).ok()) put("max", "Invalid date.");
      break;
    case FieldType::kSelect:
      if (f.values.empty()) put("values", "At least one value is required.");
      if (f.maxSelect < 0) put("maxSelect", "Must not be negative.");
      break;
    case FieldType::kFile:
      if (f.maxSelect < 0 || f.maxSize < 0) put("maxSelect", "Must not be negative.");
      break;
    case FieldType::kRelation: {
      if (f.maxSelect < 0 || f.minSelect < 0) put("maxSelect", "Must not be negative.");
      if (f.collectionId.empty()) {
        put("collectionId", "Missing target collection.");
      } else if (f.collectionId != c.id) {
        auto target = FindCollectionById(db, f.collectionId);
        if (!target.ok()) {
          put("collectionId", "The target collection does not exist.");
        } else if (!(*target)->IsBase()) {
          put("collectionId", "The target collection must be a base collection.");
        }
      }
      break;
    }
    case FieldType::kEditor:
    case FieldType::kJson:
      if (f.maxSize < 0) put("maxSize", "Must not be negative.");
      break;
    default:
      break;
  }
}

// Gathers all messages before returning, so one refused save can show several problems. With old
// null the collection is taken as new and the rules on changed types, relation targets and system
// fields do not apply. Only a failure to list the collections ends it early.
Error validate(const Db& db, const Collection& c, const Collection* old) {
  ValidationErrors errs;
  checkIdentifiers(c, errs);
  if (c.type != kCollectionTypeBase) errs.errors["type"] = "Only base collections are supported.";
  if (!c.system && !c.name.empty() && c.name[0] == '_') {
    errs.errors["name"] = "Only system collections may begin with an underscore.";
  }
  // The comparison ignores case, so a system collection may change the case of its name but
  // nothing else in it.
  if (old && old->system && ToLowerASCII(old->name) != ToLowerASCII(c.name)) {
    errs.errors["name"] = "System collections cannot be renamed.";
  }
  // Skipped when the name already has a message, which keeps that message and saves the listing.
  if (!errs.errors.count("name")) {
    auto all = FindAllCollections(db);
    if (!all.ok()) return all.error();
    for (const auto& other : *all) {
      // The collection's own stored row is passed over by id, otherwise every update would collide
      // with itself. Case is ignored because SQLite would treat "Posts" and "posts" as one table.
      if (other->id != c.id && ToLowerASCII(other->name) == ToLowerASCII(c.name)) {
        errs.errors["name"] = "The collection name is already taken.";
      }
    }
  }
  int idFields = 0;
  std::set<std::string> names, ids;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    std::string key = fmt::format("fields.{}", i);
    validateFieldSettings(db, c, f, key, errs);
    if (f.IsIdField()) ++idFields;
    // Column names ignore case in SQLite, so "Title" and "title" count as duplicates. Field ids
    // are compared exactly.
    if (!names.insert(ToLowerASCII(f.name)).second) errs.errors[key + ".name"] = "Duplicate field name.";
    if (!ids.insert(f.id).second) errs.errors[key + ".id"] = "Duplicate field id.";
    if (old) {
      // Compares the field with the stored one holding the same column. A field without a
      // counterpart is an addition and may have any type.
      if (const Field* prev = counterpart(*old, f)) {
        if (prev->type != f.type) errs.errors[key + ".type"] = "The field type cannot be changed.";
        if (prev->type == FieldType::kRelation && f.type == FieldType::kRelation &&
            prev->collectionId != f.collectionId) {
          errs.errors[key + ".collectionId"] = "The relation target cannot be changed.";
        }
        if (prev->system && prev->name != f.name) errs.errors[key + ".name"] = "System fields cannot be renamed.";
      }
    }
  }
  const Field* idField = c.FieldByName("id");
  // Counting the key fields is not enough: the field found under the name id must itself be the
  // key.
  if (idFields != 1 || idField == nullptr || !idField->IsIdField()) {
    errs.errors["fields"] = "The collection needs exactly one primary-key text field named id.";
  }
  if (old) {
    // Runs the pairing the other way round, from stored fields to new ones, which is how a removed
    // field shows up.
    for (const auto& prev : old->fields) {
      if (prev.system && counterpart(c, prev) == nullptr) {
        errs.errors["fields"] = fmt::format("The system field {} cannot be removed.", prev.name);
      }
    }
  }
  // Only the messages are wanted here; save calls this again to get the parsed statements.
  checkIndexes(c, errs, nullptr);
  if (!errs.errors.empty()) return NewValidationError("invalid collection", std::move(errs));
  return {};
}

Error exec(const Db& tx, const std::string& sql) { return tx.NewQuery(sql).Execute().error(); }

std::string q(std::string_view ident) { return QuoteIdentUnchecked(ident); }

// Brings the table in line with the new definition, inside the save's transaction. Columns are
// matched by field id, so a renamed field keeps its data.
Error syncSchema(const Db& tx, const Collection* old, const Collection& c, const std::vector<IndexStatement>& idx) {
  // With no stored definition the table is created in field order and the indexes follow, as they
  // need its columns. The rest of the function handles an existing table, where the order of steps
  // matters: old indexes go first, then the table and column names change, columns are dropped and
  // added, values are converted and the indexes come back last.
  if (old == nullptr) {
    std::string sql = "CREATE TABLE " + q(c.name) + " (";
    for (size_t i = 0; i < c.fields.size(); ++i) {
      if (i) sql += ", ";
      sql += q(c.fields[i].name) + " " + c.fields[i].ColumnDefinition();
    }
    sql += ")";
    KILN_TRY(exec(tx, sql));
    for (const auto& st : idx) KILN_TRY(exec(tx, st.Render(c.name)));
    return {};
  }

  // These point into old->fields and c.fields, so neither list may change while the function runs.
  // One field can be in both renamed and remultiplied.
  std::vector<const Field*> dropped, added;
  std::vector<std::pair<const Field*, const Field*>> renamed, remultiplied;
  for (const auto& prev : old->fields) {
    // No new field claims this column, so it will be dropped together with its data.
    if (counterpart(c, prev) == nullptr) dropped.push_back(&prev);
  }
  for (const auto& f : c.fields) {
    const Field* prev = counterpart(*old, f);
    if (prev == nullptr) {
      added.push_back(&f);
      continue;
    }
    if (prev->name != f.name) renamed.emplace_back(prev, &f);
    if (prev->IsMultiple() != f.IsMultiple()) remultiplied.emplace_back(prev, &f);
  }
  // An exact comparison, so a change from "posts" to "Posts" also counts as a rename.
  bool tableRenamed = old->name != c.name;
  bool rebuildIndexes = old->indexes != c.indexes || tableRenamed || !dropped.empty() || !renamed.empty();

  if (rebuildIndexes) {
    // DROP COLUMN fails on an indexed column, and renames leave index texts stale: drop first.
    for (const auto& text : old->indexes) {
      auto st = ParseIndexStatement(text);
      if (st.ok()) KILN_TRY(exec(tx, "DROP INDEX IF EXISTS " + q(st->name)));
    }
  }
  if (tableRenamed) {
    // Through a temporary name, so a change of case only is a rename too.
    std::string tmp = "_kiln_tmp_" + c.id;
    KILN_TRY(exec(tx, "ALTER TABLE " + q(old->name) + " RENAME TO " + q(tmp)));
    KILN_TRY(exec(tx, "ALTER TABLE " + q(tmp) + " RENAME TO " + q(c.name)));
  }
  // From here on the table has its new name, so the statements below must not use old->name.
  const std::string table = q(c.name);
  // Renames go through temporary names so that swapped names cannot collide.
  for (const auto& [prev, f] : renamed) {
    KILN_TRY(exec(tx, "ALTER TABLE " + table + " RENAME COLUMN " + q(prev->name) + " TO " + q("_kiln_tmp_" + f->id)));
  }
  for (const auto& [prev, f] : renamed) {
    KILN_TRY(exec(tx, "ALTER TABLE " + table + " RENAME COLUMN " + q("_kiln_tmp_" + f->id) + " TO " + q(f->name)));
  }
  // Drops come before additions, so a new field may take the name of one just removed.
  for (const Field* f : dropped) KILN_TRY(exec(tx, "ALTER TABLE " + table + " DROP COLUMN " + q(f->name)));
  for (const Field* f : added) {
    KILN_TRY(exec(tx, "ALTER TABLE " + table + " ADD COLUMN " + q(f->name) + " " + f->ColumnDefinition()));
  }
  // The column already has its new name here, so f->name is used rather than prev->name.
  for (const auto& [prev, f] : remultiplied) {
    std::string col = q(f->name);
    if (f->IsMultiple()) {
      // Single values become lists: an empty text turns into [], abc into ["abc"], and a text that
      // is already a JSON array stays. The json_valid test guards json_type, which raises an error
      // on malformed JSON.
      KILN_TRY(exec(tx, "UPDATE " + table + " SET " + col + " = CASE WHEN " + col + " = '' THEN '[]' WHEN json_valid(" +
                            col + ") AND json_type(" + col + ") = 'array' THEN " + col + " ELSE json_array(" + col +
                            ") END"));
    } else {
      // Lists become single values by keeping the last element, which '$[#-1]' addresses:
      // ["a","b"] gives b. An empty array has no last element, so the NULL becomes an empty text.
      // Values that are not arrays stay as they are.
      KILN_TRY(exec(tx, "UPDATE " + table + " SET " + col + " = CASE WHEN json_valid(" + col + ") AND json_type(" + col +
                            ") = 'array' THEN COALESCE(json_extract(" + col + ", '$[#-1]'), '') ELSE " + col + " END"));
    }
  }
  if (rebuildIndexes) {
    // Created last, when the columns they name exist under their final names.
    for (const auto& st : idx) KILN_TRY(exec(tx, st.Render(c.name)));
  }
  return {};
}

// Works on the copy next and hands it back only after the writes succeed, so a refused save leaves
// the caller's collection as it was, apart from a newly made id.
Error save(const Db& db, Collection& c, bool withValidation) {
  return db.RunInTransaction([&](const Db& tx) -> Error {
    CollectionPtr old;
    if (c.id.empty()) {
      c.id = "pbc_" + NewRecordId();
    } else {
      // An id without a stored row is no error: old stays null and the collection is created under
      // that id. Any other lookup failure stops the save, as it must not be mistaken for a new
      // collection.
      auto found = FindCollectionById(tx, c.id);
      if (found.ok()) {
        old = *found;
      } else if (!found.error().Is(ErrNoRows())) {
        return found.error();
      }
    }
    Collection next = c;
    if (old && old->name != next.name) {
      // A rename moves the stored index texts along: their ON table becomes the new name.
      for (auto& text : next.indexes) {
        auto st = ParseIndexStatement(text);
        // Only statements on the old table are moved. One that names another table or does not
        // parse is left unchanged for checkIndexes to refuse.
        if (st.ok() && ToLowerASCII(st->table) == ToLowerASCII(old->name)) {
          auto renamed = RenameIndexTable(text, next.name);
          if (renamed.ok()) text = *renamed;
        }
      }
    }
    if (withValidation) {
      KILN_TRY(validate(tx, next, old.get()));
    }
    // Repeated even after full validation, because the SQL below is built from these names and the
    // call also fills idx for syncSchema.
    ValidationErrors errs;
    checkIdentifiers(next, errs);
    std::vector<IndexStatement> idx;
    checkIndexes(next, errs, &idx);
    if (!errs.errors.empty()) return NewValidationError("invalid collection", std::move(errs));

    // Read once, so a new collection has equal created and updated times.
    std::string now = DateTime::From(Time::Now()).String();
    if (!old) next.created = now;
    // The stored creation time wins over whatever the caller passed in.
    if (old) next.created = old->created;
    next.updated = now;
    KILN_TRY(syncSchema(tx, old.get(), next, idx));
    KILN_TRY(tx.NewQuery(
                   "INSERT INTO _collections (id, name, definition, created, updated) "
                   "VALUES ({:id}, {:name}, {:definition}, {:created}, {:updated}) "
                   "ON CONFLICT(id) DO UPDATE SET name = excluded.name, definition = excluded.definition, "
                   "updated = excluded.updated")
                 .Bind({{"id", next.id},
                        {"name", next.name},
                        {"definition", next.ToJSONText()},
                        {"created", next.created},
                        {"updated", next.updated}})
                 .Execute()
                 .error());
    // Makes useCache send later lookups in this transaction to the table, where the new row can be
    // seen.
    detail::DbParts::tx(tx)->collectionsChanged = true;
    c = std::move(next);
    return {};
  });
}

}  // namespace

Error SaveCollection(const Db& db, Collection& c) { return save(db, c, true); }

Error SaveNoValidateCollection(const Db& db, Collection& c) { return save(db, c, false); }

// Changes nothing and opens no transaction of its own. An empty or unknown id is checked as a new
// collection.
Error ValidateCollection(const Db& db, const Collection& c) {
  CollectionPtr old;
  if (!c.id.empty()) {
    auto found = FindCollectionById(db, c.id);
    if (found.ok()) old = *found;
  }
  return validate(db, c, old.get());
}

Error ValidateField(const Db& db, const Collection& c, const Field& f) {
  ValidationErrors errs;
  // There is no position in a list here, so messages are filed under the field's name, for example
  // "title.max", or under "field" when it has none.
  validateFieldSettings(db, c, f, f.name.empty() ? "field" : f.name, errs);
  if (!errs.errors.empty()) return NewValidationError("invalid field", std::move(errs));
  return {};
}

Error DeleteCollection(const Db& db, const Collection& c) {
  std::string id = c.id;
  std::filesystem::path folder = db.StorageRoot() / id;
  return db.RunInTransaction([&](const Db& tx) -> Error {
    auto found = FindCollectionById(tx, id);
    if (!found.ok()) return found.error();
    // The checks below use the stored row rather than the caller's object, whose system flag or
    // name may be out of date.
    const Collection& stored = **found;
    if (stored.system) return Error::New("System collections cannot be deleted.", ErrorKind::kInvalid);
    auto all = FindAllCollections(tx);
    if (!all.ok()) return all.error();
    for (const auto& other : *all) {
      // A relation from the collection to itself does not block deletion, as it disappears with
      // the table.
      if (other->id == stored.id) continue;
      for (const auto& f : other->fields) {
        if (f.type == FieldType::kRelation && f.collectionId == stored.id) {
          return Error::New(fmt::format("The collection is referenced by {}.{}.", other->name, f.name),
                            ErrorKind::kInvalid);
        }
      }
    }
    // SQLite removes a table's indexes along with it, so they need no statements of their own.
    KILN_TRY(exec(tx, "DROP TABLE IF EXISTS " + q(stored.name)));
    KILN_TRY(tx.NewQuery("DELETE FROM _collections WHERE id = {:id}").Bind("id", stored.id).Execute().error());
    detail::DbParts::tx(tx)->collectionsChanged = true;
    // File removal cannot be rolled back, so it waits for the outcome and is skipped on an error.
    // The path is captured by value because the callback outlives this function body.
    tx.OnComplete([folder](const Error& err) {
      if (err) return;
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);  // best effort: the definition is already gone
    });
    return {};
  });
}

}  // namespace kiln::db
