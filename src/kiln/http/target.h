#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/result.h"

namespace kiln::http {

// A request target split into its parts. The decoded path is the one every layer sees (the route
// gate, the router, forwarding handlers), so it is computed once and refused when it could be read
// two ways: a "." or ".." segment (raw or after decoding), a NUL, or a malformed escape. The
// router never cleans paths; refusing them is what keeps a gate decision and the route in step.
struct Target {
  std::string raw_path;   // as sent, before "?"
  std::string path;       // percent-decoded
  std::string raw_query;  // after "?", without it
  // The raw path split at its "/" and each piece decoded: an encoded "/" stays inside its segment.
  // The router matches these, and a gate deciding on a path must read the same.
  std::vector<std::string> segments;
};

// Whether `segments` match `pattern`, a literal path: "/a/b" matches exactly those segments, and
// "/a/b/" those followed by at least one more (possibly empty) segment.
bool SegmentsMatch(const std::vector<std::string>& segments, std::string_view pattern);

Result<Target> ParseTarget(std::string_view target);

// Percent-decoding of one path (no "+" rule). Empty on a malformed escape.
std::optional<std::string> DecodePercent(std::string_view s);

// Query pairs in order; names and values are decoded with "+" read as a blank. Pairs whose escapes
// are malformed are skipped, as are empty pieces between "&".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

// Decoding of one form or query component: "+" is a blank. Empty on a malformed escape.
std::optional<std::string> DecodeQueryComponent(std::string_view s);

}  // namespace kiln::http
