// The upstream's change-event stream: one connection at a time, one event per "data: " line.

#include <fmt/format.h>

#include "upstream/client.h"
#include "upstream/events.h"
#include "kiln/core/ascii.h"
#include "kiln/json/json.h"

namespace slot::upstream {

namespace {

using namespace std::chrono_literals;

// Reads the stream's body. Lines end at LF (a CR before it is dropped; a lone CR is not a line
// end); a line must fit with its line end in kMaxEventLine bytes. A reply other than 200 keeps
// only the start of its body for the error text.
class StreamReader : public BodySink {
 public:
  explicit StreamReader(const EventHandler& handler) : handler_(handler) {}

  bool OnHead(int status, const Headers&) override {
    status_ = status;
    return true;
  }

  bool OnData(std::string_view chunk) override {
    if (status_ != 200) {
      errorBody_.append(chunk.substr(0, kErrorBodyLimit - errorBody_.size()));
      return errorBody_.size() < kErrorBodyLimit;
    }
    return Feed(chunk);
  }

  // Also used at the end of the stream, where the last line may lack its line end.
  bool Feed(std::string_view chunk) {
    buf_.append(chunk);
    size_t start = 0;
    for (;;) {
      auto lf = buf_.find('\n', start);
      if (lf == std::string::npos) break;
      if (lf - start + 1 > kMaxEventLine) {
        tooLong_ = true;
        return false;
      }
      std::string_view line(buf_.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine(line);
      start = lf + 1;
    }
    buf_.erase(0, start);
    if (buf_.size() >= kMaxEventLine) {
      tooLong_ = true;
      return false;
    }
    return true;
  }

  void Finish() {
    if (buf_.empty() || tooLong_) return;
    std::string_view line = buf_;
    if (line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    buf_.clear();
  }

  int status() const { return status_; }
  bool delivered() const { return delivered_; }
  bool tooLong() const { return tooLong_; }
  const std::string& errorBody() const { return errorBody_; }

 private:
  static constexpr size_t kErrorBodyLimit = 4096;

  void onLine(std::string_view line) {
    constexpr std::string_view kPrefix = "data: ";
    if (line.substr(0, kPrefix.size()) != kPrefix) return;
    auto ev = kiln::json::Decode<Event>(line.substr(kPrefix.size()));
    if (!ev.ok()) return;  // an undecodable event is skipped without a word
    delivered_ = true;
    handler_(*ev);
  }

  const EventHandler& handler_;
  int status_ = 0;
  std::string buf_;
  std::string errorBody_;
  bool delivered_ = false;
  bool tooLong_ = false;
};

}  // namespace

void Client::Events(const kiln::Context& ctx, const EventHandler& handler) {
  std::chrono::nanoseconds delay = 1s;
  while (!ctx.Done()) {
    auto [delivered, err] = eventsOnce(ctx, handler);
    (void)err;  // every failure is followed by the next attempt; none is reported
    if (ctx.Done()) return;
    if (delivered) delay = 1s;
    if (!options_.sleep(ctx, delay)) return;
    if (delay < 60s) delay *= 2;
  }
}

std::pair<bool, kiln::Error> Client::eventsOnce(const kiln::Context& ctx, const EventHandler& handler) {
  auto req = authenticated(ctx, "GET", "/api/qeva/v1/terminal/events", {});
  if (!req.ok()) return {false, req.error()};
  req->headers.Add("Accept", "text/event-stream");

  StreamReader reader(handler);
  // No overall time-out: the stream stays open as long as the upstream keeps it. The connect
  // time-out and TCP keep-alive still notice a peer that went away.
  SendOptions opts{.timeout = std::chrono::nanoseconds::zero(),
                   .connectTimeout = cfg_.RequestTimeout,
                   .followRedirects = true,
                   .sink = &reader};
  auto resp = http_->Send(ctx, *req, opts);
  if (!resp.ok()) return {reader.delivered(), resp.error()};
  noteStatus(*req, resp->status);
  if (resp->status != 200) {
    return {false, kiln::Error::New(fmt::format("SSE HTTP {}: {}", resp->status, kiln::TrimASCII(reader.errorBody())))};
  }
  if (reader.tooLong()) {
    return {reader.delivered(), kiln::Error::New("event stream line exceeds 1048576 bytes", kiln::ErrorKind::kTooLarge)};
  }
  reader.Finish();
  return {reader.delivered(), {}};
}

}  // namespace slot::upstream
