#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "kiln/core/result.h"

namespace kiln::http {

// The body of a JSON reply: our writer's compact text with keys sorted at every level, and a line
// break.
Result<std::string> EncodeJSON(const boost::json::value& v);

}  // namespace kiln::http
