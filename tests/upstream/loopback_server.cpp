/*
 * Runs a blocking HTTP server for tests, with one accept thread and one thread per connection. A
 * connection thread reads a request, appends it to the journal, wakes waiters and then runs the
 * handler, which answers through Exchange on the same socket. The journal, the connection list,
 * the thread list and the stop flag share one mutex. Stop() has to shut sockets down before it
 * joins threads, because their reads block without a timeout. TestCA supplies the key and
 * certificate when the server speaks TLS.
 */
#include "upstream/loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <thread>

namespace slot::upstream::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Header names compare without regard to case. The cast matters because std::tolower is undefined
// for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The fallback text keeps the status line well formed for codes outside this list, so a test may
// reply with 201 or 418.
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

// Returns the first match in arrival order. A header sent with an empty value gives an empty
// string, which differs from nullopt for a missing one.
std::optional<std::string> Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// The TLS stream refers to the socket instead of owning it, so the socket is declared first and
// destroyed last.
struct Exchange::Conn {
  tcp::socket socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  int index = 0;
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}

  // Runs one generic callable on the TLS stream when there is one, otherwise on the plain socket.
  // Both calls must return the same type, since the return type is deduced.
  template <class Fn>
  auto with(Fn fn) {
    if (tls) return fn(*tls);
    return fn(socket);
  }
};

// ---- test CA ----

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // The certificate takes a copy of the extension, so the local one is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: its own subject becomes the issuer name and
// its own key signs. The subject must therefore be set before the issuer name is copied from it.
std::unique_ptr<X509, X509Free> makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                                         long serial) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour back, so a slightly slow clock still accepts the certificate, and ends
  // 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    // The client connects by address, so the address has to be listed as an IP entry for host
    // verification to match.
    addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1");
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

// Tells apart the files of several CAs in one process; the random part of the name does so between
// processes.
std::atomic<int> caFiles{0};

}  // namespace

struct TestCA::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> caKey{EVP_EC_gen("P-256")};
  std::unique_ptr<X509, X509Free> caCert;
  std::unique_ptr<EVP_PKEY, PkeyFree> serverKey{EVP_EC_gen("P-256")};
  std::unique_ptr<X509, X509Free> serverCert;
};

TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->caCert = makeCert(impl_->caKey.get(), "slot test CA", nullptr, nullptr, true, 1);
  // Needs the finished CA certificate for the issuer name and the CA key for the signature. Serial
  // 2 differs from the CA's own 1, as serials must be unique per issuer.
  impl_->serverCert = makeCert(impl_->serverKey.get(), "127.0.0.1", impl_->caCert.get(), impl_->caKey.get(), false, 2);
  caFile_ = (std::filesystem::temp_directory_path() /
             ("slot-test-ca-" + std::to_string(std::random_device{}()) + "-" + std::to_string(caFiles++) + ".pem"))
                .string();
  FILE* f = std::fopen(caFile_.c_str(), "w");
  PEM_write_X509(f, impl_->caCert.get());
  std::fclose(f);
}

TestCA::~TestCA() {
  std::error_code ec;
  // The error_code overload keeps a file that is already gone from throwing out of the destructor.
  std::filesystem::remove(caFile_, ec);
}

// The mutex guards the journal, conns, threads and stopped; cv signals journal growth. The io
// context is declared before the acceptor and the connections that use it, so it outlives them.
struct LoopbackServer::Impl {
  Handler handler;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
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

// Caller headers go first, then the computed Content-Length, so callers should not pass their own.
// Status 200 with body "hi" gives "HTTP/1.1 200 OK", "Content-Length: 2", a blank line and "hi".
// Call Close() before Reply() if the client is to see "Connection: close".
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
  // asio::write repeats until the whole buffer is out or an error occurs, so true means no partial
  // write.
  conn_->with([&](auto& s) { asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec); });
  return !ec;
}

// Reads and drops incoming bytes until an error. End of stream from the client and the shutdown in
// Stop() both count as one.
void Exchange::HoldUntilClosed() {
  char buf[512];
  boost::system::error_code ec;
  while (!ec) conn_->with([&](auto& s) { s.read_some(asio::buffer(buf), ec); });
}

LoopbackServer::LoopbackServer(Handler handler, const TestCA* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // OpenSSL takes its own references to the certificate and key here.
    SSL_CTX_use_certificate(impl_->tls->native_handle(), tls->impl()->serverCert.get());
    SSL_CTX_use_PrivateKey(impl_->tls->native_handle(), tls->impl()->serverKey.get());
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The system picks the port during bind, so it can be read back no earlier. Listening starts
  // before the constructor returns, so a client may connect at once.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl_->io);
      impl_->acceptor.accept(s, ec);
      if (ec) return;
      auto conn = std::make_shared<Exchange::Conn>(std::move(s));
      conn->index = connections_++;
      // One lock covers the stop check and both insertions. Either Stop() finds this connection
      // and its thread in the lists, or the connection is dropped here.
      std::lock_guard lock(impl_->mu);
      if (impl_->stopped) return;
      impl_->conns.push_back(conn);
      impl_->threads.emplace_back([this, conn] {
        // Kept across requests, because a read may take in the first bytes of the next request on
        // the connection.
        boost::beast::flat_buffer buffer;
        if (impl_->tls) {
          conn->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(conn->socket, *impl_->tls);
          boost::system::error_code hec;
          conn->tls->handshake(asio::ssl::stream_base::server, hec);
          // A client that rejects the certificate ends the thread here, with nothing added to the
          // journal.
          if (hec) return;
        }
        for (;;) {
          // A parser serves one message, so each round makes a new one. The limits, 256 MiB for
          // the body and 2 MiB for the header, replace the library's much smaller defaults.
          http::request_parser<http::string_body> parser;
          parser.body_limit(256u << 20);
          parser.header_limit(2u << 20);
          boost::system::error_code rec;
          conn->with([&](auto& s) { http::read(s, buffer, parser, rec); });
          if (rec) break;
          auto& msg = parser.get();
          Recorded r;
          r.method = std::string(msg.method_string());
          r.target = std::string(msg.target());
          // "/a?b=1" splits into path "/a" and query "b=1". Without "?" the path is the whole
          // target.
          auto q = r.target.find('?');
          r.path = r.target.substr(0, q);
          if (q != std::string::npos) r.query = r.target.substr(q + 1);
          for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
          r.body = msg.body();
          r.connection = conn->index;
          {
            // Recorded before the handler runs, so WaitForRequests() can return while the reply is
            // still held open. The lock ends with this block, as a blocked handler would otherwise
            // stall journal() and Stop().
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
    // Makes a second call return at once, so a test may stop the server before its destructor
    // does.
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
  // Once the accept thread has ended, no new connection thread can appear, so the list taken below
  // is complete.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
    boost::system::error_code ec;
    for (auto& c : impl_->conns) c->socket.shutdown(tcp::socket::shutdown_both, ec);
  }
  // Joined without the lock, since a connection thread may still need it to record a request.
  for (auto& t : threads) t.join();
}

std::string LoopbackServer::base() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<Recorded> LoopbackServer::journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

void LoopbackServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests that arrived before the call too, and waits without a time limit.
  impl_->cv.wait(lock, [&] { return impl_->journal.size() >= n; });
}

}  // namespace slot::upstream::testing
