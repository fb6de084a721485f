// The routes of the local API, each with its handler.
//
// A new handler is declared in api.h, `kiln::Error Name(kiln::http::RequestEvent& e);`, defined in
// the .cpp file of its concern and named here as `&API::Name`. Its failure replies go into codes.h;
// it answers with ok(e, ...) and fail(e, kSomeFailure), and finds the signed-in caller with
// caller(e).

#include "localapi/routes.h"

#include "kiln/http/router.h"

namespace slot::localapi {

namespace {

// A handler may serve several rows, so it has to tell them apart by method or path itself. The
// names in braces are part of the contract with the handler: SpaStorage reads
// PathValue("operation"), and renaming that wildcard here would leave it without its operation.
// Removing a literal row under "/api/qeva/v1/" does not close its path, because a wider row may
// take over: without the "auth/logout" row, that POST would match "{path...}" and go to
// ProxyWrite. DELETE has no such proxy row; it goes to HardDeleteRefusal.
constexpr RouteRow kRoutes[] = {
    {"GET", "/api/slot/v1/kivo-web/hotels", &API::KivoWebHotel},
    {"GET", "/api/slot/v1/upgrade-assets/{path...}", &API::ArtifactGateway},
    {"POST", "/api/slot/v1/upgrade-assets/{path...}", &API::ArtifactGateway},
    {"GET", "/api/slot/v1/zanto-loop-configurations/{path...}", &API::ZantoLoopGateway},
    {"PUT", "/api/slot/v1/zanto-loop-configurations/{path...}", &API::ZantoLoopGateway},
    {"POST", "/api/slot/v1/zanto-loop-configurations/{path...}", &API::ZantoLoopGateway},
    {"POST", "/api/slot/internal/v1/sso/{operation}", &API::SSO},
    {"GET", "/api/qeva/v1/infrared/types", &API::InfraredRead},
    {"GET", "/api/qeva/v1/infrared/brands", &API::InfraredRead},
    {"GET", "/api/qeva/v1/infrared/models/suggestions", &API::InfraredRead},
    {"GET", "/api/qeva/v1/infrared/candidates", &API::InfraredRead},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}", &API::InfraredRead},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}/commands", &API::InfraredRead},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}/raw", &API::InfraredRead},
    {"GET", "/api/qeva/v1/room-types/{id}/infrared-bindings", &API::InfraredRead},
    {"POST", "/api/qeva/v1/infrared/code-versions/{id}/delivery-preview", &API::InfraredRead},
    {"POST", "/api/slot/internal/v1/spa/{operation}", &API::SpaStorage},
    {"GET", "/api/qeva/v1/zanto-space-capabilities", &API::ZantoSpaceCapabilities},
    {"GET", "/api/qeva/v1/zanto-image-resources", &API::ZantoImageResources},
    {"POST", "/api/qeva/v1/zanto-space-commands/{operation}", &API::ZantoSpaceCommand},
    {"GET", "/api/slot/v1/dictionary-catalog/icons/{id}", &API::DictionaryIcon},
    {"GET", "/healthz", &API::Healthz},
    {"GET", "/readyz", &API::Readyz},
    {"GET", "/syncz", &API::Syncz},
    {"GET", "/api/slot/v1/status", &API::SlotStatus},
    {"GET", "/api/slot/v1/iot/auth-snapshot", &API::IoTAuthSnapshot},
    {"GET", "/api/slot/v1/dictionary-catalog/version", &API::CatalogVersion},
    {"GET", "/api/slot/v1/dictionary-catalog/snapshot", &API::CatalogSnapshot},
    {"GET", "/api/slot/v1/dictionary-catalog/events", &API::CatalogEvents},
    {"GET", "/api/slot/v1/runtime-catalog/version", &API::CatalogVersion},
    {"GET", "/api/slot/v1/runtime-catalog/changes", &API::CatalogChanges},
    {"GET", "/api/slot/v1/runtime-catalog/snapshot", &API::CatalogSnapshot},
    {"GET", "/api/slot/v1/runtime-catalog/events", &API::CatalogEvents},
    {"GET", "/api/slot/v1/iot/auth-versions", &API::IoTAuthVersions},
    {"POST", "/api/slot/v1/iot/register", &API::IoTRegister},
    {"POST", "/api/slot/v1/iot/upgrade/resolve", &API::UpgradeExecution},
    {"POST", "/api/slot/v1/iot/upgrade/file", &API::UpgradeExecutionFile},
    {"POST", "/api/slot/v1/iot/upgrade/cleanup", &API::UpgradeExecutionCleanup},
    {"POST", "/api/slot/v1/iot/upgrade/native-targets", &API::UpgradeNativeTargets},
    {"POST", "/api/qeva/v1/auth/password", &API::Login},
    {"POST", "/api/qeva/v1/auth/password/initial", &API::SetupInitialPassword},
    {"POST", "/api/qeva/v1/auth/refresh", &API::RefreshRememberedLogin},
    {"POST", "/api/qeva/v1/auth/logout", &API::RevokeRememberedLogin},
    {"GET", "/api/slot/v1/tables", &API::TableList},
    {"GET", "/api/slot/v1/tables/{table}/records", &API::TableRecords},
    {"GET", "/api/slot/v1/tables/{table}/records/{id}", &API::TableRecord},
    {"GET", "/api/qeva/v1/users/me", &API::Me},
    {"GET", "/api/qeva/v1/users/me/context", &API::Context},
    {"GET", "/api/qeva/v1/users/me/hotels", &API::Hotels},
    {"GET", "/api/qeva/v1/users/me/hotels/{hotel}/roles", &API::HotelUserRoles},
    {"GET", "/api/qeva/v1/configuration/{resource}", &API::ConfigurationList},
    {"GET", "/api/qeva/v1/configuration/{resource}/{id}", &API::ConfigurationGet},
    {"GET", "/api/qeva/v1/room-types/{id}/published-configuration", &API::PublishedConfiguration},
    {"GET", "/api/qeva/v1/rooms/{id}/effective", &API::RoomEffective},
    {"GET", "/api/qeva/v1/dictionaries", &API::DictionaryList},
    {"GET", "/api/qeva/v1/dictionaries/{id}", &API::DictionaryGet},
    {"GET", "/api/qeva/v1/dictionaries/{id}/values", &API::DictionaryValueList},
    {"GET", "/api/qeva/v1/dictionary-values/{id}", &API::DictionaryValueGet},
    {"GET", "/api/qeva/v1/iot/{resource}", &API::IotDisplayRead},
    {"GET", "/api/qeva/v1/iot/{resource}/{id}", &API::IotDisplayRead},
    {"GET", "/api/qeva/v1/{resource}", &API::ResourceList},
    {"GET", "/api/qeva/v1/{resource}/{id}", &API::ResourceGet},
    {"POST", "/api/qeva/v1/{path...}", &API::ProxyWrite},
    {"PATCH", "/api/qeva/v1/{path...}", &API::ProxyWrite},
    {"PUT", "/api/qeva/v1/{path...}", &API::ProxyWrite},
    {"DELETE", "/api/qeva/v1/{path...}", &API::HardDeleteRefusal},
};

}  // namespace

// The same array that Register walks, so what a reader sees here is exactly what gets registered.
// The view stays valid for the life of the program.
std::span<const RouteRow> RouteTable() { return kRoutes; }

// Stores the dependencies without testing them. A handler that can meet a missing one has to test
// for it itself, as SpaStorage does with d_.mirror and spaRechargeApps with d_.client. The
// handlers follow these pointers while they serve requests, so the objects behind them have to be
// there for as long as requests run.
API::API(APIDeps deps) : d_(deps) {}

// Binds the table's member pointers to this object. The registered closures keep the bare this
// pointer, so the API object must stay at its address and outlive the router's use of them; moving
// or destroying it earlier would leave the routes calling through a dangling pointer.
void API::Register(kiln::http::Router& router) {
  for (const RouteRow& row : kRoutes) {
    // The handler is copied into the closure as h, so the closure needs nothing of the row but
    // what it already holds. A pointer to member has to be called with an object, hence this->*h,
    // and the handler's error goes back to the router unchanged.
    router.Route(row.method, row.pattern,
                 [this, h = row.handler](kiln::http::RequestEvent& e) { return (this->*h)(e); });
  }
}

}  // namespace slot::localapi
