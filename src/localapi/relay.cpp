#include "localapi/relay.h"

#include <utility>

#include "kiln/http/event.h"

namespace slot::localapi {

kiln::Error relayJSON(kiln::http::RequestEvent& e, int status, std::string body) {
  return e.Blob(status, "application/json", std::move(body));
}

std::string_view serviceBearer(kiln::http::RequestEvent& e) {
  std::string_view v = e.Request().Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.size() >= kPrefix.size() && v.substr(0, kPrefix.size()) == kPrefix) v.remove_prefix(kPrefix.size());
  return v;
}

}  // namespace slot::localapi
