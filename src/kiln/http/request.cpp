/*
 * Holds one request and reads its body from the source at most once. ReadBody goes through
 * ReadSharedBody, which remembers either the bytes or the failure and answers later reads from
 * that, each under its own cap. Query lookups scan the pairs parsed at construction, in order.
 */
#include "kiln/http/request.h"

#include <algorithm>

namespace kiln::http {

const Error& ErrBodyTooLarge() {
  static const Error& e = Error::Immortal("request body too large", ErrorKind::kTooLarge);
  return e;
}

// query_ is parsed from the member parts_, as the parameter has been moved from by then; this
// relies on parts_ being declared before query_.
Request::Request(std::string method, std::string target, Target parts, Headers headers,
                 int64_t content_length, std::string remote_addr, BodySource* body)
    : method_(std::move(method)),
      target_(std::move(target)),
      parts_(std::move(parts)),
      query_(ParseQuery(parts_.raw_query)),
      headers_(std::move(headers)),
      contentLength_(content_length),
      remoteAddr_(std::move(remote_addr)),
      source_(body) {}

std::string Request::Query(std::string_view name) const {
  return QueryFirst(name).value_or(std::string());
}

std::optional<std::string> Request::QueryFirst(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// The cap can only fall: 1000 and then 5000 leaves 1000, and a negative value gives 0.
void Request::LimitBody(int64_t n) { bodyLimit_ = std::clamp<int64_t>(n, 0, bodyLimit_); }

bool Request::BodyConsumed() const {
  // A refused or failed read leaves body_ null, so a body that was announced still counts as
  // unread.
  return contentLength_ == 0 || body_ != nullptr || source_ == nullptr;
}

Result<std::string> Request::ReadBody(int64_t limit) {
  auto body = ReadSharedBody(limit);
  if (!body.ok()) return body.error();
  return **body;
}

Result<std::shared_ptr<const std::string>> Request::ReadSharedBody(int64_t limit) {
  int64_t cap = std::min(limit, bodyLimit_);
  if (body_) {
    // The cap of this call applies to kept bytes as well: a 10-byte body read under 100 fails
    // under 5, and is still there for a later call under 100.
    if (static_cast<int64_t>(body_->size()) > cap) return ErrBodyTooLarge();
    return body_;
  }
  if (bodyErr_) return bodyErr_;
  if (contentLength_ == 0 || source_ == nullptr) {
    body_ = std::make_shared<const std::string>();
    return body_;
  }
  // Refused before the source is touched and not remembered, so a call with a higher limit can
  // still read. An undeclared length of -1 passes here and is bounded by ReadAll.
  if (contentLength_ > cap) return ErrBodyTooLarge();
  auto r = source_->ReadAll(cap);
  if (!r.ok()) {
    // The stream position is lost after a failed read; later reads must not see a partial body.
    bodyErr_ = r.error();
    return r.error();
  }
  body_ = std::make_shared<const std::string>(std::move(*r));
  return body_;
}

}  // namespace kiln::http
