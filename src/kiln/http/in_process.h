#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "kiln/core/context.h"
#include "kiln/http/router.h"

namespace kiln::http {

// Runs requests through a router without sockets: the same refusals before routing (413, 400),
// the same middleware chain, error replies and `fields` picking as the server. For handler tests.
struct InProcessRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  // The body; its size is the declared length. With an empty body, a "Content-Length" header
  // declares a length without sending any bytes (to try the framework's limit).
  std::string body;
  // Send the body without a declared length (as a chunked body would arrive).
  bool undeclared_length = false;
  Context ctx = Context::Background();
  app::App* app = nullptr;
  int64_t max_body_bytes = kMaxBodyBytes;
};

// An event stream started by the handler, stepped by the test.
class InProcessStream : public detail::WakeTarget,
                        public std::enable_shared_from_this<InProcessStream> {
 public:
  InProcessStream(std::shared_ptr<StreamSpec> spec, Context ctx, CancelFunc cancel);
  ~InProcessStream() override;

  void Wake() override { woken_ = true; }
  void Tick() { tick_ = true; }
  // Runs one step when one is due (the first step, a wake or a tick). False when none was due or
  // the stream has ended.
  bool Step();
  // Everything written so far (chunk payloads, concatenated), and empties it.
  std::string TakeOutput();
  bool Ended() const { return ended_; }
  bool OnCloseRan() const { return onCloseRan_; }
  // The client goes away: the stream's context is cancelled and the stream ends.
  void Disconnect();
  Error LastError() const { return lastErr_; }

 private:
  void end();

  std::shared_ptr<StreamSpec> spec_;
  Context ctx_;
  CancelFunc cancel_;
  bool started_ = false;
  std::atomic<bool> woken_{false};
  std::atomic<bool> tick_{false};
  bool ended_ = false;
  bool onCloseRan_ = false;
  std::string out_;
  Error lastErr_;
};

struct InProcessReply {
  int status = 0;
  Headers headers;
  // The buffered body, or the concatenated chunks of a reply the handler streamed itself.
  std::string body;
  bool streamed = false;
  // The body was a file reply, sent with its Content-Length (in headers); file_cut: the file
  // ended before its length (the server would close the connection short).
  bool file = false;
  bool file_cut = false;
  std::shared_ptr<InProcessStream> stream;
  // Whether the body was left unread (the server would close the connection).
  bool body_unread = false;
  // The handler gave up on its cancelled request: nothing was sent (status 0) and the server
  // would close the connection.
  bool abandoned = false;

  // The body parsed as JSON (null when it is not JSON).
  boost::json::value JSON() const;
};

InProcessReply ServeInProcess(const Router& router, const InProcessRequest& req);

}  // namespace kiln::http
