/*
 * Runs the life cycle of a server instance. Bootstrap, Serve and Terminate each trigger a hook
 * chain with the real work as its innermost step, so a handler that does not call Next() keeps
 * that work from running. Start joins the phases and blocks in between until the server finishes
 * or an interrupt arrives. mu_ guards the address, the bootstrapped flag and the server pointer;
 * it is not held while hooks or the database callbacks run.
 */
#include "kiln/app/app.h"

#include <condition_variable>
#include <filesystem>
#include <system_error>

#include "kiln/core/log.h"
#include "kiln/http/health.h"
#include "kiln/http/interrupt.h"

namespace kiln::app {

// address_ must read from opts_, since opts has been moved from by then; this relies on opts_
// being declared before address_.
App::App(Options opts) : opts_(std::move(opts)), address_(opts_.server.address) {
  http::BindHealthRoute(router_);
}

App::~App() {
  std::unique_ptr<http::Server> s;
  {
    std::lock_guard lock(mu_);
    // Only the pointer moves under the lock. The server is destroyed after mu_ is released, so
    // code running during its destruction can still call methods that lock mu_.
    s = std::move(server_);
  }
  s.reset();
}

void App::SetServeAddress(std::string address) {
  std::lock_guard lock(mu_);
  address_ = std::move(address);
}

std::string App::ServeAddress() const {
  std::lock_guard lock(mu_);
  return address_;
}

bool App::IsBootstrapped() const {
  std::lock_guard lock(mu_);
  return bootstrapped_;
}

Error App::Bootstrap() {
  BootstrapEvent e;
  e.app = this;
  return onBootstrap_.Trigger(e, [this](BootstrapEvent&) -> Error {
    // Makes a repeated Bootstrap release the earlier databases before opening them again; on the
    // first run it does nothing.
    KILN_TRY(ResetBootstrapState());
    std::error_code ec;
    std::filesystem::create_directories(opts_.data_dir, ec);
    if (ec) return Error::New("create data directory " + opts_.data_dir + ": " + ec.message(), ErrorKind::kIO);
    if (opts_.open_databases) KILN_TRY(opts_.open_databases(*this));
    std::lock_guard lock(mu_);
    bootstrapped_ = true;
    return {};
  });
}

Error App::ResetBootstrapState() {
  {
    std::lock_guard lock(mu_);
    if (!bootstrapped_) return {};
    // Cleared before the release runs, so a second call returns at once and the callback runs once
    // per bootstrap, even if it fails.
    bootstrapped_ = false;
  }
  if (opts_.release_databases) return opts_.release_databases(*this);
  return {};
}

Error App::Serve() {
  http::ServerOptions so = opts_.server;
  // The address is read here, so SetServeAddress has an effect up to this point and none on a
  // server already created.
  so.address = ServeAddress();
  so.app = this;
  auto server = std::make_unique<http::Server>(router_, so);
  ServeEvent e;
  e.app = this;
  e.router = &router_;
  e.server = server.get();
  e.address = so.address;
  {
    std::lock_guard lock(mu_);
    // Stored before the chain runs, so serve handlers can already reach it through Server(). The
    // event only borrows the pointer.
    server_ = std::move(server);
  }
  return onServe_.Trigger(e, [](ServeEvent& ev) -> Error { return ev.server->Listen(); });
}

http::Server* App::Server() const {
  std::lock_guard lock(mu_);
  return server_.get();
}

Error App::Shutdown(const Context& ctx) {
  http::Server* s = Server();
  if (s == nullptr) return {};
  return s->Shutdown(ctx);
}

Error App::Terminate() {
  TerminateEvent e;
  e.app = this;
  return onTerminate_.Trigger(e, [this](TerminateEvent&) -> Error {
    // The server is closed before the databases are released, so requests do not outlive the
    // storage they use. It is null when Serve was not reached.
    if (http::Server* s = Server()) s->Close();
    return ResetBootstrapState();
  });
}

Error App::Start() {
  // The callbacks below capture these locals by reference, so they are declared before the watcher
  // and the registration and destroyed after them.
  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false;
  bool finished = false;
  // Installed first, so that an interrupt during start-up is not lost.
  std::unique_ptr<http::InterruptWatcher> watcher;
  if (opts_.handle_signals) {
    watcher = std::make_unique<http::InterruptWatcher>([&] {
      std::lock_guard lock(mu);
      interrupted = true;
      cv.notify_all();
    });
  }

  KILN_TRY(Bootstrap());

  if (Error err = Serve()) {
    // Returned to the caller, which reports it; otherwise this is the only report.
    if (!opts_.serve_failure_is_error) log::Plain("serve: " + err.Text());
    if (Error terr = Terminate()) log::Error("stopping the instance failed", {{"error", terr}});
    if (opts_.serve_failure_is_error) return err;
    return {};
  }

  http::Server* server = Server();
  {
    // If the server has already finished, the callback runs at once on this thread, so mu must not
    // be held here.
    auto reg = server->Finished().OnCancel([&] {
      std::lock_guard lock(mu);
      finished = true;
      cv.notify_all();
    });
    bool wasInterrupted;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return interrupted || finished; });
      // When both flags are set, finished wins, as there is nothing left to shut down.
      wasInterrupted = interrupted && !finished;
    }
    if (wasInterrupted) {
      // Running out of grace is only logged; Terminate below then closes the server.
      auto dl = Context::Background().WithTimeout(opts_.interrupt_grace);
      if (Error err = server->Shutdown(dl.ctx)) log::Error("HTTP server shutdown timed out", {{"error", err}});
    }
  }
  watcher.reset();
  if (Error err = Terminate()) log::Error("stopping the instance failed", {{"error", err}});
  return {};
}

}  // namespace kiln::app
