#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kiln/core/env.h"
#include "kiln/core/error.h"
#include "kiln/core/random.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "localapi/codes.h"
#include "localapi/gateways.h"
#include "localapi/login_throttle.h"
#include "localapi/mirror.h"
#include "localapi/ports.h"
#include "localauth/claims.h"
#include "localauth/verifier.h"

namespace kiln::http {
class RequestEvent;
class Router;
}  // namespace kiln::http

namespace slot::upstream {
class Client;
struct LoginResult;
struct RawResponse;
}  // namespace slot::upstream
namespace slot::runtimecatalog {
class Publisher;
}
namespace slot::store {
class Store;
}

namespace slot::localapi {

struct Gateway;
class AppStorage;
class NativeAPI;

// What the local API is built from, once at serve time. Every reference must outlive the API.
struct APIDeps {
  upstream::Client* client = nullptr;
  SessionStore* sessions = nullptr;
  localauth::TokenVerifier* verifier = nullptr;
  ReplicationStatus* replica = nullptr;
  LoginProfile* profile = nullptr;
  // The mirror behind the current-user, context, hotel-directory, table and dictionary routes;
  // while absent those routes answer 501.
  const MirrorReader* mirror = nullptr;
  // The mirror store: its stored manifest, its synced collections, and the main database and file
  // storage on which the native collections API and the dictionary icon work. While absent those
  // answer 501.
  const store::Store* store = nullptr;
  // The configured local table prefix of the terminal's own app.
  std::string localPrefix;
  // Request body limit in bytes (the configured maximum request size).
  std::int64_t maxBody = 0;
  // Where the internal service tokens are read, anew on every request.
  const kiln::Env* env = &kiln::OsEnv();
  // Remember-me expiries.
  const kiln::Clock* clock = &kiln::SystemClock();
  // Remember tokens.
  kiln::Random* random = &kiln::SecureRandom();
  // How long a login or refresh waits for the mirror to reach the token's authorization versions,
  // and the single sign-on app session for the wait and the token check together.
  std::chrono::milliseconds loginWait{std::chrono::seconds(30)};
  std::chrono::milliseconds ssoWait{std::chrono::seconds(8)};
  // How long the spa route's recharge-apps operation waits for the upstream.
  std::chrono::milliseconds spaRechargeWait{std::chrono::seconds(10)};
  // The device service token; the device and catalog routes accept nothing while it is empty.
  std::string iotToken;
  // The replication manager's runtime and dictionary catalogs. A null runtime catalog means no
  // manager: the slot epoch is then 0 and the catalog routes answer 501.
  runtimecatalog::Publisher* catalog = nullptr;
  runtimecatalog::Publisher* dictionaryCatalog = nullptr;
  // A catalog event stream's heartbeat period and the time each of its writes may take.
  std::chrono::milliseconds catalogHeartbeat{std::chrono::seconds(20)};
  std::chrono::milliseconds catalogWriteTimeout{std::chrono::seconds(10)};
};

// The local API: every handler of the route table (routes.cpp) is an operation of this object.
// Built once and shared by all request threads; read-only after construction.
class API {
 public:
  explicit API(APIDeps deps);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Puts every route of the table on the router, in table order, without route middleware.
  void Register(kiln::http::Router& router);

  // Login, refresh, logout and first password.
  kiln::Error Login(kiln::http::RequestEvent& e);
  kiln::Error SetupInitialPassword(kiln::http::RequestEvent& e);
  kiln::Error RefreshRememberedLogin(kiln::http::RequestEvent& e);
  kiln::Error RevokeRememberedLogin(kiln::http::RequestEvent& e);
  // Signed-in writes forwarded upstream; DELETE is refused.
  kiln::Error ProxyWrite(kiln::http::RequestEvent& e);
  kiln::Error HardDeleteRefusal(kiln::http::RequestEvent& e);
  // The internal single sign-on service.
  kiln::Error SSO(kiln::http::RequestEvent& e);
  // Probes and the status route.
  kiln::Error Healthz(kiln::http::RequestEvent& e);
  kiln::Error Readyz(kiln::http::RequestEvent& e);
  kiln::Error Syncz(kiln::http::RequestEvent& e);
  kiln::Error SlotStatus(kiln::http::RequestEvent& e);
  // The signed-in user: the user record in short, the authorization context, the hotel directory.
  kiln::Error Me(kiln::http::RequestEvent& e);
  kiln::Error Context(kiln::http::RequestEvent& e);
  kiln::Error Hotels(kiln::http::RequestEvent& e);
  // The caller's role codes in one readable hotel; no reply of it may be stored.
  kiln::Error HotelUserRoles(kiln::http::RequestEvent& e);
  // Mirrored tables: every table's sync state, and the readable records of one table (a page, in
  // id order, searched and authorized while the table streams by; or one by id).
  kiln::Error TableList(kiln::http::RequestEvent& e);
  kiln::Error TableRecords(kiln::http::RequestEvent& e);
  kiln::Error TableRecord(kiln::http::RequestEvent& e);
  // Visible dictionaries and their values, the values' names in the caller's language.
  kiln::Error DictionaryList(kiln::http::RequestEvent& e);
  kiln::Error DictionaryGet(kiln::http::RequestEvent& e);
  kiln::Error DictionaryValueList(kiln::http::RequestEvent& e);
  kiln::Error DictionaryValueGet(kiln::http::RequestEvent& e);
  // The upgrade-asset and loop-configuration gateways, relayed for a bearer the upstream judges.
  kiln::Error ArtifactGateway(kiln::http::RequestEvent& e);
  kiln::Error ZantoLoopGateway(kiln::http::RequestEvent& e);
  // Infrared code-library reads for a signed-in user, sent with the user's session token.
  kiln::Error InfraredRead(kiln::http::RequestEvent& e);
  // The Zanto partner app's routes.
  kiln::Error ZantoSpaceCapabilities(kiln::http::RequestEvent& e);
  kiln::Error ZantoImageResources(kiln::http::RequestEvent& e);
  kiln::Error ZantoSpaceCommand(kiln::http::RequestEvent& e);
  // The kivo web client's hotel lookup.
  kiln::Error KivoWebHotel(kiln::http::RequestEvent& e);
  // The framework-native collections API, reached through the route gate.
  kiln::Error NativeCollections(kiln::http::RequestEvent& e);
  // Record files under "/api/files/", reached through the route gate.
  kiln::Error NativeFiles(kiln::http::RequestEvent& e);
  // The device service's routes (device token): authorization versions and snapshot, device
  // registration, upgrade execution, native upgrade targets and dictionary icons.
  kiln::Error IoTAuthVersions(kiln::http::RequestEvent& e);
  kiln::Error IoTAuthSnapshot(kiln::http::RequestEvent& e);
  kiln::Error IoTRegister(kiln::http::RequestEvent& e);
  kiln::Error UpgradeExecution(kiln::http::RequestEvent& e);
  kiln::Error UpgradeExecutionFile(kiln::http::RequestEvent& e);
  kiln::Error UpgradeExecutionCleanup(kiln::http::RequestEvent& e);
  kiln::Error UpgradeNativeTargets(kiln::http::RequestEvent& e);
  kiln::Error DictionaryIcon(kiln::http::RequestEvent& e);
  // The runtime and dictionary catalogs (device token): version, snapshot and change pages, and
  // the event stream.
  kiln::Error CatalogVersion(kiln::http::RequestEvent& e);
  kiln::Error CatalogSnapshot(kiln::http::RequestEvent& e);
  kiln::Error CatalogChanges(kiln::http::RequestEvent& e);
  kiln::Error CatalogEvents(kiln::http::RequestEvent& e);
  // Catalogue resources under the upstream's paths: a filtered, authorized, sorted page of one
  // resource, localized; or one record.
  kiln::Error ResourceList(kiln::http::RequestEvent& e);
  kiln::Error ResourceGet(kiln::http::RequestEvent& e);
  // The device catalogue display: a searchable page of one of its four tables, or one record,
  // with names in the caller's language beside the stored ones.
  kiln::Error IotDisplayRead(kiln::http::RequestEvent& e);

  // Configuration objects: a filtered, hotel-checked, authorized, sorted page, and one by id.
  kiln::Error ConfigurationList(kiln::http::RequestEvent& e);
  kiln::Error ConfigurationGet(kiln::http::RequestEvent& e);
  // The one published template of a room type with its active children, checked for consistency.
  kiln::Error PublishedConfiguration(kiln::http::RequestEvent& e);
  // The room under which a room is operated: its enabled virtual room, if any.
  kiln::Error RoomEffective(kiln::http::RequestEvent& e);
  // The internal route of the spa billing service.
  kiln::Error SpaStorage(kiln::http::RequestEvent& e);

 private:
  // The whole published configuration read for a verified caller.
  kiln::Error publishedConfigurationFor(kiln::http::RequestEvent& e, const localauth::Claims& c);

  // The caller's verified claims from the request's bearer token. A token ahead of the mirror
  // starts a sync pass without waiting for it. Answer a failure with authFail.
  kiln::Result<localauth::Claims> caller(kiln::http::RequestEvent& e);
  // The same, with the user row the check read (reuse it instead of reading the user again).
  kiln::Result<localauth::Caller> callerWithUser(kiln::http::RequestEvent& e);
  // Stores the login session of a token the upstream just handed out (its id must be the reply's
  // JTI) and waits, loginWait at most, for the mirror to reach the token's authorization versions.
  // When a step fails the request is answered here (`mismatch` or `lagging` naming the failure
  // as the login or the refresh words it) and the writer's result comes back; nothing when the
  // handler goes on.
  std::optional<kiln::Error> establishSession(kiln::http::RequestEvent& e, const upstream::LoginResult& r,
                                              const localauth::Claims& c, const Failure& mismatch,
                                              const Failure& lagging);

  kiln::Error gateway(kiln::http::RequestEvent& e, const Gateway& g, PermitPool& permits);
  kiln::Error infraredReadFor(kiln::http::RequestEvent& e, const localauth::Claims& who);
  static std::shared_ptr<const AppStorage> newAppStorage(const APIDeps& d);
  static std::shared_ptr<const NativeAPI> newNativeAPI(const APIDeps& d, const AppStorage* storage);
  // The dictionary icon lookups of the last commit (dictionary_icon.cpp).
  struct IconLookups;
  static std::shared_ptr<IconLookups> newIconLookups();
  // Whether the request carries the device service token.
  bool authorizeIoTService(kiln::http::RequestEvent& e) const;
  // The slot epoch of the runtime catalog's current Version; 0 without a manager.
  std::uint64_t iotSourceEpoch() const;
  // Relays an upstream reply: its status, body (moved out) and non-empty Content-Type, with no-store.
  kiln::Error copyMachineResponse(kiln::http::RequestEvent& e, upstream::RawResponse& r);
  // Upgrade execution with "resolve", "file" or "cleanup".
  kiln::Error upgradeExecutionAction(kiln::http::RequestEvent& e, std::string_view action);
  // The catalog the request's path names: the dictionary catalog under
  // "/api/slot/v1/dictionary-catalog/", else the runtime catalog.
  runtimecatalog::Publisher* catalogPublisher(kiln::http::RequestEvent& e) const;
  kiln::Error iotDisplayReadAuthorized(kiln::http::RequestEvent& e, const localauth::Claims& c);
  kiln::Error iotDisplayList(kiln::http::RequestEvent& e, const MirrorReader& mirror, const localauth::Claims& c,
                             std::string_view table, std::string_view sort);
  // The spa route's account scan, after its gates.
  kiln::Error spaAccountsScan(kiln::http::RequestEvent& e);
  // The spa operations with bodies of their own, after the route's gates.
  kiln::Error spaBindingsBatch(kiln::http::RequestEvent& e);
  kiln::Error spaPresence(kiln::http::RequestEvent& e);
  kiln::Error spaProcessedEvents(kiln::http::RequestEvent& e);
  kiln::Error spaGrantAttempts(kiln::http::RequestEvent& e, std::string_view op);
  kiln::Error spaRechargeApps(kiln::http::RequestEvent& e);
  kiln::Error spaDailySummary(kiln::http::RequestEvent& e);
  // Whether the manifest stored now grants the collection to the billing service.
  bool spaPolicyStored(std::string_view collection) const;

  const APIDeps d_;
  const std::unique_ptr<LoginThrottle> loginThrottle_ = std::make_unique<LoginThrottle>(*d_.clock);
  // Taken and given back by concurrent requests.
  GatewayPermits gates_;
  // Both built from d_ as the object is made; null without a store.
  std::shared_ptr<const AppStorage> storage_{newAppStorage(d_)};
  std::shared_ptr<const NativeAPI> native_{newNativeAPI(d_, storage_.get())};
  const std::shared_ptr<IconLookups> icons_{newIconLookups()};
};

}  // namespace slot::localapi
