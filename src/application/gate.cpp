#include "application/gate.h"

#include <array>

#include "kiln/http/target.h"

namespace slot::application {
namespace {

using Segments = std::vector<std::string>;
using kiln::http::SegmentsMatch;

constexpr std::array<std::string_view, 7> kRoutePaths = {
    "/healthz",      "/readyz", "/syncz", "/api/slot/v1/", "/api/slot/internal/v1/sso/", "/api/slot/internal/v1/spa/",
    "/api/qeva/v1/"};

bool isSlotRoutePath(const Segments& segs) {
  for (auto p : kRoutePaths) {
    if (SegmentsMatch(segs, p)) return true;
  }
  return false;
}

kiln::Error notFound(kiln::http::RequestEvent& e) {
  // Deliberately without a request id: the refusal is the gate's own, outside the local API.
  return e.Blob(404, "application/json", "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"接口不存在\"}}\n");
}

}  // namespace

bool isKilnDashboardPublicPath(const Segments& segs) {
  return SegmentsMatch(segs, "/api/health") || SegmentsMatch(segs, "/api/collections/_superusers") ||
         SegmentsMatch(segs, "/api/collections/_superusers/") || SegmentsMatch(segs, "/_/");
}

bool isKilnSuperuser(const kiln::http::RequestEvent& e) {
  return e.Auth().has_value() && e.Auth()->collection_name == "_superusers";
}

kiln::http::HandlerFunc RouteGate(NativeHandlers native) {
  return [native = std::move(native)](kiln::http::RequestEvent& e) -> kiln::Error {
    // The segments the routes are matched on, each decoded on its own: an encoded "/" stays
    // inside its segment here as it does for the router, so the gate never admits a path as one
    // thing that the router then reads as another.
    const Segments& segs = e.Request().Segments();
    if (isKilnDashboardPublicPath(segs)) return e.Next();
    if (isKilnSuperuser(e)) return e.Next();
    if (SegmentsMatch(segs, "/api/collections") || SegmentsMatch(segs, "/api/collections/")) {
      return native.collections ? native.collections(e) : notFound(e);
    }
    if (SegmentsMatch(segs, "/api/files/")) return native.files ? native.files(e) : notFound(e);
    if (isSlotRoutePath(segs)) return e.Next();
    return notFound(e);
  };
}

}  // namespace slot::application
