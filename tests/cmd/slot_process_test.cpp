// Runs the real executable against the simulated upstream: it syncs until ready, serves a login
// and the status route, and ends with status 0 on an interrupt with its databases closed.
#ifndef _WIN32

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "sim/site.h"
#include "sim/upstream.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace slot::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::string body;
};

Reply httpCall(const std::string& method, const std::string& url, const std::string& body = "",
               const std::string& bearer = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

uint16_t freePort() {
  sim::Upstream probe;  // any free loopback port: bind one, release it
  if (probe.Start()) return 0;
  uint16_t port = probe.Port();
  probe.Stop();
  return port;
}

// Kills and reaps the executable unless it was reaped already, so a test that stops at a failed
// assertion leaves no server running behind it.
struct Child {
  pid_t pid = 0;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(SlotProcess, SyncsServesAndStopsCleanlyOnInterrupt) {
  sim::Upstream up;
  sim::BuildSite(up, {});
  ASSERT_FALSE(up.Start());

  testing::TempDir dir;
  const fs::path cfgDir = dir.path() / "config";
  fs::create_directories(cfgDir);
  std::ofstream(cfgDir / "client_secret") << up.ClientSecret();
  std::ofstream(cfgDir / "session_key") << "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  const std::string bin = SLOT_BINARY;
  const std::string cfgArg = (cfgDir / "slot.env").string();
  const std::string logPath = (dir.path() / "slot.log").string();
  auto log = [&] {
    std::stringstream text;
    text << std::ifstream(logPath).rdbuf();
    return text.str();
  };

  // The port is found by binding one and releasing it, so another process may take it before the
  // executable binds it; the executable then ends at once, saying it could not listen, and the
  // start is repeated on another port.
  Child child;
  std::string base;
  bool ready = false;
  for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    base = "http://127.0.0.1:" + std::to_string(port);
    std::ofstream(cfgDir / "slot.env") << "HTTP_ADDRESS=127.0.0.1:" << port << "\n"
                                       << "SLOT_KL_DATA_DIR=../kl_data\n"
                                       << "QEVA_BASE_URL=" << up.BaseURL() << "\n"
                                       << "QEVA_CLIENT_ID=" << up.ClientID() << "\n"
                                       << "QEVA_CLIENT_SECRET_FILE=client_secret\n"
                                       << "SLOT_SESSION_KEY_FILE=session_key\n"
                                       << "QEVA_ALLOW_INSECURE_HTTP=true\n";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {bin, "--config", cfgArg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    child.pid = pid;

    // Ready once the first pass has mirrored the site; the probe answers 503 until then. Only an
    // answer while the executable still runs counts: after it ended, the port is someone else's.
    bool exited = false;
    for (int i = 0; i < 600 && !ready && !exited; ++i) {
      Reply r = httpCall("GET", base + "/readyz");
      int wstatus = 0;
      exited = waitpid(child.pid, &wstatus, WNOHANG) == child.pid;
      ready = !exited && r.status == 200 && r.body.find("\"ready\":true") != std::string::npos;
      if (!ready && !exited) std::this_thread::sleep_for(100ms);
    }
    if (ready) break;
    if (!exited) FAIL() << "not ready; log:\n" << log();
    child.pid = 0;
    ASSERT_NE(log().find("serve: listen 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos)
        << "log:\n" << log();
  }
  ASSERT_TRUE(ready) << "no free port was kept; log:\n" << log();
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

  Reply login = httpCall("POST", base + "/api/qeva/v1/auth/password",
                         R"({"username":"admin","password":"qeva-demo-pass"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token =
      std::string(boost::json::parse(login.body).at("data").at("access_token").as_string());

  Reply status = httpCall("GET", base + "/api/slot/v1/status", "", token);
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(httpCall("GET", base + "/api/slot/v1/status").status, 401);
  EXPECT_EQ(httpCall("GET", base + "/not-a-route").status, 404);

  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  int wstatus = 0;
  const pid_t pid = std::exchange(child.pid, 0);
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0) << " log:\n" << std::ifstream(logPath).rdbuf();
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "log:\n" << std::ifstream(logPath).rdbuf();

  // A clean close checkpoints the write-ahead log into the database and removes it.
  const fs::path data = dir.path() / "kl_data" / "data.db";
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
