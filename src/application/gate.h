#pragma once

#include <string>
#include <vector>

#include "kiln/http/event.h"
#include "kiln/http/router.h"

namespace slot::application {

// The framework-native collections and files API for apps. The gate hands these requests over
// and runs nothing after them.
struct NativeHandlers {
  kiln::http::HandlerFunc collections;
  kiln::http::HandlerFunc files;
};

// Paths the gate always leaves to the framework: its health route, its superuser collection and
// its dashboard. Judged on the path's decoded segments (kiln::http::Request::Segments).
bool isKilnDashboardPublicPath(const std::vector<std::string>& segments);
// Whether the request is authenticated as one of the framework's superusers.
bool isKilnSuperuser(const kiln::http::RequestEvent& e);

// The first piece of the slot that every request meets (after the framework's own middlewares):
// hands the native API to its handlers, admits the slot's route families and refuses every
// other path with {"error":{"code":"NOT_FOUND","message":"接口不存在"}} and no request id.
kiln::http::HandlerFunc RouteGate(NativeHandlers native);

}  // namespace slot::application
