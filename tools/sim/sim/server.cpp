/*
 * Accepts TCP connections on one io_context thread and serves each on a thread of its own, which
 * reads a request, calls the handler and writes the reply until the connection ends. Impl::mu
 * guards the connection list, the stopping flag and each connection's stream pointer; an event
 * stream has its own mutex, shared with whoever queues pieces. Stop ends the accept loop first,
 * then wakes and cuts the connections, then joins their threads. Start calls Stop itself, so a
 * running server can be started again.
 */
#include "sim/server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <list>
#include <thread>

namespace slot::sim::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool hasHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (iequals(k, name)) return true;
  }
  return false;
}

std::string head(int status, const HeaderList& headers, std::size_t body_size, bool keep_alive) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason.empty() || reason == "<unknown-status>") reason = "Status";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // A reply of these statuses has no body, so no Content-Length is added for it.
  bool bodyless = status < 200 || status == 204 || status == 304;
  if (!bodyless && !hasHeader(headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  if (!hasHeader(headers, "Connection")) out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

struct Server::Impl {
  struct Conn {
    explicit Conn(tcp::socket s, int i) : sock(std::move(s)), id(i) {}
    tcp::socket sock;
    int id;
    std::thread th;
    std::atomic<bool> done{false};
    std::shared_ptr<EventStream> stream;  // guarded by Impl::mu
  };

  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::thread io_thread;
  std::uint16_t port = 0;
  Handler handler;
  bool used = false;

  std::mutex mu;
  std::list<std::shared_ptr<Conn>> conns;
  bool stopping = false;
  int next_conn = 0;

  void accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;  // the acceptor was closed
      std::lock_guard lock(mu);
      if (stopping) return;
      // Finished threads are joined here, on the next accept, because a thread cannot join itself.
      // The lock is already held, and accept() below only queues the next wait, so its callback
      // cannot run inside this one.
      reap();
      auto conn = std::make_shared<Conn>(std::move(sock), ++next_conn);
      conns.push_back(conn);
      conn->th = std::thread([this, conn] { serve(*conn); });
      accept();
    });
  }

  // Joins finished connection threads so a long-running simulator does not collect them.
  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done.load()) {
        // Joining under mu cannot deadlock: serve sets done as its last step, after which the
        // thread takes no lock.
        if ((*it)->th.joinable()) (*it)->th.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Shutdown rather than close: a thread blocked on the socket wakes up with an error while the
  // descriptor stays valid for it.
  static void cut(tcp::socket& sock) {
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void serve(Conn& conn) {
    // The buffer outlives the single request, since a read may already hold the start of the next
    // one. The parser is made anew because it handles one message.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(std::uint64_t{1} << 31);
      beast::error_code ec;
      http::read_header(conn.sock, buf, parser, ec);
      if (ec) break;
      // A client that sent this header may hold its body back until it gets the interim answer, so
      // it must go out before the body is read.
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        asio::write(conn.sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) break;
      }
      http::read(conn.sock, buf, parser, ec);
      if (ec) break;
      auto msg = parser.release();

      WireRequest req;
      req.connection = conn.id;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      bool keep_alive = msg.keep_alive();

      // The handler runs on this connection's thread, so calls for different connections can
      // overlap.
      Reply reply = handler(req);
      // These statuses carry no body on the wire; writing one would corrupt the connection.
      if (reply.status < 200 || reply.status == 204 || reply.status == 304) reply.body.clear();
      if (reply.drop_now) {
        cut(conn.sock);
        break;
      }
      if (reply.stream) {
        runStream(conn, reply.stream);
        break;
      }
      if (reply.drop_after) {
        // With a 100-byte body, a drop_after of 10 announces 100 bytes and sends 10; 0 sends just
        // the head, and 500 is capped at 100 but still cuts.
        std::size_t n = std::min(*reply.drop_after, reply.body.size());
        std::string out = head(reply.status, reply.headers, reply.body.size(), false) + reply.body.substr(0, n);
        asio::write(conn.sock, asio::buffer(out), ec);
        cut(conn.sock);
        break;
      }
      const std::string top = head(reply.status, reply.headers, reply.body.size(), keep_alive);
      const std::array<asio::const_buffer, 2> out{asio::buffer(top), asio::buffer(reply.body)};
      asio::write(conn.sock, out, ec);
      if (ec || !keep_alive) {
        cut(conn.sock);
        break;
      }
    }
    conn.done.store(true);
  }

  // The peer has closed (or reset) the connection; checked without blocking.
  static bool peerGone(tcp::socket& sock) {
    beast::error_code ec;
    sock.non_blocking(true, ec);
    char c = 0;
    // Peeking leaves a waiting byte in place. No data yet means the peer is still there; end of
    // stream or a reset means it is gone. Blocking mode is restored afterwards for the chunk
    // writes.
    sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    beast::error_code ignored;
    sock.non_blocking(false, ignored);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }

  void runStream(Conn& conn, const std::shared_ptr<EventStream>& stream) {
    {
      std::lock_guard lock(mu);
      conn.stream = stream;
    }
    beast::error_code ec;
    std::string start =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    asio::write(conn.sock, asio::buffer(start), ec);
    bool clean = false;
    while (!ec) {
      std::deque<std::string> batch;
      bool close = false, drop = false;
      {
        std::unique_lock lock(stream->mu);
        // The 50 ms limit lets an idle stream look for a departed client and for a server stop
        // even when nobody signals it.
        stream->cv.wait_for(lock, std::chrono::milliseconds(50),
                            [&] { return !stream->out.empty() || stream->close || stream->drop || isStopping(); });
        // The queue is taken in one swap and written without the lock, so producers are not held
        // up by a slow client. Pieces queued before close still go out ahead of the final chunk;
        // with drop they are discarded.
        batch.swap(stream->out);
        close = stream->close;
        drop = stream->drop || isStopping();
      }
      if (drop) break;
      for (const auto& piece : batch) {
        // A chunk of size zero would end the chunked body. Otherwise the size goes first in hex:
        // 26 bytes are announced as "1a".
        if (piece.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        std::string chunk = std::string(size) + piece + "\r\n";
        asio::write(conn.sock, asio::buffer(chunk), ec);
        if (ec) break;
      }
      if (ec) break;
      if (close) {
        asio::write(conn.sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
        clean = true;
        break;
      }
      if (batch.empty() && peerGone(conn.sock)) break;
    }
    (void)clean;
    cut(conn.sock);
    std::lock_guard lock(stream->mu);
    stream->gone = true;
    stream->cv.notify_all();
  }

  bool isStopping() {
    // runStream calls this while it holds stream->mu, so the lock order is stream first, then
    // Impl::mu. Taking a stream's mutex while holding Impl::mu could deadlock, which is why Stop
    // copies the pointer and lets go first.
    std::lock_guard lock(mu);
    return stopping;
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

kiln::Error Server::Start(const std::string& host, std::uint16_t port, Handler handler) {
  Stop();
  // An io_context that has run out of work does not run again; a restart gets fresh state.
  if (impl_->used) impl_ = std::make_unique<Impl>();
  impl_->used = true;
  impl_->handler = std::move(handler);
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return kiln::Error::New("simulated upstream: bad listen address " + host + ": " + ec.message());
  tcp::endpoint ep(address, port);
  impl_->acceptor.emplace(impl_->ioc);
  impl_->acceptor->open(ep.protocol(), ec);
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->acceptor.reset();
    return kiln::Error::New("simulated upstream: listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  impl_->port = impl_->acceptor->local_endpoint().port();
  // The first accept must be queued before the thread starts, or run() would find no work and
  // return at once.
  impl_->accept();
  impl_->io_thread = std::thread([this] { impl_->ioc.run(); });
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() {
  if (!impl_->io_thread.joinable()) return;
  // The close runs on the io thread, which alone uses the acceptor by now. The pending accept then
  // fails, run() is out of work and the join returns, so no connection can be added afterwards.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor->close(ec);
  });
  impl_->io_thread.join();
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    std::shared_ptr<EventStream> stream;
    {
      std::lock_guard lock(impl_->mu);
      stream = c->stream;
    }
    if (stream) {
      std::lock_guard lock(stream->mu);
      stream->cv.notify_all();
    }
    Impl::cut(c->sock);
  }
  // A second loop, so that all sockets are cut before the first wait. It runs without mu, which
  // stream threads still need. A handler that is still busy is waited for, and a handler must not
  // call Stop, as it would join its own thread.
  for (auto& c : conns) {
    if (c->th.joinable()) c->th.join();
  }
}

}  // namespace slot::sim::detail
