#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/env.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"

namespace slot::upstream {

// An ordered header list whose names compare without regard to case. Multi-valued headers keep
// every value in arrival order; an empty value is a header that is present.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void Add(std::string name, std::string value);
  // The first value of `name`, or nothing when the header is absent.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// One request as it goes on the wire. `headers` is the complete list that is sent: the transport
// adds no Content-Type, no Accept and no "Expect" of its own.
struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute; the path is sent exactly as given
  Headers headers;
  std::string body;
};

// Receives a streamed reply instead of having it buffered. Both calls run on the sending thread,
// inside the transfer; returning false ends the transfer at once (Send then returns the reply
// with `stopped` set and no error).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the final reply's status and headers are known, before any body byte.
  virtual bool OnHead(int status, const Headers& headers) = 0;
  virtual bool OnData(std::string_view chunk) = 0;
};

struct SendOptions {
  // Overall limit of the whole exchange, redirects included; zero means none (the context's
  // deadline still applies).
  std::chrono::nanoseconds timeout{0};
  // Limit of each connection set-up; zero means none beyond `timeout`.
  std::chrono::nanoseconds connectTimeout{0};
  // Follow same-origin redirects (at most 10). Redirects to another scheme, host or port are
  // never followed: the 3xx reply is returned as it is.
  bool followRedirects = true;
  // Bytes of body kept; one byte more marks the reply `overLimit` and ends the transfer.
  std::int64_t maxBody = 0;
  // When set, the final reply's body goes here instead of into HttpResponse::body.
  BodySink* sink = nullptr;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final reply only
  std::string body;
  // The body went beyond SendOptions::maxBody; `body` holds what was kept.
  bool overLimit = false;
  // The sink ended the transfer.
  bool stopped = false;
};

struct TransportOptions {
  // Plain HTTP is spoken only when allowed; TLS always verifies the peer and its host name.
  bool allowInsecure = false;
  // A CA bundle to trust instead of the system store (test CAs).
  std::string caFile;
  // Connections kept for reuse while no request holds them.
  int idleConnections = 8;
  // Where the proxy settings ("no_proxy") are read; the process environment when unset.
  const kiln::Env* env = nullptr;
};

// The HTTP client of the upstream link, on libcurl. Safe for use from any number of threads;
// connections are reused across calls. Cancelling the context of a call ends its transfer within
// milliseconds, whatever phase the transfer is in.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Errors: an invalid request (bad header value, bad URL) is refused before anything is sent;
  // a cancelled context gives an error that Is(kiln::ErrCanceled()), a passed deadline one that
  // Is(kiln::ErrorKind::kDeadlineExceeded); other failures carry libcurl's description.
  kiln::Result<HttpResponse> Send(const kiln::Context& ctx, const HttpRequest& request,
                                  const SendOptions& options);

  struct Session;
  struct Shared;

 private:
  std::unique_ptr<Session> acquire();
  void release(std::unique_ptr<Session> s);

  TransportOptions options_;
  std::string noProxy_;
  std::unique_ptr<Shared> shared_;
};

// Header values that would split or end a header line.
bool ValidHeaderValue(std::string_view value);
bool ValidHeaderName(std::string_view name);

// "scheme://host:port" of an absolute URL with the port made explicit and scheme and host in
// lower case; nothing when the URL does not parse.
std::optional<std::string> OriginOf(std::string_view url);

}  // namespace slot::upstream
