#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"

namespace kiln::service {

// What the service manager is told about the program.
struct Definition {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> arguments;  // arguments of the installed service
};

// The program the service manager drives. Start returns at once; Stop shuts the program down
// and reports the result.
class Program {
 public:
  virtual ~Program() = default;
  virtual void Start() = 0;
  virtual Error Stop() = 0;
};

// Service control for one definition.
class Manager {
 public:
  virtual ~Manager() = default;
  // "install", "uninstall", "start", "stop" or "restart".
  virtual Error Control(std::string_view word) = 0;
  // Hands the calling thread to the service dispatcher: calls program.Start(), and program.Stop()
  // when the service manager asks the service to stop; returns when the service has stopped.
  virtual Error RunDispatcher(Program& program) = 0;
  // Whether this process was started by the service manager (rather than from a console).
  virtual bool StartedByServiceManager() = 0;
  // Called by the program when it can no longer serve: the service is reported as stopped with
  // this error and the dispatcher run returns it.
  virtual void ReportFailure(Error err) = 0;
};

// The words Control carries out.
bool IsControlWord(std::string_view word);

// The platform's service manager: the Windows service control manager, or systemd elsewhere.
Result<std::unique_ptr<Manager>> NewSystemManager(Definition def);

// Quotes one argument so the Windows command-line parser reads it back unchanged (backslashes
// before a quote are doubled, quotes escaped, arguments with blanks or quotes enclosed).
std::string QuoteWindowsArg(std::string_view arg);
// Splits a command line by the Windows parsing rules (the argv rules of the C runtime); used to
// check the quoting and by tests.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

}  // namespace kiln::service
