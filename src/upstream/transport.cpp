#include "upstream/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

#include "kiln/core/ascii.h"

namespace slot::upstream {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A header's name or value: without the blanks before it and the blanks and line end after it.
std::string_view headerPart(std::string_view s) {
  return kiln::TrimASCII(s.substr(0, s.find_last_not_of(" \t\r\n") + 1), " \t");
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// Only the status codes whose meaning is "the resource is elsewhere" are followed.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

// What the caller sees of a URL in an error text: never the query, which may hold a cursor or a
// caller's parameters.
std::string urlForText(std::string_view url) {
  auto q = url.find('?');
  return std::string(q == std::string_view::npos ? url : url.substr(0, q));
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& ref) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK && s != nullptr) out = s;
    curl_free(s);
  }
  curl_url_cleanup(h);
  return out;
}

std::once_flag globalInit;

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

bool ValidHeaderName(std::string_view name) { return isToken(name); }

bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> OriginOf(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::optional<std::string> out;
  std::string u(url);
  if (curl_url_set(h, CURLUPART_URL, u.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string o = std::string(scheme) + "://" + host + ":" + port;
      std::transform(o.begin(), o.end(), o.begin(), lower);
      out = std::move(o);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

// DNS answers and TLS sessions are shared by every connection of the transport.
struct Transport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<std::unique_ptr<Session>> idle;

  static void lockFn(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlockFn(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

// A multi handle with its easy handle. Connections live in the multi handle's cache, so a session
// handed back to the pool keeps its connection open for the next call.
struct Transport::Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

namespace {

// The cancel callback may still run on another thread after the call returned; it reaches the
// multi handle only through this guard, which the call clears before giving the session back.
struct WakeGuard {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};

  void cancel() {
    cancelled = true;
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// State of one exchange (one hop of a redirect chain).
struct Hop {
  const SendOptions* opts = nullptr;
  std::string url;
  std::string origin;
  int hopsLeft = 0;

  int status = 0;
  Headers headers;
  bool headDone = false;
  std::optional<std::string> redirectTo;
  bool tooManyRedirects = false;
  std::string body;
  bool overLimit = false;
  bool stopped = false;

  // Runs when the final status line's headers are complete; false ends the transfer.
  bool onHeadDone() {
    headDone = true;
    if (opts->followRedirects && isRedirect(status)) {
      if (auto loc = headers.Get("Location"); loc && !loc->empty()) {
        auto target = resolveUrl(url, *loc);
        if (target && OriginOf(*target) == origin) {
          if (hopsLeft <= 0) {
            tooManyRedirects = true;
            return false;
          }
          redirectTo = std::move(target);
          return true;
        }
      }
    }
    if (opts->sink != nullptr && !opts->sink->OnHead(status, headers)) {
      stopped = true;
      return false;
    }
    if (opts->sink == nullptr) reserveDeclaredLength();
    return true;
  }

  // A reply that declares its length gets its buffer once, instead of growing by doubling
  // (which briefly holds about three times a large body). The declared length is only a hint:
  // it is capped by the body limit, or by kMaxReserve without one, so a peer cannot make the
  // slot allocate more than it would accept anyway.
  void reserveDeclaredLength() {
    static constexpr std::int64_t kMaxReserve = std::int64_t{64} << 20;
    auto declared = headers.Get("Content-Length");
    if (!declared) return;
    std::int64_t n = 0;
    for (char c : *declared) {
      if (c < '0' || c > '9' || n > kMaxReserve) return;
      n = n * 10 + (c - '0');
    }
    if (declared->empty()) return;
    const std::int64_t cap = opts->maxBody > 0 ? std::min(opts->maxBody, kMaxReserve) : kMaxReserve;
    body.reserve(static_cast<size_t>(std::min(n, cap)));
  }

  static size_t headerCb(char* data, size_t size, size_t n, void* user) {
    auto* h = static_cast<Hop*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      // Every status line starts a new reply (interim 1xx replies come first); only the final
      // reply's headers are kept.
      h->headers.Clear();
      h->headDone = false;
      h->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
          if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
          code = code * 10 + (line[i] - '0');
        }
        h->status = code;
      }
      return len;
    }
    if (h->headDone) return len;  // trailers are not reply headers
    if (line == "\r\n" || line == "\n") {
      if (h->status >= 200) return h->onHeadDone() ? len : 0;
      return len;
    }
    // Folded continuation lines are obsolete and not sent by the upstream; they are dropped.
    if (line.front() == ' ' || line.front() == '\t') return len;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    h->headers.Add(std::string(headerPart(line.substr(0, colon))), std::string(headerPart(line.substr(colon + 1))));
    return len;
  }

  static size_t writeCb(char* data, size_t size, size_t n, void* user) {
    auto* h = static_cast<Hop*>(user);
    const size_t len = size * n;
    if (h->redirectTo) return len;  // the body of a followed redirect is not wanted
    if (h->opts->sink != nullptr) {
      if (!h->opts->sink->OnData(std::string_view(data, len))) {
        h->stopped = true;
        return 0;
      }
      return len;
    }
    const std::int64_t max = h->opts->maxBody;
    if (max > 0 && static_cast<std::int64_t>(h->body.size() + len) > max) {
      h->body.append(data, static_cast<size_t>(max) - h->body.size());
      h->overLimit = true;
      return 0;
    }
    h->body.append(data, len);
    return len;
  }
};

long toMillis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<long long>(1, std::min<long long>(ms, 0x7fffffff)));
}

}  // namespace

Transport::Transport(TransportOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Proxies from the environment are honoured as libcurl does, but loopback never goes through
  // one. Setting the list replaces libcurl's own reading of no_proxy, so that is kept in it.
  const kiln::Env& env = options_.env != nullptr ? *options_.env : kiln::OsEnv();
  noProxy_ = env.Lookup("no_proxy").value_or(env.Get("NO_PROXY"));
  if (!noProxy_.empty()) noProxy_ += ",";
  noProxy_ += "localhost,127.0.0.1,::1";
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lockFn);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlockFn);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() {
  shared_->idle.clear();  // easy handles go before the share they use
  curl_share_cleanup(shared_->share);
}

std::unique_ptr<Transport::Session> Transport::acquire() {
  {
    std::lock_guard lock(shared_->poolMu);
    if (!shared_->idle.empty()) {
      auto s = std::move(shared_->idle.back());
      shared_->idle.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Session>();
  if (s->multi == nullptr || s->easy == nullptr) return nullptr;
  return s;
}

void Transport::release(std::unique_ptr<Session> s) {
  std::lock_guard lock(shared_->poolMu);
  if (static_cast<int>(shared_->idle.size()) < options_.idleConnections) shared_->idle.push_back(std::move(s));
}

kiln::Result<HttpResponse> Transport::Send(const kiln::Context& ctx, const HttpRequest& request,
                                           const SendOptions& options) {
  using Clock = std::chrono::steady_clock;
  const std::string where = fmt::format("{} {}", request.method, urlForText(request.url));

  // Refusals come before anything reaches the network.
  if (!isToken(request.method)) return kiln::Error::New(fmt::format("invalid method {:?}", request.method), kiln::ErrorKind::kInvalid);
  for (char c : request.url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '#') {
      return kiln::Error::New(where + ": invalid character in URL", kiln::ErrorKind::kInvalid);
    }
  }
  auto origin = OriginOf(request.url);
  if (!origin) return kiln::Error::New(where + ": invalid URL", kiln::ErrorKind::kInvalid);
  for (const auto& f : request.headers.All()) {
    if (!ValidHeaderName(f.name)) {
      return kiln::Error::New(fmt::format("{}: invalid header name {:?}", where, f.name), kiln::ErrorKind::kInvalid);
    }
    if (!ValidHeaderValue(f.value)) {
      return kiln::Error::New(fmt::format("{}: invalid value of header {}", where, f.name), kiln::ErrorKind::kInvalid);
    }
  }
  if (auto err = ctx.Err()) return err.WrapAs(fmt::format("{}: {}", where, err.Text()));

  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;

  auto session = acquire();
  if (!session) return kiln::Error::New(where + ": cannot create an HTTP handle");

  auto guard = std::make_shared<WakeGuard>();
  guard->multi = session->multi;
  // Lives to the end of the call; a callback that races past it finds the guard detached.
  auto reg = ctx.OnCancel([guard] { guard->cancel(); });

  // The request is read in place (a body may be large); only a redirect that changes it makes a copy.
  const HttpRequest* cur = &request;
  std::optional<HttpRequest> redirected;
  int hopsLeft = kMaxRedirects;
  kiln::Result<HttpResponse> result = kiln::Error::New(where + ": no reply");

  for (;;) {
    Hop hop;
    hop.opts = &options;
    hop.url = cur->url;
    hop.origin = *origin;
    hop.hopsLeft = hopsLeft;

    CURL* e = session->easy;
    curl_easy_reset(e);
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_URL, cur->url.c_str());
    // The path was checked by the caller; it is sent exactly so, without dot-segment squashing.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options_.allowInsecure ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
    // A silent dead peer is noticed even on a stream that has no overall time-out.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) left = std::chrono::milliseconds(1);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, toMillis(left));
    }
    if (options.connectTimeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, toMillis(options.connectTimeout));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::headerCb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::writeCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

    const std::string& m = cur->method;
    const bool bodyMethod = m == "POST" || m == "PUT" || m == "PATCH";
    // libcurl sends a request again on a new connection when a reused one dies before any reply
    // byte, but the peer may have read and applied it already. A request that must not be applied
    // twice therefore never goes out on a reused connection; a lost reply is then a failure.
    const bool repeatable = m == "GET" || m == "HEAD" || m == "OPTIONS" ||
                            ((m == "PUT" || m == "DELETE") && cur->headers.Has("Idempotency-Key"));
    if (!repeatable) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (bodyMethod || !cur->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cur->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, cur->body.data());
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    // The header list is exactly the caller's: "Name;" sends an empty value, and "Name:" removes
    // a header libcurl would add by itself (a form Content-Type on POST, "Accept: */*", Expect).
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    for (const auto& f : cur->headers.All()) append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    if (!cur->headers.Has("Content-Type")) append("Content-Type:");
    if (!cur->headers.Has("Accept")) append("Accept:");
    append("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    CURLcode code = CURLE_OK;
    bool finished = false;
    curl_multi_add_handle(session->multi, e);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(session->multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(session->multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            code = msg->data.result;
            finished = true;
          }
        }
        break;
      }
      if (guard->cancelled) break;
      curl_multi_poll(session->multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(session->multi, e);
    curl_slist_free_all(list);

    if (guard->cancelled && !finished) {
      auto err = ctx.Err() ? ctx.Err() : kiln::ErrCanceled();
      result = err.WrapAs(fmt::format("{}: {}", where, err.Text()));
      break;
    }
    if (hop.tooManyRedirects) {
      result = kiln::Error::New(where + ": stopped after 10 redirects");
      break;
    }
    if (hop.overLimit || hop.stopped || code == CURLE_OK) {
      if (code == CURLE_OK && hop.redirectTo) {
        // 301, 302 and 303 turn a request with a body into a GET without one; 307 and 308 repeat
        // the request as it was.
        HttpRequest next;
        if (hop.status != 307 && hop.status != 308 && m != "GET" && m != "HEAD") {
          next.method = "GET";
          for (const auto& f : cur->headers.All()) {
            if (!EqualFold(f.name, "Content-Type") && !EqualFold(f.name, "Content-Length")) next.headers.Add(f.name, f.value);
          }
        } else {
          next = *cur;
        }
        next.url = std::move(*hop.redirectTo);
        redirected = std::move(next);
        cur = &*redirected;
        --hopsLeft;
        continue;
      }
      HttpResponse resp;
      resp.status = hop.status;
      resp.headers = std::move(hop.headers);
      resp.body = std::move(hop.body);
      resp.overLimit = hop.overLimit;
      resp.stopped = hop.stopped;
      result = std::move(resp);
      break;
    }
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (auto err = ctx.Err()) {
        result = err.WrapAs(fmt::format("{}: {}", where, err.Text()));
      } else {
        result = kiln::Error::New(fmt::format("{}: {}", where, detail), kiln::ErrorKind::kDeadlineExceeded);
      }
    } else {
      result = kiln::Error::New(fmt::format("{}: {}", where, detail), kiln::ErrorKind::kIO);
    }
    break;
  }

  guard->detach();
  // A transfer that was cut off leaves its connection closed; the handles themselves stay usable.
  release(std::move(session));
  return result;
}

}  // namespace slot::upstream
