#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace kiln::http::testclient {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // de-chunked
  bool chunked = false;

  // The body parsed as JSON (null when it is not JSON).
  boost::json::value JSON() const;
};

// A plain TCP client for driving the server byte by byte.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view bytes);
  // One response; nullopt when the connection ended first or the time ran out.
  std::optional<RawResponse> ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Only the status line and headers of a response (for streams); chunks follow through ReadChunk.
  std::optional<RawResponse> ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The payload of the next chunk; empty for the last chunk; nullopt on end or time-out.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the server closes the connection within the time (bytes received meanwhile are
  // dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string buf_;
  bool eof_ = false;
};

// A request on a fresh connection: method, target, extra header lines ("Name: value\r\n"), body.
std::optional<RawResponse> Do(uint16_t port, std::string_view method, std::string_view target,
                              std::string_view headers = {}, std::string_view body = {});

}  // namespace kiln::http::testclient
