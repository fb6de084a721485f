#pragma once

#include <string>
#include <vector>

#include "kiln/service/service.h"

namespace kiln::service {

// Service control through a systemd unit file and systemctl.
class SystemdManager : public Manager {
 public:
  struct Options {
    std::string executable;                        // absolute path of the program
    std::string unit_dir = "/etc/systemd/system";  // where the unit file goes
    std::string systemctl = "systemctl";           // looked up on PATH
  };
  SystemdManager(Definition def, Options opts);

  Error Control(std::string_view word) override;
  Error RunDispatcher(Program& program) override;
  bool StartedByServiceManager() override;
  void ReportFailure(Error) override {}

  std::string UnitPath() const;
  std::string UnitText() const;

 private:
  Error systemctl(std::vector<std::string> args) const;
  Definition def_;
  Options opts_;
};

}  // namespace kiln::service
