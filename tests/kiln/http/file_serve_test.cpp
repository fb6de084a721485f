/*
 * Tests serving a file over HTTP: byte ranges, conditional requests, default headers, type
 * detection and the escaping of download names. FileRig passes requests through a router in
 * process, while ServedRig starts a listening server for what only a connection can show, such as
 * framing, reuse and a client that leaves early. In both, the route opens the file anew for each
 * request and hands it to ServeFile. The range and conditional tests first fetch the whole file to
 * learn its current tag and date, then build their requests from them.
 */
#include "kiln/http/file_serve.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiln/http/in_process.h"
#include "kiln/http/server.h"
#include "kiln/http/test_client.h"
#include "testing/temp_dir.h"

namespace kiln::http {
namespace {

using namespace std::chrono_literals;

// 1000 bytes: "0123456789" a hundred times.
std::string digits() {
  // The byte at offset i is the digit i % 10, so a range's expected body follows from its offsets:
  // 995 to 999 gives "56789".
  std::string s;
  for (int i = 0; i < 100; ++i) s += "0123456789";
  return s;
}

// A file with a fixed modification time, and a route that serves it under the query's `name`
// (the file's own name when absent), after setting the headers the query's `set` names.
struct FileRig {
  FileRig() {
    path = dir.Write("data.bin", digits());
    // Dating the file a day back means that a later write gives it a clearly different
    // modification time, even where timestamps are coarse.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 24h);
    // The route captures this, so the rig has to stay at the same address for as long as the
    // router is used.
    router.GET("/f", [this](RequestEvent& e) -> Error {
      if (e.Request().Query("set") == "own") {
        (void)e.Response().Header().Set("Content-Type", "image/x-own");
        (void)e.Response().Header().Set("Cache-Control", "no-store");
        (void)e.Response().Header().Set("Content-Disposition", "inline");
        (void)e.Response().Header().Set("ETag", "\"own\"");
      }
      auto f = ReadOnlyFile::Open(path);
      if (!f.ok()) return f.error();
      std::string name = e.Request().Query("name");
      if (name.empty()) name = "data.bin";
      // Ownership of the open file passes to ServeFile, so f must not be used after this.
      return ServeFile(e, std::move(*f), name);
    });
  }
  InProcessReply get(std::vector<std::pair<std::string, std::string>> headers, std::string target = "/f",
                     std::string method = "GET") {
    InProcessRequest req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    return ServeInProcess(router, req);
  }

  slot::testing::TempDir dir;
  std::filesystem::path path;
  Router router;
};

TEST(FileServing, Ranges) {
  FileRig rig;
  const auto whole = rig.get({});
  ASSERT_EQ(whole.status, 200);
  const std::string etag(whole.headers.Get("ETag"));
  const std::string lastModified(whole.headers.Get("Last-Modified"));
  // With an empty tag or date, the If-Range rows that expect a match would send no If-Range header
  // and pass as plain range requests.
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(lastModified.empty());
  const std::string all = digits();

  struct Case {
    std::string name;
    std::string range;
    // If-Range keeps the range only when it carries the current strong tag or the exact date. An
    // old tag, the weak form of the current tag, another date or unreadable text gives the whole
    // file with 200.
    std::string ifRange;
    std::string method;
    int status;
    std::string body;
    std::string contentRange;
  };
  // Ends are inclusive and cut to the last byte: 998-5000 of 1000 bytes becomes 998-999, two
  // bytes. A suffix counts back from the end, so -3 starts at 1000 - 3 = 997. A start at or past
  // the size, even one too large for 64 bits, or a suffix of zero gives 416. Ranges that are
  // malformed, reversed, multiple or in another unit are ignored, and the whole file is sent.
  const Case cases[] = {
      {"no range", "", "", "GET", 200, all, ""},
      {"first byte", "bytes=0-0", "", "GET", 206, "0", "bytes 0-0/1000"},
      {"middle", "bytes=10-19", "", "GET", 206, "0123456789", "bytes 10-19/1000"},
      {"open end", "bytes=995-", "", "GET", 206, "56789", "bytes 995-999/1000"},
      {"suffix", "bytes=-3", "", "GET", 206, "789", "bytes 997-999/1000"},
      {"suffix longer than the file", "bytes=-5000", "", "GET", 206, all, "bytes 0-999/1000"},
      {"end past the file", "bytes=998-5000", "", "GET", 206, "89", "bytes 998-999/1000"},
      {"blanks and case", " Bytes = 1-2 ", "", "GET", 200, all, ""},
      {"unit in upper case", "BYTES=1-2", "", "GET", 206, "12", "bytes 1-2/1000"},
      {"start at the size", "bytes=1000-", "", "GET", 416, "", "bytes */1000"},
      {"start past the size", "bytes=5000-6000", "", "GET", 416, "", "bytes */1000"},
      {"empty suffix", "bytes=-0", "", "GET", 416, "", "bytes */1000"},
      {"huge start", "bytes=99999999999999999999999-", "", "GET", 416, "", "bytes */1000"},
      {"several ranges", "bytes=0-1,5-6", "", "GET", 200, all, ""},
      {"several, one unsatisfiable", "bytes=0-1,5000-", "", "GET", 200, all, ""},
      {"reversed", "bytes=5-2", "", "GET", 200, all, ""},
      {"not a number", "bytes=a-b", "", "GET", 200, all, ""},
      {"other unit", "items=0-1", "", "GET", 200, all, ""},
      {"if-range current tag", "bytes=0-0", etag, "GET", 206, "0", "bytes 0-0/1000"},
      {"if-range old tag", "bytes=0-0", "\"old\"", "GET", 200, all, ""},
      {"if-range weak tag", "bytes=0-0", "W/" + etag, "GET", 200, all, ""},
      {"if-range date", "bytes=0-0", lastModified, "GET", 206, "0", "bytes 0-0/1000"},
      {"if-range other date", "bytes=0-0", "Sun, 06 Nov 1994 08:49:37 GMT", "GET", 200, all, ""},
      {"if-range garbage", "bytes=0-0", "yesterday", "GET", 200, all, ""},
      {"HEAD ignores the range", "bytes=0-0", "", "HEAD", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    if (!c.ifRange.empty()) h.emplace_back("If-Range", c.ifRange);
    const auto r = rig.get(h, "/f", c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.contentRange);
    if (c.status != 416) {
      // A HEAD reply announces the full 1000 bytes although its body is empty. Otherwise the
      // length is that of the part sent, 3 for the suffix "-3".
      const size_t wantLength = c.method == "HEAD" ? all.size() : c.body.size();
      EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(wantLength));
      EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST(FileServing, ConditionalRequests) {
  FileRig rig;
  const auto whole = rig.get({});
  const std::string etag(whole.headers.Get("ETag"));
  const std::string lastModified(whole.headers.Get("Last-Modified"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // If-None-Match accepts the weak form of the tag, unlike If-Range. When a tag and a date are
  // both sent, the tag decides alone, so a matching date cannot rescue a different tag. An
  // unreadable date is ignored, and a match gives 304 even when a range is asked for.
  const Case cases[] = {
      {"matching tag", {{"If-None-Match", etag}}, 304},
      {"weak form of the tag", {{"If-None-Match", "W/" + etag}}, 304},
      {"tag in a list", {{"If-None-Match", "\"a\", " + etag + ", \"b\""}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200},
      {"same date", {{"If-Modified-Since", lastModified}}, 304},
      {"later date", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"earlier date", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200},
      {"unreadable date", {{"If-Modified-Since", "next week"}}, 200},
      {"tag decides over date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", lastModified}}, 200},
      {"304 over a range", {{"If-None-Match", etag}, {"Range", "bytes=0-0"}}, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = rig.get(c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.Get("ETag"), etag);
    }
  }
  // A changed file is a new version: the old tag no longer matches.
  {
    // The inner scope closes the stream, so the added bytes are on file before the next request
    // opens it.
    std::ofstream out(rig.path, std::ios::app);
    out << "more";
  }
  EXPECT_EQ(rig.get({{"If-None-Match", etag}}).status, 200);
}

TEST(FileServing, HeadersAddedWhereMissing) {
  FileRig rig;
  const auto r = rig.get({});
  // 2592000 seconds is 30 days (30 * 86400), and 86400 is one more day.
  EXPECT_EQ(r.headers.Get("Cache-Control"), "max-age=2592000, stale-while-revalidate=86400");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
  // A generic binary type is offered as a download; the inline form is seen below for PNG and
  // JPEG.
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"data.bin\"; filename*=UTF-8''data.bin");
  EXPECT_EQ(r.headers.Get("Content-Length"), "1000");

  // What the handler set stays as it was; only what is missing is added.
  const auto own = rig.get({}, "/f?set=own");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.headers.Get("Content-Type"), "image/x-own");
  EXPECT_EQ(own.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(own.headers.Get("Content-Disposition"), "inline");
  EXPECT_EQ(own.headers.Get("ETag"), "\"own\"");
  // Counting the values catches a default added beside the handler's own, which reading a single
  // value could miss.
  EXPECT_EQ(own.headers.Values("Content-Type").size(), 1u);
  EXPECT_EQ(own.headers.Get("X-Content-Type-Options"), "nosniff");
  // The handler's tag also takes part in the conditional check, so it has to be set before
  // ServeFile is called.
  EXPECT_EQ(rig.get({{"If-None-Match", "\"own\""}}, "/f?set=own").status, 304);
}

TEST(FileServing, ContentTypeFromBytesThenName) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string file;
    std::string type;
  };
  // Recognised bytes win over the name, so PNG bytes called a.txt are image/png. Otherwise the
  // extension decides in any letter case, and application/octet-stream is the last resort. RIFF
  // alone proves nothing: without WEBP at offset 8 the .wav name decides. The explicit length 16
  // keeps the zero bytes, at which a plain C string would end.
  const Case cases[] = {
      {"png bytes under a text name", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "a.txt", "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0rest", "photo", "image/jpeg"},
      {"gif", "GIF89a....", "x", "image/gif"},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "x", "image/webp"},
      {"riff that is not webp", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "x.wav", "audio/wav"},
      {"pdf", "%PDF-1.7", "doc", "application/pdf"},
      {"svg under a png name", "<?xml version=\"1.0\"?>\n<svg xmlns=\"x\"/>", "icon.png", "image/svg+xml"},
      {"svg with blanks", "  \n<SVG/>", "x", "image/svg+xml"},
      {"html under an image name", "<!DOCTYPE html><p>x", "a.jpg", "text/html; charset=utf-8"},
      {"css by name", "body{}", "site.CSS", "text/css; charset=utf-8"},
      {"svg by name", "not markup", "a.svg", "image/svg+xml"},
      {"unknown", "plain", "notes.weird", "application/octet-stream"},
      {"no extension", "plain", "README", "application/octet-stream"},
      {"empty file", "", "a.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.bytes, c.file), c.type);
  }
}

TEST(FileServing, DispositionEscaping) {
  struct Case {
    // Picks inline or attachment, ignoring letter case and parameters. PNG and JPEG are shown
    // inline; SVG and HTML, which can carry script, are downloaded, as are PDF, plain text and an
    // empty type.
    std::string type;
    std::string name;
    std::string want;
  };
  // The plain filename is an ASCII fallback in which blanks, quotes, backslashes, control bytes
  // and non-ASCII bytes each become an underscore, while filename* keeps the exact name
  // percent-encoded. The two Chinese characters take three UTF-8 bytes each, hence six
  // underscores. The explicit length 7 keeps the zero byte inside the name.
  const Case cases[] = {
      {"image/png", "a.png", "inline; filename=\"a.png\"; filename*=UTF-8''a.png"},
      {"IMAGE/JPEG; x=y", "a.jpg", "inline; filename=\"a.jpg\"; filename*=UTF-8''a.jpg"},
      {"image/svg+xml", "a.svg", "attachment; filename=\"a.svg\"; filename*=UTF-8''a.svg"},
      {"text/html; charset=utf-8", "a.html", "attachment; filename=\"a.html\"; filename*=UTF-8''a.html"},
      {"", "a", "attachment; filename=\"a\"; filename*=UTF-8''a"},
      {"application/pdf", "say \"hi\"\\.pdf",
       "attachment; filename=\"say__hi__.pdf\"; filename*=UTF-8''say%20%22hi%22%5C.pdf"},
      {"image/png", "a\r\nSet-Cookie: x.png",
       "inline; filename=\"a__Set-Cookie:_x.png\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x.png"},
      {"image/png", std::string("a\0b.png", 7), "inline; filename=\"a_b.png\"; filename*=UTF-8''a%00b.png"},
      {"image/png", "图标.png", "inline; filename=\"______.png\"; filename*=UTF-8''%E5%9B%BE%E6%A0%87.png"},
      {"text/plain", "a;b=c.txt", "attachment; filename=\"a;b=c.txt\"; filename*=UTF-8''a%3Bb%3Dc.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ContentDisposition(c.type, c.name);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(ValidHeaderValue(got));
  }

  // Served under such a name, the header block stays whole.
  FileRig rig;
  // The query decodes %0D%0A to a line break and %00 to a zero byte. Copied unchanged into the
  // disposition, the break would start a header line of its own, X-Evil.
  const auto r = rig.get({}, "/f?name=a%0D%0AX-Evil:%201%00.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("X-Evil"));
  for (const auto& [k, v] : r.headers.All()) EXPECT_TRUE(ValidHeaderValue(v)) << k;
}

// Counts events from other threads; a test waits for a count.
class Counter {
 public:
  // The count changes under the mutex, so a waiter cannot miss it between testing the condition
  // and going to sleep.
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Waits for at least n, so an Add made before the call counts and a spurious wake-up does not
  // end the wait. Returns false when the limit passes first, which turns a hang into a failed
  // test.
  bool WaitFor(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

#ifdef __linux__
// Whether the process holds a descriptor of `p` open.
bool holdsOpen(const std::filesystem::path& p) {
  // Entries here are links to what the process has open. The comparison is by path text, so p has
  // to be absolute and free of symbolic links to match.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may close during the walk; the error code makes read_symlink return an empty
    // path instead of throwing.
    if (std::filesystem::read_symlink(fd.path(), ec) == p) return true;
  }
  return false;
}
#endif

// Serves one large file and a small ping route from a listening server with a single worker. A
// worker still held by a download would therefore leave the next request unanswered.
struct ServedRig {
  explicit ServedRig(uint64_t size) {
    path = dir / "big.bin";
    // The directory has to exist first, because opening an output stream does not create it.
    std::filesystem::create_directories(dir.path());
    { std::ofstream(path, std::ios::binary).put('x'); }
    std::filesystem::resize_file(path, size);  // sparse: reads as zeros after the first byte
    router.GET("/big", [this](RequestEvent& e) -> Error {
      // Registered before the file is opened, so the early return on an error comes after it too.
      e.Response().OnDone([this] { done.Add(); });
      auto f = ReadOnlyFile::Open(path);
      if (!f.ok()) return f.error();
      return ServeFile(e, std::move(*f), "big.bin");
    });
    router.GET("/ping", [](RequestEvent& e) { return e.Blob(200, "text/plain", "pong"); });
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.min_workers = 1;
    o.max_workers = 1;
    server = std::make_unique<Server>(router, o);
    // Listen yields an error value that is false on success. It has to come before Port(), since
    // port 0 in the address leaves the choice to the system.
    EXPECT_FALSE(server->Listen());
    port = server->Port();
  }
  slot::testing::TempDir dir;
  std::filesystem::path path;
  Router router;
  Counter done;
  // Declared after the directory, router and counter, so it is destroyed before them; its routes
  // refer to all three.
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

TEST(FileServing, OverTheServer) {
  ServedRig rig(300 * 1024);
  auto r = testclient::Do(rig.port, "GET", "/big", "Range: bytes=0-0\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->headers["content-length"], "1");
  EXPECT_EQ(r->body, "x");
  EXPECT_FALSE(r->chunked);

  // The whole file in pieces, with its length, and the connection serves the next request.
  testclient::RawConn c(rig.port);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto whole = c.ReadResponse();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers["content-length"], std::to_string(300 * 1024));
  EXPECT_EQ(whole->body.size(), 300u * 1024);
  // Both requests go out in one write. Body bytes wrongly sent after the HEAD reply would be read
  // as the start of the ping reply and break it.
  ASSERT_TRUE(c.Send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Reads the head alone: Content-Length announces 307200 bytes that a HEAD reply never sends, so
  // waiting for a body would stall.
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], std::to_string(300 * 1024));
  auto ping = c.ReadResponse();  // no body followed the HEAD reply
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
}

TEST(FileServing, ClientLeavingMidDownload) {
  // 256 MiB is far more than socket buffers normally hold, so the server still has data to write
  // when the client closes. The file is sparse and takes little disk space where the file system
  // supports that.
  ServedRig rig(256ull * 1024 * 1024);
  {
    testclient::RawConn c(rig.port);
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Having the head in hand proves the reply had started before the connection is closed.
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers["content-length"], std::to_string(256ull * 1024 * 1024));
    c.Close();
  }
  // The reply ends at the next write that fails, long before the file's end: the file is closed
  // and the only worker serves the next request.
  ASSERT_TRUE(rig.done.WaitFor(1));
#ifdef __linux__
  // Checked only after the wait above, and it relies on the file being closed before the OnDone
  // callback adds to the count.
  EXPECT_FALSE(holdsOpen(rig.path));
#endif
  auto r = testclient::Do(rig.port, "GET", "/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
}

}  // namespace
}  // namespace kiln::http
