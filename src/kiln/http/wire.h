#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/http/headers.h"

namespace kiln::http {

// The bytes of an HTTP/1.1 reply as the server writes them, apart from any socket.

// The last chunk of a chunked body, with no trailer.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// 1xx, 204 and 304 replies carry no body, whatever their header says.
bool NoBodyStatus(int status);

// The status line's text for `status`; "Status" for a code without one.
std::string ReasonPhrase(int status);

// The status line and header block. The framing fields (Content-Length, Transfer-Encoding,
// Connection) in `h` are dropped: the server frames the body itself from `length`, `chunked`
// and `close`.
std::string HeadBlock(int status, const Headers& h, std::optional<size_t> length, bool chunked, bool close);

// One chunk of a chunked body. An empty chunk would end the body, so callers skip empty data.
std::string ChunkFrame(std::string_view bytes);

}  // namespace kiln::http
