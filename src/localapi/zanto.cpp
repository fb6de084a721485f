/*
 * Serves one family of apps with three handlers: what a caller may do in a space, a searchable
 * page of image resources, and space commands passed upstream. Each handler requires a mirror,
 * then a signed-in caller, then an audience that zantoApp accepts, before it reads anything else.
 * The two read handlers answer from the mirror through a RequestReadAuthorizer built for the
 * request. The command handler needs the caller's session for its upstream token, and triggers the
 * replica after a 2xx answer.
 */
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kiln/core/parse.h"
#include "kiln/core/unicase.h"
#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/authorizer.h"
#include "localapi/envelope.h"
#include "localapi/paging.h"
#include "localapi/partners.h"
#include "localapi/relay.h"
#include "localapi/request_id.h"
#include "upstream/client.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kTableResources = "qeva_resource_library";
constexpr std::string_view kTableSpaceResults = "sys_ops_space_results";

}  // namespace

namespace {

// `needle` is the search text already trimmed and lower-cased; empty searches nothing.
bool isZantoImage(const RecordMap& r, std::string_view id, std::string_view needle) {
  // A missing field reads as "" through valueString, so a record without a status, type or MIME
  // type is turned down.
  if (valueString(r, "resources_status") != "active") return false;
  const std::string type = valueString(r, "resources_type");
  if (type != "image" && type != "icon") return false;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test: "Image/PNG" passes and "x-image/png" does not.
  if (kiln::LowerUTF8(valueString(r, "resources_mime_type")).rfind("image/", 0) != 0) return false;
  if (!id.empty() && valueString(r, "id") != id) return false;
  // Name and code are searched as one text. The space between them keeps a needle from matching
  // across the join by accident: name "Red" with code "A1" does not match "da", though "d a" does.
  return needle.empty() ||
         kiln::LowerUTF8(valueString(r, "resources_name") + " " + valueString(r, "resources_code")).find(needle) !=
             std::string::npos;
}

}  // namespace

// An empty `id` or a blank `q` does not narrow the choice. Picked records are moved out of the
// by-value list and keep its order; sorting is left to the caller.
std::vector<RecordMap> selectZantoImages(std::vector<RecordMap> records, std::string_view id, std::string_view q) {
  const std::string needle = kiln::LowerUTF8(kiln::TrimSpace(q));
  std::vector<RecordMap> out;
  for (RecordMap& r : records) {
    if (isZantoImage(r, id, needle)) out.push_back(std::move(r));
  }
  return out;
}

kiln::Error API::ZantoSpaceCapabilities(kiln::http::RequestEvent& e) {
  // The authorizer below is built from the dereferenced mirror, so this test has to come first.
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto signedIn = caller(e);
  if (!signedIn.ok()) return authFail(e, signedIn.error());
  if (!zantoApp(signedIn->Audience)) return fail(e, kZantoOnly);
  const std::string scope = e.Request().Query("scope");
  const std::string target = e.Request().Query("target");
  RequestReadAuthorizer az(*d_.mirror, signedIn->Subject, signedIn->Audience, *d_.clock);
  json::object data;
  // This scope is answered without scopePath or a level: reading and writing are fixed, and only
  // review depends on the caller. Given a target, the same scope name goes through the ordinary
  // path check instead.
  if (scope == "root_group_request" && target.empty()) {
    data["can_read"] = true;
    data["can_write"] = false;
    data["can_review"] = az.canReviewRootGroup();
    return ok(e, data);
  }
  if (!az.scopePath(scope, target).ok) return fail(e, kInvalidSpaceScope);
  // One rank drives two flags: a level ranked 2 gives can_read true and can_write false. Review is
  // asked of the authorizer separately and does not follow from the rank.
  const int level = rank(az.effectiveLevel(scope, target, kModuleProject));
  data["can_read"] = level >= 1;
  data["can_write"] = level >= 3;
  data["can_review"] = az.canReviewSpace(scope, target);
  return ok(e, data);
}

kiln::Error API::ZantoImageResources(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto signedIn = caller(e);
  if (!signedIn.ok()) return authFail(e, signedIn.error());
  if (!zantoApp(signedIn->Audience)) return fail(e, kZantoOnly);
  const std::string hotelID = e.Request().Query("hotel_id");
  const std::string id = e.Request().Query("id");
  const std::string q = e.Request().Query("q");
  RequestReadAuthorizer az(*d_.mirror, signedIn->Subject, signedIn->Audience, *d_.clock);
  // The hotel is validated before the permission is asked, so a bad hotel_id is reported as an
  // invalid scope rather than as forbidden.
  if (!az.scopePath(kScopeHotel, hotelID).ok) return fail(e, kInvalidHotelScope);
  if (!az.canReadImagePicker(hotelID)) return fail(e, kImagePickerForbidden);
  // Tells a library with no mirrored state apart from one where nothing matches; the latter goes
  // on and gives an empty page.
  if (!d_.mirror->ExistingState(kTableResources).ok()) return fail(e, kImagesNotSynced);
  // The library streamed, keeping only the picked records rather than every record of it.
  const std::string needle = kiln::LowerUTF8(kiln::TrimSpace(q));
  std::vector<RecordMap> picked;
  kiln::Error err = d_.mirror->Scan(e.Ctx(), kTableResources, "", {}, "+id", 0, [&](RecordMap& r) -> kiln::Error {
    if (isZantoImage(r, id, needle)) picked.push_back(std::move(r));
    return {};
  });
  if (err) {
    // A cancelled request returns the context's own error without writing a failure reply; other
    // scan errors are reported as unreadable images.
    if (kiln::Error canceled = e.Ctx().Err()) return canceled;
    return fail(e, kImagesUnreadable);
  }
  // Sorting must come before paginate, which cuts the page from this order. The id decides between
  // equal names, so they keep their places from one page request to the next.
  sortRawBySpec(picked, "+resources_name,+id");
  auto [page, meta] = paginate(e, std::move(picked));
  json::array items;
  items.reserve(page.size());
  for (const RecordMap& r : page) {
    // storedJSON gives null for a field the record lacks, so an item has all four keys in either
    // case.
    items.push_back(json::object{{"id", storedJSON(r, "id")},
                                 {"name", storedJSON(r, "resources_name")},
                                 {"code", storedJSON(r, "resources_code")},
                                 {"mime_type", storedJSON(r, "resources_mime_type")}});
  }
  return ok(e, std::move(items), meta);
}

kiln::Error API::ZantoSpaceCommand(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto signedIn = caller(e);
  if (!signedIn.ok()) return authFail(e, signedIn.error());
  if (!zantoApp(signedIn->Audience)) return fail(e, kZantoCommandOnly);
  // The command's outcome comes back through this table; without it the caller could not see it.
  if (!d_.mirror->ExistingState(kTableSpaceResults).ok()) return fail(e, kResultSyncRequired);
  auto session = d_.sessions->Session(signedIn->JWTID);
  // A missing session and one that belongs to another user get the same answer here, whereas
  // ProxyWrite reports them separately.
  if (!session.ok() || session->UserID != signedIn->Subject) return fail(e, kSessionNotFound);
  auto body = e.ReadBody(d_.maxBody > 0 ? d_.maxBody : kiln::http::kMaxBodyBytes);
  if (!body.ok()) return fail(e, kRequestTooLarge);

  // The operation comes from the matched route and the credentials from the session; the body is
  // passed on without being parsed here.
  auto res = d_.client->ZantoSpaceCommand(e.Ctx(), e.PathValue("operation"), session->UpstreamToken,
                                          signedIn->Audience, e.Request().Header("Idempotency-Key"),
                                          requestIDFor(e), *body);
  if (!res.ok()) return fail(e, kWriteFailed, res.error().Text());
  relayHeaders(e, *res, {"Content-Type", "X-Request-ID", "X-QEVA-Request-ID", "X-QEVA-Sync-State", "Retry-After"});
  const int status = res->Status;
  // The send result is held back until after the trigger, so a caller who has gone away does not
  // delay fetching the command's outcome.
  kiln::Error err = e.Response().Send(status, std::move(res->Body));
  if (status >= 200 && status <= 299) d_.replica->Trigger();
  return err;
}

}  // namespace slot::localapi
