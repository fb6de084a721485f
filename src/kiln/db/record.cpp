/*
 * Converts record values between field types, database rows, JSON and export maps. A Record keeps
 * one value per field in values_, at the same index as the field in its collection, and
 * PrepareValue brings incoming values to the form the field type stores. Rows come in through
 * FromRow, FromTextRow or LoadRow, and go back to the database through ColumnValueMap. For output
 * there is PublicExport, ExportInto, which can reuse a map, and printColumn, which prints one
 * field of a live row and needs decodeNotInPlace to have run for that row first.
 */
#include "kiln/db/record.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <cstdlib>

#include "kiln/core/parse.h"
#include "kiln/json/write.h"

namespace kiln::db {

namespace json = boost::json;

namespace {

// Compact JSON with this system's number rules; NaN and infinities have no JSON form and become null.
std::string compactJSON(const json::value& v) {
  auto out = kiln::json::Write(v);
  return out.ok() ? *out : std::string("null");
}

// JSON is serialised whole, so a JSON string keeps its quotes here; singleOf goes through listOf
// instead and gets the bare string.
std::string textOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kJson:
      return compactJSON(*v.As<json::value>());
    default:
      return PrintedForm(v);
  }
}

// Does not fail: null, lists, dates and unreadable text all count as 0.
double numberOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return *v.As<bool>() ? 1 : 0;
    case Value::Kind::kInt:
      return static_cast<double>(*v.As<int64_t>());
    case Value::Kind::kDouble:
      return *v.As<double>();
    case Value::Kind::kText: {
      const std::string& s = *v.As<std::string>();
      // strtod needs a terminated string, which the trimmed view is not, hence the copy.
      std::string t(TrimSpace(std::string_view(s)));
      if (t.empty()) return 0;
      char* end = nullptr;
      double d = std::strtod(t.c_str(), &end);
      // The whole text must be a number: " 12.5 " gives 12.5, while "12px" gives 0 and not 12.
      return (end && *end == '\0') ? d : 0;
    }
    default:
      return 0;
  }
}

bool boolOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return *v.As<bool>();
    case Value::Kind::kInt:
      return *v.As<int64_t>() != 0;
    case Value::Kind::kDouble:
      return *v.As<double>() != 0;
    case Value::Kind::kText: {
      auto b = ParseBool(*v.As<std::string>());
      // Text that ParseBool cannot read counts as false.
      return b.value_or(false);
    }
    default:
      return false;
  }
}

// Drops empty strings but keeps order and duplicates. Null gives an empty list, and a single value
// gives a list of one.
std::vector<std::string> listOf(const Value& v) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (!s.empty()) out.push_back(std::move(s));
  };
  switch (v.kind()) {
    case Value::Kind::kNull:
      break;
    case Value::Kind::kTextList:
      for (const auto& s : *v.As<std::vector<std::string>>()) add(s);
      break;
    case Value::Kind::kJson: {
      const json::value& j = *v.As<json::value>();
      if (j.is_array()) {
        for (const auto& e : j.get_array()) add(e.is_string() ? std::string(e.get_string()) : PrintedForm(e));
      } else {
        add(PrintedForm(j));
      }
      break;
    }
    case Value::Kind::kText: {
      const std::string& s = *v.As<std::string>();
      // Multiple values are stored as JSON array text, and this is how they are read back:
      // ["a","","b"] gives a and b. Text such as [x does not parse and stays a single entry. The
      // recursion goes one level deep, since the value passed on is of the JSON kind.
      if (!s.empty() && s.front() == '[') {
        boost::system::error_code ec;
        json::value j = json::parse(s, ec);
        if (!ec && j.is_array()) return listOf(Value::Json(std::move(j)));
      }
      add(s);
      break;
    }
    default:
      add(PrintedForm(v));
  }
  return out;
}

// Lists and JSON arrays give their first non-empty entry, or empty text when there is none. Text
// is not searched for an array, so ["a"] given as text stays whole.
std::string singleOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kTextList:
    case Value::Kind::kJson: {
      auto l = listOf(v);
      return l.empty() ? std::string() : l.front();
    }
    default:
      return textOf(v);
  }
}

}  // namespace

// Brings a value to the form its field type stores. Unusable input for numbers, bools and dates
// turns into 0, false or a default date without an error. The one failure is text in a JSON field
// that comes from the database and does not parse.
Result<Value> PrepareValue(const Field& f, const Value& in, ValueSource src) {
  switch (f.type) {
    case FieldType::kText:
    case FieldType::kEmail:
    case FieldType::kUrl:
    case FieldType::kEditor:
      return Value(textOf(in));
    case FieldType::kNumber:
      return Value(numberOf(in));
    case FieldType::kBool:
      return Value(boolOf(in));
    case FieldType::kDate:
    case FieldType::kAutodate: {
      if (const DateTime* d = in.As<DateTime>()) return Value(*d);
      if (const std::string* s = in.As<std::string>()) {
        auto d = ParseDateTime(*s);
        return Value(d.ok() ? *d : DateTime{});
      }
      return Value(DateTime{});
    }
    case FieldType::kSelect:
    case FieldType::kFile:
    case FieldType::kRelation:
      // The same input gives a list or a single string depending on the field, so a multiple field
      // given the text a holds a list with one entry.
      if (f.IsMultiple()) return Value(listOf(in));
      return Value(singleOf(in));
    case FieldType::kJson: {
      switch (in.kind()) {
        case Value::Kind::kNull:
          // Empty raw text means no value, which is not the same as the JSON text null.
          return Value(RawJson{});
        case Value::Kind::kRawJson:
          return in;
        case Value::Kind::kText: {
          const std::string& s = *in.As<std::string>();
          if (s.empty()) return Value(RawJson{});
          // Text that is JSON is kept byte for byte: callers store pre-encoded documents, and a
          // required field tells "{}" (empty) from "{ }" (not empty) by the text itself.
          boost::system::error_code ec;
          (void)json::parse(s, ec);
          if (!ec) return Value(RawJson{s});
          // The source decides what unparsable text means. From a caller, abc is taken as a plain
          // string and stored as "abc" with quotes; in a stored column it is an error.
          if (src == ValueSource::kDatabase) {
            return Error::New(fmt::format("invalid JSON: {}", ec.message()), ErrorKind::kInvalid);
          }
          return Value(RawJson{compactJSON(json::value(s))});
        }
        default:
          return Value(RawJson{compactJSON(ToJSON(in))});
      }
    }
  }
  // Reached only for a field type the switch does not list, whose value passes through unchanged.
  return in;
}

// The collection must not be null. Each field starts at its type's empty value, such as 0 or
// false, and values_ gets its full length here, which FromRow and FromTextRow need to assign by
// index.
Record::Record(CollectionPtr c) : c_(std::move(c)) {
  values_.reserve(c_->fields.size());
  for (const auto& f : c_->fields) {
    auto v = PrepareValue(f, Value());
    values_.push_back(v.ok() ? std::move(*v) : Value());
  }
}

Result<Record> Record::FromRow(CollectionPtr c, const Row& row) {
  Record r(std::move(c));
  const auto& fields = r.c_->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Columns are matched by name, not position. One the row lacks is decoded like a NULL, so a
    // partial select leaves the field at its empty value.
    const SqlValue* sv = row.Find(fields[i].name);
    Value in;
    if (sv) {
      switch (sv->kind()) {
        case SqlValue::Kind::kNull:
          break;
        case SqlValue::Kind::kInt:
          in = Value(sv->AsInt());
          break;
        case SqlValue::Kind::kDouble:
          in = Value(sv->AsDouble());
          break;
        case SqlValue::Kind::kText:
          in = Value(*sv->TextPtr());
          break;
      }
    }
    auto v = PrepareValue(fields[i], in, ValueSource::kDatabase);
    if (!v.ok()) return Wrap(fmt::format("decode {}", fields[i].name), v.error());
    r.values_[i] = std::move(*v);
  }
  // Cleared only after every field has decoded; a failed row returns an error and no record.
  r.new_ = false;
  return r;
}

namespace {

// The double a number field's integer or real column decodes to (what PrepareValue makes of it);
// nullopt for any other field or storage.
std::optional<double> storedNumber(const Field& f, const ColumnView& col) {
  if (f.type != FieldType::kNumber) return std::nullopt;
  if (col.kind() == SqlValue::Kind::kInt) return static_cast<double>(col.AsInt());
  if (col.kind() == SqlValue::Kind::kDouble) return col.AsDouble();
  return std::nullopt;
}

}  // namespace

// Does for one column of a live row what FromRow does for a copied one. A column of npos means the
// statement does not have it, and the field decodes as if NULL. On an error out keeps its previous
// value.
Error DecodeColumn(const Field& f, const RowView& row, size_t column, Value& out) {
  Value in;
  if (column != std::string::npos) {
    const ColumnView col = row.At(column);
    if (col.kind() == SqlValue::Kind::kText && f.StoresPlainText()) {
      // What PrepareValue would make of it, without the two copies on the way.
      out.SetText(*col.TextPtr());
      return {};
    }
    if (const std::optional<double> d = storedNumber(f, col)) {
      out = Value(*d);
      return {};
    }
    switch (col.kind()) {
      case SqlValue::Kind::kNull:
        break;
      case SqlValue::Kind::kInt:
        in = Value(col.AsInt());
        break;
      case SqlValue::Kind::kDouble:
        in = Value(col.AsDouble());
        break;
      case SqlValue::Kind::kText:
        in = Value(*col.TextPtr());
        break;
    }
  }
  auto v = PrepareValue(f, in, ValueSource::kDatabase);
  if (!v.ok()) return Wrap(fmt::format("decode {}", f.name), v.error());
  out = std::move(*v);
  return {};
}

// Refills this record so that one object can serve many rows. columns needs an entry for each
// field, in field order. After an error the record is a mix: fields before the failing one hold
// the new row, while the failing one and those after it keep their former values.
Error Record::LoadRow(const CollectionPtr& c, const RowView& row, const std::vector<size_t>& columns) {
  if (c_ != c) c_ = c;
  // Expansions belong to the record loaded before and would otherwise show up in this row's
  // export.
  expand_.clear();
  const auto& fields = c_->fields;
  values_.resize(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (Error err = DecodeColumn(fields[i], row, columns[i], values_[i])) return err;
  }
  new_ = false;
  return {};
}

namespace {

// Whether the field's values can print straight from their columns: a plain text as stored, a
// stored number as the double it decodes to. Neither can fail to decode.
bool printsFromColumn(const Field& f) { return f.StoresPlainText() || f.type == FieldType::kNumber; }

}  // namespace

// Run this for each row before printColumn, which for these fields prints values_ as it finds it.
// The skipped fields are not touched, so their entries may still hold an earlier row's values.
Error Record::decodeNotInPlace(const RowView& row, const std::vector<size_t>& columns) {
  const auto& fields = c_->fields;
  values_.resize(fields.size());
  // Every other field, hidden ones too, in field order: a row that fails to decode fails with
  // the error LoadRow gives, whether its export is searched or not.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (printsFromColumn(fields[i])) continue;
    KILN_TRY(DecodeColumn(fields[i], row, columns[i], values_[i]));
  }
  return {};
}

// text ends up pointing either into the statement's row or into scratch. It is valid only until
// the row is left or scratch changes, so use or copy it before the next call with the same
// scratch.
Error Record::printColumn(size_t i, const RowView& row, size_t column, std::string& scratch, std::string_view& text) {
  const Field& f = c_->fields[i];
  scratch.clear();
  // A missing column also takes this branch and is decoded to the field's empty value before
  // printing.
  if (printsFromColumn(f)) {
    if (column != std::string::npos) {
      const ColumnView col = row.At(column);
      // As DecodeColumn takes them: a plain text itself, which is also its printed form; a
      // number as its double.
      if (col.kind() == SqlValue::Kind::kText && f.StoresPlainText()) {
        text = *col.TextPtr();
        return {};
      }
      if (const std::optional<double> d = storedNumber(f, col)) {
        AppendFormatFloat(scratch, *d);
        text = scratch;
        return {};
      }
    }
    // Any other storage (NULL, a number in a text column, text in a number column).
    KILN_TRY(DecodeColumn(f, row, column, values_[i]));
  }
  // By now values_[i] is current, either from decodeNotInPlace or from the decoding just above.
  AppendPrintedForm(scratch, values_[i]);
  text = scratch;
  return {};
}

// Builds a record from a row whose columns are all text. PrepareValue parses them by field type,
// so the text 12.5 becomes a number in a number field. A missing key and a nullopt both count as
// NULL.
Result<Record> Record::FromTextRow(CollectionPtr c,
                                   const std::map<std::string, std::optional<std::string>, std::less<>>& row) {
  Record r(std::move(c));
  const auto& fields = r.c_->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto it = row.find(fields[i].name);
    Value in;
    if (it != row.end() && it->second) in = Value(*it->second);
    auto v = PrepareValue(fields[i], in, ValueSource::kDatabase);
    if (!v.ok()) return Wrap(fmt::format("decode {}", fields[i].name), v.error());
    r.values_[i] = std::move(*v);
  }
  r.new_ = false;
  return r;
}

std::string Record::Id() const { return GetString("id"); }

// Does nothing if the collection has no field named id, as Set then returns false.
void Record::SetId(std::string id) { (void)Set("id", Value(std::move(id))); }

// Finds hidden fields too. An unknown name gives a shared null value, and otherwise the reference
// points into this record and shows later changes to the field.
const Value& Record::Get(std::string_view name) const {
  static const Value null;
  const auto& fields = c_->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return values_[i];
  }
  return null;
}

std::string Record::GetString(std::string_view name) const {
  const Value& v = Get(name);
  return v.IsNull() ? std::string() : PrintedForm(v);
}

// Returns true when the field exists and was set, and false for an unknown name, which is not an
// error. If the value cannot be prepared, the field keeps its old one.
Result<bool> Record::Set(std::string_view name, const Value& v, ValueSource src) {
  const auto& fields = c_->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) {
      auto p = PrepareValue(fields[i], v, src);
      if (!p.ok()) return p.error();
      values_[i] = std::move(*p);
      return true;
    }
  }
  return false;
}

Result<bool> Record::SetFromJSON(std::string_view name, const json::value& v) {
  const Field* f = c_->FieldByName(name);
  if (f == nullptr) return false;
  if (f->type == FieldType::kJson) {
    // The value is serialised here, so the JSON string "1" is stored with its quotes. Handed to
    // PrepareValue as text, it would parse and be stored as the number 1. A JSON null clears the
    // field.
    return Set(name, v.is_null() ? Value() : Value(RawJson{compactJSON(v)}));
  }
  return Set(name, Value::FromJSON(v));
}

RecordMap Record::PublicExport() const {
  RecordMap m;
  const auto& fields = c_->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].hidden) continue;
    m[fields[i].name] = values_[i];
  }
  // Set after the fields, so these two replace the value of any field with the same name.
  m["collectionId"] = Value(c_->id);
  m["collectionName"] = Value(c_->name);
  if (!expand_.empty()) {
    json::object expand;
    for (const Expansion& e : expand_) {
      // A multiple expansion is written even when its list is empty, while a single one without a
      // record leaves its key out. Nested records are exported by the same method, so their hidden
      // fields are left out and their own expansions included.
      if (e.multiple) {
        json::array list;
        list.reserve(e.records.size());
        for (const Record& r : e.records) list.emplace_back(ToJSON(r.PublicExport()));
        expand[e.key] = std::move(list);
      } else if (!e.records.empty()) {
        expand[e.key] = ToJSON(e.records.front().PublicExport());
      }
    }
    m["expand"] = Value::Json(std::move(expand));
  }
  return m;
}

// Caches the order of the export's keys for the current collection and returns whether they are
// all distinct. Entries from 0 up are field indexes; -1 and -2 stand for the collection's id and
// name. Visible fields title and id at indexes 0 and 1 give -1, -2, 1, 0. Although const, it
// writes members, so threads sharing a record must not call it at the same time.
bool Record::exportOrder() const {
  const auto& fields = c_->fields;
  auto nameOf = [&](int k) -> std::string_view {
    if (k == -1) return "collectionId";
    if (k == -2) return "collectionName";
    return fields[static_cast<size_t>(k)].name;
  };
  // An empty order is one moved away with the record that worked it out.
  if (orderFor_ != c_.get() || exportOrder_.empty()) {
    exportOrder_.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].hidden) exportOrder_.push_back(static_cast<int>(i));
    }
    exportOrder_.push_back(-1);
    exportOrder_.push_back(-2);
    std::sort(exportOrder_.begin(), exportOrder_.end(), [&](int a, int b) { return nameOf(a) < nameOf(b); });
    // Sorting has put equal names side by side, so comparing neighbours is enough. A visible field
    // named collectionId makes the result false.
    exportNamesDistinct_ = std::adjacent_find(exportOrder_.begin(), exportOrder_.end(), [&](int a, int b) {
                             return nameOf(a) == nameOf(b);
                           }) == exportOrder_.end();
    exportId_ = Value(c_->id);
    exportName_ = Value(c_->name);
    orderFor_ = c_.get();
  }
  return exportNamesDistinct_;
}

// Gives out the same content as PublicExport but can overwrite the values of a map that already
// has the right keys. With expansions the map is rebuilt, because the cached order has no place
// for the expand key.
void Record::ExportInto(RecordMap& out) const {
  if (!expand_.empty()) {
    out = PublicExport();
    return;
  }
  const auto& fields = c_->fields;
  auto nameOf = [&](int k) -> std::string_view {
    if (k == -1) return "collectionId";
    if (k == -2) return "collectionName";
    return fields[static_cast<size_t>(k)].name;
  };
  exportOrder();
  // A map that holds this collection's export already gets its values replaced in key order.
  if (out.size() == exportOrder_.size()) {
    auto it = out.begin();
    bool same = true;
    // All keys are compared before anything is written, so a map with other keys is replaced as a
    // whole and not partly overwritten first.
    for (int k : exportOrder_) {
      if (it->first != nameOf(k)) {
        same = false;
        break;
      }
      ++it;
    }
    if (same) {
      it = out.begin();
      for (int k : exportOrder_) {
        if (k == -1) {
          it->second.SetText(c_->id);
        } else if (k == -2) {
          it->second.SetText(c_->name);
        } else {
          it->second = values_[static_cast<size_t>(k)];
        }
        ++it;
      }
      return;
    }
  }
  out = PublicExport();
}

// Lists every field, hidden ones included, in field order. A null value keeps the default
// SqlValue.
ColumnValues Record::ColumnValueMap() const {
  ColumnValues out;
  const auto& fields = c_->fields;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const Value& v = values_[i];
    SqlValue sv;
    switch (v.kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        sv = SqlValue(*v.As<bool>());
        break;
      case Value::Kind::kInt:
        sv = SqlValue(*v.As<int64_t>());
        break;
      case Value::Kind::kDouble:
        sv = SqlValue(*v.As<double>());
        break;
      case Value::Kind::kText:
        sv = SqlValue(*v.As<std::string>());
        break;
      case Value::Kind::kDateTime:
        sv = SqlValue(v.As<DateTime>()->String());
        break;
      case Value::Kind::kRawJson:
        // No value is NULL, so COALESCE(column, '') reads it as empty.
        if (!v.As<RawJson>()->text.empty()) sv = SqlValue(v.As<RawJson>()->text);
        break;
      case Value::Kind::kTextList: {
        // Stored as JSON array text: a and b become ["a","b"], and an empty list becomes [].
        // listOf turns this back into a list when the column is read.
        json::array a;
        for (const auto& s : *v.As<std::vector<std::string>>()) a.emplace_back(s);
        sv = SqlValue(compactJSON(a));
        break;
      }
      case Value::Kind::kJson:
        sv = SqlValue(compactJSON(*v.As<json::value>()));
        break;
    }
    out.emplace_back(fields[i].name, std::move(sv));
  }
  return out;
}

}  // namespace kiln::db
