/*
 * Runs the slot executable as a child process for tests and calls it over HTTP. The constructor
 * writes the secret and key files once; Start then writes slot.env for each attempt, spawns the
 * binary and polls /readyz until it answers ready or the child ends. pid_ ties the methods
 * together: above zero it is a child still to be reaped, zero means there is none.
 */
#include "support/slot_process.h"

#ifndef _WIN32

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/upstream.h"

extern char** environ;

namespace slot::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// libcurl may deliver one body over several calls, hence the append. Returning anything but s * n
// would make it abort the transfer.
size_t appendBody(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

uint16_t freePort() {
  sim::Upstream probe;  // any free loopback port: bind one, release it
  if (probe.Start()) return 0;
  uint16_t port = probe.Port();
  probe.Stop();
  return port;
}

}  // namespace

HttpClient::HttpClient() : curl_(curl_easy_init()) {}

HttpClient::~HttpClient() { curl_easy_cleanup(curl_); }

HttpReply HttpClient::Call(const std::string& method, const std::string& url, const std::string& body,
                           const std::string& authorization) {
  HttpReply r;
  // Clears the previous call's options, so a POST body never carries over into a later GET, while
  // the live connection is kept.
  curl_easy_reset(curl_);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  // The "*" bypasses any proxy named in the environment, so loopback requests go straight to the
  // child.
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
  if (method == "POST") {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets a body with NUL bytes go out whole. libcurl keeps only the pointer,
    // so body must outlive the perform call.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  return r;
}

SlotProcess::SlotProcess(fs::path dir, const sim::Upstream& up, std::vector<std::string> extraConfig)
    : dir_(std::move(dir)), upstreamURL_(up.BaseURL()), clientID_(up.ClientID()), extra_(std::move(extraConfig)) {
  const fs::path cfg = dir_ / "config";
  fs::create_directories(cfg);
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // Start spawns a reader.
  std::ofstream(cfg / "client_secret") << up.ClientSecret();
  std::ofstream(cfg / "session_key") << "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
}

SlotProcess::~SlotProcess() {
  if (pid_ > 0) Kill();
}

std::string SlotProcess::Address() const { return base_.substr(std::string("http://").size()); }

std::string SlotProcess::Log() const {
  std::stringstream text;
  text << std::ifstream(dir_ / "slot.log").rdbuf();
  return text.str();
}

std::string SlotProcess::Start() {
  const fs::path cfg = dir_ / "config";
  const std::string bin = SLOT_BINARY;
  const std::string cfgArg = (cfg / "slot.env").string();
  const std::string logPath = (dir_ / "slot.log").string();
  HttpClient http;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = freePort();
    if (port == 0) return "no free port";
    base_ = "http://127.0.0.1:" + std::to_string(port);
    {
      std::ofstream out(cfg / "slot.env");
      out << "HTTP_ADDRESS=127.0.0.1:" << port << "\n"
          << "SLOT_KL_DATA_DIR=../kl_data\n"
          << "QEVA_BASE_URL=" << upstreamURL_ << "\n"
          << "QEVA_CLIENT_ID=" << clientID_ << "\n"
          << "QEVA_CLIENT_SECRET_FILE=client_secret\n"
          << "SLOT_SESSION_KEY_FILE=session_key\n"
          << "QEVA_ALLOW_INSECURE_HTTP=true\n";
      for (const auto& line : extra_) out << line << "\n";
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error becomes slot.log, truncated for each attempt, so the search for the listen
    // message sees this attempt only.
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {bin, "--config", cfgArg};
    // The pointers refer into args, which must stay unchanged until the spawn; the list ends with
    // a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "cannot start " + bin;
    pid_ = pid;

    // Only an answer while the executable still runs counts: after it ended, the port is
    // someone else's.
    bool exited = false;
    for (int i = 0; i < 3000 && !exited; ++i) {
      HttpReply r = http.Call("GET", base_ + "/readyz");
      int wstatus = 0;
      // WNOHANG returns 0 while the child runs. Once it returns the pid, the child is reaped and
      // the number may be reused, so pid_ is cleared below before anything can signal it.
      exited = waitpid(pid_, &wstatus, WNOHANG) == pid_;
      if (!exited && r.status == 200 && r.body.find("\"ready\":true") != std::string::npos) return "";
      if (!exited) std::this_thread::sleep_for(20ms);
    }
    // pid_ stays set here, so the destructor still kills the slow child.
    if (!exited) return "not ready; log:\n" + Log();
    pid_ = 0;
    // Only a failed listen on this very port leads to another attempt; any other early end is
    // returned at once with its log.
    if (Log().find("serve: listen 127.0.0.1:" + std::to_string(port) + ": ") == std::string::npos) {
      return "ended at start; log:\n" + Log();
    }
  }
  return "no free port was kept; log:\n" + Log();
}

void SlotProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

// Returns the raw wait status, to be read with WIFEXITED, WTERMSIG and the like; 0 when there is
// no child. Blocks until the child ends, however long that takes.
int SlotProcess::SignalAndWait(int signal) {
  int wstatus = 0;
  if (pid_ <= 0) return wstatus;
  ::kill(pid_, signal);
  waitpid(pid_, &wstatus, 0);
  pid_ = 0;
  return wstatus;
}

}  // namespace slot::testing

#endif  // !_WIN32
