#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiln::db {

// The content type of a file judged by its first bytes, never by the name or the type a client
// claims: common image, audio, video, document and archive signatures, HTML and XML text, then
// "text/plain; charset=utf-8" for bytes without binary control characters, else
// "application/octet-stream". Scriptable formats such as SVG are not recognised as images.
std::string SniffContentType(std::string_view data);

// Whether the sniffed type's media type (without parameters) is one of `allowed`, compared
// without regard to case.
bool ContentTypeAllowed(std::string_view sniffed, const std::vector<std::string>& allowed);

}  // namespace kiln::db
