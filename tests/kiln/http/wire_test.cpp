/*
 * Pins the exact values and bytes that the helpers for writing HTTP/1.1 responses produce, with
 * one table per function. Status checks and reason phrases are tested as plain lookups, while
 * header blocks and chunk frames are compared as whole strings. The functions are called directly,
 * with no socket or server between, so a failure points at the formatting itself.
 */
#include "kiln/http/wire.h"

#include <gtest/gtest.h>

namespace kiln::http {
namespace {

TEST(NoBodyStatus, Table) {
  struct Case {
    int status;
    bool bodyless;
  };
  const Case cases[] = {{100, true}, {101, true}, {199, true}, {200, false}, {204, true},
                        {205, false}, {304, true}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(NoBodyStatus(c.status), c.bodyless);
  }
}

TEST(ReasonPhrase, Table) {
  struct Case {
    int status;
    std::string_view want;
  };
  // 299 and 999 pin the fallback: a code without a phrase of its own gets the word "Status".
  const Case cases[] = {{200, "OK"}, {404, "Not Found"}, {431, "Request Header Fields Too Large"},
                        {503, "Service Unavailable"}, {299, "Status"}, {999, "Status"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ReasonPhrase(c.status), c.want);
  }
}

TEST(HeadBlock, Table) {
  Headers h;
  ASSERT_FALSE(h.Set("Content-Type", "application/json"));
  // The handler's own framing never reaches the wire.
  ASSERT_FALSE(h.Set("content-length", "99"));
  ASSERT_FALSE(h.Set("Transfer-Encoding", "gzip"));
  ASSERT_FALSE(h.Set("Connection", "keep-alive"));
  ASSERT_FALSE(h.Add("X-Two", "a"));
  ASSERT_FALSE(h.Add("X-Two", "b"));
  const std::string fields = "Content-Type: application/json\r\nX-Two: a\r\nX-Two: b\r\n";
  struct Case {
    std::string_view name;
    int status;
    std::optional<size_t> length;
    bool chunked;
    bool close;
    std::string want;
  };
  // A length of 0 is still written out, whereas no length together with chunked false gives no
  // framing header at all, as a 304 needs. Repeated fields keep their order and stay on separate
  // lines.
  const Case cases[] = {
      {"sized", 200, 12, false, false, "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 12\r\n\r\n"},
      {"sized, closing", 404, 0, false, true,
       "HTTP/1.1 404 Not Found\r\n" + fields + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"chunked", 200, std::nullopt, true, true,
       "HTTP/1.1 200 OK\r\n" + fields + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"bodyless", 304, std::nullopt, false, false, "HTTP/1.1 304 Not Modified\r\n" + fields + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeadBlock(c.status, h, c.length, c.chunked, c.close), c.want);
  }
}

TEST(ChunkFrame, Table) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The size is the byte count in hexadecimal: 16 bytes give "10" and 4096 give "1000", rows that
  // a decimal size would fail.
  const Case cases[] = {
      {"a", "1\r\na\r\n"},
      {"data: x\n\n", "9\r\ndata: x\n\n\r\n"},
      {std::string(16, 'z'), "10\r\n" + std::string(16, 'z') + "\r\n"},
      {std::string(4096, 'z'), "1000\r\n" + std::string(4096, 'z') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    EXPECT_EQ(ChunkFrame(c.body), c.want);
  }
}

}  // namespace
}  // namespace kiln::http
