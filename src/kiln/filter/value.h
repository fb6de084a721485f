#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace kiln::filter {

// A value that a filter compares with: a literal of the expression or a bound parameter.
// Booleans reach SQL as 1 and 0, null as NULL; nothing else is converted.
using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

// Named parameters of a filter, referenced in its text as "{:name}".
using Params = std::map<std::string, Value, std::less<>>;

}  // namespace kiln::filter
