// The catalog event stream on the real HTTP server: heartbeats on their own ticker, a client that
// stops reading dropped at its write deadline, and shutdown ending every stream at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "device_rig.h"
#include "kiln/http/server.h"
#include "kiln/http/test_client.h"

namespace slot::localapi::testing {
namespace {

using namespace std::chrono_literals;
using kiln::http::testclient::RawConn;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + kDeviceToken + "\r\n\r\n";
}

struct Served {
  explicit Served(DeviceRigOptions o) : h(std::move(o)) {
    kiln::http::ServerOptions so;
    so.address = "127.0.0.1:0";
    server = std::make_unique<kiln::http::Server>(h.router, so);
    EXPECT_FALSE(server->Listen());
    port = server->Port();
  }
  DeviceRig h;
  std::unique_ptr<kiln::http::Server> server;
  uint16_t port = 0;
};

// Waits until the condition holds, up to a generous limit; false when it never did.
template <class F>
bool eventually(F f, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CatalogStream, FramesAndHeartbeatsOverTheServer) {
  Served s({.heartbeat = 50ms});
  RawConn c(s.port);
  ASSERT_TRUE(c.Send(get("/api/slot/v1/runtime-catalog/events")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  EXPECT_EQ(head->headers["cache-control"], "no-store");
  EXPECT_EQ(head->headers["x-accel-buffering"], "no");
  EXPECT_TRUE(head->chunked);
  const runtimecatalog::Version v = s.h.runtime.Version();
  EXPECT_EQ(c.ReadChunk(), catalogFrame(v, *runtimecatalog::EncodeVersion(v)));
  EXPECT_EQ(c.ReadChunk(), ": heartbeat\n\n");
  EXPECT_EQ(c.ReadChunk(), ": heartbeat\n\n");
  ASSERT_FALSE(s.h.runtime.Publish(CatalogView(1)));
  // Heartbeats may come between; the frame arrives as one chunk.
  const runtimecatalog::Version published = s.h.runtime.Version();
  const std::string want = catalogFrame(published, *runtimecatalog::EncodeVersion(published));
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    auto chunk = c.ReadChunk();
    ASSERT_TRUE(chunk);
    if (*chunk == want) {
      seen = true;
    } else {
      EXPECT_EQ(*chunk, ": heartbeat\n\n");
    }
  }
  EXPECT_TRUE(seen);
  c.Close();
  EXPECT_TRUE(eventually([&] { return s.h.runtime.Subscribers() == 0; }));
}

TEST(CatalogStream, HeadGetsTheHeaderWithoutFrames) {
  Served s({});
  RawConn c(s.port);
  std::string req = get("/api/slot/v1/runtime-catalog/events");
  req.replace(0, 3, "HEAD");
  ASSERT_TRUE(c.Send(req));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-type"], "text/event-stream");
  // A frame here would be read as the next response.
  EXPECT_EQ(c.ReadChunk(2s), std::nullopt);
  EXPECT_TRUE(eventually([&] { return s.h.runtime.Subscribers() == 0; }));
}

TEST(CatalogStream, AClientThatStopsReadingIsDropped) {
  Served s({.writeTimeout = 200ms});
  RawConn c(s.port);
  ASSERT_TRUE(c.Send(get("/api/slot/v1/runtime-catalog/events")));
  ASSERT_TRUE(c.ReadHead());
  ASSERT_EQ(s.h.runtime.Subscribers(), 1u);
  // Large versions, published until the socket buffers are full and a write misses its deadline;
  // the client never reads again.
  runtimecatalog::View big = CatalogView(1);
  for (int i = 0; i < 20000; ++i) (*big.TableVersions)["table_" + std::to_string(i)] = i;
  std::int64_t manifest = 1;
  EXPECT_TRUE(eventually([&] {
    big.ManifestVersion = ++manifest;
    (void)s.h.runtime.Publish(big);
    return s.h.runtime.Subscribers() == 0;
  }));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(CatalogStream, ShutdownEndsEveryStream) {
  Served s({});
  std::vector<std::unique_ptr<RawConn>> clients;
  for (std::string path : {"/api/slot/v1/runtime-catalog/events", "/api/slot/v1/dictionary-catalog/events"}) {
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<RawConn>(s.port));
      ASSERT_TRUE(clients.back()->Send(get(path)));
      ASSERT_TRUE(clients.back()->ReadHead());
      ASSERT_TRUE(clients.back()->ReadChunk());
    }
  }
  EXPECT_EQ(s.h.runtime.Subscribers(), 3u);
  EXPECT_EQ(s.h.dictionary.Subscribers(), 3u);
  // Well inside the 20 s heartbeat and the deadline: the streams do not hold shutdown up.
  kiln::Error err = s.server->Shutdown(kiln::Context::Background().WithTimeout(15s).ctx);
  EXPECT_FALSE(err) << err.Text();
  for (auto& c : clients) {
    EXPECT_EQ(c->ReadChunk(), "");
    EXPECT_TRUE(c->WaitClosed());
  }
  // A stream's close hook runs on a worker after its socket is gone, so the count follows shortly.
  EXPECT_TRUE(eventually([&] { return s.h.runtime.Subscribers() == 0 && s.h.dictionary.Subscribers() == 0; }));
}

}  // namespace
}  // namespace slot::localapi::testing
