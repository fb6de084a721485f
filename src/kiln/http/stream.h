#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"

namespace kiln::http {

namespace detail {
// Whatever drives a suspended stream: a connection of the server or the in-process runner.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void Wake() = 0;
};
}  // namespace detail

// Wakes a suspended event stream from any thread. Never blocks; wakes that arrive before the
// stream's next step coalesce into one. After the stream has ended it does nothing.
class StreamWaker {
 public:
  StreamWaker() = default;
  explicit StreamWaker(std::weak_ptr<detail::WakeTarget> t) : target_(std::move(t)) {}
  void Wake() const {
    if (auto t = target_.lock()) t->Wake();
  }

 private:
  std::weak_ptr<detail::WakeTarget> target_;
};

// Why a step runs. Several reasons can hold at once.
struct StreamWake {
  bool start = false;  // the first step, right after the handler returned
  bool woken = false;  // StreamWaker::Wake was called since the previous step
  bool tick = false;   // the stream's ticker fired since the previous step
};

// What a step may do. Chunks queued here are sent once the step returns, in order, each flushed
// at once and each bounded by its own write time-out counted from the moment it starts to go out.
class StreamWriter {
 public:
  StreamWriter(Context ctx, StreamWaker waker, std::chrono::milliseconds write_timeout)
      : ctx_(std::move(ctx)), waker_(std::move(waker)), timeout_(write_timeout) {}

  void Write(std::string bytes) { chunks_.push_back({std::move(bytes), timeout_}); }
  // Applies to the chunks queued after this call.
  void SetWriteTimeout(std::chrono::milliseconds d) { timeout_ = d; }
  // Ends the stream once the queued chunks are sent.
  void End() { end_ = true; }

  StreamWaker Waker() const { return waker_; }
  // Cancelled when the client goes away or the server stops.
  const Context& Ctx() const { return ctx_; }

  struct Chunk {
    std::string bytes;
    std::chrono::milliseconds timeout;
  };
  std::vector<Chunk>& Chunks() { return chunks_; }
  bool Ended() const { return end_; }

 private:
  Context ctx_;
  StreamWaker waker_;
  std::chrono::milliseconds timeout_;
  std::vector<Chunk> chunks_;
  bool end_ = false;
};

// One step of an event stream. Runs on a worker thread, never two at once for one stream; between
// steps the stream holds no thread. An error ends the stream and is logged (the reply is already
// under way, so it cannot be answered).
using StreamStep = std::function<Error(StreamWriter&, const StreamWake&)>;

struct StreamOptions {
  // The period of the stream's ticker; zero for none.
  std::chrono::milliseconds tick{0};
  // Runs once when the stream ends, whatever the reason (client gone, server stop, failed write,
  // End, step error). Must not block.
  std::function<void()> on_close;
};

struct StreamSpec {
  StreamOptions options;
  StreamStep step;
};

}  // namespace kiln::http
