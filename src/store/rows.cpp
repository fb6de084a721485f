/*
 * Reads and writes rows of the store's own tables with SQL built from table and column names, and
 * holds the text and date helpers that go with them. A row read from the database becomes an
 * OwnRow marked as existing; saving it validates the values against the collection's fields and
 * then runs one INSERT or UPDATE, chosen by isNew. Names are quoted into the statement, while
 * values are bound as parameters.
 */
#include "store/rows.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "kiln/core/parse.h"
#include "kiln/core/utf8.h"
#include "kiln/db/collections.h"
#include "kiln/db/query.h"

namespace slot::store::detail {

namespace {

OwnRow fromRow(const db::Row& row) {
  OwnRow out;
  out.isNew = false;
  for (size_t i = 0; i < row.size(); ++i) {
    // The id stays out of the values: an update addresses the row by it and does not set it as a
    // column.
    if (row.Name(i) == "id") {
      out.id = row.At(i).AsText();
    } else {
      out.values.emplace(row.Name(i), row.At(i));
    }
  }
  return out;
}

// Counts decoded sequences, not bytes: "未同步" is 9 bytes and counts 3. A decode size of zero is
// taken as one byte, so the loop always moves on.
size_t countRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto r = kiln::DecodeRune(s);
    s.remove_prefix(r.size == 0 ? 1 : r.size);
    ++n;
  }
  return n;
}

// Only the ends are trimmed, so " [] " is empty but "[ ]" is not; 0 and false are not empty
// either.
bool emptyJSON(const db::SqlValue& v) {
  if (v.IsNull()) return true;
  const std::string t(kiln::TrimSpace(v.AsText()));
  return t.empty() || t == "null" || t == "\"\"" || t == "[]" || t == "{}";
}

// The value a column takes when a new row does not set it.
db::SqlValue emptyValue(const db::Field& f) {
  // These values still go through validateField, so a required field that a new row leaves out is
  // refused rather than filled in.
  switch (f.type) {
    case db::FieldType::kNumber:
    case db::FieldType::kBool:
      return int64_t{0};
    case db::FieldType::kJson:
      return nullptr;
    default:
      return f.IsMultiple() ? db::SqlValue("[]") : db::SqlValue("");
  }
}

// The framework's rules for the field kinds the own tables use.
void validateField(const db::Field& f, const db::SqlValue& v, db::ValidationErrors& errs) {
  switch (f.type) {
    case db::FieldType::kNumber: {
      // Zero counts as blank, so a required number cannot be 0. The finite test has to come before
      // the range test: NaN compares false with both bounds and would pass it.
      const double d = v.AsDouble();
      if (f.required && d == 0) {
        errs.errors[f.name] = "Cannot be blank.";
      } else if (!std::isfinite(d)) {
        errs.errors[f.name] = "Must be a finite number.";
      } else if (f.onlyInt && d != std::trunc(d)) {
        errs.errors[f.name] = "Must be an integer.";
      } else if ((f.minNumber && d < *f.minNumber) || (f.maxNumber && d > *f.maxNumber)) {
        errs.errors[f.name] = "Out of range.";
      }
      return;
    }
    case db::FieldType::kBool:
      // A required flag must be true, because false counts as blank.
      if (f.required && v.AsInt() == 0) errs.errors[f.name] = "Cannot be blank.";
      return;
    case db::FieldType::kJson: {
      if (f.required && emptyJSON(v)) {
        errs.errors[f.name] = "Cannot be blank.";
        return;
      }
      // An optional JSON column may be null, which has no text to measure or parse.
      if (v.IsNull()) return;
      const std::string text = v.AsText();
      // The size is in bytes and the limit itself still passes; a maxSize of 0 sets no limit here.
      if (f.maxSize > 0 && static_cast<int64_t>(text.size()) > f.maxSize) {
        errs.errors[f.name] = fmt::format("Must be less than {} bytes.", f.maxSize);
        return;
      }
      boost::system::error_code ec;
      (void)boost::json::parse(text, ec);
      // An empty text that is not null ends here too, as it is not a JSON document; an unset
      // optional column has to be null.
      if (ec) errs.errors[f.name] = "Must be valid JSON.";
      return;
    }
    default: {
      const std::string text = v.AsText();
      if (f.required && text.empty()) {
        errs.errors[f.name] = "Cannot be blank.";
        return;
      }
      if (f.type == db::FieldType::kText || f.type == db::FieldType::kEmail || f.type == db::FieldType::kUrl) {
        // Without a maxLength of its own the field gets the default limit, not an unlimited
        // length. The minimum is skipped for an empty text, so an optional field may stay blank.
        const int64_t max = f.maxLength > 0 ? f.maxLength : db::kDefaultTextMax;
        const auto n = static_cast<int64_t>(countRunes(text));
        if (n > max) {
          errs.errors[f.name] = fmt::format("Must be no more than {} character(s).", max);
        } else if (f.minLength > 0 && !text.empty() && n < f.minLength) {
          errs.errors[f.name] = fmt::format("Must be at least {} character(s).", f.minLength);
        }
      }
      return;
    }
  }
}

}  // namespace

// A column the row does not hold reads as "", the same as an empty one; Int gives 0 in that case.
std::string OwnRow::Text(std::string_view column) const {
  auto it = values.find(column);
  return it == values.end() ? std::string() : it->second.AsText();
}

int64_t OwnRow::Int(std::string_view column) const {
  auto it = values.find(column);
  return it == values.end() ? 0 : it->second.AsInt();
}

Result<OwnRow> findOwnRow(const db::Db& db, std::string_view table, std::string_view column,
                          std::string_view value) {
  // The doubled braces come out of the formatting as {:value}, the placeholder that Bind fills.
  auto row = db.NewQuery(fmt::format("SELECT * FROM {} WHERE {} = {{:value}} LIMIT 1", db::QuoteIdentUnchecked(table),
                                     db::QuoteIdentUnchecked(column)))
                 .Bind("value", value)
                 .One();
  if (!row.ok()) return row.error();
  return fromRow(*row);
}

Result<std::vector<OwnRow>> listOwnRows(const db::Db& db, std::string_view table) {
  std::vector<OwnRow> out;
  Error err = db.NewQuery(fmt::format("SELECT * FROM {} ORDER BY rowid", db::QuoteIdentUnchecked(table)))
                  .Each([&](const db::Row& row) -> Error {
                    out.push_back(fromRow(row));
                    return {};
                  });
  // An error part way through drops the rows already collected.
  if (err) return err;
  return out;
}

Error saveOwnRow(const db::Db& db, std::string_view table, OwnRow& row) {
  auto coll = db::FindCollectionByNameOrId(db, table);
  if (!coll.ok()) return coll.error();
  const db::Collection& c = **coll;

  // Errors are gathered by column over the whole row before failing, so the caller learns of every
  // bad column at once.
  db::ValidationErrors errs;
  for (const auto& [name, v] : row.values) {
    if (c.FieldByName(name) == nullptr) errs.errors[name] = "Unknown field.";
  }
  Columns all;
  for (const auto& f : c.fields) {
    if (f.IsIdField()) continue;
    auto it = row.values.find(f.name);
    if (it != row.values.end()) {
      all.emplace(f.name, it->second);
    } else if (row.isNew) {
      all.emplace(f.name, emptyValue(f));
    } else {
      continue;  // an existing row keeps the columns it does not set
    }
    // Only columns about to be written are checked: an update that holds just a status is not
    // judged on the others.
    validateField(f, all.at(f.name), errs);
  }
  if (!errs.errors.empty()) return db::NewValidationError("Failed to save record", std::move(errs));

  db::Params params;
  std::string sql;
  if (row.isNew) {
    // An id set by the caller is kept; a fresh one is made only when it is blank.
    const std::string id = row.id.empty() ? db::NewRecordId() : row.id;
    std::string cols = "\"id\"";
    std::string vals = "{:p_id}";
    params.emplace("p_id", id);
    size_t i = 0;
    // With columns a and b this builds ("id","a","b") and ({:p_id},{:p0},{:p1}). The name p_id
    // cannot meet a numbered one.
    for (const auto& [name, v] : all) {
      const std::string p = fmt::format("p{}", i++);
      cols += "," + db::QuoteIdentUnchecked(name);
      vals += ",{:" + p + "}";
      params.emplace(p, v);
    }
    sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", db::QuoteIdentUnchecked(c.name), cols, vals);
    auto n = db.NewQuery(sql).Bind(params).Execute();
    if (!n.ok()) return n.error();
    // Set only after the insert succeeded, so a failed row stays new and a later save inserts
    // again.
    row.id = id;
    row.isNew = false;
  } else {
    // With no column to set, the UPDATE would have an empty SET list, so this counts as saved.
    if (all.empty()) return {};
    std::string sets;
    size_t i = 0;
    for (const auto& [name, v] : all) {
      const std::string p = fmt::format("p{}", i++);
      if (!sets.empty()) sets += ",";
      sets += db::QuoteIdentUnchecked(name) + "={:" + p + "}";
      params.emplace(p, v);
    }
    params.emplace("p_id", row.id);
    sql = fmt::format("UPDATE {} SET {} WHERE \"id\"={{:p_id}}", db::QuoteIdentUnchecked(c.name), sets);
    auto n = db.NewQuery(sql).Bind(params).Execute();
    if (!n.ok()) return n.error();
  }
  // Hands the filled-in empty values back, so the caller's row holds what was written.
  for (auto& [name, v] : all) row.values[name] = v;
  return {};
}

Error requireSynced(const db::Db& db, const db::Collection& c) {
  auto row = findOwnRow(db, "slot_sync_collections", "slot_sync_collections_name", c.name);
  if (!row.ok()) return row.error();
  // A row with the right name but another collection id gives the same error as no row.
  if (row->Text("slot_sync_collections_collection_id") != c.id) return db::ErrNoRows();
  return {};
}

// Stops at sequence ends: "a未b" cut to 2 gives "a未", which is 4 bytes. A limit beyond the end
// returns the whole text.
std::string cutRunes(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < text.size(); ++n) {
    auto r = kiln::DecodeRune(text.substr(pos));
    pos += r.size == 0 ? 1 : r.size;
  }
  return std::string(text.substr(0, pos));
}

std::string formatDate(const kiln::Time& t) {
  if (t.IsZero()) return "";
  const auto c = t.ToCivil();
  // Fixed widths make text order equal to time order for four-digit years. The division cuts and
  // does not round: 1999999 ns gives .001.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanosecond / 1000000);
}

kiln::Time parseDate(std::string_view text) {
  if (text.empty()) return {};
  std::string s(text);
  // The column form differs from RFC 3339 only in the blank between date and time.
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  auto t = kiln::ParseRFC3339(s);
  return t.ok() ? *t : kiln::Time();
}

}  // namespace slot::store::detail
