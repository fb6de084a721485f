/*
 * Builds the text of an HTTP/1.1 reply: the status line with its headers, and the frame around
 * each chunk of a chunked body.
 */
#include "kiln/http/wire.h"

#include <boost/beast/http/status.hpp>

namespace kiln::http {

namespace bhttp = boost::beast::http;

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string ReasonPhrase(int status) {
  auto sv = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  // Beast answers an unknown status with a placeholder in angle brackets, which must not reach the
  // status line.
  if (sv.empty() || sv.front() == '<') return "Status";
  return std::string(sv.data(), sv.size());
}

std::string HeadBlock(int status, const Headers& h, std::optional<size_t> length, bool chunked, bool close) {
  std::string out;
  out.reserve(128);
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  out.append(ReasonPhrase(status)).append("\r\n");
  for (const auto& [k, v] : h.All()) {
    // The framing is the server's to decide.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Connection")) {
      continue;
    }
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  // A length of 0 is still written; only nullopt leaves the header out. Nothing here stops a
  // caller from asking for both chunked and a length, so pass one of them.
  if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  return out;
}

std::string ChunkFrame(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string size;
  // Hex digits from the lowest up, each put in front: 300 gives "c", "2c", "12c". Zero gives no
  // digits, so callers skip empty input.
  for (size_t n = bytes.size(); n > 0; n >>= 4) size.insert(size.begin(), hex[n & 15]);
  std::string out;
  out.reserve(size.size() + bytes.size() + 4);
  out.append(size).append("\r\n").append(bytes).append("\r\n");
  return out;
}

}  // namespace kiln::http
