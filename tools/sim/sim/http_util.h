#pragma once

// Small text helpers of the simulated upstream: percent-decoding, form queries, header lookups.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace slot::sim::detail {

// Percent-decodes; with `plus_is_space` a "+" becomes a blank (form encoding). Malformed escapes
// are kept as they stand, as lenient servers do.
std::string PercentDecode(std::string_view text, bool plus_is_space);
std::string PercentEncodeSegment(std::string_view text);
std::vector<std::string> SplitRawPath(std::string_view raw_path);  // segments after the leading "/"
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
bool IEquals(std::string_view a, std::string_view b);
std::string Lower(std::string_view s);
// Strict decimal integer with optional sign.
std::optional<long long> ParseInt(std::string_view s);
// 15 characters from [a-z0-9], the form of a record id.
std::string NewRecordID();

}  // namespace slot::sim::detail
