#include "localapi/routes.h"

#include <array>
#include <utility>

#include "kiln/http/event.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/auth_routes.h"
#include "localapi/envelope.h"

namespace slot::localapi {

namespace {

constexpr std::array<RouteRow, 66> kRoutes = {{
    {"GET", "/api/slot/v1/kivo-web/hotels", "kivoWebHotel"},
    {"GET", "/api/slot/v1/upgrade-assets/{path...}", "artifactGateway"},
    {"POST", "/api/slot/v1/upgrade-assets/{path...}", "artifactGateway"},
    {"GET", "/api/slot/v1/zanto-loop-configurations/{path...}", "zantoLoopGateway"},
    {"PUT", "/api/slot/v1/zanto-loop-configurations/{path...}", "zantoLoopGateway"},
    {"POST", "/api/slot/v1/zanto-loop-configurations/{path...}", "zantoLoopGateway"},
    {"POST", "/api/slot/internal/v1/sso/{operation}", "sso"},
    {"GET", "/api/qeva/v1/infrared/types", "infraredRead"},
    {"GET", "/api/qeva/v1/infrared/brands", "infraredRead"},
    {"GET", "/api/qeva/v1/infrared/models/suggestions", "infraredRead"},
    {"GET", "/api/qeva/v1/infrared/candidates", "infraredRead"},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}", "infraredRead"},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}/commands", "infraredRead"},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}/raw", "infraredRead"},
    {"GET", "/api/qeva/v1/room-types/{id}/infrared-bindings", "infraredRead"},
    {"POST", "/api/qeva/v1/infrared/code-versions/{id}/delivery-preview", "infraredRead"},
    {"POST", "/api/slot/internal/v1/spa/{operation}", "spaStorage"},
    {"GET", "/api/qeva/v1/zanto-space-capabilities", "zantoSpaceCapabilities"},
    {"GET", "/api/qeva/v1/zanto-image-resources", "zantoImageResources"},
    {"POST", "/api/qeva/v1/zanto-space-commands/{operation}", "zantoSpaceCommand"},
    {"GET", "/api/slot/v1/dictionary-catalog/icons/{id}", "dictionaryIcon"},
    {"GET", "/healthz", "healthz"},
    {"GET", "/readyz", "readyz"},
    {"GET", "/syncz", "syncz"},
    {"GET", "/api/slot/v1/status", "status"},
    {"GET", "/api/slot/v1/iot/auth-snapshot", "iotAuthSnapshot"},
    {"GET", "/api/slot/v1/dictionary-catalog/version", "catalogVersion"},
    {"GET", "/api/slot/v1/dictionary-catalog/snapshot", "catalogSnapshot"},
    {"GET", "/api/slot/v1/dictionary-catalog/events", "catalogEvents"},
    {"GET", "/api/slot/v1/runtime-catalog/version", "catalogVersion"},
    {"GET", "/api/slot/v1/runtime-catalog/changes", "catalogChanges"},
    {"GET", "/api/slot/v1/runtime-catalog/snapshot", "catalogSnapshot"},
    {"GET", "/api/slot/v1/runtime-catalog/events", "catalogEvents"},
    {"GET", "/api/slot/v1/iot/auth-versions", "iotAuthVersions"},
    {"POST", "/api/slot/v1/iot/register", "iotRegister"},
    {"POST", "/api/slot/v1/iot/upgrade/resolve", "upgradeExecution"},
    {"POST", "/api/slot/v1/iot/upgrade/file", "upgradeExecutionFile"},
    {"POST", "/api/slot/v1/iot/upgrade/cleanup", "upgradeExecutionCleanup"},
    {"POST", "/api/slot/v1/iot/upgrade/native-targets", "upgradeNativeTargets"},
    {"POST", "/api/qeva/v1/auth/password", "login"},
    {"POST", "/api/qeva/v1/auth/password/initial", "setupInitialPassword"},
    {"POST", "/api/qeva/v1/auth/refresh", "refreshRememberedLogin"},
    {"POST", "/api/qeva/v1/auth/logout", "revokeRememberedLogin"},
    {"GET", "/api/slot/v1/tables", "tableList"},
    {"GET", "/api/slot/v1/tables/{table}/records", "tableRecords"},
    {"GET", "/api/slot/v1/tables/{table}/records/{id}", "tableRecord"},
    {"GET", "/api/qeva/v1/users/me", "me"},
    {"GET", "/api/qeva/v1/users/me/context", "context"},
    {"GET", "/api/qeva/v1/users/me/hotels", "hotels"},
    {"GET", "/api/qeva/v1/users/me/hotels/{hotel}/roles", "hotelUserRoles"},
    {"GET", "/api/qeva/v1/configuration/{resource}", "configurationList"},
    {"GET", "/api/qeva/v1/configuration/{resource}/{id}", "configurationGet"},
    {"GET", "/api/qeva/v1/room-types/{id}/published-configuration", "publishedConfiguration"},
    {"GET", "/api/qeva/v1/rooms/{id}/effective", "roomEffective"},
    {"GET", "/api/qeva/v1/dictionaries", "dictionaryList"},
    {"GET", "/api/qeva/v1/dictionaries/{id}", "dictionaryGet"},
    {"GET", "/api/qeva/v1/dictionaries/{id}/values", "dictionaryValueList"},
    {"GET", "/api/qeva/v1/dictionary-values/{id}", "dictionaryValueGet"},
    {"GET", "/api/qeva/v1/iot/{resource}", "iotDisplayRead"},
    {"GET", "/api/qeva/v1/iot/{resource}/{id}", "iotDisplayRead"},
    {"GET", "/api/qeva/v1/{resource}", "resourceList"},
    {"GET", "/api/qeva/v1/{resource}/{id}", "resourceGet"},
    {"POST", "/api/qeva/v1/{path...}", "proxyWrite"},
    {"PATCH", "/api/qeva/v1/{path...}", "proxyWrite"},
    {"PUT", "/api/qeva/v1/{path...}", "proxyWrite"},
    {"DELETE", "/api/qeva/v1/{path...}", "hardDeleteRefusal"},
}};

using Method = kiln::Error (API::*)(kiln::http::RequestEvent&);

constexpr std::array<std::pair<std::string_view, Method>, 11> kBuilt = {{
    {"sso", &API::SSO},
    {"healthz", &API::Healthz},
    {"readyz", &API::Readyz},
    {"syncz", &API::Syncz},
    {"status", &API::SlotStatus},
    {"login", &API::Login},
    {"setupInitialPassword", &API::SetupInitialPassword},
    {"refreshRememberedLogin", &API::RefreshRememberedLogin},
    {"revokeRememberedLogin", &API::RevokeRememberedLogin},
    {"proxyWrite", &API::ProxyWrite},
    {"hardDeleteRefusal", &API::HardDeleteRefusal},
}};

using AuthorizationHandler = kiln::Error (*)(kiln::http::RequestEvent&, const AuthorizationRoutes&);

AuthorizationHandler authorizationHandler(std::string_view handler) {
  if (handler == "me") return &me;
  if (handler == "context") return &context;
  if (handler == "hotels") return &hotels;
  return nullptr;
}

Method builtMethod(std::string_view handler) {
  for (const auto& [name, m] : kBuilt) {
    if (name == handler) return m;
  }
  return nullptr;
}

}  // namespace

std::span<const RouteRow> RouteTable() { return kRoutes; }

bool HandlerBuilt(std::string_view handler) {
  return builtMethod(handler) != nullptr || authorizationHandler(handler) != nullptr;
}

API::API(APIDeps deps) : d_(deps) {
  if (d_.mirror != nullptr && d_.verifier != nullptr && d_.replica != nullptr) {
    ReplicationStatus* replica = d_.replica;
    authz_.emplace(AuthorizationRoutes{*d_.mirror, *d_.verifier, [replica] { replica->Trigger(); }, *d_.clock});
  }
}

void API::Register(kiln::http::Router& router) {
  for (const RouteRow& row : kRoutes) {
    if (Method m = builtMethod(row.handler)) {
      router.Route(row.method, row.pattern, [this, m](kiln::http::RequestEvent& e) { return (this->*m)(e); });
    } else if (auto* authz = authz_ ? authorizationHandler(row.handler) : nullptr) {
      router.Route(row.method, row.pattern, [this, authz](kiln::http::RequestEvent& e) { return authz(e, *authz_); });
    } else {
      // Bound already, so that the catch-all routes never take a path meant for this one.
      router.Route(row.method, row.pattern, [](kiln::http::RequestEvent& e) {
        return fail(e, 501, "NOT_IMPLEMENTED", "接口尚未提供");
      });
    }
  }
}

}  // namespace slot::localapi
