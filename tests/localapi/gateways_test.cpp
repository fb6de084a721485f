/*
 * Drives two forwarding gateways, their permit pool and the infrared routes against a simulated
 * upstream. Most tests script the upstream's reply with AnswerAll, send a request through the rig,
 * and then look at both the reply and the list of requests that the upstream received, which a
 * refusal must leave empty. The gateways forward the caller's own bearer token, while the infrared
 * routes exchange a session token for the upstream's. The replica's trigger count shows whether a
 * call asked for a sync pass.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "localapi/gateways.h"
#include "partner_rig.h"

namespace slot::localapi::testing {
namespace {

constexpr std::string_view kAssets = "/api/slot/v1/upgrade-assets";
constexpr std::string_view kLoops = "/api/slot/v1/zanto-loop-configurations";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The path is what follows the gateway's prefix. The match is exact: method and path are
// case-sensitive, a trailing slash or an extra segment fails, and .. is no identifier. The rows
// with a trailing newline guard against a pattern whose end anchor would match before it. The loop
// gateway's room type must be digits, so 12 passes and 12a does not.
TEST(GatewayAllowList, Table) {
  struct Case {
    bool loop;  // which gateway
    std::string method;
    std::string rest;
    bool allowed;
  };
  const Case cases[] = {
      {false, "GET", "/hotels", true},
      {false, "GET", "/artifacts", true},
      {false, "GET", "/room-types", true},
      {false, "POST", "/artifacts", true},
      {false, "POST", "/artifacts/resolve", true},
      {false, "POST", "/auth/client-token", true},
      {false, "POST", "/upgrade-execution/targets", true},
      {false, "GET", "/artifacts/abc_1-2", true},
      {false, "POST", "/artifacts/a1/assign", true},
      {false, "GET", "/admin/jobs/job-7", true},
      {false, "GET", "/upgrade-files/f_1/download", true},
      {false, "GET", "/artifacts/abc/def", false},
      {false, "GET", "/hotels/", false},
      {false, "POST", "/hotels", false},
      {false, "get", "/hotels", false},
      {false, "GET", "/Hotels", false},
      {false, "GET", "/artifacts/abc\n", false},
      {false, "GET", "/artifacts/..", false},
      {false, "GET", "/artifacts/", false},
      {false, "GET", "/artifacts/a1/assign", false},
      {false, "POST", "/artifacts/resolve/", false},
      {false, "GET", "/auth/client-token", false},
      {false, "GET", "/upgrade-files/f1/download/x", false},
      {false, "GET", "", false},
      {true, "PUT", "/hotels/h1/trulo-room-types/12", true},
      {true, "GET", "/hotels/h1/trulo-room-types/12", true},
      {true, "PUT", "/hotels/h1/trulo-room-types/12a", false},
      {true, "POST", "/hotels/h1/trulo-room-types/12", false},
      {true, "PUT", "/hotels/h1/trulo-room-types/12/", false},
      {true, "PUT", "/hotels/h1/trulo-room-types/12\n", false},
      {true, "GET", "/hotels/../trulo-room-types/1", false},
      {true, "GET", "/operations/op-1", true},
      {true, "PUT", "/operations/op-1", false},
      {true, "GET", "/operations/op-1\n", false},
      {true, "POST", "/auth/client-token", true},
      {true, "GET", "/auth/client-token", false},
      {true, "GET", "/hotels", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.loop ? "loop " : "assets ") + c.method + " " + c.rest);
    EXPECT_EQ(c.loop ? zantoLoopGatewayAllowed(c.method, c.rest) : artifactGatewayAllowed(c.method, c.rest), c.allowed);
  }
}

// The same kind of refusals through the real router, where the path arrives percent-encoded: %0A
// is a line break, %2e%2e is .. and %2F is a slash inside a segment.
TEST(GatewayAllowList, RefusedPathsNeverReachTheUpstream) {
  const std::string targets[] = {
      std::string(kAssets) + "/artifacts/abc%0A", std::string(kAssets) + "/artifacts/abc/def",
      std::string(kAssets) + "/hotels/",           std::string(kAssets) + "/artifacts/%2e%2e",
      std::string(kAssets) + "/artifacts/a%2Fb",   std::string(kLoops) + "/operations/op%0A",
  };
  Rig h;
  // The upstream would answer any of these calls, so a path that slipped through would show in its
  // request list.
  AnswerAll(h, sim::Response::Data("{}"));
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    auto r = h.Do("GET", t, "", Bearer("caller", {{"X-QEVA-Source", "zanto"}}));
    // The test does not fix whether the answer is 400 or 404, and it compares the code only where
    // a 404 has one.
    EXPECT_TRUE(r.status == 404 || r.status == 400) << r.status;
    if (r.status == 404 && !Code(r).empty()) {
      EXPECT_EQ(Code(r), "NOT_FOUND");
    }
  }
  auto post = h.Do("POST", std::string(kAssets) + "/hotels", "", Bearer("caller", {{"X-QEVA-Source", "app"}}));
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(Message(post), "不支持的升级文件操作");
  auto loop = h.Do("POST", std::string(kLoops) + "/hotels/h1/trulo-room-types/12", "",
                   Bearer("caller", {{"X-QEVA-Source", "zanto"}}));
  EXPECT_EQ(loop.status, 404);
  EXPECT_EQ(Message(loop), "不支持的回路配置操作");
  EXPECT_TRUE(h.up.Requests().empty());
}

TEST(GatewayOrder, SourceAndBearer) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    std::string code;
    std::string sentSource;         // checked when the call went out
    std::string sentAuthorization;  // likewise
  };
  const std::string longest(64, 's');
  // The source is trimmed and, on the loop gateway, compared without regard to case, yet it is
  // forwarded in the caller's spelling. On the assets gateway 64 bytes pass and 65 do not. The
  // client token route demands no bearer: it puts "Bearer " before the Authorization it was given,
  // so Basic abc becomes Bearer Basic abc. With both headers missing the answer is 400, not 401,
  // which fixes the order of the two checks.
  const Case cases[] = {
      {"loop source in any case, trimmed, sent as written", "GET", std::string(kLoops) + "/operations/op1",
       {{"X-QEVA-Source", " ZANTO "}, {"Authorization", "Bearer t1"}}, 200, "", "ZANTO", "Bearer t1"},
      {"loop source of another app", "GET", std::string(kLoops) + "/operations/op1",
       {{"X-QEVA-Source", "zanto2"}, {"Authorization", "Bearer t1"}}, 400, "APP_SOURCE_REQUIRED", "", ""},
      {"loop source missing", "GET", std::string(kLoops) + "/operations/op1", {{"Authorization", "Bearer t1"}}, 400,
       "APP_SOURCE_REQUIRED", "", ""},
      {"assets source of 64 bytes", "GET", std::string(kAssets) + "/hotels",
       {{"X-QEVA-Source", longest}, {"Authorization", "Bearer t1"}}, 200, "", longest, "Bearer t1"},
      {"assets source of 65 bytes", "GET", std::string(kAssets) + "/hotels",
       {{"X-QEVA-Source", longest + "s"}, {"Authorization", "Bearer t1"}}, 400, "APP_SOURCE_REQUIRED", "", ""},
      {"assets source blank", "GET", std::string(kAssets) + "/hotels",
       {{"X-QEVA-Source", "   "}, {"Authorization", "Bearer t1"}}, 400, "APP_SOURCE_REQUIRED", "", ""},
      {"no Authorization", "GET", std::string(kAssets) + "/hotels", {{"X-QEVA-Source", "app"}}, 401, "UNAUTHORIZED",
       "", ""},
      {"empty bearer", "GET", std::string(kAssets) + "/hotels",
       {{"X-QEVA-Source", "app"}, {"Authorization", "Bearer "}}, 401, "UNAUTHORIZED", "", ""},
      {"lower-case scheme", "GET", std::string(kAssets) + "/hotels",
       {{"X-QEVA-Source", "app"}, {"Authorization", "bearer t1"}}, 401, "UNAUTHORIZED", "", ""},
      {"client token without Authorization", "POST", std::string(kAssets) + "/auth/client-token",
       {{"X-QEVA-Source", "app"}}, 200, "", "app", "Bearer"},  // the blank after it is optional white space on the wire
      {"client token passes another scheme whole", "POST", std::string(kLoops) + "/auth/client-token",
       {{"X-QEVA-Source", "zanto"}, {"Authorization", "Basic abc"}}, 200, "", "zanto", "Bearer Basic abc"},
      {"the source is checked before the bearer", "GET", std::string(kAssets) + "/hotels", {}, 400,
       "APP_SOURCE_REQUIRED", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    AnswerAll(h, sim::Response::Data("{}"));
    auto r = h.Do(c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    auto sent = h.up.Requests();
    if (c.status != 200) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].HeaderValue("X-QEVA-Source"), c.sentSource);
    EXPECT_EQ(sent[0].HeaderValue("Authorization"), c.sentAuthorization);
    EXPECT_FALSE(sent[0].HeaderValue("X-QEVA-Terminal-Token").has_value());
  }
}

TEST(GatewayOrder, BodyCapsAtTheirBoundaries) {
  struct Case {
    std::string target;
    std::string source;
    size_t size;
    int status;
  };
  // The caps are 8192 bytes for a client token and 2097152 (2 MiB) for a loop write; one byte more
  // gives 413. An artifact body of 2097153 bytes passes, so the loop's limit does not apply to it.
  const Case cases[] = {
      {std::string(kAssets) + "/auth/client-token", "app", 8192, 200},
      {std::string(kAssets) + "/auth/client-token", "app", 8193, 413},
      {std::string(kLoops) + "/auth/client-token", "zanto", 8193, 413},
      {std::string(kLoops) + "/hotels/h1/trulo-room-types/3", "zanto", 2097152, 200},
      {std::string(kLoops) + "/hotels/h1/trulo-room-types/3", "zanto", 2097153, 413},
      {std::string(kAssets) + "/artifacts", "app", 2097153, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    Rig h;
    AnswerAll(h, sim::Response::Data("{}"));
    // Among these targets only the room type path contains this text, and it accepts PUT but not
    // POST.
    const std::string method = c.target.find("trulo") != std::string::npos ? "PUT" : "POST";
    auto r = h.Do(method, c.target, std::string(c.size, 'b'), Bearer("t1", {{"X-QEVA-Source", c.source}}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(Code(r), "REQUEST_TOO_LARGE");
      EXPECT_EQ(Message(r), "请求体超过限制");
      EXPECT_TRUE(h.up.Requests().empty());
    } else {
      ASSERT_EQ(h.up.Requests().size(), 1u);
      EXPECT_EQ(h.up.Requests()[0].body.size(), c.size);
    }
  }
}

TEST(GatewayOrder, ForwardsRelaysAndRequestsPasses) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    int upstreamStatus;
    std::string sentTarget;
    int status;  // of the reply
    std::string code;
    int triggers;
  };
  // A sync pass is asked for when a write succeeds: the 200 for resolve and the 201 for the loop
  // PUT count one each, while reads, client tokens, and error or redirect replies count none. The
  // forwarded target swaps the local prefix for the upstream's, and the query keeps its encoding,
  // so a%20b is not decoded. The loop gateway has its own upstream prefix except for the client
  // token, which both gateways send to the same path.
  const Case cases[] = {
      {"resolve answered 200 asks for a pass", "POST", std::string(kAssets) + "/artifacts/resolve?dry=1&x=a%20b", 200,
       "/api/qeva/v1/artifacts/resolve?dry=1&x=a%20b", 200, "", 1},
      {"a read asks for none", "GET", std::string(kAssets) + "/artifacts/a1", 200, "/api/qeva/v1/artifacts/a1", 200, "",
       0},
      {"a refused write asks for none", "POST", std::string(kAssets) + "/artifacts", 409, "/api/qeva/v1/artifacts", 409,
       "", 0},
      {"a client token asks for none", "POST", std::string(kAssets) + "/auth/client-token", 200,
       "/api/qeva/v1/auth/client-token", 200, "", 0},
      {"loop write asks for a pass", "PUT", std::string(kLoops) + "/hotels/h1/trulo-room-types/12", 201,
       "/api/qeva/v1/zanto-loop-configurations/hotels/h1/trulo-room-types/12", 201, "", 1},
      {"loop read asks for none", "GET", std::string(kLoops) + "/operations/op-9", 200,
       "/api/qeva/v1/zanto-loop-configurations/operations/op-9", 200, "", 0},
      {"loop client token goes to the shared path", "POST", std::string(kLoops) + "/auth/client-token", 200,
       "/api/qeva/v1/auth/client-token", 200, "", 0},
      {"404 relayed", "GET", std::string(kAssets) + "/hotels", 404, "/api/qeva/v1/hotels", 404, "", 0},
      {"500 relayed", "POST", std::string(kAssets) + "/artifacts", 500, "/api/qeva/v1/artifacts", 500, "", 0},
      {"a redirect is refused", "POST", std::string(kAssets) + "/artifacts", 302, "/api/qeva/v1/artifacts", 502,
       "INVALID_REDIRECT", 0},
      {"a loop redirect is refused", "PUT", std::string(kLoops) + "/hotels/h1/trulo-room-types/1", 307,
       "/api/qeva/v1/zanto-loop-configurations/hotels/h1/trulo-room-types/1", 502, "INVALID_REDIRECT", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    sim::Response reply;
    reply.status = c.upstreamStatus;
    reply.body = "upstream body " + std::to_string(c.upstreamStatus);
    // A mix that the relay has to sort: an empty header, a repeated one, two that must not come
    // through, and a Location. The set compared below lists what survives.
    reply.headers = {{"Content-Type", "application/octet-stream"},
                     {"Content-Disposition", "attachment; filename=a.bin"},
                     {"X-Content-SHA256", "abc123"},
                     {"Location", "https://elsewhere.invalid/x"},
                     {"Retry-After", ""},
                     {"X-QEVA-Job-Reused", "true"},
                     {"X-QEVA-Job-Reused", "second"},
                     {"Set-Cookie", "a=b"},
                     {"X-QEVA-Sync-State", "pending"}};
    AnswerAll(h, reply);
    // The loop gateway refuses a foreign source name, so the header has to follow the target.
    const std::string source = c.target.find(kLoops) == 0 ? "zanto" : "upgrader";
    auto r = h.Do(c.method, c.target, "payload",
                  Bearer("caller-token", {{"X-QEVA-Source", source},
                                          {"Content-Type", "application/json"},
                                          {"Idempotency-Key", "idem-1"}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(h.replica.triggers, c.triggers);
    auto sent = h.up.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].target, c.sentTarget);
    EXPECT_EQ(sent[0].body, "payload");
    EXPECT_EQ(sent[0].HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].HeaderValue("Idempotency-Key"), "idem-1");
    // The id sent upstream is the one given to the caller, so a call can be traced on both sides.
    EXPECT_EQ(sent[0].HeaderValue("X-Request-ID"), std::string(r.headers.Get("X-Request-ID")));
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
      EXPECT_EQ(Message(r), source == "zanto" ? "回路配置服务不允许重定向" : "升级文件服务不允许重定向");
      EXPECT_FALSE(r.headers.Has("Location"));
      continue;
    }
    EXPECT_EQ(r.body, reply.body);
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers.All()) names.insert(k);
    // Comparing the whole set makes an extra header fail too. The empty Retry-After, Set-Cookie
    // and X-QEVA-Sync-State are gone, and of the two X-QEVA-Job-Reused values the first is kept.
    // Location passes here because the status is no redirect.
    EXPECT_EQ(names, (std::set<std::string>{"Cache-Control", "Content-Disposition", "Content-Type", "Location",
                                            "X-Content-SHA256", "X-QEVA-Job-Reused", "X-Request-ID"}));
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.headers.Get("X-QEVA-Job-Reused"), "true");
    EXPECT_EQ(r.headers.Get("Location"), "https://elsewhere.invalid/x");
  }
}

// Two ways for a call to fail: a reply one byte over 1 MiB, and an upstream that is no longer
// there. Both give 502 with the message of the gateway that was called, and neither asks for a
// sync pass.
TEST(GatewayOrder, UpstreamFailureIs502) {
  Rig h;
  sim::Response huge;
  huge.body = std::string((1 << 20) + 1, 'x');  // over the client's reply cap
  AnswerAll(h, huge);
  auto r = h.Do("GET", std::string(kAssets) + "/hotels", "", Bearer("t", {{"X-QEVA-Source", "app"}}));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "QEVA_UNAVAILABLE");
  EXPECT_EQ(Message(r), "升级文件服务暂不可用");
  h.up.Stop();
  auto down = h.Do("GET", std::string(kLoops) + "/operations/o1", "", Bearer("t", {{"X-QEVA-Source", "zanto"}}));
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(Message(down), "回路配置服务暂不可用");
  EXPECT_EQ(h.replica.triggers, 0);
}

// Requests on their own threads; each finishes with its reply.
class Concurrent {
 public:
  explicit Concurrent(Rig& h) : h_(h) {}
  // Joining is needed because destroying a std::thread that is still joinable ends the program.
  // After an explicit Wait() both lists are empty and this does nothing.
  ~Concurrent() { Wait(); }
  void Start(std::string method, std::string target, std::string source,
             kiln::Context ctx = kiln::Context::Background()) {
    // A promise cannot be copied, so it is shared with the thread, which still needs it after
    // Start has returned. Its future goes into replies_ at once, so index i means the i-th call of
    // Start.
    auto p = std::make_shared<std::promise<kiln::http::InProcessReply>>();
    replies_.push_back(p->get_future());
    threads_.emplace_back([this, p, method, target, source, ctx] {
      kiln::http::InProcessRequest r;
      r.method = method;
      r.target = target;
      r.headers = Bearer("t", {{"X-QEVA-Source", source}});
      r.ctx = ctx;
      p->set_value(kiln::http::ServeInProcess(h_.router, r));
    });
  }
  // Blocks until the i-th exchange has its reply.
  void WaitFor(size_t i) { replies_.at(i).wait(); }
  // Returns the statuses in the order of Start, not of completion. get() works only once per
  // future, so both lists are cleared, and a second call returns an empty vector. WaitFor uses
  // wait(), which leaves the result in place for this.
  std::vector<int> Wait() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::vector<int> out;
    for (auto& f : replies_) out.push_back(f.get().status);
    replies_.clear();
    return out;
  }

 private:
  Rig& h_;
  std::vector<std::thread> threads_;
  std::vector<std::future<kiln::http::InProcessReply>> replies_;
};

// Checks that the assets gateway carries four calls at a time, apart from the loop gateway, that a
// fifth is refused rather than queued, and that permits come back after success, cancellation and
// a dropped connection.
TEST(GatewayPermits, AFifthRequestIsTurnedAwayAtOnceWhileTheOtherGatewayServes) {
  Rig h;
  AnswerAll(h, sim::Response::Data("{}"));
  const std::string held = std::string(kAssets) + "/hotels";

  // Calls to the hotels path stop at the gate until it is released. Old rules are cleared first,
  // so that a round uses only its own gate.
  auto hold = [&](std::shared_ptr<sim::Gate> gate) {
    h.up.ClearFaults();
    sim::FaultRule rule;
    rule.path_prefix = "/api/qeva/v1/hotels";
    rule.fault.gate = std::move(gate);
    h.up.AddFault(rule);
  };

  // Round one: four held; the fifth is refused without a call; the loop gateway still serves.
  auto gate = std::make_shared<sim::Gate>();
  hold(gate);
  {
    Concurrent c(h);
    for (int i = 0; i < 4; ++i) c.Start("GET", held, "app");
    // Once four calls have reached the upstream, the permits are surely taken. Without this wait
    // the fifth call could win one, and the test would depend on timing.
    ASSERT_TRUE(gate->WaitArrived(4));
    auto fifth = h.Do("GET", held, "", Bearer("t", {{"X-QEVA-Source", "app"}}));
    EXPECT_EQ(fifth.status, 429);
    EXPECT_EQ(Code(fifth), "BUSY");
    EXPECT_EQ(Message(fifth), "升级文件服务繁忙");
    auto other = h.Do("GET", std::string(kLoops) + "/operations/o1", "", Bearer("t", {{"X-QEVA-Source", "zanto"}}));
    EXPECT_EQ(other.status, 200);
    // Release has to come before Wait(), which joins threads that are blocked at the gate.
    gate->Release();
    EXPECT_EQ(c.Wait(), (std::vector<int>{200, 200, 200, 200}));
  }
  // Had the fifth call gone out, the gate would have counted five.
  EXPECT_EQ(gate->Arrived(), 4u);

  // Round two: four held again (so all four came back); one client leaves and one exchange fails.
  gate = std::make_shared<sim::Gate>();
  hold(gate);
  // Added after hold(), which clears the rules. This path is cut off rather than held, so its call
  // takes a permit and then fails.
  sim::FaultRule cut;
  cut.path_prefix = "/api/qeva/v1/artifacts";
  cut.fault.drop = true;
  h.up.AddFault(cut);
  {
    Concurrent c(h);
    auto leaving = kiln::Context::Background().WithCancel();
    // Call 0 carries the context that is cancelled; calls 1 and 2 stay at the gate until it opens,
    // and call 3 below is the one that is cut off. The indexes into statuses follow this order.
    for (int i = 0; i < 3; ++i) c.Start("GET", held, "app", i == 0 ? leaving.ctx : kiln::Context::Background());
    c.Start("GET", std::string(kAssets) + "/artifacts", "app");
    ASSERT_TRUE(gate->WaitArrived(3));
    leaving.cancel();
    // The leaving exchange ends on its own cancellation, not on the upstream's late reply.
    c.WaitFor(0);
    gate->Release();
    auto statuses = c.Wait();
    EXPECT_EQ(statuses[0], 502);
    EXPECT_EQ(statuses[3], 502);
  }

  // Round three: every permit is free again, and still no more than four.
  gate = std::make_shared<sim::Gate>();
  hold(gate);
  {
    Concurrent c(h);
    for (int i = 0; i < 4; ++i) c.Start("GET", held, "app");
    // If the cancelled or the dropped call had kept its permit, fewer than four could arrive and
    // this wait would fail.
    ASSERT_TRUE(gate->WaitArrived(4));
    EXPECT_EQ(h.Do("GET", held, "", Bearer("t", {{"X-QEVA-Source", "app"}})).status, 429);
    gate->Release();
    EXPECT_EQ(c.Wait(), (std::vector<int>{200, 200, 200, 200}));
  }
}

// A taken permit is a handle that can be copied, and it goes back to the pool when its last copy
// is gone. Free() therefore stays 0 while the copy lives, becomes 1 once that is reset, and 2
// after b. A take from an empty pool gives a handle that tests false instead of waiting.
TEST(GatewayPermits, PoolCountsTakesAndReturns) {
  PermitPool pool(2);
  auto a = pool.TryTake();
  auto b = pool.TryTake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.TryTake());
  auto copy = a;
  a.reset();
  EXPECT_EQ(pool.Free(), 0);  // a copy still holds it
  copy.reset();
  EXPECT_EQ(pool.Free(), 1);
  b.reset();
  EXPECT_EQ(pool.Free(), 2);
}

// ---- infrared ----

constexpr std::string_view kInfraredPaths[] = {
    "/api/qeva/v1/infrared/types",
    "/api/qeva/v1/infrared/brands",
    "/api/qeva/v1/infrared/models/suggestions",
    "/api/qeva/v1/infrared/candidates",
    "/api/qeva/v1/infrared/code-versions/cv1",
    "/api/qeva/v1/infrared/code-versions/cv1/commands",
    "/api/qeva/v1/infrared/code-versions/cv1/raw",
    "/api/qeva/v1/room-types/rt1/infrared-bindings",
};

// All four session faults give the same answer, so a caller cannot tell an expired session from
// one that belongs to somebody else.
TEST(Infrared, SessionRefusalsSendNothing) {
  struct Case {
    std::string name;
    SessionState state;
  };
  const Case cases[] = {{"no session", SessionState::kMissing},
                        {"expired", SessionState::kExpired},
                        {"another user's", SessionState::kOtherUser},
                        {"undecryptable", SessionState::kUndecryptable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    AnswerAll(h, sim::Response::Data("{}"));
    SignIn s = SignInAs(h, kUser, kApp, c.state);
    auto r = h.Do("GET", "/api/qeva/v1/infrared/types", "", Bearer(s.token));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Code(r), "SESSION_INVALID");
    EXPECT_EQ(Message(r), "登录会话不存在或已过期");
    EXPECT_TRUE(h.up.Requests().empty());
  }
  Rig h;
  // Without any token the refusal has a code of its own, AUTH_REQUIRED instead of SESSION_INVALID.
  auto r = h.Do("GET", "/api/qeva/v1/infrared/brands");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Code(r), "AUTH_REQUIRED");
}

TEST(Infrared, ForwardsEachRouteOnItsOwnPath) {
  Rig h;
  AnswerAll(h, sim::Response::Data("{}"));
  SignIn s = SignInAs(h, kUser, kApp);
  for (std::string_view path : kInfraredPaths) {
    SCOPED_TRACE(path);
    h.up.ClearRequests();
    auto r = h.Do("GET", std::string(path) + "?brand=a%20b&x=1", "", Bearer(s.token));
    EXPECT_EQ(r.status, 200) << r.body;
    auto sent = h.up.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, std::string(path) + "?brand=a%20b&x=1");
    // The caller's token stands for the local session. The upstream gets the token that belongs to
    // that session, and a source header that the caller did not send.
    EXPECT_EQ(sent[0].HeaderValue("Authorization"), "Bearer " + s.upstreamToken);
    EXPECT_EQ(sent[0].HeaderValue("X-QEVA-Source"), std::string(kApp));
    EXPECT_FALSE(sent[0].HeaderValue("Idempotency-Key").has_value());
  }
  EXPECT_EQ(h.replica.triggers, 0);
}

TEST(Infrared, RelaysAnyStatusWithItsOwnHeaderSet) {
  struct Case {
    std::string name;
    int status;
    std::vector<sim::Header> headers;
    std::vector<std::pair<std::string, std::string>> want;  // besides Cache-Control
  };
  // Unlike the two gateways, these routes relay a redirect's status and body and only drop its
  // Location. They also let the upstream's request id and Retry-After through, the latter only if
  // it has a value.
  const Case cases[] = {
      {"a redirect without its Location", 302,
       {{"Location", "https://elsewhere.invalid/"}, {"Content-Type", "text/html"}},
       {{"Content-Type", "text/html"}}},
      {"the upstream request id replaces the local one", 200,
       {{"X-Request-ID", "upstream-request-1"}, {"Retry-After", "3"}, {"Set-Cookie", "a=b"}},
       {{"X-Request-ID", "upstream-request-1"}, {"Retry-After", "3"}}},
      {"an empty Retry-After is not relayed", 503, {{"Retry-After", ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig h;
    sim::Response reply;
    reply.status = c.status;
    reply.headers = c.headers;
    reply.body = "codes";
    AnswerAll(h, reply);
    SignIn s = SignInAs(h, kUser, kApp);
    auto r = h.Do("POST", "/api/qeva/v1/infrared/code-versions/cv1/delivery-preview", R"({"x":1})",
                  Bearer(s.token, {{"Content-Type", "application/json"}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "codes");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(r.headers.Has("Location"));
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
    for (const auto& [k, v] : c.want) EXPECT_EQ(r.headers.Get(k), v) << k;
    // The want list can only name headers that must be present, so the dropped Retry-After needs a
    // check of its own.
    if (c.want.empty()) {
      EXPECT_FALSE(r.headers.Has("Retry-After"));
    }
    ASSERT_EQ(h.up.Requests().size(), 1u);
    EXPECT_EQ(h.up.Requests()[0].HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(h.up.Requests()[0].body, R"({"x":1})");
    // Not even a delivery preview asks for a sync pass.
    EXPECT_EQ(h.replica.triggers, 0);
  }
}

TEST(Infrared, TheForwardedPathIsBuiltFromTheRoute) {
  struct Case {
    std::string target;
    std::string sent;  // empty: refused with nothing sent
  };
  // A path segment is decoded and encoded again, so %61bc goes out as abc, while an encoded slash
  // stays %2F and does not split the segment. A segment that is . or .. is refused, and %2e%2e
  // counts as the latter.
  const Case cases[] = {
      {"/api/qeva/v1/infrared/code-versions/a%2Fb/commands", "/api/qeva/v1/infrared/code-versions/a%2Fb/commands"},
      {"/api/qeva/v1/infrared/code-versions/%61bc", "/api/qeva/v1/infrared/code-versions/abc"},
      {"/api/qeva/v1/infrared/code-versions/a%20b/raw", "/api/qeva/v1/infrared/code-versions/a%20b/raw"},
      {"/api/qeva/v1/infrared/code-versions/%2e%2e/raw", ""},
      {"/api/qeva/v1/infrared/code-versions/../raw", ""},
      {"/api/qeva/v1/infrared/code-versions/./raw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Rig h;
    AnswerAll(h, sim::Response::Data("{}"));
    SignIn s = SignInAs(h, kUser, kApp);
    auto r = h.Do("GET", c.target, "", Bearer(s.token));
    if (c.sent.empty()) {
      // The test does not fix which 4xx it is, only that the request is refused and nothing is
      // sent.
      EXPECT_GE(r.status, 400);
      EXPECT_LT(r.status, 500);
      EXPECT_TRUE(h.up.Requests().empty());
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(h.up.Requests().size(), 1u);
    EXPECT_EQ(h.up.Requests()[0].target, c.sent);
  }
}

TEST(Infrared, BodyCapAndUpstreamFailure) {
  Rig h;
  AnswerAll(h, sim::Response::Data("{}"));
  SignIn s = SignInAs(h, kUser, kApp);
  const std::string preview = "/api/qeva/v1/infrared/code-versions/cv1/delivery-preview";
  // The cap is 65536 bytes (64 KiB), which still passes; one byte more is refused without reaching
  // the upstream.
  EXPECT_EQ(h.Do("POST", preview, std::string(65536, 'a'), Bearer(s.token)).status, 200);
  auto over = h.Do("POST", preview, std::string(65537, 'a'), Bearer(s.token));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(Code(over), "REQUEST_TOO_LARGE");
  EXPECT_EQ(h.up.Requests().size(), 1u);
  h.up.Stop();
  auto down = h.Do("GET", "/api/qeva/v1/infrared/types", "", Bearer(s.token));
  EXPECT_EQ(down.status, 502);
  // These routes have their own failure code, where the gateways answer QEVA_UNAVAILABLE.
  EXPECT_EQ(Code(down), "QEVA_READ_FAILED");
  EXPECT_EQ(Message(down), "码库读取失败");
}

}  // namespace
}  // namespace slot::localapi::testing
