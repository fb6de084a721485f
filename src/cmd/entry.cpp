/*
 * Turns the command line into a printed answer, a service control action, or a run of the server
 * in the foreground or under the service manager. Main takes its outside work from Deps and
 * depends on the order of its steps: the print-only words return before any configuration is read,
 * while the control words come after it because the service definition carries the configuration
 * file's path. Under the service manager, program runs the server on a thread of its own and stops
 * it through the same shared Server.
 */
#include "cmd/entry.h"

#include <thread>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "kiln/core/log.h"

namespace slot::cmd {
namespace {

// The object the service dispatcher drives.
class program : public kiln::service::Program {
 public:
  program(std::shared_ptr<Server> server, std::shared_ptr<kiln::service::Manager> manager,
          std::chrono::milliseconds stopDeadline)
      : server_(std::move(server)), manager_(std::move(manager)), stopDeadline_(stopDeadline) {}

  // Returns at once and leaves the run to a detached thread. A failure there has no caller to
  // return to, so it is logged and handed to the manager.
  void Start() override {
    // The task owns what it uses: once the dispatcher returns, the process ends without waiting
    // for the framework's terminate sequence.
    std::thread([server = server_, manager = manager_] {
      if (kiln::Error err = server->Run()) {
        kiln::log::Plain("slot server stopped: " + err.Text());
        // A service that cannot serve reports itself stopped with the error rather than
        // staying up idle.
        manager->ReportFailure(err);
      }
    }).detach();
  }

  // Blocks until Shutdown returns; the deadline counts from this call, not from the start of the
  // service.
  kiln::Error Stop() override {
    auto [ctx, cancel] = kiln::Context::Background().WithTimeout(stopDeadline_);
    kiln::Error err = server_->Shutdown(ctx);
    cancel();
    return err;
  }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<kiln::service::Manager> manager_;
  std::chrono::milliseconds stopDeadline_;
};

}  // namespace

Args parseArgs(std::span<const std::string> argv) {
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // For "--config a x" the increment consumes "a", so only "x" is left among the words.
    if (w == "--config" && i + 1 < argv.size()) {
      a.config_path = argv[++i];
    } else if (w.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=", so "--config=" alone gives an empty path, the same as no
      // option.
      a.config_path = w.substr(9);
    } else {
      a.words.push_back(w);
    }
  }
  return a;
}

// The path should be absolute, as Main passes it, because a service need not start in the
// directory it was installed from.
kiln::service::Definition ServiceDefinition(const std::string& configFile) {
  return {"QEVASyncSlot", "QEVA Sync Slot", "QEVA application-side Kiln synchronization slot",
          {"--config", configFile}};
}

void IgnoreFileSizeSignal() {
#ifndef _WIN32
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void RaiseOpenFileLimit() {
#ifndef _WIN32
  rlimit lim{};
  // A limit that cannot be read or raised is not fatal: the server runs with the one it has.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
#endif
}

int Main(std::span<const std::string> argv, const Deps& deps) {
  const Args args = parseArgs(argv);
  const std::string first = args.words.empty() ? std::string() : args.words.front();

  if (first == "--build-info") {
    *deps.out << deps.build_info_json() << std::flush;
    return 0;
  }
  if (first == "version" || first == "--version") {
    *deps.out << deps.version() << "\n" << std::flush;
    return 0;
  }

  deps.start_memory_budget();

  auto cfg = deps.load_config(args.config_path);
  if (!cfg.ok()) {
    // The refusal's own text stays as it is; the key it concerns follows as a field.
    if (const config::RefusedKey* key = config::RefusedKeyOf(cfg.error())) {
      kiln::log::Plain(cfg.error().Text(), {{"key", key->Key}});
    } else {
      kiln::log::Plain(cfg.error().Text());
    }
    return 1;
  }
  std::shared_ptr<Server> server = deps.new_server(deps.version(), *cfg);

  auto made = deps.new_service(ServiceDefinition(cfg->File));
  if (!made.ok()) {
    kiln::log::Plain(made.error().Text());
    return 1;
  }
  std::shared_ptr<kiln::service::Manager> manager = std::move(*made);

  // Even a control word gets here only with a configuration that loaded; a refused one has already
  // ended with status 1.
  if (kiln::service::IsControlWord(first)) {
    if (kiln::Error err = manager->Control(first)) {
      kiln::log::Plain(err.Text());
      return 1;
    }
    *deps.out << first << " completed\n" << std::flush;
    return 0;
  }

  // A word that is neither a print nor a control word is not refused; it leads here just as no
  // word does.
  if (!manager->StartedByServiceManager()) {
    if (kiln::Error err = server->Run()) {
      kiln::log::Plain(err.Text());
      return 1;
    }
    return 0;
  }

  // prog lives on this stack frame, but the thread it starts copies the shared pointers and never
  // touches prog itself.
  program prog(server, manager, deps.stop_deadline);
  if (kiln::Error err = manager->RunDispatcher(prog)) {
    kiln::log::Plain(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace slot::cmd
