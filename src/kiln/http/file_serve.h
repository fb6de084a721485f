#pragma once

#include <string>
#include <string_view>

#include "kiln/core/error.h"
#include "kiln/core/file.h"
#include "kiln/http/event.h"

namespace kiln::http {

// The type of a file: from its first bytes when they carry a known signature, else from the
// extension of `name`, else "application/octet-stream".
std::string DetectContentType(std::string_view head, std::string_view name);

// "inline" for images that cannot carry script (every image/* but image/svg+xml), "attachment"
// for everything else, with the name as RFC 6266 `filename*=UTF-8''…` and a plain ASCII
// `filename` beside it that holds no blank, quote, backslash or control character.
std::string ContentDisposition(std::string_view contentType, std::string_view name);

// Answers a GET or HEAD request with `file` under `name`. Headers the handler has set are kept;
// Content-Type, Content-Disposition, "Cache-Control: max-age=2592000, stale-while-revalidate=86400",
// "X-Content-Type-Options: nosniff", Last-Modified and an ETag (of size and modification time) are
// added where missing. If-None-Match and If-Modified-Since get 304; one byte range (GET, subject
// to If-Range) gets 206, or 416 when it lies beyond the file; several ranges get the whole file.
// The body goes out in pieces after the handler returns. Returns the reply's write result.
Error ServeFile(RequestEvent& e, ReadOnlyFile file, std::string_view name);

}  // namespace kiln::http
