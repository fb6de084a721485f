#pragma once

#include "kiln/http/router.h"

namespace kiln::http {

// GET "/api/health": 200 {"data":{},"message":"API is healthy.","status":200}.
void BindHealthRoute(Router& r);

}  // namespace kiln::http
