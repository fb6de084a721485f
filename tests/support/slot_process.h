#pragma once

// The real executable as a child process, configured against a simulated upstream, and a small
// HTTP client to call it: for the tests that need the whole program (start-up, signals, kills).
// POSIX only.

#ifndef _WIN32

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

typedef void CURL;

namespace slot::sim {
class Upstream;
}  // namespace slot::sim

namespace slot::testing {

struct HttpReply {
  long status = 0;  // 0 when no answer came (refused, reset, timed out)
  std::string body;
};

// One connection kept across calls (a new one after a failure). Not for concurrent use.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `authorization` is the whole header value ("Bearer ..."); none when empty.
  HttpReply Call(const std::string& method, const std::string& url, const std::string& body = "",
                 const std::string& authorization = "");

 private:
  CURL* curl_;
};

// A data directory and configuration for the executable, and the running child. The
// configuration names the upstream, a fresh client secret file and session key, the data
// directory and a loopback port; `extraConfig` lines are appended as written.
class SlotProcess {
 public:
  SlotProcess(std::filesystem::path dir, const sim::Upstream& up, std::vector<std::string> extraConfig = {});
  // Kills and reaps a child still running, so a test that stops at a failed assertion leaves no
  // server behind.
  ~SlotProcess();
  SlotProcess(const SlotProcess&) = delete;
  SlotProcess& operator=(const SlotProcess&) = delete;

  // Starts the executable and waits until /readyz answers ready. The port is found by binding one
  // and releasing it, so another process may take it first; the executable then ends at once,
  // saying it could not listen, and the start is repeated on another port. Empty on success,
  // else what went wrong with the log.
  std::string Start();
  // SIGKILL, then reaps the child.
  void Kill();
  // Sends the signal and waits for the child's end; its wait status.
  int SignalAndWait(int signal);

  bool Running() const { return pid_ > 0; }
  std::string BaseURL() const { return base_; }
  std::string Address() const;  // host:port
  std::filesystem::path DataDir() const { return dir_ / "kl_data"; }
  std::filesystem::path DatabasePath() const { return DataDir() / "data.db"; }
  std::string Log() const;

 private:
  std::filesystem::path dir_;
  std::string upstreamURL_;
  std::string clientID_;
  std::vector<std::string> extra_;
  std::string base_;
  pid_t pid_ = 0;
};

}  // namespace slot::testing

#endif  // !_WIN32
