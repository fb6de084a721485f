#pragma once

// A small HTTP/1.1 server on 127.0.0.1 port 0 for the transport and client tests: one thread per
// connection, a scripted handler, and a journal of every request exactly as it arrived.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace slot::upstream::testing {

struct Recorded {
  std::string method;
  std::string target;  // raw request target as sent
  std::string path;    // target before "?"
  std::string query;   // target after "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, empty values kept
  std::string body;
  int connection = 0;  // index of the connection it came on

  bool Has(std::string_view name) const;
  std::optional<std::string> Header(std::string_view name) const;
};

class LoopbackServer;

// The handler's side of one exchange.
class Exchange {
 public:
  const Recorded& request() const { return req_; }
  // A complete reply with Content-Length.
  void Reply(int status, std::string_view body = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Raw bytes on the socket (a status line and headers written by the test, then body parts).
  bool WriteRaw(std::string_view bytes);
  // Blocks until the client closes the connection or the server stops. Used to hold a reply
  // open (slow upstream, idle event stream) without sleeping.
  void HoldUntilClosed();
  // Ends the connection after this exchange.
  void Close() { close_ = true; }

 private:
  friend class LoopbackServer;
  struct Conn;
  Exchange(Conn* c, Recorded r) : conn_(c), req_(std::move(r)) {}
  Conn* conn_;
  Recorded req_;
  bool close_ = false;
};

// A certificate authority made at test time, and a server certificate for 127.0.0.1 that it
// signed, so TLS is tested with verification on.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  // A PEM file holding the CA certificate, for the client's trust store.
  const std::string& caFile() const { return caFile_; }

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
  std::string caFile_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Exchange&)>;

  // With `tls`, connections speak HTTPS with the CA's server certificate; base() is "https://...".
  explicit LoopbackServer(Handler handler, const TestCA* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>" (or https)
  std::string base() const;
  std::vector<Recorded> journal() const;
  int connections() const { return connections_.load(); }
  // Blocks until at least `n` requests have arrived.
  void WaitForRequests(size_t n) const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> connections_{0};
};

}  // namespace slot::upstream::testing
