// The icon files of dictionary values, for the device service: published only while a public,
// enabled value uses the resource as its file icon, and only in the version the device names.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiln/db/filesystem.h"
#include "kiln/db/records.h"
#include "kiln/http/event.h"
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

constexpr std::string_view kFileCacheControl = "max-age=2592000, stale-while-revalidate=86400";
constexpr std::size_t kFileChunk = 64 * 1024;

bool isImageType(std::string_view contentType) {
  std::string t(contentType.substr(0, contentType.find(';')));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t.rfind("image/", 0) == 0 && t != "image/svg+xml";
}

// inline for images that cannot carry script, attachment otherwise; the name as RFC 6266
// `filename*` with an ASCII fallback that holds no quote, backslash or control character.
std::string contentDisposition(std::string_view contentType, std::string_view name) {
  std::string fallback;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    const bool plainASCII = c > 0x20 && c < 0x7f && c != '"' && c != '\\';
    fallback.push_back(plainASCII ? static_cast<char>(c) : '_');
    if (std::isalnum(c) != 0 || c == '!' || c == '#' || c == '$' || c == '&' || c == '+' || c == '-' || c == '.' ||
        c == '^' || c == '_' || c == '`' || c == '|' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  return std::string(isImageType(contentType) ? "inline" : "attachment") + "; filename=\"" + fallback +
         "\"; filename*=UTF-8''" + encoded;
}

// Sends a stored file whole, a piece at a time, so that no file is held in memory (a file of one
// piece as a buffered reply). Nothing is written when the file cannot be opened or its first
// piece read: the caller answers then.
bool streamFile(kiln::http::RequestEvent& e, const std::filesystem::path& path, kiln::Error& writeErr) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> buf(kFileChunk);
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) return false;
  auto& res = e.Response();
  // A file of one piece (icons mostly are) goes out as one buffered reply with its length.
  if (in.eof()) {
    writeErr = res.Send(200, std::string(buf.data(), static_cast<std::size_t>(in.gcount())));
    return true;
  }
  for (;;) {
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if ((writeErr = res.Write(std::string_view(buf.data(), n)))) return true;
    if (in.eof()) break;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) {
      // Part of the body is out: the reply can only end short.
      writeErr = kiln::Error::New("read stored file", kiln::ErrorKind::kIO);
      return true;
    }
  }
  writeErr = res.Flush();
  return true;
}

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
  auto path = fs->PathOf(resource->Collection()->id + "/" + resource->Id() + "/" + file);
  if (!path.ok()) return fail(e, kIconNotSynced);
  if (!h.Has("Content-Disposition")) (void)h.Set("Content-Disposition", contentDisposition(contentType, file));
  if (!h.Has("Cache-Control")) (void)h.Set("Cache-Control", kFileCacheControl);
  kiln::Error writeErr;
  if (!streamFile(e, *path, writeErr)) {
    h.Del("Content-Disposition");
    h.Del("Cache-Control");
    return fail(e, kIconNotSynced);
  }
  return writeErr;
}

}  // namespace slot::localapi
