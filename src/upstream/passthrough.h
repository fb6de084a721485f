#pragma once

#include <string>

#include "upstream/transport.h"

namespace slot::upstream {

// The options of Proxy.
struct ProxyRequest {
  std::string Token;           // the user's upstream token, sent as bearer (also when empty)
  std::string Source;          // "X-QEVA-Source", always sent
  std::string ContentType;     // sent when not empty
  std::string IdempotencyKey;  // "Idempotency-Key", sent when not empty
  std::string RequestID;       // "X-Request-ID", sent when not empty
  std::string Body;
};

// The options of MutateCollection.
struct MutationRequest {
  std::string RawQuery;  // without "?", appended when not empty
  std::string Token;
  std::string Source;
  std::string ContentType;
  std::string IdempotencyKey;
  std::string RequestID;
  std::string Body;
};

// An upstream reply as it came: no status is an error and the body is not decoded. Callers pick
// the headers they relay; hop-by-hop headers are never to be relayed.
struct RawResponse {
  int Status = 0;
  Headers Header;
  std::string Body;  // at most the configured response limit
};

}  // namespace slot::upstream
