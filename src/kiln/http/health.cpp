/*
 * Registers one GET route whose handler builds its reply from constants, so an answer shows only
 * that requests get through routing and middleware.
 */
#include "kiln/http/health.h"

#include <boost/json/object.hpp>

namespace kiln::http {

void BindHealthRoute(Router& r) {
  r.GET("/api/health", [](RequestEvent& e) -> Error {
    boost::json::object body;
    body["status"] = 200;
    body["message"] = "API is healthy.";
    body["data"] = boost::json::object();
    return e.JSON(200, body);
  });
}

}  // namespace kiln::http
