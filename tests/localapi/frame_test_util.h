#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kiln/http/in_process.h"
#include "kiln/http/router.h"

namespace slot::localapi::testing {

// One GET through a router holding a single route, with the given query and headers.
inline kiln::http::InProcessReply Serve(kiln::http::HandlerFunc h, std::string query = "",
                                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  kiln::http::Router r;
  r.GET("/x", std::move(h));
  kiln::http::InProcessRequest req;
  req.target = query.empty() ? "/x" : "/x?" + query;
  req.headers = std::move(headers);
  return kiln::http::ServeInProcess(r, req);
}

}  // namespace slot::localapi::testing
