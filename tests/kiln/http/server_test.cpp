/*
 * Runs a real server on a loopback port and speaks HTTP/1.1 to it, mostly as raw bytes, checking
 * replies and whether the connection closes. The usual path is to bind routes on the Fixture's
 * router, call Start, then open connections. Handlers run on the server's threads, so what they
 * share with a test goes through a Gate, a Counter, a promise or an atomic. Gates hold a handler
 * at a known point while the test looks at the connection, which avoids sleeps. Timeouts and
 * limits under test are made small through ServerOptions.
 */
#include "kiln/http/server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kiln/http/health.h"
#include "kiln/http/test_client.h"

namespace kiln::http {
namespace {

using namespace std::chrono_literals;
using testclient::Do;
using testclient::RawConn;

// A one-way gate between a test and a handler.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);  // notified under the lock: the waiter may destroy the gate once it wakes
    open_ = true;
    cv_.notify_all();
  }
  // Returns true at once if the gate is already open, so Open may come before Wait. The limit
  // turns a lost signal into a false result instead of a test that hangs.
  bool Wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never set back to false: a gate serves for one event, and later waits pass
  // straight through.
  bool open_ = false;
};

// Counts events from other threads; a test waits for a count instead of polling.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);  // notified under the lock: the waiter may destroy the counter once it wakes
    ++n_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // True once the count is at least n, so it cannot show that something ran too often; a test that
  // needs the exact number calls Get after the server is gone.
  bool WaitFor(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Holds a router and the server built on it. Members are destroyed in reverse order, so the server
// goes before the router it was given.
struct Fixture {
  explicit Fixture(ServerOptions o = {}) {
    // Port 0 lets the system choose a free port, so tests do not collide. It replaces whatever
    // address the caller's options carried.
    o.address = "127.0.0.1:0";
    opts = o;
  }
  void Start() {
    // Created here and not in the constructor, so that a test can bind its routes on the router
    // first.
    server = std::make_unique<Server>(router, opts);
    // An Error converts to true when it holds a failure. ASSERT leaves only this helper, so after
    // a failed Listen the test goes on with port 0 and fails at its first exchange.
    ASSERT_FALSE(server->Listen());
    port = server->Port();
  }
  Router router;
  ServerOptions opts;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

// Each header line in extra must end with its own CRLF, since the CRLF added here is the blank
// line that closes the head.
std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(Server, HealthKeepAliveAndHead) {
  Fixture f;
  BindHealthRoute(f.router);
  f.Start();
  RawConn c(f.port);
  for (int i = 0; i < 2; ++i) {  // the same connection serves both
    ASSERT_TRUE(c.Send(get("/api/health")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], "application/json");
    EXPECT_EQ(r->body, "{\"data\":{},\"message\":\"API is healthy.\",\"status\":200}\n");
    EXPECT_EQ(r->headers.count("connection"), 0u);
  }
  // Both requests leave in one write, so the reply to /nope follows the HEAD reply directly on the
  // connection.
  ASSERT_TRUE(c.Send("HEAD /api/health HTTP/1.1\r\nHost: t\r\n\r\n" + get("/nope")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length a GET would have sent: the health JSON is 52 characters plus the newline. ReadHead
  // is used above because no such bytes follow here.
  EXPECT_EQ(head->headers["content-length"], "53");
  auto nf = c.ReadResponse();  // the HEAD reply carried no body: the next bytes are the next reply
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Fixture f;
  f.router.GET("/echo/{n}", [](RequestEvent& e) { return e.Blob(200, "text/plain", e.PathValue("n")); });
  f.router.POST("/body", [](RequestEvent& e) -> Error {
    auto b = e.ReadBody();
    if (!b.ok()) return b.error();
    return e.Blob(200, "text/plain", *b);
  });
  f.Start();
  RawConn c(f.port);
  // Four requests in one write, before any reply is read. The POST sits in the middle so that its
  // three body bytes must be consumed exactly; one too few or too many would garble the request
  // line after it.
  ASSERT_TRUE(c.Send(get("/echo/1") + "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                     get("/echo/2") + get("/echo/3")));
  for (std::string want : {"1", "abc", "2", "3"}) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
  }
}

TEST(Server, BadPathsAndBadRequests) {
  Fixture f;
  f.router.GET("/{p...}", [](RequestEvent& e) { return e.NoContent(); });
  f.Start();
  // %2e%2e decodes to "..", and the request is refused although the catch-all route would match
  // the path.
  auto r = Do(f.port, "GET", "/a/%2e%2e/b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"data\":{},\"message\":\"Invalid request path.\",\"status\":400}\n");
  // Requests whose end cannot be told: what follows them would be read as another request.
  const char* raw[] = {
      "GARBAGE\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  // With gzip as the last transfer coding, nothing marks where the body ends. One 400 is the
  // answer, and then the connection must close: going on would mean parsing the leftover bytes,
  // and the catch-all route would answer /smuggled.
  for (const char* req : raw) {
    SCOPED_TRACE(req);
    RawConn c(f.port);
    ASSERT_TRUE(c.Send(req));
    auto g = c.ReadResponse();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 400);
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(ServerLimits, DeclaredBodyOverTheLimitIs413BeforeAnyMiddleware) {
  Fixture f;
  std::atomic<int> middlewareRuns{0};
  f.router.BindFunc([&](RequestEvent& e) {
    ++middlewareRuns;
    return e.Next();
  });
  f.router.POST("/up", [](RequestEvent& e) { return e.NoContent(); });
  f.Start();
  RawConn c(f.port);
  // 33554433 is 32 MiB (33554432) plus one. The refusal rests on the declared length alone, as
  // only ten bytes of body are sent.
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 33554433\r\n\r\nsome bytes"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"data\":{},\"message\":\"Request entity too large.\",\"status\":413}\n");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(middlewareRuns.load(), 0);

  // Exactly the limit is let through to the handler, which may leave it unread.
  RawConn ok(f.port);
  ASSERT_TRUE(ok.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 33554432\r\n\r\n"));
  auto r2 = ok.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 204);
  EXPECT_EQ(r2->headers["connection"], "close");  // the unread body ends the connection
  EXPECT_EQ(middlewareRuns.load(), 1);
}

TEST(ServerLimits, ChunkedBodyFailsTheHandlersReadPastTheLimit) {
  Fixture f;
  // Carries the outcome of the read to the test thread: whether it failed with ErrBodyTooLarge,
  // and the size if it succeeded. A promise can be set once, so a new one is put in place before
  // the second request.
  std::promise<std::pair<bool, size_t>> seen;
  f.router.POST("/up", [&](RequestEvent& e) -> Error {
    auto b = e.ReadBody();
    seen.set_value({!b.ok() && b.error().Is(ErrBodyTooLarge()), b.ok() ? b->size() : 0});
    if (!b.ok()) return e.JSON(413, boost::json::object{{"code", "TOO_LARGE"}});
    return e.NoContent();
  });
  f.Start();

  auto send = [](RawConn& c, size_t total) {
    std::string chunk(1 << 20, 'x');
    char head[32];
    // Chunk sizes are written in hex: 1 << 20 bytes becomes "100000". Whole chunks are sent, so
    // total should be a multiple of 1 MiB.
    std::snprintf(head, sizeof head, "%zx\r\n", chunk.size());
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      // A failed send is expected when the server has answered and closed before the whole body
      // was out.
      if (!c.Send(std::string(head) + chunk + "\r\n")) return;
    }
    c.Send("0\r\n\r\n");
  };

  {
    RawConn c(f.port);
    ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // 33 MiB is one past the 32 MiB limit, and with no declared length this can only be found
    // while reading. Sending has its own thread so that the test can read the reply meanwhile; if
    // one thread did both, it could block on a full socket before it ever read.
    std::thread sender([&] { send(c, 33u << 20); });
    auto r = c.ReadResponse();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "{\"code\":\"TOO_LARGE\"}\n");
    auto s = seen.get_future().get();
    EXPECT_TRUE(s.first);
  }

  // A chunked body within the limit reads whole.
  seen = {};
  RawConn c(f.port);
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  send(c, 2u << 20);
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(seen.get_future().get().second, 2u << 20);
}

TEST(ServerLimits, LargeHeadersUpToOneMiBAreRead) {
  Fixture f;
  f.router.GET("/ids", [](RequestEvent& e) -> Error {
    return e.JSON(200, boost::json::object{{"auth", e.Request().Header("Authorization").size()},
                                           {"ids", e.Request().Query("floor_ids").size()}});
  });
  f.Start();
  // A bearer token beside a list of a thousand ids is far past the usual 8 KiB.
  std::string ids;
  // 1000 ids of 36 characters and 999 commas make 36999 bytes in the request line.
  for (int i = 0; i < 1000; ++i) ids += (i ? "," : "") + std::string(36, 'a' + i % 26);
  RawConn c(f.port);
  ASSERT_TRUE(c.Send("GET /ids?floor_ids=" + ids + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                     std::string(4096, 't') + "\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // 4103 is the 7 characters of "Bearer " plus the 4096 of the token, so neither the header nor
  // the query was cut short.
  EXPECT_EQ(r->JSON(), boost::json::parse("{\"auth\":4103,\"ids\":" + std::to_string(ids.size()) + "}"));

  RawConn big(f.port);
  // 1100000 bytes is past one MiB, which is 1048576.
  ASSERT_TRUE(big.Send("GET /ids HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100000, 'x') + "\r\n\r\n"));
  auto r2 = big.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 431);
  EXPECT_TRUE(big.WaitClosed());
}

TEST(ServerLimits, OverlongFieldsAre431AndTheServerGoesOn) {
  Fixture f;
  BindHealthRoute(f.router);
  f.router.POST("/up", [](RequestEvent& e) -> Error {
    auto b = e.ReadBody();
    // Trailers come after the body. If an overlong one merely failed this read, the client would
    // get this 400; the trailer cases expect 431 instead.
    if (!b.ok()) return e.JSON(400, boost::json::object{{"code", "BAD_BODY"}});
    return e.Blob(200, "text/plain", *b);
  });
  f.Start();
  const std::string chunkedHead = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int want;
  };
  // The pair around kMaxFieldBytes fixes the boundary: a value of exactly that size passes, one
  // byte more is refused. The short trailer shows that trailers as such are accepted.
  const Case cases[] = {
      {"value at the field store's limit", get("/api/health", "X-A: " + std::string(65534, 'a') + "\r\n"), 431},
      {"value past it", get("/api/health", "X-A: " + std::string(200000, 'a') + "\r\n"), 431},
      {"value just over the cap", get("/api/health", "X-A: " + std::string(kMaxFieldBytes + 1, 'a') + "\r\n"), 431},
      {"value at the cap", get("/api/health", "X-A: " + std::string(kMaxFieldBytes, 'a') + "\r\n"), 200},
      {"name", get("/api/health", std::string(70000, 'n') + ": v\r\n"), 431},
      {"trailer value", chunkedHead + "2\r\nhi\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", 431},
      {"trailer name", chunkedHead + "2\r\nhi\r\n0\r\n" + std::string(70000, 't') + ": v\r\n\r\n", 431},
      {"short trailer", chunkedHead + "2\r\nhi\r\n0\r\nX-T: t\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(f.port);
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    if (c.want == 431) {
      EXPECT_TRUE(conn.WaitClosed());
    }
    // The server still answers the next request.
    auto next = Do(f.port, "GET", "/api/health");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST(ServerLimits, BodiesPastTheInFlightBudgetAre503WithRetryAfter) {
  ServerOptions o;
  o.max_body_bytes_in_flight = 100;
  Fixture f(o);
  Gate release;
  Counter holding;
  f.router.POST("/up", [&](RequestEvent& e) -> Error {
    auto b = e.ReadBody();
    if (!b.ok()) return e.JSON(400, boost::json::object{{"code", "BAD_BODY"}});
    // A held request keeps its body in b until the gate opens, so its 80 bytes stay counted
    // against the budget.
    if (e.Request().Query("hold") == "1") {
      holding.Add();
      release.Wait();
    }
    return e.Blob(200, "text/plain", std::to_string(b->size()));
  });
  f.Start();
  auto post = [](std::string_view target, size_t n) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n" + std::string(n, 'b');
  };
  // One body alone always fits, even past the budget.
  auto big = Do(f.port, "POST", "/up", "Content-Length: 150\r\n", std::string(150, 'b'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);

  RawConn held(f.port);
  ASSERT_TRUE(held.Send(post("/up?hold=1", 80)));
  // The first body must be read in full before the second request goes out; otherwise it would be
  // open which of the two is refused.
  ASSERT_TRUE(holding.WaitFor(1));
  RawConn refused(f.port);
  ASSERT_TRUE(refused.Send(post("/up", 80)));
  auto r = refused.ReadResponse();
  ASSERT_TRUE(r);
  // 80 held plus 80 new is 160, past the budget of 100. The 150-byte body above went through
  // because nothing else was in flight.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->headers["retry-after"], "1");
  EXPECT_TRUE(refused.WaitClosed());
  // A request without a body is not held back.
  auto health = Do(f.port, "GET", "/api/health");
  // This fixture binds no health route, so a 200 is not expected; the check is only that the
  // request was not turned away for the budget.
  EXPECT_FALSE(health && health->status == 503);

  release.Open();
  auto first = held.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Its body released, the next one fits again.
  RawConn after(f.port);
  ASSERT_TRUE(after.Send(post("/up", 80)));
  auto ok = after.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "80");
}

void bindEcho(Router& r) {
  r.POST("/up", [](RequestEvent& e) -> Error {
    auto b = e.ReadBody();
    if (!b.ok()) return e.JSON(400, boost::json::object{{"code", "BAD_BODY"}});
    return e.Blob(200, "text/plain", std::to_string(b->size()));
  });
}

TEST(ServerLimits, SlowBodiesHoldABoundedShareOfWorkers) {
  ServerOptions o;
  o.min_workers = 2;
  o.max_workers = 8;
  // Two bodies may be read at once out of up to eight workers, so stalled uploads leave workers
  // free for other requests.
  o.max_body_readers = 2;
  Fixture f(o);
  BindHealthRoute(f.router);
  bindEcho(f.router);
  f.Start();
  // More senders than workers, each declaring a large body and sending a byte of it.
  std::vector<std::unique_ptr<RawConn>> slow;
  int busy = 0;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConn>(f.port));
    // One byte of the declared 100000 arrives, so a handler that starts to read stays blocked for
    // the rest.
    ASSERT_TRUE(slow.back()->Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nx"));
  }
  for (auto& c : slow) {
    // The short limit tells the two groups apart: a refused sender has its 503 well within a
    // second, while a reader gets nothing.
    auto r = c->ReadResponse(1s);
    if (!r) continue;  // one of the readers, still waiting for its body
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->headers["retry-after"], "1");
    ++busy;
  }
  // 20 senders less the 2 admitted as readers.
  EXPECT_EQ(busy, 18);
  // Others are served meanwhile, with and without a body.
  for (int i = 0; i < 5; ++i) {
    auto h = Do(f.port, "GET", "/api/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
  }
}

TEST(ServerLimits, ABodyBelowTheMinimumRateIs408) {
  ServerOptions o;
  // One byte followed by silence falls below this rate, and the 200 ms window keeps the test
  // quick. The second body arrives in one piece and so never lags.
  o.min_body_rate_bytes = 1024;
  o.min_body_rate_window = 200ms;
  Fixture f(o);
  bindEcho(f.router);
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nx"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(c.WaitClosed());
  // A body that keeps coming is read whole.
  RawConn steady(f.port);
  ASSERT_TRUE(steady.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b')));
  auto ok = steady.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "8192");
}

TEST(ServerLimits, ExpectContinueIsAnsweredOnTheFirstRead) {
  Fixture f;
  f.router.POST("/up", [](RequestEvent& e) -> Error {
    auto b = e.ReadBody();
    if (!b.ok()) return b.error();
    return e.Blob(200, "text/plain", *b);
  });
  f.Start();
  RawConn c(f.port);
  // The body is held back, as a client that sends Expect may do. The handler's ReadBody has to
  // bring out the 100 reply; without it both sides would wait for each other.
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.ReadHead();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST(ServerTimeouts, HeaderTimeoutClosesASilentConnection) {
  ServerOptions o;
  o.header_timeout = 200ms;
  Fixture f(o);
  BindHealthRoute(f.router);
  f.Start();
  RawConn silent(f.port);
  RawConn partial(f.port);
  // Stops in the middle of a header name. The timeout must end this connection as well as the one
  // that never sent a byte.
  ASSERT_TRUE(partial.Send("GET /api/health HTTP/1.1\r\nHo"));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  // The server still serves others.
  auto r = Do(f.port, "GET", "/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerTimeouts, IdleKeepAliveConnectionIsClosed) {
  ServerOptions o;
  o.idle_timeout = 200ms;
  Fixture f(o);
  BindHealthRoute(f.router);
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send(get("/api/health")));
  // The reply has to be read first: the idle timeout concerns a connection between requests, which
  // this one becomes only now.
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerLimits, IdleKeepAlivesGiveWayNearCapacityOldestFirst) {
  ServerOptions o;
  o.max_connections = 10;
  Fixture f(o);
  BindHealthRoute(f.router);
  f.Start();
  // Eight kept-alive connections, each idle after one request, fill 80 % of the capacity.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConn>(f.port));
    ASSERT_TRUE(idle.back()->Send(get("/api/health")));
    // Reading each reply before opening the next connection fixes the idle order, so idle[0] and
    // idle[1] are surely the oldest.
    auto r = idle.back()->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // A new caller passes 80 %: the two longest idle make room, down to 70 %.
  RawConn fresh(f.port);
  EXPECT_TRUE(idle[0]->WaitClosed());
  EXPECT_TRUE(idle[1]->WaitClosed());
  ASSERT_TRUE(fresh.Send(get("/api/health")));
  auto r = fresh.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The others still carry requests.
  for (size_t i = 2; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(idle[i]->Send(get("/api/health")));
    auto again = idle[i]->ReadResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

TEST(ServerCancel, AbandonedRequestClosesTheConnectionWithoutAReply) {
  Fixture f;
  // The client is still connected here; the error's kind alone makes the server drop the request
  // instead of answering 500.
  f.router.GET("/gone", [](RequestEvent&) { return Error::New("context canceled", ErrorKind::kCanceled); });
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send(get("/gone")));
  EXPECT_FALSE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerStreaming, HandlerWritesChunksAsItGoes) {
  Fixture f;
  Gate second;
  f.router.GET("/s", [&](RequestEvent& e) -> Error {
    (void)e.Response().Header().Set("Content-Type", "text/event-stream");
    e.Response().SetWriteDeadline(std::chrono::steady_clock::now() + 10s);
    if (Error err = e.Response().Write("one\n")) return err;
    // Pushes the first chunk out before the handler blocks on the gate. The test opens that gate
    // only after reading "one", so a chunk held back here would stall both.
    if (Error err = e.Response().Flush()) return err;
    second.Wait();
    return e.Response().Write("two\n");
  });
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send(get("/s")));
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(h->headers["content-type"], "text/event-stream");
  EXPECT_EQ(c.ReadChunk(), "one\n");  // arrives while the handler still runs
  second.Open();
  EXPECT_EQ(c.ReadChunk(), "two\n");
  // The empty chunk marks the end of the body and follows once the handler has returned.
  EXPECT_EQ(c.ReadChunk(), "");
}

// An event stream in the shape of a catalog stream: a first frame at once, a frame per wake,
// heartbeats on ticks, and a clean-up when it ends.
struct Catalog {
  std::mutex mu;
  std::vector<StreamWaker> subscribers;
  int version = 1;
  Counter closed;
  std::atomic<int> ticks{0};

  void Publish() {
    std::vector<StreamWaker> subs;
    {
      std::lock_guard lock(mu);
      ++version;
      // The wakers are copied so that Wake is called without mu held, as the steps it sets off
      // take the same mutex.
      subs = subscribers;
    }
    for (auto& w : subs) w.Wake();
  }
  size_t Subscribers() {
    std::lock_guard lock(mu);
    return subscribers.size();
  }

  // A tick of 0 is for the tests that compare chunks exactly and cannot have heartbeats between
  // them.
  void Bind(Router& r, std::chrono::milliseconds tick = 0ms) {
    r.GET("/events", [this, tick](RequestEvent& e) -> Error {
      (void)e.Response().Header().Set("Content-Type", "text/event-stream");
      StreamOptions o;
      o.tick = tick;
      o.on_close = [this] { closed.Add(); };
      return e.Stream(o, [this](StreamWriter& w, const StreamWake& wake) -> Error {
        // The waker is registered before the version is read below, so no change is lost. If
        // Publish raises 1 to 2 between the two blocks, the first frame already says 2, and the
        // wake merely repeats it.
        if (wake.start) {
          std::lock_guard lock(mu);
          subscribers.push_back(w.Waker());
        }
        if (wake.tick) {
          ++ticks;
          w.Write(": heartbeat\n\n");
        }
        if (wake.start || wake.woken) {
          std::lock_guard lock(mu);
          w.SetWriteTimeout(10s);
          // Writes the version as it stands now, not as it was when the wake was sent, so
          // publishes that come close together may show up as one frame with the latest number.
          w.Write("data: " + std::to_string(version) + "\n\n");
        }
        return {};
      });
    });
  }
};

TEST(ServerStreaming, WakesDeliverFramesAndTicksHeartbeats) {
  Catalog cat;  // outlives the server, whose threads call into it
  Fixture f;
  cat.Bind(f.router, 100ms);
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send(get("/events")));
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(c.ReadChunk(), "data: 1\n\n");
  cat.Publish();
  // Heartbeats may come between frames.
  std::string got;
  while (true) {
    auto ch = c.ReadChunk();
    ASSERT_TRUE(ch);
    if (*ch == ": heartbeat\n\n") continue;
    got = *ch;
    break;
  }
  EXPECT_EQ(got, "data: 2\n\n");
  // Reads on until the step has seen a tick, in case the frame arrived before the first heartbeat
  // was due.
  while (cat.ticks.load() == 0) {
    auto ch = c.ReadChunk();
    ASSERT_TRUE(ch);
  }
  c.Close();
  // The server notices the client went away and ends the stream.
  EXPECT_TRUE(cat.closed.WaitFor(1));
}

TEST(ServerStreaming, AHeadRequestGetsTheHeaderAndNoStreamBody) {
  Catalog cat;
  Fixture f;
  cat.Bind(f.router);
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send("HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // A reply to HEAD has no body: a frame here would be read as the next response.
  EXPECT_EQ(c.ReadChunk(), std::nullopt);
  // The clean-up is owed for HEAD too, although the client never receives a frame.
  EXPECT_TRUE(cat.closed.WaitFor(1));
}

TEST(ServerStreaming, AClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
  Counter closed;
  Fixture f;
  f.router.GET("/flood", [&](RequestEvent& e) -> Error {
    StreamOptions o;
    o.on_close = [&] { closed.Add(); };
    return e.Stream(o, [](StreamWriter& w, const StreamWake&) -> Error {
      w.SetWriteTimeout(200ms);
      // Each step writes 4 MiB and then wakes itself, so output keeps growing until the socket
      // takes no more and the 200 ms limit set in the same step can expire.
      w.Write(std::string(4 << 20, 'x'));
      w.Waker().Wake();  // keep writing until a write cannot finish
      return {};
    });
  });
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send(get("/flood")));
  ASSERT_TRUE(c.ReadHead());
  // Never read again: socket buffers fill and a write misses its deadline.
  EXPECT_TRUE(closed.WaitFor(1));
}

TEST(ServerCancel, ClientGoingAwayCancelsTheRequestContext) {
  Fixture f;
  std::promise<bool> cancelled;
  Gate entered;
  f.router.GET("/wait", [&](RequestEvent& e) -> Error {
    entered.Open();
    // WaitFor returns true when the full time has passed and false when the context ended earlier.
    // The error is checked as well, so that ending by a deadline would not count as a
    // cancellation.
    bool full = e.Ctx().WaitFor(60s);
    cancelled.set_value(!full && e.Ctx().Err().Is(ErrCanceled()));
    return {};
  });
  f.Start();
  {
    RawConn c(f.port);
    ASSERT_TRUE(c.Send(get("/wait")));
    // The handler must be running before the connection closes at the end of this block; otherwise
    // the request might be dropped before there is a context to watch.
    ASSERT_TRUE(entered.Wait());
  }
  EXPECT_TRUE(cancelled.get_future().get());
}

// What a handler gives back in OnDone comes back exactly once on every way out, and only after
// the handler has returned.
TEST(ServerDone, RunsOnceWhetherTheReplyLeftTheHandlerFailedOrTheClientLeft) {
  Fixture f;
  Counter done;
  std::atomic<int> early{0};
  std::atomic<bool> returned{false};
  Gate entered;
  // Clears returned for the new request, and the callback counts itself as early if it runs before
  // the handler has set the flag. The handlers set it after writing the reply, so a callback run
  // from inside Blob would be caught.
  auto hook = [&](RequestEvent& e) {
    returned = false;
    e.Response().OnDone([&] {
      if (!returned) ++early;
      done.Add();
    });
  };
  f.router.GET("/big", [&](RequestEvent& e) -> Error {
    hook(e);
    Error err = e.Blob(200, "text/plain", std::string(4 << 20, 'x'));
    returned = true;
    return err;
  });
  f.router.GET("/fails", [&](RequestEvent& e) -> Error {
    hook(e);
    returned = true;
    return Error::New("handler failed");
  });
  f.router.GET("/left", [&](RequestEvent& e) -> Error {
    hook(e);
    entered.Open();
    (void)e.Ctx().WaitFor(60s);
    Error err = e.Blob(200, "text/plain", "late");
    returned = true;
    return err;
  });
  f.Start();

  auto big = Do(f.port, "GET", "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), size_t{4 << 20});
  // Needed before the next request: hook resets returned, and a callback still pending from this
  // request would then be counted as early.
  ASSERT_TRUE(done.WaitFor(1));

  auto failed = Do(f.port, "GET", "/fails");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  ASSERT_TRUE(done.WaitFor(2));

  {
    RawConn c(f.port);
    ASSERT_TRUE(c.Send(get("/left")));
    ASSERT_TRUE(entered.Wait());
  }
  ASSERT_TRUE(done.WaitFor(3));

  // Nothing runs twice: a fourth request on the same server brings the count to exactly four.
  ASSERT_TRUE(Do(f.port, "GET", "/fails"));
  ASSERT_TRUE(done.WaitFor(4));
  // Destroying the server first means that no late callback can raise the count after it is read,
  // so 4 is final.
  f.server.reset();
  EXPECT_EQ(done.Get(), 4);
  EXPECT_EQ(early.load(), 0);
}

TEST(ServerShutdown, WaitsForARunningRequestAndReturnsOK) {
  Fixture f;
  Gate entered, release;
  f.router.GET("/slow", [&](RequestEvent& e) -> Error {
    entered.Open();
    release.Wait();
    // Not a stream: shutdown does not cancel it.
    return e.JSON(200, boost::json::object{{"cancelled", e.Ctx().Done()}});
  });
  BindHealthRoute(f.router);
  f.Start();
  RawConn idle(f.port);
  ASSERT_TRUE(idle.Send(get("/api/health")));
  ASSERT_TRUE(idle.ReadResponse());

  RawConn c(f.port);
  ASSERT_TRUE(c.Send(get("/slow")));
  ASSERT_TRUE(entered.Wait());
  // Shutdown blocks until the running request ends, and that request waits for a gate this thread
  // opens later, so the call needs a thread of its own.
  auto done = std::async(std::launch::async, [&] {
    return f.server->Shutdown(Context::Background().WithTimeout(60s).ctx);
  });
  // Without this wait the checks below could run before the shutdown has begun, and the late
  // connection might still be served.
  f.server->Stopping().Wait();
  EXPECT_TRUE(idle.WaitClosed());  // idle keep-alive connections go at once
  RawConn late(f.port);
  // Either outcome is a refusal: the connection is closed, or the request can no longer be sent.
  EXPECT_TRUE(late.WaitClosed() || !late.Send(get("/api/health")));
  release.Open();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"cancelled\":false}\n");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(f.server->Finished().Done());
}

TEST(ServerShutdown, EndsOpenStreamsAtOnceAndReturnsOK) {
  Catalog cat;
  Fixture f;
  cat.Bind(f.router);
  Gate entered;
  std::atomic<bool> blockingSawStop{false};
  f.router.GET("/blocking-stream", [&](RequestEvent& e) -> Error {
    // The first write commits the reply as a stream, which is why shutdown cancels this handler's
    // context and not that of /slow in the test above.
    if (Error err = e.Response().Write("hello\n")) return err;
    entered.Open();
    // A handler that streams by itself waits on its context; shutdown cancels it.
    e.Ctx().WaitFor(60s);
    blockingSawStop = e.Ctx().Done();
    return {};
  });
  f.Start();
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawConn>(f.port));
    ASSERT_TRUE(clients.back()->Send(get("/events")));
    ASSERT_TRUE(clients.back()->ReadHead());
    // Reading the first frame proves that the stream is running, so shutdown meets five live
    // streams and not requests still being set up.
    ASSERT_EQ(clients.back()->ReadChunk(), "data: 1\n\n");
  }
  RawConn b(f.port);
  ASSERT_TRUE(b.Send(get("/blocking-stream")));
  ASSERT_TRUE(b.ReadHead());
  ASSERT_TRUE(entered.Wait());

  // Called on the test's own thread: no handler here waits for the test, so cancelling the streams
  // is enough to let it return well within the 60 s.
  Error err = f.server->Shutdown(Context::Background().WithTimeout(60s).ctx);
  EXPECT_FALSE(err) << err.Text();
  for (auto& c : clients) {
    EXPECT_EQ(c->ReadChunk(), "");  // the closing chunk: a clean end of the stream
    EXPECT_TRUE(c->WaitClosed());
  }
  // This chunk was sent before the shutdown and is still unread, since only the head was taken
  // above.
  EXPECT_EQ(b.ReadChunk(), "hello\n");
  EXPECT_EQ(b.ReadChunk(), "");
  EXPECT_TRUE(blockingSawStop.load());
  EXPECT_TRUE(cat.closed.WaitFor(5));
}

TEST(ServerShutdown, ReturnsTheDeadlineErrorWhileARequestStillRuns) {
  Fixture f;
  Gate entered, release;
  f.router.GET("/stuck", [&](RequestEvent& e) -> Error {
    entered.Open();
    release.Wait();
    return e.NoContent();
  });
  f.Start();
  RawConn c(f.port);
  ASSERT_TRUE(c.Send(get("/stuck")));
  ASSERT_TRUE(entered.Wait());
  Error err = f.server->Shutdown(Context::Background().WithTimeout(100ms).ctx);
  // Running out of time ends the wait, not the request: the handler is still held by the gate and
  // finishes after it opens.
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.Text();
  release.Open();
  auto r = c.ReadResponse();  // the request still completes
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST(ServerListen, RefusesARouterWithARegistrationErrorAndABusyAddress) {
  Router bad;
  bad.GET("/a/{x}", [](RequestEvent& e) { return e.NoContent(); });
  // The same shape under the same method as the line above, which the router records as an error.
  // Constructing the server still works; Listen is where the error comes back.
  bad.GET("/a/{y}", [](RequestEvent& e) { return e.NoContent(); });
  ServerOptions o;
  o.address = "127.0.0.1:0";
  Server s1(bad, o);
  EXPECT_TRUE(s1.Listen());

  Router good;
  Server s2(good, o);
  ASSERT_FALSE(s2.Listen());
  // Takes the port s2 was given. s2 stays alive to the end of the test, so the address is still in
  // use when s3 tries it.
  o.address = "127.0.0.1:" + std::to_string(s2.Port());
  Server s3(good, o);
  EXPECT_TRUE(s3.Listen());
}

}  // namespace
}  // namespace kiln::http
