#pragma once

#include <cstddef>

namespace slot::upstream {

// The longest line of the change-event stream, its line end included. Events travel one per
// line, so this bounds an event; a longer line ends the connection.
inline constexpr size_t kMaxEventLine = 1048576;

}  // namespace slot::upstream
