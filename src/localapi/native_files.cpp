/*
 * Serves one file of a record, named by a path of collection, record and file name. A request is
 * narrowed step by step: the caller, the collection, the record with its read checks, then the
 * file field that lists the name; storage is opened only after these pass. Refusals about the
 * path, record or file share one not-found reply, so a hidden file looks the same as a missing
 * one.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/db.h"
#include "kiln/db/filesystem.h"
#include "kiln/db/records.h"
#include "kiln/http/file_serve.h"
#include "localapi/native.h"
#include "localapi/permissions.h"
#include "store/store.h"

namespace slot::localapi {

namespace {

namespace db = kiln::db;

constexpr std::string_view kFilesRoot = "/api/files/";

// The decoded path below "/api/files/" split at "/", without the slashes at either end. Decoded
// as a whole, so an encoded "/" inside a name splits it like any other and makes a fourth part.
std::vector<std::string_view> fileSegments(std::string_view path) {
  if (path.substr(0, kFilesRoot.size()) == kFilesRoot) path.remove_prefix(kFilesRoot.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  size_t from = 0;
  // An empty part inside the path is kept and counted: "posts//a.png" gives three parts, the
  // middle one empty, not two.
  while (true) {
    const size_t slash = path.find('/', from);
    out.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

}  // namespace

kiln::Error NativeAPI::NativeFiles(kiln::http::RequestEvent& e) const {
  kiln::Error replied;
  auto caller = nativeCaller(e, replied);
  if (!caller) return replied;
  const localauth::Claims& claims = *caller;

  // Exactly collection, record and file: the framework's file-token route and anything deeper
  // are not for apps.
  const std::vector<std::string_view> segs = fileSegments(e.Request().Path());
  if (segs.size() != 3) return klError(e, 404, kNativeFileNotFound);

  auto found = db::FindCollectionByNameOrId(d_.store->App(), segs[0]);
  if (!found.ok()) return klError(e, 404, kNativeFileNotFound);
  const db::CollectionPtr& c = *found;
  auto prefix = d_.storage->localPrefixFor(claims);
  if (!prefix.ok()) return klError(e, 403, kNativeNoNamespace);
  const Mirrored m = mirrored(c->name);
  if (m.mirrored ? !m.active : !inLocalNamespace(c->name, *prefix)) return klError(e, 404, kNativeFileNotFound);

  auto rec = db::FindRecordById(d_.store->App(), c, segs[1]);
  if (!rec.ok()) return klError(e, 404, kNativeFileNotFound);
  const RecordMap exported = rec->PublicExport();
  // Empty when there is no mirror to judge by; the shared check then gets a null authorizer, and a
  // mirrored record is refused below.
  std::optional<RequestReadAuthorizer> authz = requestAuthorizer(claims);
  if (!d_.storage->sharedRecordAllowed(c->name, exported, false, claims, authz ? &*authz : nullptr)) {
    return klError(e, 404, kNativeFileNotFound);
  }
  // Unlike a record read, there is no include_deleted here: files of an archived mirrored record
  // are not served.
  if (m.mirrored && (!authz || !nativeCanRead(*authz, c->name, exported) || storeArchived(exported))) {
    return klError(e, 404, kNativeFileNotFound);
  }

  const std::string_view name = segs[2];
  const db::Field* holder = nullptr;
  // The name must be listed in a file field of this record, so the path alone never picks what is
  // opened. The first field that lists it decides whether the file counts as protected.
  for (const db::Field& f : c->fields) {
    if (f.type != db::FieldType::kFile) continue;
    const std::vector<std::string> names = nativeRelationValues(rec->Get(f.name));
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      holder = &f;
      break;
    }
  }
  // Protected files need a file token, which apps cannot get; thumbnails are not made here.
  if (holder == nullptr || holder->protectedFile) return klError(e, 404, kNativeFileNotFound);

  const std::string_view method = e.Request().Method();
  if (method != "GET" && method != "HEAD") return klError(e, 405, kNativeMethodNotAllowed);
  auto fs = db::Filesystem::Open(d_.store->App());
  if (!fs.ok()) return klError(e, 404, kNativeFileNotFound);
  // Built from the stored ids, not the path's text, since the path may name the collection by id
  // or in another case.
  auto file = fs->OpenFile(c->id + "/" + rec->Id() + "/" + std::string(name));
  if (!file.ok()) return klError(e, 404, kNativeFileNotFound);
  return kiln::http::ServeFile(e, std::move(*file), name);
}

}  // namespace slot::localapi
