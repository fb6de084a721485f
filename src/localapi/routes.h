#pragma once

#include <span>
#include <string_view>

#include "kiln/core/error.h"
#include "kiln/http/event.h"
#include "localapi/api.h"

namespace slot::localapi {

// A handler of the local API: an operation of the API object.
using Handler = kiln::Error (API::*)(kiln::http::RequestEvent&);

// One route of the local API: method, path pattern of the framework's router and its handler.
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
};

// Every route of the local API in registration order. The router picks the most specific pattern
// whatever the order, so literal routes such as "/api/qeva/v1/auth/password" win over the
// catch-all "{path...}" of the write proxy.
std::span<const RouteRow> RouteTable();

}  // namespace slot::localapi
