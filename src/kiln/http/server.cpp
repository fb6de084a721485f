/*
 * Accepts TCP connections, spreads them over one-thread I/O contexts and carries the server from
 * bind to teardown. The accept path runs on the first context alone, so the acceptor, its retry
 * timer and the round-robin counter need no lock. The connection table and the pause flag are
 * guarded by `mu`, since connections leave from other threads. The table holds weak pointers, and
 * a removal from it both resumes a paused accept and wakes whoever waits for the drain.
 */
#include "kiln/http/server.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "kiln/core/log.h"
#include "kiln/http/server_conn.h"

namespace kiln::http {

namespace {

// The last colon separates the port, so an IPv6 host must be bracketed: "[::1]:8090" gives "::1"
// and "8090". Without a colon the port is "0", which lets the system pick one.
std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, "0"};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

// An exception escaping a completion handler must not end the process: it is logged and the loop
// goes on. The connection it came from holds no pending operation but its read or write timer,
// which closes it.
void runLoop(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& ex) {
      log::Error("HTTP connection handler threw", {{"error", std::string(ex.what())}});
    } catch (...) {
      log::Error("HTTP connection handler threw", {{"error", std::string("unknown exception")}});
    }
  }
}

}  // namespace

void Server::Impl::doAccept() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    if (conns.size() >= opts.max_connections) {
      // At capacity no accept is left pending; removeConn clears the flag and starts the next one.
      accept_paused = true;
      return;
    }
  }
  auto& target = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(net::make_strand(target), [this](const error_code& ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket sock) {
  if (ec) {
    if (ec == net::error::operation_aborted || !acceptor->is_open() || stopped) return;
    // Out of descriptors or a transient failure: try again shortly rather than spin.
    accept_retry->expires_after(std::chrono::milliseconds(50));
    accept_retry->async_wait([this](const error_code& e) {
      if (!e) doAccept();
    });
    return;
  }
  // The accept may have completed just before the stop. A connection that slips past this check is
  // closed by readHeader, which tests `stopped` again.
  if (stopped) {
    error_code ignored;
    sock.close(ignored);
    return;
  }
  auto c = std::make_shared<Conn>(this, std::move(sock));
  std::vector<std::shared_ptr<Conn>> evict;
  {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
    // With a maximum of 1000, the 801st connection asks for 801 - 700 = 101 idle ones to close.
    if (conns.size() * 10 > opts.max_connections * 8) evict = oldestIdleLocked(conns.size() - opts.max_connections * 7 / 10);
  }
  // Done outside `mu`: the dispatched close may run right here, and it calls removeConn, which
  // takes `mu` itself.
  for (auto& v : evict) v->CloseIfIdle();
  c->Start();
  doAccept();
}

// Kept-alive connections that wait for a next request hold places new callers need: above 80 % of
// the capacity the longest-waiting are closed, down to 70 % so this runs once per many accepts. No
// cap per peer: a site may put every caller behind one reverse proxy.
std::vector<std::shared_ptr<Conn>> Server::Impl::oldestIdleLocked(size_t n) {
  std::vector<std::pair<int64_t, std::shared_ptr<Conn>>> idle;
  for (auto& [p, w] : conns) {
    auto c = w.lock();
    if (!c) continue;
    if (int64_t since = c->IdleSince(); since != 0) idle.emplace_back(since, std::move(c));
  }
  n = std::min(n, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<Conn>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(idle[i].second));
  return out;
}

void Server::Impl::removeConn(Conn* c) {
  bool resume = false;
  {
    std::lock_guard lock(mu);
    conns.erase(c);
    // Clearing the flag under the lock lets only one of several closing connections restart the
    // accept, so a single accept chain exists.
    if (accept_paused && !stopped) {
      accept_paused = false;
      resume = true;
    }
  }
  cv.notify_all();
  if (resume) net::post(*iocs[0], [this] { doAccept(); });
}

std::vector<std::shared_ptr<Conn>> Server::Impl::snapshot() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lock(mu);
  for (auto& [p, w] : conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

Server::Server(const Router& router, ServerOptions opts)
    : impl_(std::make_shared<Impl>(router, std::move(opts))) {}

Server::~Server() {
  Close();
  // The I/O threads must still run here, because a worker blocked in a body read or a write is
  // woken only by a handler on the connection's strand.
  impl_->pool.Stop();
  {
    std::unique_lock lock(impl_->mu);
    // The closes are carried out on the strands, so they get up to five seconds before the
    // contexts are stopped.
    impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->conns.empty(); });
  }
  impl_->work.clear();
  for (auto& c : impl_->iocs) c->stop();
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
}

Error Server::Listen() {
  if (Error err = impl_->router.Err()) return err;
  auto& im = *impl_;
#ifndef _WIN32
  // Every connection is a descriptor: past the process's limit, accept fails and the slot's own
  // database, files and upstream connections fail with it. Room is left for those.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const auto files = static_cast<size_t>(lim.rlim_cur);
    const size_t reserve = std::max<size_t>(256, files / 8);
    // A limit of 1024 files reserves 256 and leaves 768 connections; a limit of 400 is too small
    // for that reserve and is halved to 200.
    im.opts.max_connections = std::min(im.opts.max_connections, files > 2 * reserve ? files - reserve : files / 2);
  }
#endif
  auto [host, portText] = splitHostPort(im.opts.address);
  error_code ec;
  tcp::resolver resolver(*im.iocs[0]);
  auto results = resolver.resolve(host, portText, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return ioError("resolve " + im.opts.address, ec);
  // Only the first resolved address is bound, even when the name has several.
  tcp::endpoint ep = results.begin()->endpoint();
  im.acceptor->open(ep.protocol(), ec);
  if (!ec) im.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(ep, ec);
  if (!ec) im.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    im.acceptor->close(ignored);
    return ioError("listen " + im.opts.address, ec);
  }
  im.port = im.acceptor->local_endpoint(ec).port();
  for (auto& c : im.iocs) {
    im.work.push_back(net::make_work_guard(*c));
    net::io_context* ctx = c.get();
    im.io_threads.emplace_back([ctx] { runLoop(*ctx); });
  }
  net::post(*im.iocs[0], [&im] { im.doAccept(); });
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::Address() const {
  auto [host, p] = splitHostPort(impl_->opts.address);
  // Puts back the brackets that splitHostPort removed, so "[::1]:0" bound to port 5000 reads
  // "[::1]:5000".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(impl_->port);
}

Error Server::Shutdown(const Context& ctx) {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopped = true;
  }
  im.stop_cancel();
  net::post(*im.iocs[0], [&im] {
    error_code ignored;
    im.acceptor->close(ignored);
    im.accept_retry->cancel();
  });
  for (auto& c : im.snapshot()) c->OnServerStop();
  // Taking `mu` before the notify closes the gap between the waiter's test of `done` and its
  // sleep, in which a wake-up would be lost.
  auto reg = ctx.OnCancel([&im] {
    std::lock_guard lock(im.mu);
    im.cv.notify_all();
  });
  std::unique_lock lock(im.mu);
  auto done = [&] { return im.conns.empty() || ctx.Done(); };
  if (auto dl = ctx.Deadline()) {
    im.cv.wait_until(lock, *dl, done);
  } else {
    im.cv.wait(lock, done);
  }
  bool drained = im.conns.empty();
  lock.unlock();
  im.finish_cancel();
  if (drained) return {};
  Error err = ctx.Err();
  // The timed wait can end before the context itself reports an error, hence the fallback.
  return err ? err : ErrDeadlineExceeded();
}

void Server::Close() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopped = true;
  }
  im.stop_cancel();
  // Without I/O threads the posted handler would never run, and a Listen that failed has left no
  // open acceptor behind.
  if (!im.io_threads.empty()) {
    net::post(*im.iocs[0], [&im] {
      error_code ignored;
      im.acceptor->close(ignored);
      im.accept_retry->cancel();
    });
  }
  // This only hands the closes to the strands; connections may still be registered when Close
  // returns, and the destructor does the waiting.
  for (auto& c : im.snapshot()) c->ForceClose();
  im.close_cancel();
  im.finish_cancel();
}

const Context& Server::Stopping() const { return impl_->stopping; }
const Context& Server::Finished() const { return impl_->finished; }

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace kiln::http
