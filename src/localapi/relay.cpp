/*
 * Carries chosen headers, status and body of an upstream reply over to the local one, and reads
 * the caller's credential from the request.
 */
#include "localapi/relay.h"

#include <utility>

#include "kiln/http/event.h"
#include "upstream/passthrough.h"

namespace slot::localapi {

void relayHeaders(kiln::http::RequestEvent& e, const upstream::RawResponse& from,
                  std::initializer_list<std::string_view> names) {
  auto& out = e.Response().Header();
  for (std::string_view name : names) {
    auto v = from.Header.Get(name);
    // A value the reply cannot carry is dropped rather than failing the relayed reply.
    if (v && !v->empty()) (void)out.Set(name, *v);
  }
}

kiln::Error relayJSON(kiln::http::RequestEvent& e, int status, std::string body) {
  // The body is neither parsed nor checked, so an upstream error passes through like a success.
  return e.Blob(status, "application/json", std::move(body));
}

std::optional<std::string_view> bearerToken(kiln::http::RequestEvent& e) {
  std::string_view v = e.Request().Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The match is case-sensitive: "bearer abc" gives nothing, "Bearer " gives an empty token.
  if (v.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return v.substr(kPrefix.size());
}

std::string_view serviceBearer(kiln::http::RequestEvent& e) {
  // A header without the prefix counts whole: "abc" and "Bearer abc" both give "abc".
  return bearerToken(e).value_or(e.Request().Header("Authorization"));
}

}  // namespace slot::localapi
