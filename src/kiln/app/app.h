#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kiln/app/hook.h"
#include "kiln/core/context.h"
#include "kiln/http/router.h"
#include "kiln/http/server.h"

namespace kiln::app {

class App;

struct BootstrapEvent : HookEvent {
  App* app = nullptr;
};

struct ServeEvent : HookEvent {
  App* app = nullptr;
  http::Router* router = nullptr;
  http::Server* server = nullptr;
  std::string address;
};

struct TerminateEvent : HookEvent {
  App* app = nullptr;
};

struct Options {
  // The instance's data directory; created at bootstrap when missing.
  std::string data_dir = "kl_data";
  // The storage layer's part of bootstrap (opening the instance's databases); it runs as the
  // innermost bootstrap step. Optional.
  std::function<Error(App&)> open_databases;
  // Releases what open_databases opened; run by ResetBootstrapState and by the last terminate
  // step. Optional.
  std::function<Error(App&)> release_databases;
  // Settings of the HTTP server; its address is replaced by the serve address.
  http::ServerOptions server;
  // How long an interrupt waits for running requests before the server is closed.
  std::chrono::milliseconds interrupt_grace = std::chrono::seconds(20);
  // Whether Start turns SIGINT and SIGTERM into a shutdown (a foreground run).
  bool handle_signals = true;
  // Whether Start returns a failure to serve (after the terminate sequence) instead of only
  // logging it, so a process that cannot serve does not report success.
  bool serve_failure_is_error = false;
};

// An instance of the framework on a data directory: its hooks, its router and, once serving, its
// HTTP server.
class App {
 public:
  explicit App(Options opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Hook<BootstrapEvent>& OnBootstrap() { return onBootstrap_; }
  Hook<ServeEvent>& OnServe() { return onServe_; }
  Hook<TerminateEvent>& OnTerminate() { return onTerminate_; }

  const std::string& DataDir() const { return opts_.data_dir; }
  http::Router& Router() { return router_; }

  // The address Start serves on ("host:port").
  void SetServeAddress(std::string address);
  std::string ServeAddress() const;

  // Runs the bootstrap chain; its innermost step releases anything still open, creates the data
  // directory and opens the databases.
  Error Bootstrap();
  bool IsBootstrapped() const;
  // Releases the databases; the instance is no longer bootstrapped.
  Error ResetBootstrapState();

  // Runs the serve chain; its innermost step binds the listener. Returns once bound or failed.
  Error Serve();
  // The server while serving (null before Serve).
  http::Server* Server() const;
  // The server's graceful shutdown; succeeds at once when nothing is served yet.
  Error Shutdown(const Context& ctx);
  // Runs the terminate chain; its innermost step closes the server and releases the databases.
  Error Terminate();

  // Bootstrap, serve, wait for an interrupt or a Shutdown, terminate. Returns a bootstrap
  // failure; a failure to serve is logged, the terminate sequence still runs, and the failure is
  // returned only with Options::serve_failure_is_error.
  Error Start();

 private:
  Options opts_;
  Hook<BootstrapEvent> onBootstrap_;
  Hook<ServeEvent> onServe_;
  Hook<TerminateEvent> onTerminate_;
  http::Router router_;
  mutable std::mutex mu_;
  std::string address_;
  bool bootstrapped_ = false;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kiln::app
