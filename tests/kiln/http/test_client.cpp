// Test tooling only: a byte-level client for the server under test.
#include "kiln/http/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace kiln::http::testclient {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

boost::json::value RawResponse::JSON() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // A caller cannot tell this null from a body that is literally null.
  if (ec) return nullptr;
  return v;
}

struct RawConn::Impl {
  net::io_context ioc;
  // Declared after ioc so that it is destroyed first; the socket must not outlive its context.
  tcp::socket sock{ioc};
};

RawConn::RawConn(uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  // A failed connect is recorded as end of stream, not thrown: later reads give nullopt at once
  // and WaitClosed returns true.
  if (ec) eof_ = true;
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

bool RawConn::Send(std::string_view bytes) {
#ifndef _WIN32
  // Plain send(2) on the descriptor, so that one thread may send while another reads (the
  // socket object itself is not safe for that).
  int fd = impl_->sock.native_handle();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process. send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // Asio may switch the descriptor to non-blocking mode for its asynchronous reads, so a full
    // send buffer shows up here. Each wait for room has its own limit of 20 seconds.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
#else
  boost::system::error_code ec;
  net::write(impl_->sock, net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
#endif
}

// Makes one read and appends what arrived to buf_. Any read error, not just a clean close, sets
// eof_, but bytes that came with it still count as success. A time-out returns false and leaves
// eof_ alone, so the connection can be read again.
bool RawConn::fill(Clock::time_point deadline) {
  if (eof_) return false;
  char tmp[65536];
  bool done = false;
  size_t got = 0;
  boost::system::error_code result;
  impl_->sock.async_read_some(net::buffer(tmp), [&](const boost::system::error_code& ec, size_t n) {
    done = true;
    got = n;
    result = ec;
  });
  // A context that has run out of work stays stopped, and without a restart the next run would
  // return without completing the read.
  impl_->ioc.restart();
  auto now = Clock::now();
  impl_->ioc.run_for(deadline > now ? deadline - now : Clock::duration::zero());
  // The pending read still refers to tmp and the other locals, so it is cancelled and its handler
  // run to the end before this frame goes away. Bytes that arrived in that moment are kept.
  if (!done) {
    boost::system::error_code ignored;
    impl_->sock.cancel(ignored);
    impl_->ioc.restart();
    impl_->ioc.run();
    if (got > 0) buf_.append(tmp, got);
    return false;
  }
  if (got > 0) buf_.append(tmp, got);
  if (result) {
    eof_ = true;
    return got > 0;
  }
  return true;
}

std::optional<RawResponse> RawConn::ReadHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RawResponse r;
  std::string head = buf_.substr(0, end);
  // Whatever follows the blank line stays in buf_ as the start of the body or of the first chunk.
  buf_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " takes nine characters and the status three, so 12 is the shortest line that holds
  // a code.
  if (statusLine.size() < 12) return std::nullopt;
  r.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  r.chunked = r.headers.count("transfer-encoding") > 0;
  return r;
}

std::optional<std::string> RawConn::ReadChunk(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t e;
  while ((e = buf_.find("\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
  // Waits for the whole frame before erasing any of it, so a time-out leaves it intact for another
  // call. For a size line of "10", e is 2 and n is 16, and the frame takes 2 + 2 + 16 + 2 = 22
  // bytes.
  while (buf_.size() < e + 2 + n + 2) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string data = buf_.substr(e + 2, n);
  buf_.erase(0, e + 2 + n + 2);
  return data;
}

std::optional<RawResponse> RawConn::ReadResponse(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto r = ReadHead(timeout);
  if (!r) return std::nullopt;
  // An interim 100 is handed back by itself; the final response is left for another call.
  if (r->status == 100) return r;
  if (r->chunked) {
    while (true) {
      // Each chunk gets only what is left of the one deadline, so many slow chunks cannot each
      // claim the full timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto c = ReadChunk(left);
      if (!c) return std::nullopt;
      if (c->empty()) break;
      r->body += *c;
    }
    return r;
  }
  // Without a Content-Length the body is taken as empty and later bytes stay in buf_.
  size_t len = 0;
  if (auto it = r->headers.find("content-length"); it != r->headers.end()) len = std::stoul(it->second);
  while (buf_.size() < len) {
    if (!fill(deadline)) return std::nullopt;
  }
  r->body = buf_.substr(0, len);
  buf_.erase(0, len);
  return r;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    if (Clock::now() >= deadline) return false;
    buf_.clear();
    // The result is not needed: eof_ ends the loop, and a time-out is caught by the check at its
    // top.
    fill(deadline);
  }
  return true;
}

std::optional<RawResponse> Do(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view headers, std::string_view body) {
  RawConn c(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  // Joined without a separator, so each header line passed in must bring its own CRLF.
  req += headers;
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  if (!c.Send(req)) return std::nullopt;
  return c.ReadResponse();
}

}  // namespace kiln::http::testclient
