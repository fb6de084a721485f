#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/result.h"

namespace slot::upstream {

// Every path the client sends lies below this prefix.
inline constexpr std::string_view kAPIPrefix = "/api/qeva/v1/";

// Percent-escapes `s` as one path segment: unreserved characters and "$&+=:@" stay, everything
// else (a "/" included) becomes "%XX" with upper-case hex digits.
std::string EscapeSegment(std::string_view s);

// An argument that becomes one path segment (a table, collection, record id, file name or hotel
// id), escaped. Empty, "." and ".." are refused: they would not address a resource of their own.
kiln::Result<std::string> Segment(std::string_view argument);

// Form encoding of a query value: space becomes "+", unreserved characters stay, everything
// else is "%XX".
std::string FormEscape(std::string_view s);

// "k=v&k=v" in the order given, each key and value form-encoded.
std::string FormQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

// A path handed in by a caller, checked and put into the form that is sent: it must begin with
// "/api/qeva/v1/", every segment must be non-empty and neither "." nor ".." (also when written
// with escapes), and no control character may appear, raw or escaped. Each segment is decoded
// and escaped again, so what was checked is exactly what goes on the wire.
kiln::Result<std::string> CheckedPath(std::string_view path);

// A raw query handed in by a caller: control characters and "#" are refused; blanks and bytes
// outside ASCII are escaped; everything else is kept as written.
kiln::Result<std::string> CheckedQuery(std::string_view rawQuery);

}  // namespace slot::upstream
