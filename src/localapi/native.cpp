/*
 * Answers requests to the native collections API by checking the body size, then the caller's
 * token, and only then choosing a handler from the path segments below "/api/collections". Each
 * refusal written here goes through klError, so they share one JSON shape. Helpers that may refuse
 * return nullopt and leave the result of the written reply in `replied`, which the caller must
 * return at once. The API class builds the NativeAPI object from its dependencies and answers 501
 * when it has none.
 */
#include "localapi/native.h"

#include <algorithm>
#include <string>
#include <vector>

#include "localapi/api.h"
#include "localapi/bearer.h"
#include "localauth/errors.h"

namespace slot::localapi {

namespace {

// "api", "collections".
constexpr size_t kCollectionsDepth = 2;
constexpr std::string_view kRecordsSegment = "records";

std::string_view detailMember(NativeDetail d) {
  switch (d) {
    case NativeDetail::kSchema:
      return "schema";
    case NativeDetail::kRecord:
      return "record";
    case NativeDetail::kFilter:
      return "filter";
    case NativeDetail::kUpstream:
      return "upstream";
  }
  // Reached only by a value outside the enumerators; without it such a call would run off the end
  // of the function.
  return "schema";
}

// The status goes out twice, as the reply's HTTP status and as "code" in the body, so the two
// cannot differ.
kiln::Error writeError(kiln::http::RequestEvent& e, int status, std::string_view message, boost::json::object data) {
  boost::json::object body;
  body["code"] = status;
  body["message"] = message;
  body["data"] = std::move(data);
  return e.JSON(status, body);
}

// The path's segments below "/api/collections", without the empty ones at either end (the slashes
// leading and trailing it). These are the segments the route gate judged and the router matches,
// each decoded on its own, so an encoded "/" stays inside its segment.
std::vector<std::string_view> segmentsBelow(const std::vector<std::string>& path) {
  // The min guards a path shorter than two segments, where stepping past the end would be
  // undefined. The views point into the strings of `path` and must not outlive them. For "api",
  // "collections", "rooms", "records", "" the result is "rooms", "records"; an empty segment in
  // the middle stays and counts.
  std::vector<std::string_view> out(path.begin() + std::min<size_t>(path.size(), kCollectionsDepth), path.end());
  while (!out.empty() && out.front().empty()) out.erase(out.begin());
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

kiln::Error klError(kiln::http::RequestEvent& e, int status, std::string_view message) {
  return writeError(e, status, message, {});
}

kiln::Error klError(kiln::http::RequestEvent& e, int status, std::string_view message, NativeDetail detail,
                    std::string_view text) {
  boost::json::object data;
  data[detailMember(detail)] = text;
  return writeError(e, status, message, std::move(data));
}

boost::json::object nativeListBody(std::int64_t page, std::int64_t perPage, std::int64_t totalItems,
                                   std::int64_t totalPages, boost::json::array items) {
  boost::json::object body;
  // Boost.JSON keeps insertion order, so the order of these lines is the order of the members in
  // the reply.
  body["page"] = page;
  body["perPage"] = perPage;
  body["totalItems"] = totalItems;
  body["totalPages"] = totalPages;
  body["items"] = std::move(items);
  return body;
}

NativeAPI::NativeAPI(NativeDeps deps) : d_(deps) {}

std::optional<std::string> NativeAPI::readNativeBody(kiln::http::RequestEvent& e, kiln::Error& replied) const {
  // One byte past the limit tells a body that is exactly at the limit from a longer one.
  auto body = e.ReadBody(d_.maxBody + 1);
  // The size is looked at only after a successful read; with a limit of 10, ten bytes pass and
  // eleven are refused.
  if (body.ok() && static_cast<std::int64_t>(body->size()) <= d_.maxBody) return std::move(*body);
  replied = klError(e, 413, kNativeTooLarge);
  return std::nullopt;
}

std::optional<localauth::Claims> NativeAPI::nativeCaller(kiln::http::RequestEvent& e, kiln::Error& replied) const {
  // The lambda captures just this pointer; a null one turns the callback into a no-op.
  ReplicationStatus* replica = d_.replica;
  auto got = VerifyBearer(e, *d_.verifier, [replica] {
    if (replica != nullptr) replica->Trigger();
  });
  if (got.ok()) return std::move(*got);
  const kiln::Error& err = got.error();
  // An unavailable dependency or lagging local state says nothing about the token itself, so the
  // caller gets a 503 rather than a 401 that would call for a new login.
  if (err.Is(localauth::ErrDependencyUnavailable()) || localauth::IsLagging(err)) {
    replied = klError(e, 503, kNativeAuthUnavailable);
  } else {
    replied = klError(e, 401, kNativeAuthRequired);
  }
  return std::nullopt;
}

kiln::Error NativeAPI::NativeCollections(kiln::http::RequestEvent& e) const {
  // A declared length over the limit is refused before any work goes into verifying the token.
  if (e.Request().ContentLength() > d_.maxBody) return klError(e, 413, kNativeTooLarge);
  // A body may come without a declared length, so the check above is not enough and reading is
  // capped too.
  e.Request().LimitBody(d_.maxBody);

  kiln::Error replied;
  auto got = nativeCaller(e, replied);
  if (!got) return replied;

  const std::vector<std::string_view> segs = segmentsBelow(e.Request().Segments());
  // Depth decides the handler: none is the root, "rooms" a definition, "rooms/records" the record
  // list or creation, "rooms/records/abc" the record "abc". Everything else, such as a second
  // segment other than "records", ends in the 404.
  if (segs.empty()) return nativeCollectionsRoot(e, *got);
  if (segs.size() == 1) return nativeCollectionDefinition(e, segs[0], *got);
  if (segs.size() == 2 && segs[1] == kRecordsSegment) return nativeRecords(e, segs[0], std::nullopt, *got);
  if (segs.size() == 3 && segs[1] == kRecordsSegment) return nativeRecords(e, segs[0], segs[2], *got);
  return klError(e, 404, kNativeNotFound);
}

std::shared_ptr<const AppStorage> API::newAppStorage(const APIDeps& d) {
  if (d.store == nullptr) return nullptr;
  // The clock is dereferenced here, so it must be set whenever a store is.
  return std::make_shared<const AppStorage>(StoreManifestSource(*d.store), d.localPrefix, d.mirror, *d.clock);
}

// The result keeps `storage` as a plain pointer and does not own it, so whoever holds the
// NativeAPI must keep the AppStorage alive at least as long. Only the store, storage and verifier
// are required here; the other pointers are passed on unchecked.
std::shared_ptr<const NativeAPI> API::newNativeAPI(const APIDeps& d, const AppStorage* storage) {
  if (d.store == nullptr || storage == nullptr || d.verifier == nullptr) return nullptr;
  // The initializers are positional and must follow the member order of NativeDeps.
  return std::make_shared<const NativeAPI>(
      NativeDeps{d.store, d.verifier, d.replica, storage, d.mirror, d.clock, d.maxBody, d.client, d.sessions});
}

kiln::Error API::NativeCollections(kiln::http::RequestEvent& e) {
  // Without a NativeAPI the 501 comes before any size or token check.
  if (native_ == nullptr) return klError(e, 501, kNativeNotImplemented);
  return native_->NativeCollections(e);
}

kiln::Error API::NativeFiles(kiln::http::RequestEvent& e) {
  if (native_ == nullptr) return klError(e, 501, kNativeNotImplemented);
  return native_->NativeFiles(e);
}

}  // namespace slot::localapi
