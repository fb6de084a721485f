#include "application/gate.h"

#include <array>

namespace slot::application {
namespace {

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::array<std::string_view, 4> kRoutePrefixes = {
    "/api/slot/v1/", "/api/slot/internal/v1/sso/", "/api/slot/internal/v1/spa/", "/api/qeva/v1/"};

bool isSlotRoutePath(std::string_view path) {
  if (path == "/healthz" || path == "/readyz" || path == "/syncz") return true;
  for (auto prefix : kRoutePrefixes) {
    if (hasPrefix(path, prefix)) return true;
  }
  return false;
}

kiln::Error notFound(kiln::http::RequestEvent& e) {
  // Deliberately without a request id: the refusal is the gate's own, outside the local API.
  return e.Blob(404, "application/json", "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"接口不存在\"}}\n");
}

}  // namespace

bool isKilnDashboardPublicPath(std::string_view path) {
  return path == "/api/health" || path == "/api/collections/_superusers" ||
         hasPrefix(path, "/api/collections/_superusers/") || hasPrefix(path, "/_/");
}

bool isKilnSuperuser(const kiln::http::RequestEvent& e) {
  return e.Auth().has_value() && e.Auth()->collection_name == "_superusers";
}

kiln::http::HandlerFunc RouteGate(NativeHandlers native) {
  return [native = std::move(native)](kiln::http::RequestEvent& e) -> kiln::Error {
    // The decoded path: the router refuses dot segments and invalid escapes before any
    // middleware, so this is the same path the routes are matched on.
    const std::string_view path = e.Request().Path();
    if (isKilnDashboardPublicPath(path)) return e.Next();
    if (isKilnSuperuser(e)) return e.Next();
    if (path == "/api/collections" || hasPrefix(path, "/api/collections/")) {
      return native.collections ? native.collections(e) : notFound(e);
    }
    if (hasPrefix(path, "/api/files/")) return native.files ? native.files(e) : notFound(e);
    if (isSlotRoutePath(path)) return e.Next();
    return notFound(e);
  };
}

}  // namespace slot::application
