#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "application/gate.h"
#include "config/config.h"
#include "kiln/app/app.h"
#include "kiln/core/context.h"
#include "kiln/db/db.h"

namespace slot::upstream {
class Client;
}
namespace slot::replica {
class Manager;
}
namespace slot::localauth {
class Verifier;
class StoreAuthSource;
class ClientKeySource;
}  // namespace slot::localauth
namespace slot::store {
class Store;
}
namespace slot::localapi {
class API;
class StoreMirror;
class StoreSessions;
class MirrorLoginProfile;
class ReplicationStatus;
}  // namespace slot::localapi

namespace slot::application {

// The HTTP server of the running instance, recorded by the serve hook, for a stop that comes
// from the service manager.
class ServerHandle {
 public:
  // Graceful shutdown within the context's deadline; nothing to do (and no error) before the
  // serve hook has recorded the server.
  kiln::Error Shutdown(const kiln::Context& ctx);

 private:
  friend class Slot;
  void record(kiln::http::Server* server);
  std::shared_mutex mu_;
  kiln::http::Server* server_ = nullptr;
};

// Seams for tests of the assembly; production leaves them empty.
struct Hooks {
  // Replaces opening the session database (to make it fail).
  std::function<kiln::Result<std::unique_ptr<kiln::db::Instance>>(const kiln::db::Instance&)> open_session_runtime;
  // Called with a name as each long-lived component is created, and at terminate steps.
  std::function<void(std::string_view)> trace;
  // Options of the framework instance (signal handling, grace period).
  std::function<void(kiln::app::Options&)> app_options;
};

// The slot on the framework: the main database instance, the framework instance with the slot's
// hooks, and the components the serve hook builds once.
class Slot {
 public:
  Slot(std::string version, config::Config cfg, Hooks hooks = {});
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Bootstrap, serve, wait for an interrupt or a shutdown, terminate. A failed bootstrap and a
  // failure to serve are returned.
  kiln::Error Start();
  std::shared_ptr<ServerHandle> Handle() const { return handle_; }
  kiln::app::App& App() { return *app_; }
  kiln::db::Instance& Database() { return *db_; }

  // Built by the serve hook; null before.
  replica::Manager* Manager() const { return manager_.get(); }

 private:
  kiln::Error bootstrapSetup(kiln::app::BootstrapEvent& e);
  kiln::Error serveSetup(kiln::app::ServeEvent& e);
  void trace(std::string_view what) const {
    if (hooks_.trace) hooks_.trace(what);
  }

  const std::string version_;
  const config::Config cfg_;
  Hooks hooks_;
  std::shared_ptr<ServerHandle> handle_ = std::make_shared<ServerHandle>();
  std::unique_ptr<kiln::db::Instance> db_;
  std::unique_ptr<kiln::app::App> app_;

  // Serve-time components, in the order they are built.
  kiln::CancelFunc cancelReplication_;
  std::shared_ptr<upstream::Client> client_;
  std::unique_ptr<kiln::db::Instance> sessionDb_;
  std::unique_ptr<localauth::StoreAuthSource> authSource_;
  std::unique_ptr<localauth::ClientKeySource> keySource_;
  std::unique_ptr<replica::Manager> manager_;
  std::unique_ptr<localauth::Verifier> verifier_;
  std::shared_ptr<const store::Store> store_;
  std::unique_ptr<localapi::StoreMirror> mirror_;
  std::unique_ptr<localapi::StoreSessions> sessions_;
  std::unique_ptr<localapi::MirrorLoginProfile> profile_;
  std::unique_ptr<localapi::ReplicationStatus> replication_;
  std::unique_ptr<localapi::API> api_;
};

// Assembles the slot: the framework instance on the configured data directory with the slot's
// bootstrap and serve hooks, serving on the configured HTTP address.
std::unique_ptr<Slot> New(std::string version, config::Config cfg, Hooks hooks = {});

}  // namespace slot::application
