/*
 * Drives the HTTP transport against real loopback servers and checks both what the caller gets
 * back and what reached the wire. A test gives the server a handler, sends a request and then
 * reads the result together with the server's journal of received requests. An empty journal is
 * the proof that a refused or cancelled request never left the client. Most tests share one
 * transport and its connection pool, while those that depend on pool contents or TLS settings
 * build their own.
 */
#include "upstream/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "upstream/loopback_server.h"

namespace slot::upstream {
namespace {

using testing::Exchange;
using testing::LoopbackServer;
using namespace std::chrono_literals;

// The static lives across tests, so its pooled connections do too. Plain HTTP has to be allowed
// because these loopback servers speak it unless they are given a CA.
Transport& transport() {
  static Transport t(TransportOptions{.allowInsecure = true});
  return t;
}

// The method is left at its default, which the write test below relies on being GET for its
// warm-up request.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// The limit is inclusive: with maxBody 1000, a body of 1000 bytes is complete and one of 1001 is
// flagged. Going over is not an error; the call succeeds with the status kept and the body cut to
// its first 1000 bytes, for a 500 as for a 200.
TEST(TransportBodyLimit, ExactlyMaxAndOneMore) {
  struct Case {
    int status;
    size_t size;
    bool over;
  };
  const Case cases[] = {{200, 1000, false}, {200, 1001, true}, {500, 1001, true}, {500, 1000, false}, {200, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.size);
    LoopbackServer srv([&](Exchange& ex) { ex.Reply(c.status, std::string(c.size, 'x')); });
    auto r = transport().Send(kiln::Context::Background(), get(srv.base() + "/x"), {.maxBody = 1000});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->overLimit, c.over);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), std::min<size_t>(c.size, 1000));
  }
}

// The server takes the request and never answers, so only the per-request timeout can end the
// call.
TEST(TransportDeadline, SlowReplyEndsAtTimeout) {
  LoopbackServer srv([](Exchange& ex) { ex.HoldUntilClosed(); });
  auto r = transport().Send(kiln::Context::Background(), get(srv.base() + "/slow"), {.timeout = 200ms});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kiln::ErrorKind::kDeadlineExceeded)) << r.error().Text();
}

// The context expires after 200 ms, long before the 60 s request timeout. The error must be the
// context's own deadline error, so a caller can tell its own deadline from the transport's.
TEST(TransportDeadline, ContextDeadlineIsTheContextsError) {
  LoopbackServer srv([](Exchange& ex) { ex.HoldUntilClosed(); });
  auto [ctx, cancel] = kiln::Context::Background().WithTimeout(200ms);
  auto r = transport().Send(ctx, get(srv.base() + "/slow"), {.timeout = 60s});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kiln::ErrDeadlineExceeded())) << r.error().Text();
}

// Cancelling must interrupt a transfer that is waiting on the network, whatever stage it has
// reached.
TEST(TransportCancel, EndsHeldTransferAndBody) {
  // Held before the headers, and held in the middle of a body.
  for (bool midBody : {false, true}) {
    SCOPED_TRACE(midBody);
    LoopbackServer srv([&](Exchange& ex) {
      // The head promises 100000 bytes but only the 7 of "partial" follow, so the client is left
      // waiting in the middle of the body.
      if (midBody) ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
      ex.HoldUntilClosed();
    });
    auto [ctx, cancel] = kiln::Context::Background().WithCancel();
    // The thread holds its own copy of cancel and takes the rest by reference, so it must be
    // joined before those locals go away.
    std::thread canceller([&, cancel = cancel] {
      // Waiting for the request to arrive makes this a cancel in flight. Without it the context
      // could be cancelled before the send starts, which is the case of the next test.
      srv.WaitForRequests(1);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // The timeout is far longer than the test should take, so it cannot be what ends the call.
    auto r = transport().Send(ctx, get(srv.base() + "/held"), {.timeout = 600s});
    auto took = std::chrono::steady_clock::now() - start;
    // The join comes before the assertions because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kiln::ErrCanceled())) << r.error().Text();
    ::testing::Test::RecordProperty("cancel_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// A context that is already cancelled is noticed before anything is sent, as the empty journal
// shows.
TEST(TransportCancel, AlreadyCancelledSendsNothing) {
  LoopbackServer srv([](Exchange& ex) { ex.Reply(200); });
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  cancel();
  auto r = transport().Send(ctx, get(srv.base() + "/x"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kiln::ErrCanceled()));
  EXPECT_TRUE(srv.journal().empty());
}

// The transport must send the caller's headers and add none of the listed ones by itself. A body
// without a Content-Type header stays without one.
TEST(TransportHeaders, ExactListIsSent) {
  LoopbackServer srv([](Exchange& ex) { ex.Reply(200); });
  struct Case {
    std::string method;
    std::string body;
    Headers headers;
    std::vector<std::string> present;  // name=value
    std::vector<std::string> absent;
  };
  // A header with an empty value is still a header and has to arrive, not be dropped.
  Headers withEmpty;
  withEmpty.Add("X-QEVA-Source", "");
  withEmpty.Add("Authorization", "Bearer ");
  Headers withType;
  withType.Add("Content-Type", "application/json");
  // The second case sends 2 MiB because some HTTP clients add an Expect header once a body is
  // large.
  const Case cases[] = {
      {"POST", "{}", {}, {}, {"Content-Type", "Expect", "Accept"}},
      {"POST", std::string(2 << 20, 'a'), {}, {}, {"Expect", "Content-Type"}},
      {"POST", "", withEmpty, {"X-QEVA-Source=", "Authorization=Bearer"}, {"Content-Type"}},
      {"PUT", "{}", withType, {"Content-Type=application/json"}, {"Expect"}},
      {"GET", "", {}, {}, {"Content-Type", "Accept", "Content-Length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    HttpRequest req{c.method, srv.base() + "/h", c.headers, c.body};
    auto r = transport().Send(kiln::Context::Background(), req, {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // One server handles all the cases, so the last journal entry is the request just sent.
    auto got = srv.journal().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    for (const auto& p : c.present) {
      // Splits at the first equals sign. "X-QEVA-Source=" yields the name and an empty expected
      // value, and the optional returned for it tells an empty header from an absent one.
      auto eq = p.find('=');
      auto v = got.Header(p.substr(0, eq));
      ASSERT_TRUE(v.has_value()) << p;
      // Beast trims the blank after "Bearer", which is fine: the client sent "Bearer ".
      EXPECT_EQ(*v, p.substr(eq + 1));
    }
    for (const auto& a : c.absent) EXPECT_FALSE(got.Has(a)) << a;
  }
}

// Line breaks or a NUL in a value could split or cut the header on the wire, so the request is
// refused as invalid before it is sent.
TEST(TransportHeaders, RefusedValuesSendNothing) {
  LoopbackServer srv([](Exchange& ex) { ex.Reply(200); });
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after "a".
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    HttpRequest req = get(srv.base() + "/h");
    req.headers.Add("X-QEVA-Source", bad);
    auto r = transport().Send(kiln::Context::Background(), req, {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kiln::ErrorKind::kInvalid));
  }
  // A blank is not allowed in a header name, nor unescaped in a URL, so both of these sends fail
  // too.
  HttpRequest badName = get(srv.base() + "/h");
  badName.headers.Add("X Bad", "v");
  EXPECT_FALSE(transport().Send(kiln::Context::Background(), badName, {}).ok());
  EXPECT_FALSE(transport().Send(kiln::Context::Background(), get(srv.base() + "/a b"), {}).ok());
  // This one check covers all five sends above, three bad values, one bad name and one bad URL.
  EXPECT_TRUE(srv.journal().empty());
}

// After a redirect, the result holds the headers of the last reply only. X-Hop and Location belong
// to the 302 and must not show up in it.
TEST(TransportHeaders, FinalReplyHeadersKeepEveryValue) {
  LoopbackServer srv([](Exchange& ex) {
    if (ex.request().path == "/from") {
      ex.Reply(302, "", {{"Location", "/to"}, {"X-Hop", "first"}});
    } else {
      // The two cookie headers differ in case but count as one name, and both values are kept in
      // the order they arrived.
      ex.Reply(200, "ok", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Empty", ""}});
    }
  });
  auto r = transport().Send(kiln::Context::Background(), get(srv.base() + "/from"), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r->headers.Get("x-empty"), "");
  EXPECT_FALSE(r->headers.Has("X-Hop"));
  EXPECT_FALSE(r->headers.Has("Location"));
}

// Many URL libraries would reduce this path to /api/b/c. The server has to see it unchanged, query
// included.
TEST(TransportPath, DotSegmentsAreSentAsGiven) {
  LoopbackServer srv([](Exchange& ex) { ex.Reply(200); });
  auto r = transport().Send(kiln::Context::Background(), get(srv.base() + "/api/a/../b/./c?q=1"), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(srv.journal().back().target, "/api/a/../b/./c?q=1");
}

// Five requests in a row must share one connection, so each finished transfer has to return its
// connection to the pool.
TEST(TransportConnections, AreReused) {
  LoopbackServer srv([](Exchange& ex) { ex.Reply(200, "ok"); });
  for (int i = 0; i < 5; ++i) {
    auto r = transport().Send(kiln::Context::Background(), get(srv.base() + "/r"), {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(srv.connections(), 1);
}

TEST(TransportConnections, AWriteWhoseReplyIsLostIsSentOnceAndFails) {
  // The upstream reads each write and drops the connection without replying, as one that closes an
  // idle connection at the wrong moment does.
  struct Case {
    std::string method;
    std::string idempotencyKey;
    size_t deliveries;  // at most
  };
  // The last case carries an idempotency key and still expects one delivery: the key does not turn
  // on resending.
  const Case cases[] = {{"POST", "", 1}, {"PATCH", "", 1}, {"PUT", "", 1}, {"DELETE", "", 1}, {"POST", "k1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.idempotencyKey);
    LoopbackServer srv([](Exchange& ex) {
      if (ex.request().method == "GET") return ex.Reply(200, "ok");
      ex.Close();
    });
    // A transport of its own starts with an empty pool, so the connection offered to the write is
    // the one left by the warm-up.
    Transport t(TransportOptions{.allowInsecure = true});
    // A GET first leaves a connection in the pool for the write to be offered.
    ASSERT_TRUE(t.Send(kiln::Context::Background(), get(srv.base() + "/warm"), {}).ok());
    HttpRequest w;
    w.method = c.method;
    w.url = srv.base() + "/api/things/1";
    w.body = "{\"name\":\"a\"}";
    if (!c.idempotencyKey.empty()) w.headers.Add("Idempotency-Key", c.idempotencyKey);
    auto r = t.Send(kiln::Context::Background(), w, {});
    EXPECT_FALSE(r.ok());
    size_t writes = 0;
    // Counts by method because the journal also holds the warm-up GET.
    for (const auto& rec : srv.journal()) writes += rec.method == c.method ? 1 : 0;
    EXPECT_EQ(writes, c.deliveries);
  }
}

// Following a redirect depends on its origin and its status. After 302 and 303 the POST becomes a
// GET without a body, so the echo is "GET:"; 307 and 308 repeat it in full, giving "POST:payload".
// A redirect to another origin is handed back to the caller as the reply.
TEST(TransportRedirect, Table) {
  // Declared before the redirecting server because that server's handler refers to it, so it is
  // also destroyed after it.
  LoopbackServer other([](Exchange& ex) { ex.Reply(200, "other host"); });
  // The handler uses srv inside its own initializer. This works because it runs only when a
  // request arrives, after srv has been built.
  LoopbackServer srv([&](Exchange& ex) {
    const auto& p = ex.request().path;
    if (p == "/302") return ex.Reply(302, "moved", {{"Location", "/target"}});
    if (p == "/303") return ex.Reply(303, "", {{"Location", "/target"}});
    if (p == "/307") return ex.Reply(307, "", {{"Location", "/target"}});
    if (p == "/308abs") return ex.Reply(308, "", {{"Location", srv.base() + "/target"}});
    if (p == "/cross") return ex.Reply(302, "away", {{"Location", other.base() + "/target"}});
    if (p == "/loop") return ex.Reply(302, "", {{"Location", "/loop"}});
    ex.Reply(200, ex.request().method + ":" + ex.request().body);
  });
  struct Case {
    std::string path;
    bool follow;
    int status;
    std::string body;  // of the reply
    std::string finalPath;
  };
  const Case cases[] = {
      {"/302", true, 200, "GET:", "/target"},
      {"/303", true, 200, "GET:", "/target"},
      {"/307", true, 200, "POST:payload", "/target"},
      {"/308abs", true, 200, "POST:payload", "/target"},
      {"/302", false, 302, "moved", "/302"},
      {"/cross", true, 302, "away", "/cross"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " follow" : " no follow"));
    HttpRequest req{"POST", srv.base() + c.path, {}, "payload"};
    req.headers.Add("Authorization", "Bearer secret");
    req.headers.Add("Content-Type", "text/plain");
    auto r = transport().Send(kiln::Context::Background(), req, {.followRedirects = c.follow});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    auto last = srv.journal().back();
    EXPECT_EQ(last.path, c.finalPath);
    // Credentials stay on the request through a redirect within the same origin, even when the
    // method changes.
    EXPECT_EQ(last.Header("Authorization"), "Bearer secret");
    // The body is gone after the switch to GET, so the header describing it has to go as well.
    if (c.body == "GET:") {
      EXPECT_FALSE(last.Has("Content-Type"));
    }
  }
  EXPECT_TRUE(other.journal().empty()) << "the other host saw a request";

  // The path redirects to itself, so the limit of 10 redirects is what ends the call, as an error
  // and not as a 302 reply.
  auto r = transport().Send(kiln::Context::Background(), get(srv.base() + "/loop"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("stopped after 10 redirects"), std::string::npos);
}

TEST(TransportOrigin, Table) {
  struct Case {
    std::string_view url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://Up.Example.com/api", "https://up.example.com:443"},
      {"http://up.example.com/api", "http://up.example.com:80"},
      {"HTTPS://up.example.com:8443", "https://up.example.com:8443"},
      {"http://127.0.0.1:1234/x?y", "http://127.0.0.1:1234"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OriginOf(c.url), c.want);
  }
  // An https base never matches an http target, so such a redirect is never followed.
  EXPECT_NE(OriginOf("https://h/"), OriginOf("http://h:443/"));
}

TEST(TransportTls, VerifiesThePeer) {
  testing::TestCA ca;
  // Passing the CA makes this server speak TLS with a certificate the CA vouches for.
  LoopbackServer srv([](Exchange& ex) { ex.Reply(200, "secure"); }, &ca);
  Transport trusting(TransportOptions{.caFile = ca.caFile()});
  auto ok = trusting.Send(kiln::Context::Background(), get(srv.base() + "/x"), {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->body, "secure");

  // The system store does not know the test CA: the handshake fails and nothing is sent.
  Transport system;
  auto refused = system.Send(kiln::Context::Background(), get(srv.base() + "/x"), {});
  ASSERT_FALSE(refused.ok());
  // The single entry is the request of the trusting transport; the refused one never got as far as
  // HTTP.
  EXPECT_EQ(srv.journal().size(), 1u);
}

// The 302 comes back to the caller, so the Authorization header is never sent over the unencrypted
// connection.
TEST(TransportTls, RedirectToPlainHttpIsNotFollowed) {
  testing::TestCA ca;
  LoopbackServer plain([](Exchange& ex) { ex.Reply(200, "plain"); });
  LoopbackServer srv([&](Exchange& ex) { ex.Reply(302, "moved", {{"Location", plain.base() + "/x"}}); }, &ca);
  // Even where plain HTTP is allowed, a redirect from https to http is another origin.
  Transport t(TransportOptions{.allowInsecure = true, .caFile = ca.caFile()});
  HttpRequest req = get(srv.base() + "/x");
  req.headers.Add("Authorization", "Bearer secret");
  auto r = t.Send(kiln::Context::Background(), req, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(plain.journal().empty());
}

// Default options refuse an http URL before any request is made.
TEST(TransportTls, PlainHttpRefusedUnlessAllowed) {
  LoopbackServer srv([](Exchange& ex) { ex.Reply(200); });
  Transport strict;
  auto r = strict.Send(kiln::Context::Background(), get(srv.base() + "/x"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(srv.journal().empty());
}

// Collects what the transport streams and can end the transfer early. Returning true asks for
// more, false stops. The chunk is stored before the size is tested, so the data may run past
// stopAfter_ when a chunk crosses it; the default SIZE_MAX never stops in practice.
class RecordingSink : public BodySink {
 public:
  bool OnHead(int status, const Headers&) override {
    status_ = status;
    return true;
  }
  bool OnData(std::string_view chunk) override {
    data_.append(chunk);
    return data_.size() < stopAfter_;
  }
  int status_ = 0;
  std::string data_;
  size_t stopAfter_ = SIZE_MAX;
};

// Only the final reply may reach the sink, so the 307 and its body must leave no trace in it. The
// streamed body stays out of the result, and a stop by the sink counts as success with the stopped
// flag set.
TEST(TransportSink, StreamsFinalBodyAndStops) {
  LoopbackServer srv([](Exchange& ex) {
    if (ex.request().path == "/r") return ex.Reply(307, "redirect body", {{"Location", "/s"}});
    // There is no Content-Length, so the body would end only when the connection closes, and the
    // server holds it open. The sink's stop is therefore what finishes the transfer.
    ex.WriteRaw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello ");
    ex.WriteRaw("world");
    ex.HoldUntilClosed();
  });
  RecordingSink sink;
  // "hello world" is 11 bytes, so the sink stops once both writes have arrived, however they are
  // split into chunks.
  sink.stopAfter_ = 11;
  auto r = transport().Send(kiln::Context::Background(), get(srv.base() + "/r"), {.sink = &sink});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(sink.status_, 200);
  EXPECT_EQ(sink.data_, "hello world");
  EXPECT_TRUE(r->body.empty());
}

}  // namespace
}  // namespace slot::upstream
