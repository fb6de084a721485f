#pragma once

// The server's own parts, shared by its sources alone: Beast and Asio go no further.

// Before Asio: the Windows headers it pulls in define macros (DELETE) that clash with kiln's names.
#include "kiln/http/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

#include "kiln/http/wire.h"
#include "kiln/http/worker_pool.h"

namespace kiln::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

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

inline const Error& errConnClosed() {
  static const Error& e = Error::Immortal("connection closed", ErrorKind::kIO);
  return e;
}

inline const Error& errBodyBusy() {
  static const Error& e = Error::Immortal("server busy: no room to read the request body", ErrorKind::kTooLarge);
  return e;
}

inline const Error& errWriteTimeout() {
  static const Error& e = Error::Immortal("write deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

inline Error ioError(std::string_view what, const error_code& ec) {
  return Error::New(std::string(what) + ": " + ec.message(), ErrorKind::kIO);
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

// A connection's timer for one kind of deadline. Arming it again or disarming it voids the wait
// under way, even one whose expiry is already queued when it is cancelled: each wait carries its
// generation and acts only while that is still the timer's. `onExpiry` runs on the connection's
// strand and holds the connection (which owns this timer) until it has run.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(const net::any_io_executor& ex) : timer_(ex) {}

  template <class OnExpiry>
  void Arm(Clock::time_point at, OnExpiry onExpiry) {
    const uint64_t gen = ++gen_;
    timer_.expires_at(at);
    timer_.async_wait([this, gen, onExpiry = std::move(onExpiry)](const error_code& ec) mutable {
      if (ec || gen != gen_) return;
      onExpiry();
    });
  }
  void Disarm() {
    ++gen_;
    timer_.cancel();
  }

 private:
  net::steady_timer timer_;
  uint64_t gen_ = 0;
};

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
  Conn(Server::Impl* srv, tcp::socket sock);

  // A connection dropped without a close (a handler that threw) still gives back its slot.
  ~Conn();
  void Start();
  void OnServerStop();
  void ForceClose();
  // Closes the connection when it still waits between two requests; one whose next request has
  // begun meanwhile is left alone.
  void CloseIfIdle();
  // When the connection began to wait for its next request (steady-clock ticks); 0 while it is not
  // waiting. Read from other threads without the strand, so only a hint.
  int64_t IdleSince() const { return idleSince_.load(std::memory_order_relaxed); }

  // Worker side ---------------------------------------------------------------------------------

  Result<std::string> ReadBody(int64_t limit);
  Error WriteBlocking(std::string bytes, StreamSink::Deadline deadline, bool begin);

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
          c->stream_.woken = true;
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

  // Strand side: one exchange (server_exchange.cpp) -------------------------------------------

  void armRead(Clock::time_point deadline);
  void disarmRead();
  void nextRequest();
  void readHeader();
  void onHeader(const error_code& ec);
  void refuseRaw(int status, std::string_view text);
  void readBody(int64_t limit, std::shared_ptr<Waiter<Result<std::string>>> w);
  void readBodySome(std::shared_ptr<Waiter<Result<std::string>>> w);
  void armBodyRate();
  void endBodyRead();
  void refuseBody(Refusal why, const std::shared_ptr<Waiter<Result<std::string>>>& w);
  void releaseBody();
  void startWatch();
  void startRead();
  void clientGone();
  void writeData(std::shared_ptr<std::string> data, Clock::time_point deadline,
                 std::function<void(Error)> done);
  void finish(Outcome out);
  void endExchange(bool keep);
  void gracefulClose();
  void drain();
  void serverStop();
  void doClose();

  // A file body (server_file.cpp) ----------------------------------------------------------------

  void sendFilePiece(std::shared_ptr<std::string> data, std::shared_ptr<FileBody> file, bool keep,
                     std::shared_ptr<DoneHook> done);

  // Event streams (server_stream.cpp) -------------------------------------------------------------

  void startAsyncStream(Outcome out);
  void armTick();
  void scheduleStep();
  void afterStep(std::shared_ptr<StreamWriter> writer, Error err);
  void writeChunks(std::shared_ptr<StreamWriter> writer, size_t i, bool endAfter);
  void finishStream(bool graceful);
  void finalizeStream();
  void runOnClose();

  Server::Impl* srv_;
  const net::any_io_executor exec_;
  tcp::socket sock_;
  // Time-outs of the request read (idle, header, body, drain), of each write, and of the body
  // rate's window; the ticks of an event stream.
  DeadlineTimer readTimer_;
  DeadlineTimer writeTimer_;
  DeadlineTimer rateTimer_;
  net::steady_timer tickTimer_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  Phase phase_ = Phase::kIdle;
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
  Clock::time_point headerStart_;
  Clock::time_point writeDeadline_;
  Context connCtx_ = Context::Background();
  CancelFunc connCancel_;
  Context reqCtx_ = Context::Background();
  CancelFunc reqCancel_;

  // An asynchronous event stream's state; untouched by other replies.
  struct StreamSteps {
    std::shared_ptr<StreamSpec> spec;
    std::shared_ptr<StreamState> state;
    bool busy = false;  // a step or a write is running; it takes the next move when it ends
    // Why the next step runs; handed to it and cleared.
    bool start = false;
    bool woken = false;
    bool tick = false;
    bool ended = false;  // on_close has been posted; no further step runs
    bool graceful = false;  // the end sends the closing chunk (else the connection just closes)
    bool onCloseRan = false;
  };
  StreamSteps stream_;
};

}  // namespace kiln::http
