#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/result.h"
#include "kiln/http/headers.h"
#include "kiln/http/target.h"

namespace kiln::http {

// The largest request body the framework reads; a declared length above it is refused with 413
// before any middleware runs.
inline constexpr int64_t kMaxBodyBytes = 33554432;

// "request body too large": a body read past its cap. Callers test with Is(ErrBodyTooLarge()).
const Error& ErrBodyTooLarge();

// Where a request's body comes from: the connection, or a string in the in-process runner.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole rest of the body, failing with ErrBodyTooLarge() once it passes `limit` bytes.
  virtual Result<std::string> ReadAll(int64_t limit) = 0;
};

class Request {
 public:
  Request(std::string method, std::string target, Target parts, Headers headers,
          int64_t content_length, std::string remote_addr, BodySource* body);

  std::string_view Method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  std::string_view RawTarget() const { return target_; }
  std::string_view RawPath() const { return parts_.raw_path; }
  // The percent-decoded path; never holds "." or ".." segments, NUL or malformed escapes.
  std::string_view Path() const { return parts_.path; }
  std::string_view RawQuery() const { return parts_.raw_query; }
  // The decoded segments of the path, as the router matches them (see Target::segments).
  const std::vector<std::string>& Segments() const { return parts_.segments; }

  // The first value of a query parameter ("+" reads as a blank), or empty.
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryFirst(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const { return query_; }

  const Headers& Header() const { return headers_; }
  // The first value of a header, or empty.
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }

  // The declared Content-Length, or -1 when the body has no declared length.
  int64_t ContentLength() const { return contentLength_; }
  // Lowers the body cap for this request (never raises it above the framework's limit).
  void LimitBody(int64_t n);
  int64_t BodyLimit() const { return bodyLimit_; }
  std::string_view RemoteAddr() const { return remoteAddr_; }

  // Reads the whole body under min(limit, BodyLimit()). A second call returns the same bytes.
  Result<std::string> ReadBody(int64_t limit);
  // The same bytes without a copy, shared with whoever keeps views into them (uploaded files).
  Result<std::shared_ptr<const std::string>> ReadSharedBody(int64_t limit);
  // True once the body has been read to its end (or there was none).
  bool BodyConsumed() const;

 private:
  std::string method_;
  std::string target_;
  Target parts_;
  std::vector<std::pair<std::string, std::string>> query_;
  Headers headers_;
  int64_t contentLength_;
  int64_t bodyLimit_ = kMaxBodyBytes;
  std::string remoteAddr_;
  BodySource* source_;
  std::shared_ptr<const std::string> body_;
  Error bodyErr_;
};

}  // namespace kiln::http
