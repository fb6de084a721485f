#include "kiln/http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "kiln/core/log.h"
#include "kiln/http/api_error.h"
#include "kiln/http/json_out.h"
#include "kiln/http/wire.h"
#include "kiln/http/worker_pool.h"

namespace kiln::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// The most of a file body read and written at once: 64 downloads hold 16 MiB between them.
constexpr uint64_t kFilePiece = 256 * 1024;

// A worker waits here for an operation that runs on the connection's strand.
template <class T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void Set(T v) {
    {
      std::lock_guard lock(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
  T Get() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

const Error& errConnClosed() {
  static const Error& e = Error::Immortal("connection closed", ErrorKind::kIO);
  return e;
}

const Error& errBodyBusy() {
  static const Error& e = Error::Immortal("server busy: no room to read the request body", ErrorKind::kTooLarge);
  return e;
}

const Error& errWriteTimeout() {
  static const Error& e = Error::Immortal("write deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

Error ioError(std::string_view what, const error_code& ec) {
  return Error::New(std::string(what) + ": " + ec.message(), ErrorKind::kIO);
}

std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, "0"};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

// The request parser with a cap on each field. A name or value over the cap fails the parse with
// header_limit (answered 431), in the header block and in a chunked body's trailer alike.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// An exception escaping a completion handler must not end the process: it is logged and the loop
// goes on. The connection it came from holds no pending operation but its read or write timer,
// which closes it.
void runLoop(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& ex) {
      log::Error("HTTP 连接处理异常", {{"error", std::string(ex.what())}});
    } catch (...) {
      log::Error("HTTP 连接处理异常", {{"error", std::string("unknown exception")}});
    }
  }
}

}  // namespace

class Conn;

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r), opts(std::move(o)), pool(opts.min_workers, opts.max_workers) {
    size_t n = opts.io_threads;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
    // One context per I/O thread: a context shared by several threads makes them contend on its
    // queue for every completion.
    for (size_t i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
    acceptor = std::make_unique<tcp::acceptor>(*iocs[0]);
    accept_retry = std::make_unique<net::steady_timer>(*iocs[0]);
    auto s = Context::Background().WithCancel();
    stopping = s.ctx;
    stop_cancel = s.cancel;
    auto f = Context::Background().WithCancel();
    finished = f.ctx;
    finish_cancel = f.cancel;
    auto c = Context::Background().WithCancel();
    closing = c.ctx;
    close_cancel = c.cancel;
  }

  void doAccept();
  void onAccept(const error_code& ec, tcp::socket sock);
  void removeConn(Conn* c);
  std::vector<std::shared_ptr<Conn>> snapshot();
  std::vector<std::shared_ptr<Conn>> oldestIdleLocked(size_t n);
  bool reserveBody(int64_t n) {
    int64_t cur = body_bytes.load();
    do {
      // One body always fits, so a cap set below the body limit cannot refuse every request.
      if (cur > 0 && cur + n > opts.max_body_bytes_in_flight) return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void releaseBody(int64_t n) { body_bytes.fetch_sub(n); }
  bool takeBodyReader() {
    size_t cur = body_readers.load();
    do {
      if (cur >= opts.max_body_readers) return false;
    } while (!body_readers.compare_exchange_weak(cur, cur + 1));
    return true;
  }
  void releaseBodyReader() { body_readers.fetch_sub(1); }

  const Router& router;
  ServerOptions opts;
  std::mutex mu;  // before the contexts: connections may unregister while they are torn down
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool accept_paused = false;
  std::vector<std::unique_ptr<net::io_context>> iocs;
  size_t next_ioc = 0;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_retry;
  std::vector<std::thread> io_threads;
  WorkerPool pool;
  std::atomic<bool> stopped{false};
  std::atomic<uint16_t> port{0};
  std::atomic<int64_t> body_bytes{0};  // request-body bytes booked by reads in progress or done
  std::atomic<size_t> body_readers{0};  // handlers waiting for a body to arrive
  Context stopping = Context::Background();
  CancelFunc stop_cancel;
  Context finished = Context::Background();
  CancelFunc finish_cancel;
  Context closing = Context::Background();  // parent of every request context; cancelled by Close
  CancelFunc close_cancel;
};

// One connection. Everything but the worker-side waits runs on its strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* srv, tcp::socket sock)
      : srv_(srv),
        exec_(sock.get_executor()),
        sock_(std::move(sock)),
        readTimer_(sock_.get_executor()),
        writeTimer_(sock_.get_executor()),
        tickTimer_(sock_.get_executor()),
        rateTimer_(sock_.get_executor()) {
    // Request contexts hang below one context per connection, so that making one does not lock
    // anything shared by other connections.
    auto c = srv->closing.WithCancel();
    connCtx_ = c.ctx;
    connCancel_ = c.cancel;
  }

  // A connection dropped without a close (a handler that threw) still gives back its slot.
  ~Conn() {
    if (bodyReserved_ > 0) srv_->releaseBody(bodyReserved_);
    if (bodyReader_) srv_->releaseBodyReader();
    if (!closed_) srv_->removeConn(this);
  }

  void Start() {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    sock_.set_option(tcp::no_delay(true), ec);
    net::dispatch(exec_, [self = shared_from_this()] { self->readHeader(); });
  }

  void OnServerStop() {
    net::dispatch(exec_, [self = shared_from_this()] { self->serverStop(); });
  }
  void ForceClose() {
    net::dispatch(exec_, [self = shared_from_this()] { self->doClose(); });
  }
  // Closes the connection when it still waits between two requests; one whose next request has
  // begun meanwhile is left alone.
  void CloseIfIdle() {
    net::dispatch(exec_, [self = shared_from_this()] {
      if (self->phase_ == Phase::kIdle && self->buf_.size() == 0) self->doClose();
    });
  }
  // When the connection began to wait for its next request (steady-clock ticks); 0 while it is not
  // waiting. Read from other threads without the strand, so only a hint.
  int64_t IdleSince() const { return idleSince_.load(std::memory_order_relaxed); }

  // Worker side ---------------------------------------------------------------------------------

  Result<std::string> ReadBody(int64_t limit) {
    auto w = std::make_shared<Waiter<Result<std::string>>>();
    net::post(exec_, [self = shared_from_this(), w, limit] { self->readBody(limit, w); });
    return w->Get();
  }

  Error WriteBlocking(std::string bytes, StreamSink::Deadline deadline, bool begin) {
    auto w = std::make_shared<Waiter<Error>>();
    auto data = std::make_shared<std::string>(std::move(bytes));
    net::post(exec_, [self = shared_from_this(), w, data, deadline, begin] {
      if (self->closed_) return w->Set(errConnClosed());
      if (begin) self->blockingStream_ = true;
      // A stop that came before the stream began still ends it.
      if (begin && self->srv_->stopped) self->reqCancel_();
      self->writeData(data, deadline.value_or(self->writeDeadline_),
                      [w](Error err) { w->Set(std::move(err)); });
    });
    return w->Get();
  }

 private:
  friend struct Server::Impl;

  enum class Phase { kIdle, kHeader, kHandling, kWriting, kStreaming, kClosed };
  // Why the framework answers a request in place of its handler.
  enum class Refusal { kNone, kFieldTooLarge, kBusy, kTooSlow };

  class BodyFromConn : public BodySource {
   public:
    explicit BodyFromConn(Conn* c) : c_(c) {}
    Result<std::string> ReadAll(int64_t limit) override { return c_->ReadBody(limit); }

   private:
    Conn* c_;
  };

  class SinkToConn : public StreamSink {
   public:
    SinkToConn(Conn* c, bool head) : c_(c), head_(head) {}
    Error Begin(int status, const Headers& h, Deadline d) override {
      return c_->WriteBlocking(HeadBlock(status, h, std::nullopt, !NoBodyStatus(status), false), d, true);
    }
    Error Chunk(std::string_view bytes, Deadline d) override {
      if (head_) return {};
      return c_->WriteBlocking(ChunkFrame(bytes), d, false);
    }

   private:
    Conn* c_;
    bool head_;
  };

  struct StreamState : detail::WakeTarget {
    std::weak_ptr<Conn> conn;
    void Wake() override {
      if (auto c = conn.lock()) {
        net::post(c->exec_, [c] {
          c->sWoken_ = true;
          c->scheduleStep();
        });
      }
    }
  };

  struct Outcome {
    int status = 200;
    Headers headers;
    std::string body;
    bool streaming = false;
    bool abandoned = false;
    std::shared_ptr<StreamSpec> stream;
    std::shared_ptr<FileBody> file;
    // Runs once the reply has left or failed; on a way out that drops the outcome, when it goes.
    DoneHook done;
  };

  // Strand side ---------------------------------------------------------------------------------

  void armRead(Clock::time_point deadline) {
    uint64_t gen = ++readGen_;
    readTimer_.expires_at(deadline);
    readTimer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->readGen_) return;
      self->doClose();
    });
  }
  void disarmRead() {
    ++readGen_;
    readTimer_.cancel();
  }

  void nextRequest() {
    if (closed_) return;
    if (srv_->stopped) return doClose();
    phase_ = Phase::kIdle;
    if (buf_.size() > 0) return readHeader();
    idleSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    armRead(Clock::now() + srv_->opts.idle_timeout);
    // The first bytes of the next request end the idle wait (the read may already be pending
    // from the request before); the header time-out starts there.
    startRead();
  }

  void readHeader() {
    if (closed_) return;
    if (srv_->stopped) return doClose();
    phase_ = Phase::kHeader;
    idleSince_.store(0, std::memory_order_relaxed);
    refusal_ = Refusal::kNone;
    parser_.emplace();
    parser_->header_limit(srv_->opts.max_header_bytes);
    parser_->body_limit(boost::none);
    headerStart_ = Clock::now();
    armRead(headerStart_ + std::min(srv_->opts.header_timeout, srv_->opts.read_timeout));
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](const error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    disarmRead();
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) return refuseRaw(431, "Request Header Fields Too Large");
      if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::operation_aborted || ec == net::error::connection_reset) {
        return doClose();
      }
      if (ec.category() == make_error_code(bhttp::error::bad_target).category()) {
        return refuseRaw(400, "Bad Request");
      }
      return doClose();
    }
    auto& msg = parser_->get();
    std::string method(msg.method_string());
    std::string target(msg.target());
    Headers headers;
    for (const auto& f : msg) {
      headers.AppendUnchecked(std::string(f.name_string()), std::string(f.value()));
    }
    // A transfer coding other than a final "chunked" leaves the body's end unknown; read as no
    // body, its bytes would be taken for the next request.
    if (!parser_->chunked() && headers.Has("Transfer-Encoding")) return refuseRaw(400, "Bad Request");
    int64_t length = 0;
    if (parser_->chunked()) {
      length = -1;
    } else if (auto cl = parser_->content_length()) {
      length = static_cast<int64_t>(std::min<uint64_t>(*cl, INT64_MAX));
    }
    head_ = method == "HEAD";
    keepAlive_ = msg.keep_alive();
    expectContinue_ = EqualFold(headers.Get("Expect"), "100-continue");
    continueSent_ = false;
    writeDeadline_ = Clock::now() + srv_->opts.write_timeout;

    Target parts;
    if (auto refusal = PreRoute(target, length, srv_->opts.max_body_bytes, parts)) {
      phase_ = Phase::kWriting;
      Outcome out;
      out.status = refusal->status;
      (void)out.headers.Set("Content-Type", "application/json");
      out.body = EncodeJSON(ApiErrorBody(*refusal)).value();
      // An unread body would be taken for the next request.
      if (!parser_->is_done()) closeAfter_ = true;
      return finish(std::move(out));
    }

    auto rc = connCtx_.WithCancel();
    reqCtx_ = rc.ctx;
    reqCancel_ = rc.cancel;
    blockingStream_ = false;
    phase_ = Phase::kHandling;
    if (parser_->is_done()) startWatch();

    auto self = shared_from_this();
    srv_->pool.Post([self, method = std::move(method), target = std::move(target),
                     parts = std::move(parts), headers = std::move(headers), length,
                     ctx = reqCtx_, head = head_, remote = remote_]() mutable {
      BodyFromConn body(self.get());
      SinkToConn sink(self.get(), head);
      Request req(std::move(method), std::move(target), std::move(parts), std::move(headers),
                  length, std::move(remote), &body);
      Response res(&sink);
      RequestEvent e(req, res, std::move(ctx), self->srv_->opts.app);
      self->srv_->router.Serve(e);
      auto out = std::make_shared<Outcome>();
      out->status = res.Status();
      out->headers = std::move(res.Header());
      out->body = res.TakeBody();
      out->streaming = res.Streaming();
      out->abandoned = res.Abandoned();
      out->stream = res.TakeStream();
      out->file = res.TakeFile();
      out->done = res.TakeDone();
      net::post(self->exec_, [self, out] { self->finish(std::move(*out)); });
    });
  }

  void refuseRaw(int status, std::string_view text) {
    phase_ = Phase::kWriting;
    closeAfter_ = true;
    Headers h;
    (void)h.Set("Content-Type", "text/plain; charset=utf-8");
    writeDeadline_ = Clock::now() + srv_->opts.write_timeout;
    auto data = std::make_shared<std::string>(HeadBlock(status, h, text.size(), false, true));
    data->append(text);
    writeData(data, writeDeadline_, [self = shared_from_this()](Error) { self->gracefulClose(); });
  }

  void readBody(int64_t limit, std::shared_ptr<Waiter<Result<std::string>>> w) {
    if (closed_) return w->Set(errConnClosed());
    if (parser_->is_done()) return w->Set(std::move(parser_->get().body()));
    if (!bodyReader_) {
      // Memory for the body is booked before it is read (the declared length, or the cap when the
      // length is not known in advance), and a reader's place taken: both before a 100 Continue
      // invites the client to send.
      int64_t want = std::max<int64_t>(limit, 0);
      if (auto cl = parser_->content_length()) want = std::min<int64_t>(want, static_cast<int64_t>(*cl));
      if (!srv_->reserveBody(want)) return refuseBody(Refusal::kBusy, w);
      bodyReserved_ += want;
      if (!srv_->takeBodyReader()) return refuseBody(Refusal::kBusy, w);
      bodyReader_ = true;
    }
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      auto data = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      writeData(data, writeDeadline_, [self = shared_from_this(), limit, w](Error err) {
        if (err) {
          self->endBodyRead();
          return w->Set(err);
        }
        self->readBody(limit, w);
      });
      return;
    }
    parser_->body_limit(static_cast<uint64_t>(std::max<int64_t>(limit, 0)));
    armRead(headerStart_ + srv_->opts.read_timeout);
    bodyWindowBytes_ = 0;
    armBodyRate();
    readBodySome(std::move(w));
  }

  void readBodySome(std::shared_ptr<Waiter<Result<std::string>>> w) {
    bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this(), w](const error_code& ec, size_t n) {
      self->bodyWindowBytes_ += n;
      if (!ec && !self->parser_->is_done()) return self->readBodySome(w);
      self->disarmRead();
      self->endBodyRead();
      if (ec) {
        // The rest of the body stays unread, so the connection cannot carry another request.
        self->closeAfter_ = true;
        if (ec == bhttp::error::body_limit) return w->Set(ErrBodyTooLarge());
        if (ec == bhttp::error::header_limit) self->refusal_ = Refusal::kFieldTooLarge;
        return w->Set(ioError("read request body", ec));
      }
      self->startWatch();
      w->Set(std::move(self->parser_->get().body()));
    });
  }

  // A body that stalls holds a worker; one arriving slower than the minimum rate is cut off.
  void armBodyRate() {
    uint64_t gen = ++rateGen_;
    rateTimer_.expires_after(srv_->opts.min_body_rate_window);
    rateTimer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->rateGen_ || self->closed_ || !self->bodyReader_) return;
      if (self->bodyWindowBytes_ < self->srv_->opts.min_body_rate_bytes) {
        self->refusal_ = Refusal::kTooSlow;
        error_code ignored;
        self->sock_.cancel(ignored);  // the pending read ends with an error
        return;
      }
      self->bodyWindowBytes_ = 0;
      self->armBodyRate();
    });
  }

  void endBodyRead() {
    ++rateGen_;
    rateTimer_.cancel();
    if (bodyReader_) srv_->releaseBodyReader();
    bodyReader_ = false;
  }

  void refuseBody(Refusal why, const std::shared_ptr<Waiter<Result<std::string>>>& w) {
    refusal_ = why;
    closeAfter_ = true;  // the body stays unread
    w->Set(errBodyBusy());
  }

  // One read is kept pending whenever no body or header is being read. While a request runs it
  // tells that the client went away (end of stream); bytes that arrive are the next request's and
  // stay in the buffer; once the connection is idle the same read starts the next request.
  void startWatch() {
    // Bytes already buffered are a pipelined request: the client is there, and a second read
    // must not run beside the header read that follows.
    if (buf_.size() > 0) return;
    startRead();
  }

  void startRead() {
    if (reading_ || closed_) return;
    reading_ = true;
    // Small: this read is pending on every open event stream.
    sock_.async_read_some(buf_.prepare(512), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (self->draining_) return ec ? self->doClose() : self->drain();
      if (!ec) self->buf_.commit(n);
      switch (self->phase_) {
        case Phase::kIdle:
          if (ec) return self->doClose();
          return self->readHeader();
        case Phase::kHandling:
        case Phase::kWriting:
        case Phase::kStreaming:
          if (ec && ec != net::error::operation_aborted) self->clientGone();
          return;
        default:
          return;
      }
    });
  }

  void clientGone() {
    reqCancel_();
    closeAfter_ = true;
    if (phase_ == Phase::kStreaming) return finishStream(false);
  }

  void writeData(std::shared_ptr<std::string> data, Clock::time_point deadline,
                 std::function<void(Error)> done) {
    if (closed_) return done(errConnClosed());
    uint64_t gen = ++writeGen_;
    writeTimedOut_ = false;
    writeTimer_.expires_at(deadline);
    writeTimer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->writeGen_) return;
      self->writeTimedOut_ = true;
      error_code ignored;
      self->sock_.cancel(ignored);
      self->sock_.close(ignored);
    });
    net::async_write(sock_, net::buffer(*data),
                     [self = shared_from_this(), data, done = std::move(done)](const error_code& ec, size_t) {
                       ++self->writeGen_;
                       self->writeTimer_.cancel();
                       if (self->writeTimedOut_) {
                         self->doClose();
                         return done(errWriteTimeout());
                       }
                       if (ec) {
                         self->doClose();
                         return done(ioError("write response", ec));
                       }
                       done({});
                     });
  }

  void finish(Outcome out) {
    releaseBody();  // the handler, which held the body, has returned
    if (closed_) return;
    // Whatever the handler made of its failed body read, the answer is the framework's own: the
    // request itself was malformed, the server had no room for its body, or it came too slowly.
    if (refusal_ != Refusal::kNone && !out.streaming && !out.stream) {
      if (refusal_ == Refusal::kFieldTooLarge) return refuseRaw(431, "Request Header Fields Too Large");
      const bool busy = refusal_ == Refusal::kBusy;
      Outcome r;
      r.status = busy ? 503 : 408;
      (void)r.headers.Set("Content-Type", "application/json");
      if (busy) (void)r.headers.Set("Retry-After", "1");
      r.body = EncodeJSON(ApiErrorBody(ApiError{r.status, std::string(busy ? kMsgBusy : kMsgBodyTooSlow), {}})).value();
      out = std::move(r);
    }
    if (out.stream) return startAsyncStream(std::move(out));
    phase_ = Phase::kWriting;
    if (out.abandoned) return endExchange(false);
    bool keep = keepAlive_ && parser_ && parser_->is_done() && !closeAfter_ && !srv_->stopped;
    std::shared_ptr<std::string> data;
    if (out.streaming) {
      if (blockingStream_ && !NoBodyStatus(out.status) && !head_) {
        data = std::make_shared<std::string>(kLastChunk);
      } else {
        data = std::make_shared<std::string>();
      }
      // A streamed reply is framed by its chunks; the connection ends with it when the handler
      // left a body unread or the server is stopping.
    } else if (out.file) {
      bool bodyless = NoBodyStatus(out.status);
      data = std::make_shared<std::string>(HeadBlock(
          out.status, out.headers,
          bodyless ? std::nullopt : std::optional<size_t>(static_cast<size_t>(out.file->length)), false, !keep));
      if (!bodyless && !head_ && out.file->length > 0) {
        return sendFilePiece(std::move(data), std::move(out.file), keep,
                             std::make_shared<DoneHook>(std::move(out.done)));
      }
    } else {
      bool bodyless = NoBodyStatus(out.status);
      data = std::make_shared<std::string>(
          HeadBlock(out.status, out.headers, bodyless ? std::nullopt : std::optional<size_t>(out.body.size()),
                    false, !keep));
      if (!bodyless && !head_) data->append(out.body);
    }
    auto done = std::make_shared<DoneHook>(std::move(out.done));
    writeData(data, writeDeadline_, [self = shared_from_this(), keep, done](Error err) {
      done->Run();
      if (err) return;
      self->endExchange(keep);
    });
  }

  // Sends a file body one piece after the other behind `data` (the header block, before the first
  // piece). Each piece has the server's write time-out, so a client that stops reading is dropped
  // like any other, and one that leaves ends the reply at the next write: the file closes with the
  // last holder of `file`, and no worker is held meanwhile. Reads come from the page cache mostly;
  // a piece is small enough that a read on the I/O thread does not hold up other connections long.
  void sendFilePiece(std::shared_ptr<std::string> data, std::shared_ptr<FileBody> file, bool keep,
                     std::shared_ptr<DoneHook> done) {
    if (closed_ || srv_->stopped) {
      file.reset();
      done->Run();
      return doClose();
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(file->length, kFilePiece));
    const size_t head = data->size();
    data->resize(head + want);
    size_t got = 0;
    while (got < want) {
      auto n = file->file.ReadAt(file->offset + got, data->data() + head + got, want - got);
      // The header is out or going: a file that shrank or failed can only end the reply short.
      if (!n.ok() || *n == 0) {
        file.reset();
        done->Run();
        return doClose();
      }
      got += *n;
    }
    file->offset += want;
    file->length -= want;
    writeData(data, Clock::now() + srv_->opts.write_timeout,
              [self = shared_from_this(), data, file, keep, done](Error err) mutable {
                if (err) {
                  file.reset();
                  return done->Run();
                }
                if (file->length > 0) {
                  data->clear();
                  return self->sendFilePiece(std::move(data), std::move(file), keep, std::move(done));
                }
                file.reset();
                done->Run();
                self->endExchange(keep);
              });
  }

  void endExchange(bool keep) {
    reqCancel_();
    reqCancel_ = CancelFunc();
    if (!keep || srv_->stopped) return gracefulClose();
    nextRequest();
  }

  // Closing a socket that still holds unread request bytes makes the peer's stack reset the
  // connection, which can destroy the reply before the client reads it. So the sending side is
  // shut first and what the client still sends is read and dropped for a short while.
  void gracefulClose() {
    if (closed_ || draining_) return;
    if (parser_ && parser_->is_done() && buf_.size() == 0) {
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      return doClose();
    }
    draining_ = true;
    phase_ = Phase::kWriting;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    armRead(Clock::now() + std::chrono::seconds(1));
    drain();
  }

  void drain() {
    if (closed_ || reading_) return;  // a pending read comes back here when it completes
    buf_.consume(buf_.size());
    auto scratch = std::make_shared<std::array<char, 16384>>();
    sock_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](const error_code& ec, size_t) {
      if (ec) return self->doClose();
      self->drain();
    });
  }

  void serverStop() {
    switch (phase_) {
      case Phase::kIdle:
      case Phase::kHeader:
        return doClose();
      case Phase::kHandling:
        closeAfter_ = true;
        if (blockingStream_) reqCancel_();
        return;
      case Phase::kWriting:
        closeAfter_ = true;
        return;
      case Phase::kStreaming:
        reqCancel_();
        return finishStream(true);
      case Phase::kClosed:
        return;
    }
  }

  // Event streams ---------------------------------------------------------------------------------

  void startAsyncStream(Outcome out) {
    phase_ = Phase::kStreaming;
    streamSpec_ = std::move(out.stream);
    streamState_ = std::make_shared<StreamState>();
    streamState_->conn = weak_from_this();
    auto data = std::make_shared<std::string>(
        HeadBlock(out.status, out.headers, std::nullopt, true, true));
    sBusy_ = true;
    writeData(data, writeDeadline_, [self = shared_from_this()](Error err) {
      self->sBusy_ = false;
      if (err) return self->finishStream(false);
      if (self->sEnded_) return self->finalizeStream();
      // A reply to HEAD is the stream's header alone; any frame would be read as the next response.
      if (self->head_) return self->finishStream(true);
      if (self->srv_->stopped) {
        self->reqCancel_();
        return self->finishStream(true);
      }
      self->sStart_ = true;
      if (self->streamSpec_->options.tick.count() > 0) self->armTick();
      if (self->parser_->is_done()) {
        // A stream may stay open for days; it keeps no larger buffer than its watch needs.
        if (self->buf_.size() == 0) self->buf_.shrink_to_fit();
        self->startWatch();
      }
      self->scheduleStep();
    });
  }

  void armTick() {
    tickTimer_.expires_after(streamSpec_->options.tick);
    tickTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->sEnded_) return;
      self->sTick_ = true;
      self->scheduleStep();
      self->armTick();
    });
  }

  void scheduleStep() {
    if (phase_ != Phase::kStreaming || sBusy_ || sEnded_ || closed_) return;
    if (!sStart_ && !sWoken_ && !sTick_) return;
    StreamWake wake{sStart_, sWoken_, sTick_};
    sStart_ = sWoken_ = sTick_ = false;
    sBusy_ = true;
    auto self = shared_from_this();
    StreamWaker waker{std::weak_ptr<detail::WakeTarget>(streamState_)};
    srv_->pool.Post([self, wake, waker, ctx = reqCtx_, spec = streamSpec_] {
      auto writer = std::make_shared<StreamWriter>(ctx, waker, self->srv_->opts.write_timeout);
      Error err;
      try {
        err = spec->step(*writer, wake);
      } catch (const std::exception& ex) {
        err = Error::New(std::string("uncaught exception: ") + ex.what());
      } catch (...) {
        err = Error::New("uncaught exception");
      }
      net::post(self->exec_, [self, writer, err] { self->afterStep(writer, err); });
    });
  }

  void afterStep(std::shared_ptr<StreamWriter> writer, Error err) {
    if (err) log::Error("事件流步骤失败", {{"error", err}});
    writeChunks(writer, 0, writer->Ended() || static_cast<bool>(err));
  }

  void writeChunks(std::shared_ptr<StreamWriter> writer, size_t i, bool endAfter) {
    if (closed_) {
      sBusy_ = false;
      return;
    }
    if (sEnded_ || i >= writer->Chunks().size()) {
      sBusy_ = false;
      if (sEnded_) return finalizeStream();
      if (endAfter) return finishStream(true);
      return scheduleStep();
    }
    auto& ch = writer->Chunks()[i];
    if (ch.bytes.empty()) return writeChunks(writer, i + 1, endAfter);
    auto data = std::make_shared<std::string>(ChunkFrame(ch.bytes));
    writeData(data, Clock::now() + ch.timeout,
              [self = shared_from_this(), writer, i, endAfter](Error werr) {
                if (werr) {
                  self->sBusy_ = false;
                  return self->finishStream(false);
                }
                self->writeChunks(writer, i + 1, endAfter);
              });
  }

  // Ends the stream: on_close runs once; a graceful end sends the closing chunk first.
  void finishStream(bool graceful) {
    if (!sEnded_) {
      sEnded_ = true;
      sGraceful_ = graceful;
      tickTimer_.cancel();
      runOnClose();
    } else if (!graceful) {
      sGraceful_ = false;
    }
    if (sBusy_) return;  // the running step or write finishes the job
    finalizeStream();
  }

  void finalizeStream() {
    if (closed_) return;
    if (!sGraceful_) return doClose();
    if (head_) return gracefulClose();
    auto data = std::make_shared<std::string>(kLastChunk);
    writeData(data, Clock::now() + std::chrono::seconds(10),
              [self = shared_from_this()](Error) { self->gracefulClose(); });
  }

  void runOnClose() {
    if (onCloseRan_ || !streamSpec_) return;
    onCloseRan_ = true;
    if (auto fn = std::move(streamSpec_->options.on_close)) srv_->pool.Post(std::move(fn));
  }

  void releaseBody() {
    if (bodyReserved_ > 0) srv_->releaseBody(bodyReserved_);
    bodyReserved_ = 0;
  }

  void doClose() {
    if (closed_) return;
    // A running handler still holds its body; finish releases it when the handler returns.
    if (phase_ != Phase::kHandling) releaseBody();
    closed_ = true;
    phase_ = Phase::kClosed;
    disarmRead();
    ++writeGen_;
    writeTimer_.cancel();
    tickTimer_.cancel();
    rateTimer_.cancel();
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    reqCancel_();
    connCancel_();
    if (streamSpec_ && !sEnded_) {
      sEnded_ = true;
      runOnClose();
    }
    streamState_.reset();
    srv_->removeConn(this);
  }

  Server::Impl* srv_;
  const net::any_io_executor exec_;
  tcp::socket sock_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  net::steady_timer tickTimer_;
  net::steady_timer rateTimer_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  Phase phase_ = Phase::kIdle;
  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool reading_ = false;
  bool head_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool blockingStream_ = false;
  Refusal refusal_ = Refusal::kNone;
  std::atomic<int64_t> idleSince_{0};
  int64_t bodyReserved_ = 0;
  bool bodyReader_ = false;
  size_t bodyWindowBytes_ = 0;
  uint64_t rateGen_ = 0;
  Clock::time_point headerStart_;
  Clock::time_point writeDeadline_;
  Context connCtx_ = Context::Background();
  CancelFunc connCancel_;
  Context reqCtx_ = Context::Background();
  CancelFunc reqCancel_;

  std::shared_ptr<StreamSpec> streamSpec_;
  std::shared_ptr<StreamState> streamState_;
  bool sBusy_ = false;
  bool sStart_ = false;
  bool sWoken_ = false;
  bool sTick_ = false;
  bool sEnded_ = false;
  bool sGraceful_ = false;
  bool onCloseRan_ = false;
};

void Server::Impl::doAccept() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    if (conns.size() >= opts.max_connections) {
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
    if (conns.size() * 10 > opts.max_connections * 8) evict = oldestIdleLocked(conns.size() - opts.max_connections * 7 / 10);
  }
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
  impl_->pool.Stop();
  {
    std::unique_lock lock(impl_->mu);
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
    im.opts.max_connections = std::min(im.opts.max_connections, files > 2 * reserve ? files - reserve : files / 2);
  }
#endif
  auto [host, portText] = splitHostPort(im.opts.address);
  error_code ec;
  tcp::resolver resolver(*im.iocs[0]);
  auto results = resolver.resolve(host, portText, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return ioError("resolve " + im.opts.address, ec);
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
  return err ? err : ErrDeadlineExceeded();
}

void Server::Close() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopped = true;
  }
  im.stop_cancel();
  if (!im.io_threads.empty()) {
    net::post(*im.iocs[0], [&im] {
      error_code ignored;
      im.acceptor->close(ignored);
      im.accept_retry->cancel();
    });
  }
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
