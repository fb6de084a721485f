/*
 * Builds collection definitions and converts them to and from JSON. Encoding writes the options
 * that belong to a field's type, then adds the unknown members kept in `extra`. Decoding applies
 * JSON over an existing definition: members that are absent keep their values, while a `fields`
 * list replaces the old list, with its entries matched to current fields by id or by name and
 * type. The work is done on a copy that replaces the target at the very end, so a failed decode
 * leaves the target as it was. Errors carry a dotted path to the offending member.
 */
#include "kiln/db/collection.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>

#include "kiln/core/random.h"
#include "kiln/json/write.h"

namespace kiln::db {

namespace json = boost::json;

// The length of 15 must agree with IsRecordIdForm and with the limits set in NewIdField.
std::string NewRecordId() {
  auto id = RandomString(15, kIdAlphabet);
  // Without secure randomness ids could collide or be guessed; nothing sensible can go on.
  if (!id.ok()) std::abort();
  return std::move(*id);
}

// Checks the form alone, 15 characters from a-z and 0-9; it does not tell whether such a record
// exists. An upper-case letter or a 14-character text fails.
bool IsRecordIdForm(std::string_view text) {
  if (text.size() != 15) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The primary key field of a new collection. Equal minimum and maximum lengths fix the id at 15
// characters, and the pattern accepts the same characters as IsRecordIdForm.
Field Collection::NewIdField() {
  Field f;
  f.id = "text_record_id";
  f.name = "id";
  f.type = FieldType::kText;
  f.system = true;
  f.required = true;
  f.primaryKey = true;
  f.minLength = 15;
  f.maxLength = 15;
  f.pattern = "^[a-z0-9]+$";
  f.autogeneratePattern = "[a-z0-9]{15}";
  return f;
}

// Gives the collection a fresh id of 19 characters, "pbc_" plus a record id, and the id field as
// its one added field. The timestamps are not set here.
Collection Collection::NewBase(std::string name) {
  Collection c;
  c.id = "pbc_" + NewRecordId();
  c.name = std::move(name);
  c.type = std::string(kCollectionTypeBase);
  c.fields.push_back(NewIdField());
  return c;
}

// Returns the first field whose name matches exactly, case included, or nullptr. The pointer
// refers into `fields`, so adding or removing fields can invalidate it.
const Field* Collection::FieldByName(std::string_view n) const {
  for (const auto& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

Field* Collection::FieldByName(std::string_view n) {
  for (auto& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

// Same search by field id. Decoding relies on it to recognise a field that has been renamed, since
// the id stays while the name changes.
const Field* Collection::FieldById(std::string_view i) const {
  for (const auto& f : fields) {
    if (f.id == i) return &f;
  }
  return nullptr;
}

Field* Collection::FieldById(std::string_view i) {
  for (auto& f : fields) {
    if (f.id == i) return &f;
  }
  return nullptr;
}

// Leaves the rules without a value, which ToJSON writes as null. That differs from an empty rule,
// which is written as "".
void Collection::UnsetRules() {
  listRule.reset();
  viewRule.reset();
  createRule.reset();
  updateRule.reset();
  deleteRule.reset();
}

// ---- encode ----

namespace {

// An empty vector becomes [], not null; readStrings takes either form back as an empty list.
json::array stringArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Keeps "no rule" (null) apart from an empty rule (""), and readRule restores the same
// distinction.
json::value optionalRule(const std::optional<std::string>& r) { return r ? json::value(*r) : json::value(nullptr); }

// 5.0 is written as 5, while 2.5 stays a double.
json::value numberValue(double d) {
  // Whole numbers are written as integers so definitions round-trip as the peer wrote them.
  if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.0e15 && d < 9.0e15) {
    return json::value(static_cast<int64_t>(d));
  }
  return json::value(d);
}

// The common members come first, then the options of the field's type. Values that the struct
// holds for other types are not written, so the same key can have a different source: "min" is a
// length for text, a number or null for number fields and a string for dates.
json::object fieldToJSON(const Field& f) {
  json::object o;
  o["id"] = f.id;
  o["name"] = f.name;
  o["type"] = FieldTypeName(f.type);
  o["system"] = f.system;
  o["hidden"] = f.hidden;
  o["required"] = f.required;
  o["presentable"] = f.presentable;
  switch (f.type) {
    case FieldType::kText:
      o["min"] = f.minLength;
      o["max"] = f.maxLength;
      o["pattern"] = f.pattern;
      o["primaryKey"] = f.primaryKey;
      o["autogeneratePattern"] = f.autogeneratePattern;
      break;
    case FieldType::kNumber:
      o["min"] = f.minNumber ? numberValue(*f.minNumber) : json::value(nullptr);
      o["max"] = f.maxNumber ? numberValue(*f.maxNumber) : json::value(nullptr);
      o["onlyInt"] = f.onlyInt;
      break;
    case FieldType::kEmail:
    case FieldType::kUrl:
      o["onlyDomains"] = stringArray(f.onlyDomains);
      o["exceptDomains"] = stringArray(f.exceptDomains);
      break;
    case FieldType::kEditor:
    case FieldType::kJson:
      o["maxSize"] = f.maxSize;
      break;
    case FieldType::kDate:
      o["min"] = f.minDate;
      o["max"] = f.maxDate;
      break;
    case FieldType::kAutodate:
      o["onCreate"] = f.onCreate;
      o["onUpdate"] = f.onUpdate;
      break;
    case FieldType::kSelect:
      o["values"] = stringArray(f.values);
      o["maxSelect"] = f.maxSelect;
      break;
    case FieldType::kFile:
      o["maxSelect"] = f.maxSelect;
      o["maxSize"] = f.maxSize;
      o["mimeTypes"] = stringArray(f.mimeTypes);
      o["thumbs"] = stringArray(f.thumbs);
      o["protected"] = f.protectedFile;
      break;
    case FieldType::kRelation:
      o["collectionId"] = f.collectionId;
      o["cascadeDelete"] = f.cascadeDelete;
      o["minSelect"] = f.minSelect;
      o["maxSelect"] = f.maxSelect;
      break;
    case FieldType::kBool:
      break;
  }
  // Known members win over `extra`. A key kept there while the field had another type may since
  // have become a real option, and the old value must not overwrite it.
  for (const auto& kv : f.extra) {
    if (!o.contains(kv.key())) o[kv.key()] = kv.value();
  }
  return o;
}

}  // namespace

// The counterpart of DecodeCollectionJSONOver: the member names here must match the keys tested
// there, or a value would come back in `extra` instead of its own member.
json::object Collection::ToJSON() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["type"] = type;
  o["system"] = system;
  o["listRule"] = optionalRule(listRule);
  o["viewRule"] = optionalRule(viewRule);
  o["createRule"] = optionalRule(createRule);
  o["updateRule"] = optionalRule(updateRule);
  o["deleteRule"] = optionalRule(deleteRule);
  json::array fs;
  for (const auto& f : fields) fs.emplace_back(fieldToJSON(f));
  o["fields"] = std::move(fs);
  o["indexes"] = stringArray(indexes);
  o["created"] = created;
  o["updated"] = updated;
  // As with fields, a member already written is not replaced by one from `extra`.
  for (const auto& kv : extra) {
    if (!o.contains(kv.key())) o[kv.key()] = kv.value();
  }
  return o;
}

// A failed write shows up as an empty string, so callers that need the reason must call the writer
// themselves.
std::string Collection::ToJSONText() const {
  auto out = kiln::json::Write(ToJSON());
  return out.ok() ? *out : std::string();
}

// ---- decode ----

namespace {

// Gives messages such as "fields.2.name: must be a string".
Error invalid(std::string_view path, std::string_view what) {
  return Error::New(fmt::format("{}: {}", path, what), ErrorKind::kInvalid);
}

// The readers below share one contract: an empty Error means success, and `out` is changed only
// after the value has passed its checks.
Error readString(const json::value& v, std::string_view path, std::string& out) {
  if (!v.is_string()) return invalid(path, "must be a string");
  out = std::string(v.get_string());
  return {};
}

Error readBool(const json::value& v, std::string_view path, bool& out) {
  if (!v.is_bool()) return invalid(path, "must be a boolean");
  out = v.get_bool();
  return {};
}

// The parser stores a number as signed, unsigned or double depending on its text, so all three
// kinds are accepted.
Error readNumber(const json::value& v, std::string_view path, double& out) {
  if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    out = v.get_double();
  } else {
    return invalid(path, "must be a number");
  }
  return {};
}

// Accepts 3 and 3.0 alike but rejects 3.5. Unlike readOptNumber it treats null as an error.
Error readInt(const json::value& v, std::string_view path, int64_t& out) {
  double d = 0;
  KILN_TRY(readNumber(v, path, d));
  if (d != static_cast<double>(static_cast<int64_t>(d))) return invalid(path, "must be a whole number");
  out = static_cast<int64_t>(d);
  return {};
}

// Null removes the limit, which is how fieldToJSON writes an absent one.
Error readOptNumber(const json::value& v, std::string_view path, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  double d = 0;
  KILN_TRY(readNumber(v, path, d));
  out = d;
  return {};
}

Error readStrings(const json::value& v, std::string_view path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return invalid(path, "must be a list of strings");
  // Collected separately so that a bad entry halfway through leaves `out` untouched.
  std::vector<std::string> r;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return invalid(path, "must be a list of strings");
    r.emplace_back(e.get_string());
  }
  out = std::move(r);
  return {};
}

// Null clears the rule, while "" is stored as a rule that is set.
Error readRule(const json::value& v, std::string_view path, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return invalid(path, "must be a string or null");
  out = std::string(v.get_string());
  return {};
}

// Applies one member of a field's JSON; false when the member is not an option of the type.
Result<bool> applyFieldOption(Field& f, std::string_view key, const json::value& v, const std::string& path) {
  std::string p = path + "." + std::string(key);
  // Turns a reader's Error into the result, with success meaning that the member was consumed.
  auto done = [](Error e) -> Result<bool> {
    if (e) return e;
    return true;
  };
  switch (f.type) {
    case FieldType::kText:
      if (key == "min") return done(readInt(v, p, f.minLength));
      if (key == "max") return done(readInt(v, p, f.maxLength));
      if (key == "pattern") return done(readString(v, p, f.pattern));
      if (key == "primaryKey") return done(readBool(v, p, f.primaryKey));
      if (key == "autogeneratePattern") return done(readString(v, p, f.autogeneratePattern));
      break;
    case FieldType::kNumber:
      if (key == "min") return done(readOptNumber(v, p, f.minNumber));
      if (key == "max") return done(readOptNumber(v, p, f.maxNumber));
      if (key == "onlyInt") return done(readBool(v, p, f.onlyInt));
      break;
    case FieldType::kEmail:
    case FieldType::kUrl:
      if (key == "onlyDomains") return done(readStrings(v, p, f.onlyDomains));
      if (key == "exceptDomains") return done(readStrings(v, p, f.exceptDomains));
      break;
    case FieldType::kEditor:
    case FieldType::kJson:
      if (key == "maxSize") return done(readInt(v, p, f.maxSize));
      break;
    case FieldType::kDate:
      if (key == "min") return done(readString(v, p, f.minDate));
      if (key == "max") return done(readString(v, p, f.maxDate));
      break;
    case FieldType::kAutodate:
      if (key == "onCreate") return done(readBool(v, p, f.onCreate));
      if (key == "onUpdate") return done(readBool(v, p, f.onUpdate));
      break;
    case FieldType::kSelect:
      if (key == "values") return done(readStrings(v, p, f.values));
      if (key == "maxSelect") return done(readInt(v, p, f.maxSelect));
      break;
    case FieldType::kFile:
      if (key == "maxSelect") return done(readInt(v, p, f.maxSelect));
      if (key == "maxSize") return done(readInt(v, p, f.maxSize));
      if (key == "mimeTypes") return done(readStrings(v, p, f.mimeTypes));
      if (key == "thumbs") return done(readStrings(v, p, f.thumbs));
      if (key == "protected") return done(readBool(v, p, f.protectedFile));
      break;
    case FieldType::kRelation:
      if (key == "collectionId") return done(readString(v, p, f.collectionId));
      if (key == "cascadeDelete") return done(readBool(v, p, f.cascadeDelete));
      if (key == "minSelect") return done(readInt(v, p, f.minSelect));
      if (key == "maxSelect") return done(readInt(v, p, f.maxSelect));
      break;
    case FieldType::kBool:
      break;
  }
  return false;
}

// Applies the members of `o` on top of what `f` already holds. An error can leave `f` partly
// changed, so callers pass a working copy.
Error decodeFieldOver(Field& f, const json::object& o, const std::string& path) {
  // The type first: it decides which members are options.
  if (const json::value* t = o.if_contains("type")) {
    if (!t->is_string()) return invalid(path + ".type", "must be a string");
    auto type = ParseFieldType(std::string_view(t->get_string()));
    if (!type) return invalid(path + ".type", fmt::format("unknown field type \"{}\"", std::string_view(t->get_string())));
    f.type = *type;
  }
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    const json::value& v = kv.value();
    std::string p = path + "." + std::string(key);
    // Already applied above; without this skip it would end up in `extra`.
    if (key == "type") continue;
    if (key == "id") {
      KILN_TRY(readString(v, p, f.id));
    } else if (key == "name") {
      KILN_TRY(readString(v, p, f.name));
    } else if (key == "system") {
      KILN_TRY(readBool(v, p, f.system));
    } else if (key == "hidden") {
      KILN_TRY(readBool(v, p, f.hidden));
    } else if (key == "required") {
      KILN_TRY(readBool(v, p, f.required));
    } else if (key == "presentable") {
      KILN_TRY(readBool(v, p, f.presentable));
    } else {
      auto applied = applyFieldOption(f, key, v, path);
      if (!applied.ok()) return applied.error();
      // Kept instead of rejected, so unknown members survive a decode and encode.
      if (!*applied) f.extra[key] = v;
    }
  }
  return {};
}

}  // namespace

Error DecodeCollectionJSONOver(Collection& target, const json::value& jv) {
  if (!jv.is_object()) return Error::New("collection definition must be a JSON object", ErrorKind::kInvalid);
  const json::object& o = jv.get_object();
  // `target` stays unchanged during the loop, since it is still needed to look up the current
  // fields.
  Collection c = target;
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    const json::value& v = kv.value();
    std::string p(key);
    if (key == "id") {
      KILN_TRY(readString(v, p, c.id));
    } else if (key == "name") {
      KILN_TRY(readString(v, p, c.name));
    } else if (key == "type") {
      KILN_TRY(readString(v, p, c.type));
    } else if (key == "system") {
      KILN_TRY(readBool(v, p, c.system));
    } else if (key == "listRule") {
      KILN_TRY(readRule(v, p, c.listRule));
    } else if (key == "viewRule") {
      KILN_TRY(readRule(v, p, c.viewRule));
    } else if (key == "createRule") {
      KILN_TRY(readRule(v, p, c.createRule));
    } else if (key == "updateRule") {
      KILN_TRY(readRule(v, p, c.updateRule));
    } else if (key == "deleteRule") {
      KILN_TRY(readRule(v, p, c.deleteRule));
    } else if (key == "indexes") {
      KILN_TRY(readStrings(v, p, c.indexes));
    } else if (key == "created") {
      KILN_TRY(readString(v, p, c.created));
    } else if (key == "updated") {
      KILN_TRY(readString(v, p, c.updated));
    } else if (key == "fields") {
      if (!v.is_array()) return invalid("fields", "must be a list");
      // The new list is complete: a current field that no entry matches is dropped, apart from the
      // id field restored below.
      std::vector<Field> next;
      size_t i = 0;
      for (const auto& e : v.get_array()) {
        std::string path = fmt::format("fields.{}", i++);
        if (!e.is_object()) return invalid(path, "must be an object");
        const json::object& fo = e.get_object();
        // The id is read ahead of the other members because it selects the field that the entry is
        // applied over.
        std::string id;
        if (const json::value* iv = fo.if_contains("id")) {
          KILN_TRY(readString(*iv, path + ".id", id));
        }
        Field f;
        // An id that matches nothing does not fall back to the name; the entry is then a new field
        // with that id.
        const Field* cur = id.empty() ? nullptr : target.FieldById(id);
        if (cur == nullptr && id.empty()) {
          // Without an id, a field that keeps the name and type of a current field is that field;
          // otherwise an update that omits ids would drop the column and lose its data.
          const json::value* nv = fo.if_contains("name");
          const json::value* tv = fo.if_contains("type");
          if (nv && nv->is_string() && tv && tv->is_string()) {
            const Field* same = target.FieldByName(std::string_view(nv->get_string()));
            // The type must match too: an entry that reuses a name with another type counts as a
            // new field.
            if (same && FieldTypeName(same->type) == std::string_view(tv->get_string())) cur = same;
          }
        }
        if (cur) {
          // Starting from the current field lets an entry give just its id and the members to
          // change. A new field has nothing to inherit, so it must state its type.
          f = *cur;
        } else if (!fo.contains("type")) {
          return invalid(path + ".type", "is required");
        }
        KILN_TRY(decodeFieldOver(f, fo, path));
        // Done after decoding because the id starts with the name of the type, followed by ten
        // random characters.
        if (f.id.empty()) f.id = std::string(FieldTypeName(f.type)) + NewRecordId().substr(0, 10);
        next.push_back(std::move(f));
      }
      // A list without an id field does not remove it: the current one goes back in at the front.
      // If the target has none either, nothing is added.
      bool hasId = false;
      for (const auto& f : next) hasId = hasId || f.IsIdField();
      if (!hasId) {
        for (const auto& f : target.fields) {
          if (f.IsIdField()) {
            next.insert(next.begin(), f);
            break;
          }
        }
      }
      c.fields = std::move(next);
    } else {
      // Unknown members are kept for ToJSON to write back. Entries already in `extra` stay unless
      // the JSON names them again.
      c.extra[key] = v;
    }
  }
  // Reached only when each member was accepted.
  target = std::move(c);
  return {};
}

// With an error code the parser reports malformed text without throwing, and `c` has not been
// touched at that point.
Error DecodeCollectionJSONOver(Collection& c, std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error::New(fmt::format("invalid collection JSON: {}", ec.message()), ErrorKind::kInvalid);
  return DecodeCollectionJSONOver(c, v);
}

// Decodes over a default Collection, so members missing from the text keep their defaults and no
// id is generated for the collection itself.
Result<Collection> DecodeCollectionJSON(std::string_view text) {
  Collection c;
  KILN_TRY(DecodeCollectionJSONOver(c, text));
  return c;
}

}  // namespace kiln::db
