/*
 * Finds which files named by a table's records are absent from storage, and uploads the bytes of
 * one such file. MissingFiles hands out FileRefs whose storage key joins collection id, record id
 * and filename with slashes. PutSyncedFile rebuilds that key from the other fields and refuses a
 * FileRef that disagrees, so both must build it alike.
 */
#include <fmt/format.h>

#include "kiln/db/collections.h"
#include "kiln/db/filesystem.h"
#include "kiln/db/value.h"
#include "store/rows.h"
#include "store/store.h"

namespace slot::store {

namespace json = boost::json;

// An array gives one name per element, empty strings included, while a lone empty string gives
// none: ["a.png",""] yields two names, "" yields zero.
std::vector<std::string> fileNames(const json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) out.push_back(e.is_string() ? std::string(e.get_string()) : db::PrintedForm(e));
  } else if (v->is_string() && !v->get_string().empty()) {
    out.emplace_back(v->get_string());
  }
  return out;
}

bool isPathSegment(std::string_view s) { return !db::ValidateStorageSegment(s); }

Result<std::vector<FileRef>> Store::MissingFiles(std::string_view table, std::span<const json::object> records) const {
  auto coll = db::FindCollectionByNameOrId(app_, table);
  if (!coll.ok()) return coll.error();
  // These pointers reach into the collection's own field list, so coll must stay alive while they
  // are used.
  std::vector<const db::Field*> fileFields;
  for (const auto& f : (*coll)->fields) {
    if (f.type == db::FieldType::kFile) fileFields.push_back(&f);
  }
  std::vector<FileRef> out;
  if (fileFields.empty()) return out;
  auto fs = db::Filesystem::Open(app_);
  if (!fs.ok()) return fs.error();
  // Closes the filesystem on every return below, including the error returns inside the loops.
  struct Closer {
    db::Filesystem& fs;
    ~Closer() { (void)fs.Close(); }
  } closer{*fs};

  for (const auto& rec : records) {
    const json::value* idValue = rec.if_contains("id");
    if (idValue == nullptr || idValue->is_null()) continue;
    const std::string id = db::PrintedForm(*idValue);
    // An unusable id only skips its record, whereas an unusable filename below fails the whole
    // call.
    if (!isPathSegment(id)) continue;
    for (const auto* f : fileFields) {
      for (const auto& name : fileNames(rec.if_contains(f->name))) {
        if (!isPathSegment(name)) return Error::New(fmt::format("QEVA文件名无效: {}", name), kiln::ErrorKind::kInvalid);
        std::string key = (*coll)->id + "/" + id + "/" + name;
        auto exists = fs->Exists(key);
        if (!exists.ok()) return exists.error();
        if (!*exists) out.push_back(FileRef{std::string(table), id, name, std::move(key)});
      }
    }
  }
  return out;
}

Error Store::PutSyncedFile(const FileRef& file, std::string_view data) const {
  auto coll = db::FindCollectionByNameOrId(app_, file.Collection);
  // Only a mirror's files come from the upstream; a local table's storage is not its to fill.
  if (!coll.ok() || detail::requireSynced(app_, **coll) || !isPathSegment(file.RecordID) ||
      !isPathSegment(file.Filename)) {
    return Error::New("同步文件目标无效", kiln::ErrorKind::kInvalid);
  }
  // With collection id c1, record r1 and filename a.png, only the key c1/r1/a.png is accepted.
  if ((*coll)->id + "/" + file.RecordID + "/" + file.Filename != file.StorageKey) {
    return Error::New("同步文件存储路径无效", kiln::ErrorKind::kInvalid);
  }
  auto fs = db::Filesystem::Open(app_);
  if (!fs.ok()) return fs.error();
  // The upload result is held so that Close also runs after a failed upload.
  Error err = fs->Upload(data, file.StorageKey);
  (void)fs->Close();
  return err;
}

}  // namespace slot::store
