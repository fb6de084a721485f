#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/file.h"
#include "kiln/http/headers.h"
#include "kiln/http/stream.h"

namespace kiln::http {

// "response already written": a second reply for one request.
const Error& ErrAlreadyWritten();

// Where a streamed reply goes; implemented by the connection and by the in-process runner.
class StreamSink {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  virtual ~StreamSink() = default;
  // Sends the status line and headers with chunked transfer encoding.
  virtual Error Begin(int status, const Headers& headers, Deadline deadline) = 0;
  // Sends one chunk and waits until it has left (or failed). An empty deadline means the
  // server's write time-out.
  virtual Error Chunk(std::string_view bytes, Deadline deadline) = 0;
};

// A byte range of an open file, sent as a reply's body with its length, a piece at a time: the
// file is never held in memory, and it is closed once the reply is over or the client has gone.
struct FileBody {
  ReadOnlyFile file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Functions that run once when a reply is over for the server. Whoever holds them last runs them
// at the latest when it lets go, so they run even on a way out that nobody foresaw.
class DoneHook {
 public:
  DoneHook() = default;
  DoneHook(DoneHook&& o) noexcept : fns_(std::move(o.fns_)) { o.fns_.clear(); }
  DoneHook& operator=(DoneHook&& o) noexcept;
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;
  ~DoneHook() { Run(); }

  void Add(std::function<void()> fn);
  // Runs each function once, in the order added, and lets go of it.
  void Run();

 private:
  std::vector<std::function<void()>> fns_;
};

// The reply of one request. A reply is either buffered (JSON, Blob, NoContent, or WriteHeader
// alone; sent with Content-Length when the handler returns), a file (SendFile; sent with
// Content-Length in pieces after the handler returns) or streamed (Write sends the header
// with chunked encoding on first use and each chunk at once).
class Response {
 public:
  explicit Response(StreamSink* sink) : sink_(sink) {}

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // Commits the status; a reply with nothing else goes out with an empty body.
  void WriteHeader(int status);
  // Streams `bytes` as one chunk, sending the header first. A failed or timed-out write returns
  // an error and the connection is closed.
  Error Write(std::string_view bytes);
  // Every chunk is already sent when Write returns; Flush reports an earlier write failure.
  Error Flush();
  // Replaces the server's write deadline for the writes that follow.
  void SetWriteDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }

  bool Written() const { return written_; }
  int Status() const { return status_; }

  // The request was cancelled before anything was written: no reply goes out and the connection
  // is closed. Has no effect once something was written.
  void Abandon() {
    if (!written_ && !streaming_ && !stream_) abandoned_ = true;
  }
  bool Abandoned() const { return abandoned_; }

  // A complete buffered reply. Fails when a reply was already written.
  Error Send(int status, std::string body);
  // A reply whose body is a range of a file, sent once the handler returns. Fails when a reply
  // was already written.
  Error SendFile(int status, FileBody body);

  // Turns the reply into an event stream driven by `spec` once the handler returns.
  Error StartStream(StreamSpec spec);

  // Runs `fn` once the reply is over: a buffered reply has been written or its write failed, or
  // the client left before it could be written (a reply the handler streamed: once its last
  // chunk has gone; a reply turned into an event stream: when the stream begins). What a handler
  // holds for the length of its exchange (a permit, say) is given back here rather than when the
  // handler returns, since a buffered reply is still in memory then.
  void OnDone(std::function<void()> fn) { done_.Add(std::move(fn)); }

  // For the server and the runner.
  bool Streaming() const { return streaming_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  std::shared_ptr<StreamSpec> TakeStream() { return std::move(stream_); }
  bool HasStream() const { return stream_ != nullptr; }
  std::shared_ptr<FileBody> TakeFile() { return std::move(file_); }
  DoneHook TakeDone() { return std::move(done_); }

 private:
  // First member: a reply that no server took runs its functions when it goes, once its body is
  // gone.
  DoneHook done_;
  StreamSink* sink_;
  Headers headers_;
  int status_ = 200;
  bool written_ = false;
  bool streaming_ = false;
  bool abandoned_ = false;
  std::string body_;
  Error writeErr_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<StreamSpec> stream_;
  std::shared_ptr<FileBody> file_;
};

}  // namespace kiln::http
