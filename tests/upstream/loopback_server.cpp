#include "upstream/loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <list>
#include <thread>

namespace slot::upstream::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}
}  // namespace

bool Recorded::Has(std::string_view name) const { return Header(name).has_value(); }

std::optional<std::string> Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

struct Exchange::Conn {
  tcp::socket socket;
  int index = 0;
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
};

struct LoopbackServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Recorded> journal;
  std::list<std::shared_ptr<Exchange::Conn>> conns;
  std::list<std::thread> threads;
  bool stopped = false;
};

void Exchange::Reply(int status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close_) out += "Connection: close\r\n";
  out += "\r\n";
  out.append(body);
  WriteRaw(out);
}

bool Exchange::WriteRaw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(conn_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

void Exchange::HoldUntilClosed() {
  char buf[512];
  boost::system::error_code ec;
  while (!ec) conn_->socket.read_some(asio::buffer(buf), ec);
}

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl_->io);
      impl_->acceptor.accept(s, ec);
      if (ec) return;
      auto conn = std::make_shared<Exchange::Conn>(std::move(s));
      conn->index = connections_++;
      std::lock_guard lock(impl_->mu);
      if (impl_->stopped) return;
      impl_->conns.push_back(conn);
      impl_->threads.emplace_back([this, conn] {
        boost::beast::flat_buffer buffer;
        for (;;) {
          http::request_parser<http::string_body> parser;
          parser.body_limit(256u << 20);
          parser.header_limit(2u << 20);
          boost::system::error_code rec;
          http::read(conn->socket, buffer, parser, rec);
          if (rec) break;
          auto& msg = parser.get();
          Recorded r;
          r.method = std::string(msg.method_string());
          r.target = std::string(msg.target());
          auto q = r.target.find('?');
          r.path = r.target.substr(0, q);
          if (q != std::string::npos) r.query = r.target.substr(q + 1);
          for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
          r.body = msg.body();
          r.connection = conn->index;
          {
            std::lock_guard lk(impl_->mu);
            impl_->journal.push_back(r);
          }
          impl_->cv.notify_all();
          Exchange ex(conn.get(), std::move(r));
          impl_->handler(ex);
          if (ex.close_ || !msg.keep_alive()) break;
        }
        boost::system::error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    boost::system::error_code ec;
    impl_->acceptor.cancel(ec);
    impl_->acceptor.close(ec);
    for (auto& c : impl_->conns) c->socket.shutdown(tcp::socket::shutdown_both, ec);
  }
  // Closing the acceptor does not always wake a blocked accept; a connection of our own does.
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
    boost::system::error_code ec;
    for (auto& c : impl_->conns) c->socket.shutdown(tcp::socket::shutdown_both, ec);
  }
  for (auto& t : threads) t.join();
}

std::string LoopbackServer::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<Recorded> LoopbackServer::journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

void LoopbackServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->journal.size() >= n; });
}

}  // namespace slot::upstream::testing
