/*
 * Assembles the process around the framework's lifecycle: the constructor only creates the
 * database instance and binds handlers, bootstrap prepares the local tables, and serving builds
 * the remaining components. Those are built in dependency order, from client and session database
 * through store, manager and verifier to the API that is registered on the router. Replication
 * starts only after the serve chain has succeeded. On termination the replication context is
 * cancelled and the manager stopped before the databases are released.
 */
#include "application/application.h"

#include <chrono>

#include "kiln/core/log.h"
#include "localapi/api.h"
#include "localapi/login_profile.h"
#include "localapi/ports.h"
#include "localapi/store_mirror.h"
#include "localapi/store_sessions.h"
#include "localauth/sources.h"
#include "localauth/verifier.h"
#include "replica/manager.h"
#include "runtimebudget/budget.h"
#include "store/session_runtime.h"
#include "store/store.h"
#include "upstream/client.h"

namespace slot::application {

// The shared lock is held until the server's shutdown returns, so record() cannot swap the pointer
// meanwhile, yet several callers may shut down at once. Before a server is recorded this does
// nothing and reports no error.
kiln::Error ServerHandle::Shutdown(const kiln::Context& ctx) {
  std::shared_lock lock(mu_);
  if (server_ == nullptr) return {};
  return server_->Shutdown(ctx);
}

void ServerHandle::record(kiln::http::Server* server) {
  std::unique_lock lock(mu_);
  server_ = server;
}

// The callbacks bound here capture this, so the object must stay at one address for as long as
// app_ lives.
Slot::Slot(std::string version, config::Config cfg, Hooks hooks)
    : version_(std::move(version)), cfg_(std::move(cfg)), hooks_(std::move(hooks)) {
  db_ = std::make_unique<kiln::db::Instance>(kiln::db::InstanceConfig{cfg_.DataDir});

  kiln::app::Options opts;
  opts.data_dir = cfg_.DataDir;
  opts.open_databases = [this](kiln::app::App&) { return db_->Bootstrap(); };
  opts.release_databases = [this](kiln::app::App&) { return db_->ResetBootstrapState(); };
  // A process that cannot serve must not look like one that stopped normally.
  opts.serve_failure_is_error = true;
  // Runs after the defaults are set and before the options are moved into the app, so a hook can
  // override any of them.
  if (hooks_.app_options) hooks_.app_options(opts);
  app_ = std::make_unique<kiln::app::App>(std::move(opts));

  app_->OnBootstrap().Bind({"", 0, [this](kiln::app::BootstrapEvent& e) { return bootstrapSetup(e); }});
  app_->OnServe().Bind({"", 0, [this](kiln::app::ServeEvent& e) { return serveSetup(e); }});
  app_->SetServeAddress(cfg_.HTTPAddress);
}

// On a normal stop the terminate handler has already called Stop, so the manager has to accept a
// second call.
Slot::~Slot() {
  // The manager's tasks use the databases: they end before anything is released.
  if (manager_) manager_->Stop();
  // A request that outlived the stop still runs on the server's workers and uses the components
  // below; the framework instance goes first, and its server joins those workers.
  app_.reset();
}

kiln::Error Slot::Start() { return app_->Start(); }

// The rest of the chain runs first, and its failure ends bootstrap before the local tables are
// touched.
kiln::Error Slot::bootstrapSetup(kiln::app::BootstrapEvent& e) {
  KILN_TRY(e.Next());
  return kiln::Wrap("初始化本地同步库", store::Ensure(db_->Root()));
}

kiln::Error Slot::serveSetup(kiln::app::ServeEvent& e) {
  // Recorded before anything else so that ServerHandle::Shutdown can reach the server while the
  // components are still being built.
  handle_->record(e.server);

  // The context is handed to the manager at the very end. Each early return below cancels it, and
  // the terminate handler does so later through cancelReplication_.
  auto [replicationCtx, cancel] = kiln::Context::Background().WithCancel();
  cancelReplication_ = cancel;

  client_ = std::make_shared<upstream::Client>(cfg_);
  trace("client");

  const auto opened = std::chrono::steady_clock::now();
  // A hook may supply the session database in place of the default opener; both results are
  // handled alike.
  auto session = hooks_.open_session_runtime ? hooks_.open_session_runtime(*db_) : store::OpenSessionRuntime(*db_);
  if (!session.ok()) {
    cancel();
    return kiln::Wrap("初始化独立登录会话存储", session.error());
  }
  sessionDb_ = std::move(*session);
  trace("session-runtime");

  // Bound as soon as the session database is open. te.Next() goes first, so the handlers further
  // down the chain finish before the release, and a failed release is logged while the chain's own
  // error is returned.
  e.app->OnTerminate().Bind({"", 0, [this](kiln::app::TerminateEvent& te) {
                               kiln::Error err = te.Next();
                               if (sessionDb_) {
                                 if (kiln::Error rerr = sessionDb_->ResetBootstrapState()) {
                                   kiln::log::Error("releasing the session database failed", {{"error", rerr}});
                                 }
                               }
                               trace("release session database");
                               return err;
                             }});
  kiln::log::Info("独立登录会话存储已就绪",
                  {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - opened)
                                      .count()}});

  auto made = store::Store::New(db_->Root(), cfg_.SessionKey);
  if (!made.ok()) {
    cancel();
    (void)sessionDb_->ResetBootstrapState();
    return made.error();
  }
  // The store is made on the main database and then given the session database. Only this
  // combined, const store is shared with the components below.
  store_ = std::make_shared<const store::Store>(made->WithRuntime(sessionDb_->Root()));
  const auto& st = store_;
  trace("store");

  replica::ManagerOptions managerOptions;
  // The verifier exists before the manager starts; it follows every key set a pass stores.
  managerOptions.signingKeysStored = [this](const boost::json::object& keys) {
    // A key set that cannot be applied is logged and does not reach the manager as an error.
    // verifier_ is read when the callback runs, so it may still be null at this point.
    if (kiln::Error err = verifier_->ApplyKeys(&keys)) kiln::log::Warn("updating the token signing keys failed", {{"error", err}});
  };
  managerOptions.signingKeysCleared = [this] { verifier_->ClearKeys(); };
  managerOptions.memoryFreed = [] { runtimebudget::ReturnFreeMemory(); };
  manager_ = std::make_unique<replica::Manager>(client_, st, version_, cfg_, std::move(managerOptions));
  trace("manager");

  // Both sources come before the verifier because its constructor takes them.
  authSource_ = std::make_unique<localauth::StoreAuthSource>(*st);
  keySource_ = std::make_unique<localauth::ClientKeySource>(*client_);
  verifier_ = std::make_unique<localauth::Verifier>(*keySource_, *authSource_);
  trace("verifier");

  mirror_ = std::make_unique<localapi::StoreMirror>(*st);
  sessions_ = std::make_unique<localapi::StoreSessions>(store::Sessions(*st));
  profile_ = std::make_unique<localapi::MirrorLoginProfile>(*mirror_);
  replication_ = std::make_unique<localapi::ReplicationOf<replica::Manager>>(*manager_);
  // The dependencies are plain pointers into members of this object, which keeps ownership. The
  // catalog pointers also lead into manager_, so replacing any of these members would leave api_
  // with dangling pointers.
  localapi::APIDeps deps;
  deps.client = client_.get();
  deps.sessions = sessions_.get();
  deps.verifier = verifier_.get();
  deps.replica = replication_.get();
  deps.profile = profile_.get();
  deps.mirror = mirror_.get();
  deps.store = st.get();
  deps.localPrefix = cfg_.LocalTablePrefix;
  deps.maxBody = cfg_.MaxRequestSize;
  deps.iotToken = cfg_.IoTServiceToken;
  deps.catalog = &manager_->Catalog();
  deps.dictionaryCatalog = &manager_->DictionaryCatalog();
  deps.spaRechargeWait = std::chrono::seconds(10);
  api_ = std::make_unique<localapi::API>(deps);
  trace("api");

  NativeHandlers native;
  native.collections = [api = api_.get()](kiln::http::RequestEvent& re) { return api->NativeCollections(re); };
  native.files = [api = api_.get()](kiln::http::RequestEvent& re) { return api->NativeFiles(re); };
  // The gate carries the two native handlers and is bound before the API registers its own routes
  // on the same router.
  e.router->BindFunc(RouteGate(std::move(native)));
  api_->Register(*e.router);

  e.app->OnTerminate().Bind({"", 0, [this](kiln::app::TerminateEvent& te) {
                               // Cancelling first lets running tasks see the end of their context
                               // before Stop waits for them.
                               cancelReplication_();
                               // Every task of the manager ends before the framework releases the
                               // database they use.
                               if (manager_) manager_->Stop();
                               trace("stop replication");
                               return te.Next();
                             }});

  // When serving fails, the session database is released here and the manager has not been
  // started, so no replication work needs to be undone.
  if (kiln::Error err = e.Next()) {
    (void)sessionDb_->ResetBootstrapState();
    cancel();
    return err;
  }
  kiln::log::Info("listening on", {{"address", e.server->Address()}});
  // Started last: the verifier its callbacks use exists by now, and a process that failed to serve
  // never begins replicating.
  manager_->Start(replicationCtx);
  trace("manager started");
  return {};
}

std::unique_ptr<Slot> New(std::string version, config::Config cfg, Hooks hooks) {
  return std::make_unique<Slot>(std::move(version), std::move(cfg), std::move(hooks));
}

}  // namespace slot::application
