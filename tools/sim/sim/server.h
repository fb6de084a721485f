#pragma once

// The HTTP/1.1 transport of the simulated upstream: one thread per connection, blocking I/O, so a
// handler may hold its request (a delay, a gate, an event stream) without holding anyone else's.
// Internal to the simulator; Beast stays inside server.cpp.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiln/core/error.h"

namespace slot::sim::detail {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WireRequest {
  int connection = 0;  // index of the TCP connection, from 1
  std::string method;
  std::string target;
  HeaderList headers;  // as received, in order, empty values kept
  std::string body;
};

// An open server-sent event stream. The handler hands it to the connection thread, which writes
// whatever is queued as chunks until the stream is closed, dropped or the client goes away.
struct EventStream {
  int index = 0;  // 1 for the first stream the simulator accepted
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> out;
  bool close = false;  // end with the final chunk
  bool drop = false;   // cut the connection without the final chunk
  bool gone = false;   // set by the connection thread when the stream has ended
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Send the head (with the full Content-Length) and this many body bytes, then cut the connection.
  std::optional<std::size_t> drop_after;
  // Cut the connection without answering.
  bool drop_now = false;
  // Answer 200 with an event stream; status, headers and body are ignored.
  std::shared_ptr<EventStream> stream;
};

class Server {
 public:
  using Handler = std::function<Reply(WireRequest&)>;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  kiln::Error Start(const std::string& host, std::uint16_t port, Handler handler);
  std::uint16_t Port() const;
  // Stops accepting, cuts every open connection and joins their threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace slot::sim::detail
