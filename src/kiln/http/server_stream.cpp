/*
 * Runs an event stream as a reply: the header goes out first, then steps on the worker pool
 * alternate with writes of the chunks they queued. `stream_.busy` is held from the start of a step
 * until its last chunk is written, so a step and a write do not overlap; a tick in between only
 * sets a flag, read once busy clears. finishStream marks the end, and if busy is held then,
 * finalizing waits for the step or write in progress.
 */
#include "kiln/http/server_conn.h"

#include "kiln/core/log.h"

namespace kiln::http {

void Conn::startAsyncStream(Outcome out) {
  phase_ = Phase::kStreaming;
  stream_.spec = std::move(out.stream);
  stream_.state = std::make_shared<StreamState>();
  stream_.state->conn = weak_from_this();
  auto data = std::make_shared<std::string>(
      HeadBlock(out.status, out.headers, std::nullopt, true, true));
  // Busy during the header write too: a finishStream call in that time leaves finalizing to the
  // handler below.
  stream_.busy = true;
  writeData(data, writeDeadline_, [self = shared_from_this()](Error err) {
    self->stream_.busy = false;
    if (err) return self->finishStream(false);
    if (self->stream_.ended) return self->finalizeStream();
    // A reply to HEAD is the stream's header alone; any frame would be read as the next response.
    if (self->head_) return self->finishStream(true);
    if (self->srv_->stopped) {
      self->reqCancel_();
      return self->finishStream(true);
    }
    self->stream_.start = true;
    if (self->stream_.spec->options.tick.count() > 0) self->armTick();
    if (self->parser_->is_done()) {
      // A stream may stay open for days; it keeps no larger buffer than its watch needs.
      if (self->buf_.size() == 0) self->buf_.shrink_to_fit();
      self->startWatch();
    }
    self->scheduleStep();
  });
}

void Conn::armTick() {
  tickTimer_.expires_after(stream_.spec->options.tick);
  tickTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    // Cancelling the timer does not recall a handler already queued with success, hence the test
    // of `ended`.
    if (ec || self->stream_.ended) return;
    self->stream_.tick = true;
    self->scheduleStep();
    self->armTick();
  });
}

void Conn::scheduleStep() {
  if (phase_ != Phase::kStreaming || stream_.busy || stream_.ended || closed_) return;
  if (!stream_.start && !stream_.woken && !stream_.tick) return;
  StreamWake wake{stream_.start, stream_.woken, stream_.tick};
  // Cleared before the step is posted: a reason that turns up while it runs counts for the next
  // step, which writeChunks schedules after the last chunk.
  stream_.start = stream_.woken = stream_.tick = false;
  stream_.busy = true;
  auto self = shared_from_this();
  StreamWaker waker{std::weak_ptr<detail::WakeTarget>(stream_.state)};
  srv_->pool.Post([self, wake, waker, ctx = reqCtx_, spec = stream_.spec] {
    auto writer = std::make_shared<StreamWriter>(ctx, waker, self->srv_->opts.write_timeout);
    Error err;
    try {
      err = spec->step(*writer, wake);
    } catch (const std::exception& ex) {
      err = Error::New(std::string("uncaught exception: ") + ex.what());
    } catch (...) {
      err = Error::New("uncaught exception");
    }
    // afterStep changes connection state, so it goes back to `exec_` instead of running on the
    // worker.
    net::post(self->exec_, [self, writer, err] { self->afterStep(writer, err); });
  });
}

void Conn::afterStep(std::shared_ptr<StreamWriter> writer, Error err) {
  if (err) log::Error("event stream step failed", {{"error", err}});
  // Chunks queued before an error are still sent, and the stream then ends with the closing chunk.
  writeChunks(writer, 0, writer->Ended() || static_cast<bool>(err));
}

void Conn::writeChunks(std::shared_ptr<StreamWriter> writer, size_t i, bool endAfter) {
  if (closed_) {
    stream_.busy = false;
    return;
  }
  if (stream_.ended || i >= writer->Chunks().size()) {
    stream_.busy = false;
    if (stream_.ended) return finalizeStream();
    if (endAfter) return finishStream(true);
    return scheduleStep();
  }
  auto& ch = writer->Chunks()[i];
  // ChunkFrame writes no size digits for empty input, and a chunk of size zero would end the body.
  if (ch.bytes.empty()) return writeChunks(writer, i + 1, endAfter);
  auto data = std::make_shared<std::string>(ChunkFrame(ch.bytes));
  writeData(data, Clock::now() + ch.timeout,
            [self = shared_from_this(), writer, i, endAfter](Error werr) {
              if (werr) {
                self->stream_.busy = false;
                return self->finishStream(false);
              }
              self->writeChunks(writer, i + 1, endAfter);
            });
}

// Ends the stream: on_close runs once; a graceful end sends the closing chunk first.
void Conn::finishStream(bool graceful) {
  if (!stream_.ended) {
    stream_.ended = true;
    stream_.graceful = graceful;
    tickTimer_.cancel();
    runOnClose();
  } else if (!graceful) {
    // A failure after a graceful end downgrades it; a failed end is not turned back into a
    // graceful one.
    stream_.graceful = false;
  }
  if (stream_.busy) return;  // the running step or write finishes the job
  finalizeStream();
}

void Conn::finalizeStream() {
  if (closed_) return;
  if (!stream_.graceful) return doClose();
  if (head_) return gracefulClose();
  auto data = std::make_shared<std::string>(kLastChunk);
  writeData(data, Clock::now() + std::chrono::seconds(10),
            [self = shared_from_this()](Error) { self->gracefulClose(); });
}

void Conn::runOnClose() {
  if (stream_.onCloseRan || !stream_.spec) return;
  stream_.onCloseRan = true;
  // Posted at once, without waiting for a step that is still running.
  if (auto fn = std::move(stream_.spec->options.on_close)) srv_->pool.Post(std::move(fn));
}

}  // namespace kiln::http
