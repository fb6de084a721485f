#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "kiln/core/context.h"
#include "kiln/service/service.h"

namespace slot::cmd {

struct Args {
  std::string config_path;         // empty when none was given
  std::vector<std::string> words;  // the remaining words, in order
};

// "--config PATH" and "--config=PATH" set the configuration path (the last one wins); every
// other word, a final bare "--config" included, stays among the remaining words.
Args parseArgs(std::span<const std::string> argv);

// The assembled slot as the entry sees it: a run of the framework instance (bootstrap, serve,
// wait, terminate) and the server handle's shutdown.
class Server {
 public:
  virtual ~Server() = default;
  // Returns when the server has stopped; an error when bootstrap or serving failed.
  virtual kiln::Error Run() = 0;
  // Graceful shutdown of the HTTP server within the context's deadline; nothing to do before
  // the server has been recorded.
  virtual kiln::Error Shutdown(const kiln::Context& ctx) = 0;
};

struct Deps {
  std::function<void()> start_memory_budget;
  std::function<kiln::Result<config::Config>(std::string_view path)> load_config;
  std::function<std::unique_ptr<Server>(const std::string& version, const config::Config&)> new_server;
  std::function<kiln::Result<std::unique_ptr<kiln::service::Manager>>(kiln::service::Definition)> new_service;
  std::function<std::string()> build_info_json;
  std::function<std::string()> version;
  std::ostream* out = nullptr;
  std::chrono::milliseconds stop_deadline{20000};
};

// The service definition for a configuration file.
kiln::service::Definition ServiceDefinition(const std::string& configFile);

// Runs the process for the given arguments (without the program name) and gives its exit status.
int Main(std::span<const std::string> argv, const Deps& deps);

// A write past the file-size limit (RLIMIT_FSIZE) would end the process by signal, without a log
// line; ignored, the write fails with EFBIG and takes the database's disk-full path instead.
void IgnoreFileSizeSignal();

// Raises the soft open-file limit to the hard one: every connection the server holds is a
// descriptor, and the common soft limit of 1,024 would leave room for only a few hundred callers.
void RaiseOpenFileLimit();

}  // namespace slot::cmd
