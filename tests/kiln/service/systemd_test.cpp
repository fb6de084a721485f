/*
 * Checks the systemd service manager without touching the real system. A shell script stands in
 * for systemctl and logs each call to a file, and unit files go to a temporary directory. The
 * tests run control words through the manager, then compare the log, the unit file and the error
 * text. The last test needs no fixture, as it only builds the unit text.
 */
#include "kiln/service/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kiln::service {
namespace {

namespace fs = std::filesystem;

// A fake systemctl that records its arguments and fails when asked to.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's files.
    dir_ = fs::temp_directory_path() / ("slot-systemd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "units");
    fake_ = dir_ / "systemctl";
    // The script logs its arguments before it looks for the "fail" file, so failing calls are
    // recorded too. The log is appended to, which keeps the order of calls.
    std::ofstream(fake_) << "#!/bin/sh\necho \"$@\" >> \"" << (dir_ / "calls").string()
                         << "\"\nif [ -f \"" << (dir_ / "fail").string() << "\" ]; then exit 3; fi\n";
    fs::permissions(fake_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  SystemdManager manager() {
    Definition def{"QEVASyncSlot", "QEVA Sync Slot", "QEVA application-side Kiln synchronization slot",
                   {"--config", "/etc/qeva slot/slot.env"}};
    SystemdManager::Options opts;
    opts.executable = "/opt/qeva/bin/qeva-sync-slot";
    opts.unit_dir = (dir_ / "units").string();
    opts.systemctl = fake_.string();
    return SystemdManager(def, opts);
  }
  std::string calls() {
    std::ifstream in(dir_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_, fake_;
};

TEST_F(SystemdTest, InstallWritesUnitAndEnablesIt) {
  auto m = manager();
  // The second install call belongs to the failure message, which is evaluated only if the first
  // one fails. On success the unit is installed once, as the log below confirms.
  ASSERT_FALSE(m.Control("install")) << m.Control("install").Text();
  std::ifstream in(m.UnitPath());
  std::stringstream unit;
  unit << in.rdbuf();
  EXPECT_NE(unit.str().find("ExecStart=\"/opt/qeva/bin/qeva-sync-slot\" \"--config\" \"/etc/qeva slot/slot.env\"\n"),
            std::string::npos)
      << unit.str();
  // The reload comes first so that systemd knows the new unit before it is enabled.
  EXPECT_EQ(calls(), "daemon-reload\nenable QEVASyncSlot.service\n");

  Error again = m.Control("install");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "service QEVASyncSlot already exists");
}

TEST_F(SystemdTest, ControlWordsRunSystemctlAndReportFailures) {
  auto m = manager();
  EXPECT_FALSE(m.Control("start"));
  EXPECT_FALSE(m.Control("restart"));
  EXPECT_FALSE(m.Control("stop"));
  EXPECT_EQ(calls(), "start QEVASyncSlot.service\nrestart QEVASyncSlot.service\nstop QEVASyncSlot.service\n");

  // From here on every call to the script exits with status 3.
  std::ofstream(dir_ / "fail") << "";
  Error e = m.Control("start");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("exit status 3"), std::string::npos) << e.Text();

  // This test never installed a unit, so uninstall reports that instead of the script's exit
  // status.
  Error missing = m.Control("uninstall");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "service QEVASyncSlot is not installed");
}

TEST_F(SystemdTest, UninstallRemovesTheUnit) {
  auto m = manager();
  ASSERT_FALSE(m.Control("install"));
  ASSERT_FALSE(m.Control("uninstall"));
  EXPECT_FALSE(fs::exists(m.UnitPath()));
  // Uninstall runs in the reverse order: disable first, then a reload so that systemd forgets the
  // unit.
  EXPECT_EQ(calls(), "daemon-reload\nenable QEVASyncSlot.service\ndisable QEVASyncSlot.service\ndaemon-reload\n");
}

TEST(SystemdUnit, SpecialCharactersAreEscaped) {
  // In a unit file "%" starts a specifier and "$" a variable, so both are doubled to stand for
  // themselves. Quotes and backslashes get a backslash.
  Definition def{"QEVASyncSlot", "QEVA Sync Slot", "desc", {"--config", "/srv/100%/$HOME/\"q\"\\x"}};
  SystemdManager m(def, {"/bin/slot", "/tmp", "systemctl"});
  EXPECT_NE(m.UnitText().find(R"("/srv/100%%/$$HOME/\"q\"\\x")"), std::string::npos) << m.UnitText();
}

}  // namespace
}  // namespace kiln::service
