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
#include "store/commit_cache.h"
#include "store/store.h"

namespace slot::localapi {

namespace {

constexpr std::string_view kIconUseFilter =
    "dictionary_values_icon_resource={:id} && dictionary_values_icon_type='file' && "
    "dictionary_values_deleted_at='' && dictionary_values_enabled=true && "
    "dictionary_values_dictionary.dictionaries_scope='public' && "
    "dictionary_values_dictionary.dictionaries_deleted_at=''";

// What the icon route needs of a resource id as of one commit: whether a public, enabled
// dictionary value uses it as its file icon, and the resource's stored fields.
struct PublishedIcon {
  enum class State { kUnused, kNoResource, kResource } state = State::kUnused;
  std::string collectionId;
  std::string recordId;
  std::string status;
  std::string type;
  std::string sha256;
  std::string mimeType;
  std::string file;
};

// The lookup itself. `keep` is false when a read failed (rather than found nothing): such an
// answer holds for this request only.
store::CommitKeyed<PublishedIcon>::Loaded lookUpIcon(const kiln::Context& ctx, const kiln::db::Db& db,
                                                     const std::string& id) {
  store::CommitKeyed<PublishedIcon>::Loaded out;
  bool used = false;
  kiln::Error err = scanRecords(ctx, db, "qeva_dictionary_values", kIconUseFilter, {{"id", id}}, "", 1,
                                [&used](kiln::db::Record&) -> kiln::Error {
                                  used = true;
                                  return {};
                                });
  if (err) {
    out.keep = false;
    return out;
  }
  if (!used) return out;
  out.value.state = PublishedIcon::State::kNoResource;
  auto resource = kiln::db::FindRecordById(db, "qeva_resource_library", id);
  if (!resource.ok()) {
    out.keep = resource.error().Is(kiln::db::ErrNoRows());
    return out;
  }
  PublishedIcon& icon = out.value;
  icon.state = PublishedIcon::State::kResource;
  icon.collectionId = resource->Collection()->id;
  icon.recordId = resource->Id();
  icon.status = resource->GetString("resources_status");
  icon.type = resource->GetString("resources_type");
  icon.sha256 = resource->GetString("resources_sha256");
  icon.mimeType = resource->GetString("resources_mime_type");
  icon.file = resource->GetString("resources_file");
  return out;
}

}  // namespace

// Device fleets ask for the same few icons over and over; the lookup's answer changes only when
// the mirror commits.
struct API::IconLookups {
  store::CommitKeyed<PublishedIcon> byId{4096};
};

std::shared_ptr<API::IconLookups> API::newIconLookups() { return std::make_shared<IconLookups>(); }

kiln::Error API::DictionaryIcon(kiln::http::RequestEvent& e) {
  if (!authorizeIoTService(e)) return fail(e, kLocalServiceUnauthorized);
  if (d_.store == nullptr) return fail(e, kNotImplemented);
  const kiln::db::Db& db = d_.store->App();
  const std::string id = e.PathValue("id");

  auto load = [&] { return lookUpIcon(e.Ctx(), db, id); };
  const std::shared_ptr<const PublishedIcon> found =
      d_.store->Caching() ? icons_->byId.Get(db, id, load) : std::make_shared<const PublishedIcon>(load().value);
  const PublishedIcon& icon = *found;
  if (icon.state == PublishedIcon::State::kUnused) return fail(e, kIconNotFound);
  if (icon.state == PublishedIcon::State::kNoResource) return fail(e, kIconVersionChanged);
  if (icon.status != "active" || (icon.type != "icon" && icon.type != "image") ||
      icon.sha256 != e.Request().Query("version")) {
    return fail(e, kIconVersionChanged);
  }

  auto fs = kiln::db::Filesystem::Open(db);
  if (!fs.ok()) return fail(e, kIconUnavailable);

  auto& h = e.Response().Header();
  // A stored value that could split the header block is not sent; the bytes go out untyped.
  const std::string& contentType =
      kiln::http::ValidHeaderValue(icon.mimeType) ? icon.mimeType : std::string("application/octet-stream");
  (void)h.Set("Content-Type", contentType);
  (void)h.Set("X-Content-Type-Options", "nosniff");
  (void)h.Set("Content-Security-Policy", "default-src 'none'; sandbox");

  // A name that is no plain storage segment cannot name a stored file of this record.
  if (kiln::db::ValidateStorageSegment(icon.file)) return fail(e, kIconNotSynced);
  auto opened = fs->OpenFile(icon.collectionId + "/" + icon.recordId + "/" + icon.file);
  if (!opened.ok()) return fail(e, kIconNotSynced);
  return kiln::http::ServeFile(e, std::move(*opened), icon.file);
}

}  // namespace slot::localapi
