#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/http/request.h"
#include "kiln/http/router.h"

namespace kiln::app {
class App;
}

namespace kiln::http {

// Connections served at once; more wait in the listener's backlog until one closes.
inline constexpr size_t kMaxConnections = 16384;

// The longest header or trailer name or value. The parser's field store cannot hold a field of
// 64 KiB or more and throws instead of failing the parse, so the limit sits below that; longer
// fields are refused with 431 while the whole block may still be larger (long request lines).
inline constexpr size_t kMaxFieldBytes = 65000;

struct ServerOptions {
  // "host:port"; port 0 picks a free port (see Server::Port).
  std::string address = "127.0.0.1:8090";
  // Reading the request header, counted from its first byte.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
  // Reading the whole request, counted from the start of its header.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
  // All writes of one reply, counted from the end of the header read; a streamed reply may
  // replace it per write.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(300);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
  // The header block, request line included. Bearer tokens beside long id lists need more than
  // the usual 8 KiB.
  uint32_t max_header_bytes = 1u << 20;
  int64_t max_body_bytes = kMaxBodyBytes;
  // Request-body bytes that may be in memory at once across all requests. A body read that would
  // pass it is refused with 503 and Retry-After, so many large bodies cannot exhaust memory.
  int64_t max_body_bytes_in_flight = 4 * kMaxBodyBytes;
  // Handlers that may wait at once for a body still arriving (each holds a worker meanwhile); a
  // body read beyond them is refused with 503 and Retry-After, so slow senders never take the
  // workers that other requests need.
  size_t max_body_readers = 32;
  // A body that delivers fewer than `min_body_rate_bytes` within any `min_body_rate_window` while
  // it is read ends the request with 408.
  size_t min_body_rate_bytes = 1024;
  std::chrono::milliseconds min_body_rate_window = std::chrono::seconds(30);
  // Lowered at Listen to fit the process's open-file limit, with room left for other files.
  size_t max_connections = kMaxConnections;
  // Threads that run the sockets; 0 picks from the number of cores.
  size_t io_threads = 0;
  // Threads that run handlers and stream steps.
  size_t min_workers = 8;
  size_t max_workers = 1024;
  // Handed to every request event.
  app::App* app = nullptr;
};

// The HTTP/1.1 server. I/O runs on its own threads; every handler runs on a worker (handlers
// block), and an event stream between two steps holds no thread at all.
class Server {
 public:
  Server(const Router& router, ServerOptions opts);
  ~Server();  // Close, then joins every thread.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener and starts accepting. Fails when the router holds a registration error or
  // the address cannot be bound.
  Error Listen();
  uint16_t Port() const;
  std::string Address() const;

  // Stops accepting, closes idle connections, ends every open stream at once (async streams are
  // finished by the server; a handler streaming by itself sees its context cancelled), then waits
  // for the requests still running until `ctx` ends; returns ctx's error if they are still
  // running then. Requests that are not streams are not cancelled.
  Error Shutdown(const Context& ctx);
  // Closes every connection at once; running handlers see their contexts cancelled.
  void Close();

  // Cancelled when Shutdown begins: the server-wide stop signal.
  const Context& Stopping() const;
  // Cancelled when Shutdown has returned or Close has run.
  const Context& Finished() const;

  // Connections open now (for tests and figures).
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kiln::http
