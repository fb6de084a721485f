/*
 * Keeps the state of one reply and decides which calls may still add to it. Send, SendFile and
 * StartStream only store what is taken after the handler returns, while Write passes bytes to the
 * sink at once; all of them check the same flags and pointers to refuse a reply that already has
 * content. DoneHook carries the functions to run when the reply is over.
 */
#include "kiln/http/response.h"

namespace kiln::http {

const Error& ErrAlreadyWritten() {
  static const Error& e = Error::Immortal("response already written", ErrorKind::kConflict);
  return e;
}

DoneHook& DoneHook::operator=(DoneHook&& o) noexcept {
  if (this != &o) {
    // The functions held so far run before they are replaced, otherwise assignment would drop them
    // unrun.
    Run();
    fns_ = std::move(o.fns_);
    o.fns_.clear();
  }
  return *this;
}

void DoneHook::Add(std::function<void()> fn) {
  if (fn) fns_.push_back(std::move(fn));
}

void DoneHook::Run() {
  // The list is emptied first, so a function that adds another or calls Run again does not disturb
  // this loop.
  auto fns = std::move(fns_);
  fns_.clear();
  for (auto& fn : fns) {
    fn();
    fn = nullptr;  // what it captured goes now, not with the last of the others
  }
}

void Response::WriteHeader(int status) {
  if (written_) return;
  status_ = status;
  written_ = true;
}

Error Response::Write(std::string_view bytes) {
  if (writeErr_) return writeErr_;
  if (stream_ || file_) return ErrAlreadyWritten();
  if (!streaming_) {
    // A status set by WriteHeader alone may still be followed by chunks; a buffered body may not.
    if (written_ && !body_.empty()) return ErrAlreadyWritten();
    written_ = true;
    // Set before Begin, so a header that failed to go out still blocks Send, and later writes
    // repeat the same error.
    streaming_ = true;
    if (sink_ == nullptr) {
      writeErr_ = Error::New("response cannot stream", ErrorKind::kIO);
      return writeErr_;
    }
    if (Error err = sink_->Begin(status_, headers_, deadline_)) {
      writeErr_ = err;
      return err;
    }
  }
  // An empty write sends only the header, because a chunk of size zero ends a chunked body.
  if (bytes.empty()) return {};
  if (Error err = sink_->Chunk(bytes, deadline_)) {
    writeErr_ = err;
    return err;
  }
  return {};
}

Error Response::Flush() {
  if (writeErr_) return writeErr_;
  if (!streaming_) return Write({});
  return {};
}

Error Response::Send(int status, std::string body) {
  if (streaming_ || stream_ || file_ || (written_ && !body_.empty())) return ErrAlreadyWritten();
  // After WriteHeader(404), Send(404, text) supplies the body, but Send(200, text) is refused.
  if (written_ && status != status_) return ErrAlreadyWritten();
  status_ = status;
  written_ = true;
  body_ = std::move(body);
  return {};
}

Error Response::SendFile(int status, FileBody body) {
  if (streaming_ || stream_ || file_ || (written_ && !body_.empty())) return ErrAlreadyWritten();
  if (written_ && status != status_) return ErrAlreadyWritten();
  status_ = status;
  written_ = true;
  file_ = std::make_shared<FileBody>(std::move(body));
  return {};
}

Error Response::StartStream(StreamSpec spec) {
  // Stricter than Send: a status committed by WriteHeader is enough to refuse.
  if (file_ || written_ || streaming_ || stream_) return ErrAlreadyWritten();
  written_ = true;
  stream_ = std::make_shared<StreamSpec>(std::move(spec));
  return {};
}

}  // namespace kiln::http
