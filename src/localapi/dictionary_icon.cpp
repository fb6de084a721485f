// The icon files of dictionary values, for the device service: published only while a public,
// enabled value uses the resource as its file icon, and only in the version the device names.

#include <string>
#include <utility>

#include "kiln/db/filesystem.h"
#include "kiln/db/records.h"
#include "kiln/http/event.h"
#include "kiln/http/file_serve.h"
#include "kiln/http/headers.h"
#include "localapi/api.h"
#include "localapi/envelope.h"
#include "localapi/record_scan.h"
#include "store/store.h"

namespace slot::localapi {

namespace {

constexpr std::string_view kIconUseFilter =
    "dictionary_values_icon_resource={:id} && dictionary_values_icon_type='file' && "
    "dictionary_values_deleted_at='' && dictionary_values_enabled=true && "
    "dictionary_values_dictionary.dictionaries_scope='public' && "
    "dictionary_values_dictionary.dictionaries_deleted_at=''";

}  // namespace

kiln::Error API::DictionaryIcon(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kLocalServiceUnauthorized);
  if (d_.store == nullptr) return fail(e, kNotImplemented);
  const kiln::db::Db& db = d_.store->App();
  const std::string id = e.PathValue("id");

  bool used = false;
  kiln::Error err = scanRecords(e.Ctx(), db, "qeva_dictionary_values", kIconUseFilter, {{"id", id}}, "", 1,
                                [&used](kiln::db::Record&) -> kiln::Error {
                                  used = true;
                                  return {};
                                });
  if (err || !used) return fail(e, kIconNotFound);

  auto resource = kiln::db::FindRecordById(db, "qeva_resource_library", id);
  if (!resource.ok()) return fail(e, kIconVersionChanged);
  const std::string type = resource->GetString("resources_type");
  if (resource->GetString("resources_status") != "active" || (type != "icon" && type != "image") ||
      resource->GetString("resources_sha256") != e.Request().Query("version")) {
    return fail(e, kIconVersionChanged);
  }

  auto fs = kiln::db::Filesystem::Open(db);
  if (!fs.ok()) return fail(e, kIconUnavailable);

  auto& h = e.Response().Header();
  std::string contentType = resource->GetString("resources_mime_type");
  // A stored value that could split the header block is not sent; the bytes go out untyped.
  if (!kiln::http::ValidHeaderValue(contentType)) contentType = "application/octet-stream";
  (void)h.Set("Content-Type", contentType);
  (void)h.Set("X-Content-Type-Options", "nosniff");
  (void)h.Set("Content-Security-Policy", "default-src 'none'; sandbox");

  // A name that is no plain storage segment cannot name a stored file of this record.
  const std::string file = resource->GetString("resources_file");
  if (kiln::db::ValidateStorageSegment(file)) return fail(e, kIconNotSynced);
  auto opened = fs->OpenFile(resource->Collection()->id + "/" + resource->Id() + "/" + file);
  if (!opened.ok()) return fail(e, kIconNotSynced);
  return kiln::http::ServeFile(e, std::move(*opened), file);
}

}  // namespace slot::localapi
