#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/core/error.h"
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

// The reply of one request. A reply is either buffered (JSON, Blob, NoContent, or WriteHeader
// alone; sent with Content-Length when the handler returns) or streamed (Write sends the header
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

  // A complete buffered reply. Fails when a reply was already written.
  Error Send(int status, std::string body);

  // Turns the reply into an event stream driven by `spec` once the handler returns.
  Error StartStream(StreamSpec spec);

  // For the server and the runner.
  bool Streaming() const { return streaming_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  std::shared_ptr<StreamSpec> TakeStream() { return std::move(stream_); }
  bool HasStream() const { return stream_ != nullptr; }

 private:
  StreamSink* sink_;
  Headers headers_;
  int status_ = 200;
  bool written_ = false;
  bool streaming_ = false;
  std::string body_;
  Error write_err_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<StreamSpec> stream_;
};

}  // namespace kiln::http
