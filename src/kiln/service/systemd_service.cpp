// Service control on systemd: a unit file plus systemctl. The process itself runs in the
// foreground under systemd, which stops it with SIGTERM; that takes the same graceful path as an
// interrupt from a console, so there is no dispatcher here.
#ifndef _WIN32

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "kiln/service/systemd.h"

// Handed to posix_spawnp so that systemctl runs with this process's environment.
extern char** environ;

namespace kiln::service {
namespace {

// systemd reads ExecStart words with C-like quoting; "%" starts a specifier and "$" a variable.
std::string quoteSystemdWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // Doubling keeps the character literal: 50% $x is written as 50%% $$x, so systemd expands
      // neither part.
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// systemd unit values are single lines.
std::string oneLine(std::string_view text) {
  std::string out;
  // Each line-break character becomes its own space, so a CR LF pair leaves two. A break left in
  // place would end the Description line and start a new line in the unit.
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return out;
}

}  // namespace

SystemdManager::SystemdManager(Definition def, Options opts) : def_(std::move(def)), opts_(std::move(opts)) {}

// Control uses this path to create, find and remove the unit. The file name must stay equal to the
// unit name Control passes to systemctl.
std::string SystemdManager::UnitPath() const {
  return (std::filesystem::path(opts_.unit_dir) / (def_.name + ".service")).string();
}

std::string SystemdManager::UnitText() const {
  std::string exec = quoteSystemdWord(opts_.executable);
  // Each argument is quoted on its own, so one with spaces stays a single word and an empty one
  // survives as "".
  for (const auto& a : def_.arguments) exec += " " + quoteSystemdWord(a);
  // The text is a format string: a literal brace added to it must be doubled, and the two
  // placeholders are filled in order.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Documentation=man:systemd.service(5)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      // The slot gives its HTTP server 20 s to drain on SIGTERM.
      "TimeoutStopSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      oneLine(def_.display_name + " - " + def_.description), exec);
}

// Runs systemctl directly, without a shell, and blocks until it ends. Only exit status 0 counts as
// success; the other outcomes become an error that begins with the command as run.
Error SystemdManager::systemctl(std::vector<std::string> args) const {
  std::vector<std::string> argv{opts_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer into the strings of argv, so argv must not change between here and the
  // spawn. The null entry added next marks the end of the list.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // The error number comes back as the return value, not through errno, so the failure message is
  // built from rc.
  int rc = posix_spawnp(&pid, opts_.systemctl.c_str(), nullptr, nullptr, cargv.data(), environ);
  std::string shown = opts_.systemctl;
  for (const auto& a : args) shown += " " + a;
  if (rc != 0) return Error::New(fmt::format("{}: {}", shown, std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait while the child is still running; giving up then would lose
    // its exit status and leave it unreaped.
    if (errno != EINTR) return Error::New(fmt::format("{}: {}", shown, std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Error::New(fmt::format("{}: exit status {}", shown, WEXITSTATUS(status)));
  return Error::New(fmt::format("{}: terminated", shown));
}

Error SystemdManager::Control(std::string_view word) {
  const std::string unit = def_.name + ".service";
  std::error_code ec;
  if (word == "install") {
    if (std::filesystem::exists(UnitPath(), ec)) {
      return Error::New(fmt::format("service {} already exists", def_.name));
    }
    {
      std::ofstream out(UnitPath(), std::ios::binary | std::ios::trunc);
      out << UnitText();
      // Closing flushes the buffer, so the check that follows also sees a write that fails only at
      // that point, such as on a full disk.
      out.close();
      if (!out) return Error::New(fmt::format("write {}: failed", UnitPath()));
    }
    // The reload makes systemd read the new file before the unit is enabled. Enabling arranges the
    // start at boot and does not start the service now.
    KILN_TRY(systemctl({"daemon-reload"}));
    return systemctl({"enable", unit});
  }
  if (word == "uninstall") {
    if (!std::filesystem::exists(UnitPath(), ec)) {
      return Error::New(fmt::format("service {} is not installed", def_.name));
    }
    // Disabling comes while the unit file still exists, because systemctl needs its install
    // section to find the links to remove.
    KILN_TRY(systemctl({"disable", unit}));
    if (!std::filesystem::remove(UnitPath(), ec) || ec) {
      return Error::New(fmt::format("remove {}: {}", UnitPath(), ec.message()));
    }
    return systemctl({"daemon-reload"});
  }
  if (word == "start" || word == "stop" || word == "restart") {
    return systemctl({std::string(word), unit});
  }
  return Error::New(fmt::format("unknown service control word {:?}", std::string(word)));
}

Error SystemdManager::RunDispatcher(Program&) {
  return Error::New("no service dispatcher on this platform: run in the foreground");
}

bool SystemdManager::StartedByServiceManager() { return false; }

Result<std::unique_ptr<Manager>> NewSystemManager(Definition def) {
  std::error_code ec;
  // The link names the running binary by absolute path, whatever the working directory or the way
  // it was invoked.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New(fmt::format("locate the executable: {}", ec.message()));
  SystemdManager::Options opts;
  opts.executable = exe.string();
  return std::unique_ptr<Manager>(std::make_unique<SystemdManager>(std::move(def), std::move(opts)));
}

}  // namespace kiln::service

#endif  // !_WIN32
