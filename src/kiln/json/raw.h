#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kiln::json {

// A JSON value kept as text. Decoding stores the member's bytes exactly as they stood in the input
// (white space included, so digests over them hold); encoding writes them compacted with the writer's
// escaping. Empty text means absent and is written as null; a JSON null decodes to the text "null",
// so absent and null stay distinguishable.
struct RawJson {
  std::string text;

  RawJson() = default;
  explicit RawJson(std::string t) : text(std::move(t)) {}

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace kiln::json
