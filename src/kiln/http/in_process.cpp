/*
 * Drives one request through a router in memory and records what would have been sent.
 * ServeInProcess checks the target, builds a Request over a string body and a Response over a
 * recording sink, lets the router serve, then sorts the reply by kind: streamed, abandoned, file,
 * buffered or event stream. An event stream comes back unstarted, holding the request's context
 * and cancel function, and moves on only when the caller calls Step.
 */
#include "kiln/http/in_process.h"

#include <boost/json/parse.hpp>

#include <algorithm>

#include "kiln/http/json_out.h"

namespace kiln::http {

namespace {

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string b) : body_(std::move(b)) {}
  Result<std::string> ReadAll(int64_t limit) override {
    if (static_cast<int64_t>(body_.size()) > limit) return ErrBodyTooLarge();
    // The request reads its body once and keeps it, as the server hands over what it read.
    return std::move(body_);
  }

 private:
  std::string body_;
};

class RecordingSink : public StreamSink {
 public:
  explicit RecordingSink(InProcessReply& r) : r_(r) {}
  Error Begin(int status, const Headers& h, Deadline) override {
    // Copied at the first write, so headers the handler changes later do not show up in the
    // record, as they could no longer be sent.
    r_.status = status;
    r_.headers = h;
    r_.streamed = true;
    return {};
  }
  Error Chunk(std::string_view bytes, Deadline) override {
    r_.body.append(bytes);
    return {};
  }

 private:
  InProcessReply& r_;
};

// What the server would send of a file reply: its length, and its bytes read piece by piece
// (none for HEAD or a status without a body).
void readFileBody(FileBody& file, std::string_view method, InProcessReply& out) {
  out.file = true;
  // These statuses return before Content-Length is set; HEAD gets the length but no bytes.
  const bool bodyless = (out.status >= 100 && out.status < 200) || out.status == 204 || out.status == 304;
  if (bodyless) return;
  (void)out.headers.Set("Content-Length", std::to_string(file.length));
  if (method == "HEAD") return;
  std::string piece(64 * 1024, '\0');
  while (file.length > 0) {
    // With full reads, a range of 150000 bytes is read as 65536, 65536 and 18928.
    const auto want = static_cast<size_t>(std::min<uint64_t>(file.length, piece.size()));
    auto n = file.file.ReadAt(file.offset, piece.data(), want);
    // A read of nothing while bytes are still owed means the file ended early; going on would loop
    // forever, since length would no longer fall.
    if (!n.ok() || *n == 0) {
      out.file_cut = true;
      return;
    }
    out.body.append(piece.data(), *n);
    file.offset += *n;
    file.length -= *n;
  }
}

}  // namespace

InProcessStream::InProcessStream(std::shared_ptr<StreamSpec> spec, Context ctx, CancelFunc cancel)
    : spec_(std::move(spec)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

InProcessStream::~InProcessStream() { end(); }

bool InProcessStream::Step() {
  if (ended_) return false;
  // The flags are cleared before the step runs, so a wake that arrives during it is kept for the
  // next Step. Several wakes before one Step count as one.
  StreamWake w{!started_, woken_.exchange(false), tick_.exchange(false)};
  if (!w.start && !w.woken && !w.tick) return false;
  started_ = true;
  StreamWriter writer(ctx_, StreamWaker(weak_from_this()), std::chrono::seconds(300));
  Error err = spec_->step(writer, w);
  // Output is collected before the error is looked at, so what a failing step wrote is kept.
  for (auto& c : writer.Chunks()) out_ += c.bytes;
  if (err) lastErr_ = err;
  if (err || writer.Ended()) end();
  return true;
}

std::string InProcessStream::TakeOutput() { return std::exchange(out_, std::string()); }

void InProcessStream::Disconnect() {
  cancel_();
  end();
}

void InProcessStream::end() {
  if (ended_) return;
  // Set before on_close runs, so a callback that calls Disconnect finds the stream already ended.
  // The context is cancelled first, so on_close sees it cancelled.
  ended_ = true;
  cancel_();
  if (!onCloseRan_ && spec_->options.on_close) {
    onCloseRan_ = true;
    spec_->options.on_close();
  }
}

boost::json::value InProcessReply::JSON() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return nullptr;
  return v;
}

InProcessReply ServeInProcess(const Router& router, const InProcessRequest& in) {
  InProcessReply out;
  Headers headers;
  for (const auto& [k, v] : in.headers) headers.AppendUnchecked(k, v);
  int64_t length = in.undeclared_length ? -1 : static_cast<int64_t>(in.body.size());
  if (!in.undeclared_length && in.body.empty()) {
    // A header of "100" with an empty body gives length 100, which PreRoute then weighs like a
    // real declaration.
    if (auto cl = headers.Get("Content-Length"); !cl.empty()) length = std::stoll(std::string(cl));
  }
  Target parts;
  if (auto refusal = PreRoute(in.target, length, in.max_body_bytes, parts)) {
    out.status = refusal->status;
    (void)out.headers.Set("Content-Type", "application/json");
    out.body = EncodeJSON(ApiErrorBody(*refusal)).value();
    // An undeclared length is -1, so such a body counts as unread too.
    out.body_unread = length != 0;
    return out;
  }
  // The request and response keep plain pointers to body and sink, so both are declared first and
  // outlive them.
  StringBody body(in.body);
  RecordingSink sink(out);
  Request req(in.method, in.target, std::move(parts), headers, length, "127.0.0.1:0", &body);
  Response res(&sink);
  auto rc = in.ctx.WithCancel();
  {
    RequestEvent e(req, res, rc.ctx, in.app);
    router.Serve(e);
  }
  out.body_unread = !req.BodyConsumed();
  // The reply counts as delivered once it is recorded.
  DoneHook done = res.TakeDone();
  // The sink has already filled in status, headers and body; going on would overwrite the recorded
  // body with the empty buffered one.
  if (res.Streaming()) return out;
  if (res.Abandoned()) {
    out.abandoned = true;
    rc.cancel();
    return out;
  }
  out.status = res.Status();
  out.headers = res.Header();
  out.body = res.TakeBody();
  if (auto file = res.TakeFile()) {
    readFileBody(*file, in.method, out);
    rc.cancel();
    return out;
  }
  if (auto spec = res.TakeStream()) {
    // The context stays open here, because the stream's later steps run under it; the stream
    // cancels it when it ends.
    out.stream = std::make_shared<InProcessStream>(std::move(spec), rc.ctx, rc.cancel);
  } else {
    rc.cancel();
  }
  return out;
}

}  // namespace kiln::http
