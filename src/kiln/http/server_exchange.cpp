#include "kiln/http/server_conn.h"

#include <array>

#include "kiln/http/api_error.h"
#include "kiln/http/json_out.h"

namespace kiln::http {

Conn::Conn(Server::Impl* srv, tcp::socket sock)
    : srv_(srv),
      exec_(sock.get_executor()),
      sock_(std::move(sock)),
      readTimer_(sock_.get_executor()),
      writeTimer_(sock_.get_executor()),
      rateTimer_(sock_.get_executor()),
      tickTimer_(sock_.get_executor()) {
  // Request contexts hang below one context per connection, so that making one does not lock
  // anything shared by other connections.
  auto c = srv->closing.WithCancel();
  connCtx_ = c.ctx;
  connCancel_ = c.cancel;
}

Conn::~Conn() {
  if (bodyReserved_ > 0) srv_->releaseBody(bodyReserved_);
  if (bodyReader_) srv_->releaseBodyReader();
  if (!closed_) srv_->removeConn(this);
}

void Conn::Start() {
  error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  sock_.set_option(tcp::no_delay(true), ec);
  net::dispatch(exec_, [self = shared_from_this()] { self->readHeader(); });
}

void Conn::OnServerStop() {
  net::dispatch(exec_, [self = shared_from_this()] { self->serverStop(); });
}

void Conn::ForceClose() {
  net::dispatch(exec_, [self = shared_from_this()] { self->doClose(); });
}

void Conn::CloseIfIdle() {
  net::dispatch(exec_, [self = shared_from_this()] {
    if (self->phase_ == Phase::kIdle && self->buf_.size() == 0) self->doClose();
  });
}

Result<std::string> Conn::ReadBody(int64_t limit) {
  auto w = std::make_shared<Waiter<Result<std::string>>>();
  net::post(exec_, [self = shared_from_this(), w, limit] { self->readBody(limit, w); });
  return w->Get();
}

Error Conn::WriteBlocking(std::string bytes, StreamSink::Deadline deadline, bool begin) {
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

void Conn::armRead(Clock::time_point deadline) {
  readTimer_.Arm(deadline, [self = shared_from_this()] { self->doClose(); });
}

void Conn::disarmRead() { readTimer_.Disarm(); }

void Conn::nextRequest() {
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

void Conn::readHeader() {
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

void Conn::onHeader(const error_code& ec) {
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

void Conn::refuseRaw(int status, std::string_view text) {
  phase_ = Phase::kWriting;
  closeAfter_ = true;
  Headers h;
  (void)h.Set("Content-Type", "text/plain; charset=utf-8");
  writeDeadline_ = Clock::now() + srv_->opts.write_timeout;
  auto data = std::make_shared<std::string>(HeadBlock(status, h, text.size(), false, true));
  data->append(text);
  writeData(data, writeDeadline_, [self = shared_from_this()](Error) { self->gracefulClose(); });
}

void Conn::readBody(int64_t limit, std::shared_ptr<Waiter<Result<std::string>>> w) {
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

void Conn::readBodySome(std::shared_ptr<Waiter<Result<std::string>>> w) {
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
void Conn::armBodyRate() {
  rateTimer_.Arm(Clock::now() + srv_->opts.min_body_rate_window, [self = shared_from_this()] {
    if (self->closed_ || !self->bodyReader_) return;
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

void Conn::endBodyRead() {
  rateTimer_.Disarm();
  if (bodyReader_) srv_->releaseBodyReader();
  bodyReader_ = false;
}

void Conn::refuseBody(Refusal why, const std::shared_ptr<Waiter<Result<std::string>>>& w) {
  refusal_ = why;
  closeAfter_ = true;  // the body stays unread
  w->Set(errBodyBusy());
}

// One read is kept pending whenever no body or header is being read. While a request runs it
// tells that the client went away (end of stream); bytes that arrive are the next request's and
// stay in the buffer; once the connection is idle the same read starts the next request.
void Conn::startWatch() {
  // Bytes already buffered are a pipelined request: the client is there, and a second read
  // must not run beside the header read that follows.
  if (buf_.size() > 0) return;
  startRead();
}

void Conn::startRead() {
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

void Conn::clientGone() {
  reqCancel_();
  closeAfter_ = true;
  if (phase_ == Phase::kStreaming) return finishStream(false);
}

void Conn::writeData(std::shared_ptr<std::string> data, Clock::time_point deadline,
                     std::function<void(Error)> done) {
  if (closed_) return done(errConnClosed());
  writeTimedOut_ = false;
  writeTimer_.Arm(deadline, [self = shared_from_this()] {
    self->writeTimedOut_ = true;
    error_code ignored;
    self->sock_.cancel(ignored);
    self->sock_.close(ignored);
  });
  net::async_write(sock_, net::buffer(*data),
                   [self = shared_from_this(), data, done = std::move(done)](const error_code& ec, size_t) {
                     self->writeTimer_.Disarm();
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

void Conn::finish(Outcome out) {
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

void Conn::endExchange(bool keep) {
  reqCancel_();
  reqCancel_ = CancelFunc();
  if (!keep || srv_->stopped) return gracefulClose();
  nextRequest();
}

// Closing a socket that still holds unread request bytes makes the peer's stack reset the
// connection, which can destroy the reply before the client reads it. So the sending side is
// shut first and what the client still sends is read and dropped for a short while.
void Conn::gracefulClose() {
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

void Conn::drain() {
  if (closed_ || reading_) return;  // a pending read comes back here when it completes
  buf_.consume(buf_.size());
  auto scratch = std::make_shared<std::array<char, 16384>>();
  sock_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](const error_code& ec, size_t) {
    if (ec) return self->doClose();
    self->drain();
  });
}

void Conn::serverStop() {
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

void Conn::releaseBody() {
  if (bodyReserved_ > 0) srv_->releaseBody(bodyReserved_);
  bodyReserved_ = 0;
}

void Conn::doClose() {
  if (closed_) return;
  // A running handler still holds its body; finish releases it when the handler returns.
  if (phase_ != Phase::kHandling) releaseBody();
  closed_ = true;
  phase_ = Phase::kClosed;
  disarmRead();
  writeTimer_.Disarm();
  rateTimer_.Disarm();
  tickTimer_.cancel();
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
  reqCancel_();
  connCancel_();
  if (stream_.spec && !stream_.ended) {
    stream_.ended = true;
    runOnClose();
  }
  stream_.state.reset();
  srv_->removeConn(this);
}

}  // namespace kiln::http
