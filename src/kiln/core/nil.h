#pragma once

#include <string_view>

namespace kiln {

// The text that stands for no value wherever one is printed: a null or missing field, an absent
// error in a log line. Stored values and filters compare against it, so it never changes.
inline constexpr std::string_view kNilText = "<nil>";

// Whether a printed value stands for no value: empty, or the placeholder.
constexpr bool IsNilOrEmpty(std::string_view printed) { return printed.empty() || printed == kNilText; }

}  // namespace kiln
