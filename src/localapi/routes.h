#pragma once

#include <span>
#include <string_view>

namespace slot::localapi {

// One route of the local API: method, path pattern of the framework's router and the name of
// the handler it binds.
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  std::string_view handler;
};

// Every route of the local API in registration order. The router picks the most specific pattern
// whatever the order, so literal routes such as "/api/qeva/v1/auth/password" win over the
// catch-all "{path...}" of the write proxy.
std::span<const RouteRow> RouteTable();

// Whether the handler of that name is built; the others answer 501 "NOT_IMPLEMENTED" for now.
bool HandlerBuilt(std::string_view handler);

}  // namespace slot::localapi
