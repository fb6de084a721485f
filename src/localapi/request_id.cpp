#include "localapi/request_id.h"

#include <random>

#include "kiln/core/parse.h"
#include "kiln/core/random.h"

namespace slot::localapi {

bool validRequestID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string newRequestID() {
  // One generator per thread: no lock on the request path, and a failing system source cannot
  // leave a reply without an id.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kiln::kIdAlphabet.size() - 1);
  std::string id(15, '0');
  for (char& c : id) c = kiln::kIdAlphabet[pick(gen)];
  return id;
}

std::string requestIDFor(kiln::http::RequestEvent& e) {
  std::string id(e.Response().Header().Get(kRequestIDHeader));
  if (id.empty()) {
    const std::string_view sent = kiln::TrimSpace(e.Request().Header(kRequestIDHeader));
    id = validRequestID(sent) ? std::string(sent) : newRequestID();
  }
  (void)e.Response().Header().Set(kRequestIDHeader, id);
  return id;
}

}  // namespace slot::localapi
