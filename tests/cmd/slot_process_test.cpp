// Runs the real executable against the simulated upstream: it syncs until ready, serves a login
// and the status route, and ends with status 0 on an interrupt with its databases closed.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "sim/site.h"
#include "sim/upstream.h"
#include "support/slot_process.h"
#include "testing/temp_dir.h"

namespace slot::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SlotProcess, SyncsServesAndStopsCleanlyOnInterrupt) {
  sim::Upstream up;
  sim::BuildSite(up, {});
  ASSERT_FALSE(up.Start());

  testing::TempDir dir;
  testing::SlotProcess slot(dir.path(), up);
  ASSERT_EQ(slot.Start(), "");
  const std::string base = slot.BaseURL();
  auto log = [&] { return slot.Log(); };
  testing::HttpClient http;
  auto httpCall = [&](const std::string& method, const std::string& url, const std::string& body = "",
                      const std::string& bearer = "") {
    return http.Call(method, url, body, bearer.empty() ? "" : "Bearer " + bearer);
  };
  // The operator's two milestones: the address it listens on, then the end of the first pass.
  EXPECT_NE(log().find(" INFO listening on address=" + base.substr(std::string("http://").size()) + "\n"),
            std::string::npos)
      << "log:\n" << log();
  bool firstPass = false;
  for (int i = 0; i < 600 && !firstPass; ++i) {
    firstPass = log().find(" INFO first sync pass complete tables=") != std::string::npos;
    if (!firstPass) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(firstPass) << "log:\n" << log();

  testing::HttpReply login = httpCall("POST", base + "/api/qeva/v1/auth/password",
                         R"({"username":"admin","password":"qeva-demo-pass"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token =
      std::string(boost::json::parse(login.body).at("data").at("access_token").as_string());

  testing::HttpReply status = httpCall("GET", base + "/api/slot/v1/status", "", token);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(httpCall("GET", base + "/api/slot/v1/status").status, 401);
  EXPECT_EQ(httpCall("GET", base + "/not-a-route").status, 404);

  const int wstatus = slot.SignalAndWait(SIGINT);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0) << " log:\n" << log();
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "log:\n" << log();

  // A clean close checkpoints the write-ahead log into the database and removes it.
  const fs::path data = slot.DatabasePath();
  EXPECT_FALSE(fs::exists(data.string() + "-wal") && fs::file_size(data.string() + "-wal") > 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(data.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
  up.Stop();
}

}  // namespace
}  // namespace slot::cmd

#endif  // !_WIN32
