/*
 * Connects the real parts of the process to slot::cmd::Main. Process-wide settings are made first,
 * then Deps is filled with functions that reach the configuration, the slot, the service manager
 * and the build stamps. SlotServer adapts the assembled slot to the Server interface, so the entry
 * logic does not depend on the application.
 */
#include <iostream>
#include <string>
#include <vector>

#include "application/application.h"
#include "buildinfo/buildinfo.h"
#include "cmd/entry.h"
#include "config/config.h"
#include "runtimebudget/budget.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

class SlotServer : public slot::cmd::Server {
 public:
  explicit SlotServer(std::unique_ptr<slot::application::Slot> slot) : slot_(std::move(slot)) {}
  kiln::Error Run() override { return slot_->Start(); }
  // Under the service manager this is called while Run is still blocked in Start on another
  // thread.
  kiln::Error Shutdown(const kiln::Context& ctx) override { return slot_->Handle()->Shutdown(ctx); }

 private:
  std::unique_ptr<slot::application::Slot> slot_;
};

}  // namespace

int main(int argc, char** argv) {
  slot::runtimebudget::ConfigureAllocator();
#ifdef _WIN32
  // Messages such as the configuration refusals hold Chinese text in UTF-8, which a console on
  // another code page would garble.
  SetConsoleOutputCP(CP_UTF8);
#endif
  slot::cmd::IgnoreFileSizeSignal();
  slot::cmd::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);

  // The monitor runs for the life of the process and is stopped here, before static
  // destruction begins, so it never logs into a logger that is being torn down.
  slot::runtimebudget::Budget budget(slot::runtimebudget::Budget::SystemDeps());

  slot::cmd::Deps deps;
  // Capturing by reference holds because budget is declared before deps and so outlives it.
  deps.start_memory_budget = [&budget] { budget.Start(); };
  deps.load_config = [](std::string_view path) { return slot::config::Load(path); };
  deps.new_server = [](const std::string& version, const slot::config::Config& cfg) {
    return std::make_unique<SlotServer>(slot::application::New(version, cfg));
  };
  deps.new_service = [](kiln::service::Definition def) { return kiln::service::NewSystemManager(std::move(def)); };
  deps.build_info_json = [] { return slot::buildinfo::BuildInfoJSON(); };
  deps.version = [] { return slot::buildinfo::Version(); };
  deps.out = &std::cout;
  return slot::cmd::Main(args, deps);
}
