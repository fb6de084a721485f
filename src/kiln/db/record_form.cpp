/*
 * Turns submitted JSON and uploaded files into a saved record. ResolveModifiers folds keys such as
 * "tags+" into plain field values, Load prepares those values on a copy of the stored record and
 * keeps the new files that a file field names, and Submit writes files and row inside one
 * transaction. Storage does not roll back with the database, so Submit registers a completion
 * callback that deletes the new files after a failure and the no longer held ones after a success.
 * Submit works on whatever record and files the last Load left behind.
 */
#include "kiln/db/record_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "kiln/core/random.h"
#include "kiln/db/collections.h"
#include "kiln/db/filesystem.h"
#include "kiln/db/mime.h"
#include "kiln/db/records.h"

namespace kiln::db {

namespace json = boost::json;

namespace {

// Together these bound a stored name at 100 + 1 + 10 + 1 + 10 = 122 bytes, counting the underscore
// and the dot.
constexpr size_t kUploadBaseMax = 100;
constexpr size_t kUploadExtMax = 10;
constexpr size_t kUploadSuffix = 10;

// Spelled out as ASCII ranges, so the answer does not depend on the locale and the bytes of
// multi-byte UTF-8 characters are rejected.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The texts a submitted value names: a list gives the printed form of each element, any other
// value its own printed form; empty texts are dropped.
std::vector<std::string> textList(const json::value& v) {
  std::vector<std::string> out;
  auto add = [&out](const json::value& e) {
    // A null adds nothing, so submitting null for a list field gives an empty list.
    if (e.is_null()) return;
    std::string s = e.is_string() ? std::string(e.get_string()) : PrintedForm(e);
    if (!s.empty()) out.push_back(std::move(s));
  };
  if (const json::array* a = v.if_array()) {
    for (const auto& e : *a) add(e);
  } else {
    add(v);
  }
  return out;
}

// Gives single and multiple file fields one shape; an empty text means no file, not a file with an
// empty name.
std::vector<std::string> storedNames(const Value& v) {
  if (const auto* l = v.As<std::vector<std::string>>()) return *l;
  if (const auto* s = v.As<std::string>()) {
    if (!s->empty()) return {*s};
  }
  return {};
}

// Goes through the field's own preparation; an operand that fails it or yields no double counts as
// 0 instead of failing the request.
double numberOf(const Field& f, const json::value& v) {
  auto prepared = PrepareValue(f, Value::FromJSON(v));
  if (!prepared.ok()) return 0;
  const double* d = prepared->As<double>();
  return d != nullptr ? *d : 0;
}

json::array arrayOf(const std::vector<std::string>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Keeps the first of each text and the order: a, b, a becomes a, b.
void dropRepeats(std::vector<std::string>& list) {
  std::set<std::string> seen;
  std::erase_if(list, [&seen](const std::string& s) { return !seen.insert(s).second; });
}

// Tells which types can hold several texts; whether a given field does is IsMultiple, so callers
// test both.
bool holdsList(FieldType t) { return t == FieldType::kSelect || t == FieldType::kRelation || t == FieldType::kFile; }

// The stored keys ("collectionId/recordId/name") of the files a record holds.
std::set<std::string> fileKeys(const Record& r) {
  std::set<std::string> out;
  // A new record has nothing in storage yet, whatever names its fields carry.
  if (r.IsNew()) return out;
  for (const Field& f : r.Collection()->fields) {
    if (f.type != FieldType::kFile) continue;
    for (const std::string& name : storedNames(r.Get(f.name))) out.insert(r.Collection()->id + "/" + r.Id() + "/" + name);
  }
  return out;
}

}  // namespace

std::string UploadName(std::string_view clientName) {
  // Only the last part of a path names the file, whichever separator the client's system uses.
  const size_t sep = clientName.find_last_of("/\\");
  if (sep != std::string_view::npos) clientName.remove_prefix(sep + 1);
  std::string_view ext;
  const size_t dot = clientName.rfind('.');
  // Splits at the last dot: "a.tar.gz" gives base "a.tar", later reduced to "atar", and extension
  // "gz". ".env" has an empty base and so becomes "file_", the suffix and ".env".
  if (dot != std::string_view::npos) {
    ext = clientName.substr(dot + 1);
    clientName = clientName.substr(0, dot);
  }
  std::string base;
  for (char c : clientName) {
    if (base.size() >= kUploadBaseMax) break;
    if (isNameByte(c)) base.push_back(c);
  }
  if (base.empty()) base = "file";
  std::string extension;
  for (char c : ext) {
    if (extension.size() >= kUploadExtMax) break;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) extension.push_back(lower);
  }
  auto suffix = RandomString(kUploadSuffix, kIdAlphabet);
  // Without secure randomness two uploads could overwrite each other; nothing sensible can go on.
  if (!suffix.ok()) std::abort();
  std::string out = base + "_" + *suffix;
  if (!extension.empty()) out += "." + extension;
  return out;
}

// Works in two passes, first gathering the operations per field and then applying them, so the
// order of keys in the data does not matter.
json::object ResolveModifiers(const Record& current, const json::object& data) {
  const Collection& c = *current.Collection();
  // Pointers into the submitted data. Null means the key was absent; a submitted JSON null is a
  // non-null pointer and counts as given.
  struct Ops {
    const json::value* set = nullptr;
    const json::value* prepend = nullptr;
    const json::value* append = nullptr;
    const json::value* remove = nullptr;
  };
  std::map<std::string, Ops> byField;
  for (const auto& m : data) {
    const std::string_view k = m.key();
    // An exact field name wins, so a modifier is read only from a key that is not itself a field.
    if (const Field* f = c.FieldByName(k)) {
      byField[f->name].set = &m.value();
      continue;
    }
    if (k.size() < 2) continue;
    if (k.front() == '+') {
      if (const Field* f = c.FieldByName(k.substr(1))) byField[f->name].prepend = &m.value();
    } else if (k.back() == '+') {
      if (const Field* f = c.FieldByName(k.substr(0, k.size() - 1))) byField[f->name].append = &m.value();
    } else if (k.back() == '-') {
      if (const Field* f = c.FieldByName(k.substr(0, k.size() - 1))) byField[f->name].remove = &m.value();
    }
  }

  json::object out;
  for (const auto& [name, ops] : byField) {
    const Field& f = *c.FieldByName(name);
    json::value base = ops.set != nullptr ? *ops.set : ToJSON(current.Get(name));
    // With 5 stored, "f+" of 3 and "f-" of 1 give 7.
    if (f.type == FieldType::kNumber && (ops.append != nullptr || ops.remove != nullptr)) {
      double n = numberOf(f, base);
      if (ops.append != nullptr) n += numberOf(f, *ops.append);
      if (ops.remove != nullptr) n -= numberOf(f, *ops.remove);
      out[name] = n;
    } else if (holdsList(f.type) && f.IsMultiple()) {
      // Removal runs last, so it also takes out values just added: a, b with "+f" c, "f+" d and
      // "f-" a gives c, b, d. Repeats stay here and are dropped by Load.
      std::vector<std::string> list = textList(base);
      if (ops.prepend != nullptr) {
        std::vector<std::string> front = textList(*ops.prepend);
        list.insert(list.begin(), front.begin(), front.end());
      }
      if (ops.append != nullptr) {
        std::vector<std::string> back = textList(*ops.append);
        list.insert(list.end(), back.begin(), back.end());
      }
      if (ops.remove != nullptr) {
        const std::vector<std::string> gone = textList(*ops.remove);
        std::erase_if(list, [&gone](const std::string& s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); });
      }
      out[name] = arrayOf(list);
    } else if (holdsList(f.type) && (ops.prepend != nullptr || ops.append != nullptr || ops.remove != nullptr)) {
      // A single value: an added value replaces it, a removal clears it when it names it.
      std::vector<std::string> now = textList(base);
      std::string value = now.empty() ? std::string() : now.back();
      // The appended value is visited last and so wins over a prepended one; an empty list leaves
      // the value alone. Removal then compares with the result: "x" with "f+" y and "f-" x stays
      // "y".
      for (const json::value* added : {ops.prepend, ops.append}) {
        if (added == nullptr) continue;
        std::vector<std::string> l = textList(*added);
        if (!l.empty()) value = l.back();
      }
      if (ops.remove != nullptr) {
        const std::vector<std::string> gone = textList(*ops.remove);
        if (std::find(gone.begin(), gone.end(), value) != gone.end()) value.clear();
      }
      out[name] = value;
    } else if (ops.set != nullptr) {
      // Modifiers that mean nothing for the field's type leave only the plain value.
      out[name] = std::move(base);
    }
  }
  return out;
}

// Members are initialised in declaration order, so stored_ copies the record before next_ takes it
// over; reversing the declarations would copy a moved-from record.
RecordUpsert::RecordUpsert(Record record) : stored_(record), next_(std::move(record)) {}

Error RecordUpsert::Load(const json::object& data, std::vector<NewFile> files) {
  // Starting from the stored record makes a repeated Load replace the earlier one's values instead
  // of building on them.
  next_ = stored_;
  std::map<std::string, const NewFile*, std::less<>> offered;
  for (const NewFile& f : files) offered.emplace(f.name, &f);
  std::set<std::string> named;
  for (const Field& f : next_.Collection()->fields) {
    const json::value* v = data.if_contains(f.name);
    if (v == nullptr) continue;
    // The id is part of every file key, so it must not change once the record is stored.
    if (f.IsIdField() && !stored_.IsNew()) continue;
    if (f.type == FieldType::kFile) {
      // A file field names files of this record only: those it holds already and the new ones.
      const std::vector<std::string> held = stored_.IsNew() ? std::vector<std::string>{} : storedNames(stored_.Get(f.name));
      std::vector<std::string> keep;
      for (std::string& name : textList(*v)) {
        // Unknown names are dropped without an error.
        const bool known = offered.count(name) != 0 || std::find(held.begin(), held.end(), name) != held.end();
        if (known) keep.push_back(std::move(name));
      }
      dropRepeats(keep);
      for (const auto& name : keep) named.insert(name);
      // A single field takes the last known name, and an empty list clears it.
      const Value value = f.IsMultiple() ? Value(keep) : Value(keep.empty() ? std::string() : keep.back());
      auto set = next_.Set(f.name, value);
      if (!set.ok()) return set.error();
      continue;
    }
    auto set = next_.SetFromJSON(f.name, *v);
    if (!set.ok()) return Wrap(f.name, set.error());
    // Repeats are judged after preparation, on the texts as they will be stored. The list is
    // copied because it points into the value that Set replaces.
    if (holdsList(f.type) && f.IsMultiple()) {
      if (const auto* list = next_.Get(f.name).As<std::vector<std::string>>()) {
        std::vector<std::string> unique = *list;
        dropRepeats(unique);
        if (unique.size() != list->size()) (void)next_.Set(f.name, Value(std::move(unique)));
      }
    }
  }
  files_.clear();
  for (NewFile& f : files) {
    if (named.count(f.name) != 0) files_.push_back(std::move(f));
  }
  // The id is needed before saving: Submit's check sees it and the storage folder is built from
  // it.
  if (next_.IsNew() && next_.Id().empty()) next_.SetId(NewRecordId());
  return {};
}

namespace {

// Each new file against its field's size limit and allowed types, the type judged by content.
Error checkFiles(const Record& r, const std::vector<NewFile>& files) {
  ValidationErrors errs;
  for (const Field& f : r.Collection()->fields) {
    if (f.type != FieldType::kFile) continue;
    for (const std::string& name : storedNames(r.Get(f.name))) {
      auto it = std::find_if(files.begin(), files.end(), [&name](const NewFile& nf) { return nf.name == name; });
      // A name without a new file belongs to one already stored, which is not checked again. Each
      // field reports its first failure only, but all fields are gone through.
      if (it == files.end() || errs.errors.count(f.name) != 0) continue;
      // A limit of 0 means none, and a file of exactly the limit passes.
      if (f.maxSize > 0 && static_cast<int64_t>(it->data.size()) > f.maxSize) {
        errs.errors[f.name] = fmt::format("The file {} is larger than {} bytes.", name, f.maxSize);
      } else if (!f.mimeTypes.empty() && !ContentTypeAllowed(SniffContentType(it->data), f.mimeTypes)) {
        errs.errors[f.name] = fmt::format("The file {} is not of an allowed type.", name);
      }
    }
  }
  if (!errs.errors.empty()) return NewValidationError("Failed to save record", std::move(errs));
  return {};
}

}  // namespace

Error RecordUpsert::Submit(const Db& db, const Context& ctx, const Check& check) {
  const CollectionPtr& c = next_.Collection();
  // Saving works on a copy, so a failed Submit leaves the prepared record as Load made it.
  Record next = next_;
  const bool fresh = next.IsNew();
  // Files the record held and no longer does.
  std::set<std::string> dropped = fileKeys(stored_);
  {
    // fileKeys reports nothing for a new record, hence the probe marked as stored. With a and b
    // held before and b and c now, only a remains in the dropped set.
    Record probe = next;
    probe.MarkAsNotNew();
    for (const std::string& key : fileKeys(probe)) dropped.erase(key);
  }
  // Shared because the callback is registered before any upload and must see the keys added
  // afterwards.
  auto written = std::make_shared<std::vector<std::string>>();
  Error err = db.RunInTransaction(ctx, [&](const Db& tx) -> Error {
    // Both checks come before the first upload, so a rejected record writes nothing to storage.
    if (check) KILN_TRY(check(tx, next));
    KILN_TRY(checkFiles(next, files_));
    Filesystem fs(tx.StorageRoot());
    const std::string folder = c->id + "/" + next.Id();
    // Registered ahead of the uploads, so that when the second file fails the first is still
    // deleted.
    tx.OnComplete([fs, written, dropped, fresh, folder](const Error& failed) {
      // Best effort either way: the rows are what counts, a stray file is only space.
      if (failed) {
        for (const std::string& key : *written) (void)fs.Delete(key);
        if (fresh) {
          // The "x" is a placeholder name that lets PathOf build a path whose parent is the
          // record's folder.
          auto dir = fs.PathOf(folder + "/x");
          std::error_code ec;
          if (dir.ok()) std::filesystem::remove(dir->parent_path(), ec);  // only when empty
        }
        return;
      }
      // Deleting any earlier could leave a rolled-back row naming files that are gone.
      for (const std::string& key : dropped) (void)fs.Delete(key);
    });
    for (const NewFile& f : files_) {
      const std::string key = folder + "/" + f.name;
      KILN_TRY(fs.Upload(f.data, key));
      written->push_back(key);
    }
    return SaveRecord(tx, next);
  });
  if (err) return err;
  next_ = std::move(next);
  return {};
}

}  // namespace kiln::db
