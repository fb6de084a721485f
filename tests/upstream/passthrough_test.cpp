/*
 * Checks the client's forwarding calls against a simulated upstream, from arguments to the request
 * that arrives and back to the returned reply. A test scripts replies where it needs them, builds
 * a client from the matching configuration, makes the calls and reads the recorded requests. The
 * results follow one division: an upstream status, even 500, is returned as data, while refused
 * input, a failed token call and an oversized reply are errors. Checks on an empty journal show
 * that a refusal came before the token call as well.
 */
#include <gtest/gtest.h>

#include "upstream/client.h"
#include "upstream/fake_upstream.h"

namespace slot::upstream {
namespace {

using testing::Endpoint;
using testing::FakeUpstream;

const kiln::Context bg = kiln::Context::Background();

// Proxy hands the 307 back with its Location and body untouched. The collection and space command
// calls follow it and return the target's reply.
TEST(Passthrough, RedirectRelayedByProxyFollowedByTheOthers) {
  FakeUpstream up;
  const std::string target = "/api/qeva/v1/moved/here";
  // The target's 201 differs from the redirect's 307, so the status alone tells whether a call
  // followed it.
  up.Answer(target, 201, "target reply");
  for (std::string p : {"/api/qeva/v1/writes/x", "/api/qeva/v1/terminal/collections/c/records",
                        "/api/qeva/v1/terminal/zanto/space-commands/execute"}) {
    up.Answer(p, 307, "see there", {{"Location", target}});
  }
  Client c(up.Config());

  auto proxied = c.Proxy(bg, "POST", "/api/qeva/v1/writes/x", "", ProxyRequest{.Token = "u", .Body = "{}"});
  ASSERT_TRUE(proxied.ok()) << proxied.error().Text();
  EXPECT_EQ(proxied->Status, 307);
  EXPECT_EQ(proxied->Header.Get("Location"), target);
  EXPECT_EQ(proxied->Body, "see there");

  auto mutated = c.MutateCollection(bg, "POST", "c", "", MutationRequest{.Token = "u", .Body = "{}"});
  ASSERT_TRUE(mutated.ok()) << mutated.error().Text();
  EXPECT_EQ(mutated->Status, 201);
  EXPECT_EQ(mutated->Body, "target reply");

  auto zanto = c.ZantoSpaceCommand(bg, "execute", "u", "zanto", "ik", "rid", "{}");
  ASSERT_TRUE(zanto.ok()) << zanto.error().Text();
  EXPECT_EQ(zanto->Status, 201);
  EXPECT_EQ(up.calls().back().body, "{}");  // 307 repeats the body
}

// Compares the headers sent for an empty request with those for a filled one.
TEST(Passthrough, ProxyHeaders) {
  FakeUpstream up;
  up.Answer("/api/qeva/v1/things", 200, "ok");
  Client c(up.Config());
  struct Case {
    ProxyRequest req;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  // With nothing set, Authorization still goes out as a bare "Bearer" and the source header as an
  // empty value, while the remaining headers are left out instead of being sent blank. The second
  // case sets six values and still expects no terminal token header.
  const Case cases[] = {
      {{}, {{"Authorization", "Bearer"}, {"X-QEVA-Source", ""}},
       {"Content-Type", "Idempotency-Key", "X-Request-ID", "X-QEVA-Terminal-Token"}},
      {{"tok", "tav3", "application/json", "k1", "r1", "{}"},
       {{"Authorization", "Bearer tok"},
        {"X-QEVA-Source", "tav3"},
        {"Content-Type", "application/json"},
        {"Idempotency-Key", "k1"},
        {"X-Request-ID", "r1"}},
       {"X-QEVA-Terminal-Token"}},
  };
  for (const auto& tc : cases) {
    // The query must arrive byte for byte: "%20" is neither decoded nor turned into "+".
    auto r = c.Proxy(bg, "PATCH", "/api/qeva/v1/things", "a=1&b=%20", tc.req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto sent = up.journal().back();
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(sent.raw_query, "a=1&b=%20");
    EXPECT_EQ(sent.body, tc.req.Body);
    for (const auto& [k, v] : tc.present) EXPECT_EQ(sent.HeaderValue(k), v) << k;
    for (const auto& k : tc.absent) EXPECT_FALSE(testing::Has(sent, k)) << k;
  }
  EXPECT_EQ(up.tokenCalls(), 0);  // the user's own call carries no machine token
}

// The user's token travels in Authorization and the machine token in its own header, so one
// request carries both identities.
TEST(Passthrough, MutateCollectionPathsAndHeaders) {
  FakeUpstream up;
  up.Answer("/api/qeva/v1/terminal/collections/{c}/records", 404, "{}");
  up.Answer("/api/qeva/v1/terminal/collections/{c}/records/{id}", 404, "{}");
  Client c(up.Config());
  struct Case {
    std::string coll, id, query;
    std::string wantTarget;
  };
  // An empty id addresses the collection itself, without a trailing slash. The id "a/b" becomes
  // "a%2Fb" and so stays one path segment. The "?" appears when there is a query to carry.
  const Case cases[] = {
      {"qeva_rooms", "", "", "/api/qeva/v1/terminal/collections/qeva_rooms/records"},
      {"qeva_rooms", "r1", "expand=x", "/api/qeva/v1/terminal/collections/qeva_rooms/records/r1?expand=x"},
      {"qeva_rooms", "a/b", "", "/api/qeva/v1/terminal/collections/qeva_rooms/records/a%2Fb"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.wantTarget);
    auto r = c.MutateCollection(bg, "DELETE", tc.coll, tc.id, MutationRequest{.RawQuery = tc.query, .Token = "u"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Status, 404);  // relayed as data
    auto sent = up.calls().back();
    EXPECT_EQ(sent.target, tc.wantTarget);
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.HeaderValue("Authorization"), "Bearer u");
    EXPECT_EQ(sent.HeaderValue("X-QEVA-Terminal-Token"), up.sim.LastMachineToken());
    EXPECT_EQ(sent.HeaderValue("X-QEVA-Source"), "");
    EXPECT_FALSE(testing::Has(sent, "Content-Type"));
  }
  // Dot segments would change which path is addressed, so they are refused both as collection and
  // as id.
  for (std::string bad : {".", ".."}) {
    EXPECT_FALSE(c.MutateCollection(bg, "POST", bad, "", {}).ok());
    EXPECT_FALSE(c.MutateCollection(bg, "POST", "c", bad, {}).ok());
  }
  // The three table rows account for the three requests; the four refused calls added none.
  EXPECT_EQ(up.calls().size(), 3u);
}

// The source is matched without regard to case but forwarded as the caller wrote it, while the
// command must match exactly.
TEST(Passthrough, ZantoChecks) {
  struct Case {
    std::string source, command;
    std::string want;  // "" sent
  };
  // The source is checked first: "tav3" with the unknown command "nonsense" reports the source
  // error, not the command error.
  const Case cases[] = {
      {"ZANTO", "create-room", ""},
      {"zanto", "create-hotel", ""},
      {"zanto", "Create-Room", "空间命令无效"},
      {"zanto", "delete", "空间命令无效"},
      {"zanto", "", "空间命令无效"},
      {"tav3", "create-room", "仅Zanto可使用空间命令"},
      {"tav3", "nonsense", "仅Zanto可使用空间命令"},
      {"", "execute", "仅Zanto可使用空间命令"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.source + " " + tc.command);
    // A new upstream for each case keeps the empty journal check below free of earlier requests.
    FakeUpstream up;
    up.Answer("/api/qeva/v1/terminal/zanto/space-commands/" + tc.command, 202, "{}");
    Client c(up.Config());
    auto r = c.ZantoSpaceCommand(bg, tc.command, "", tc.source, "", "", "{}");
    if (tc.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Status, 202);
      auto sent = up.calls().back();
      // All six always present, empty values included.
      EXPECT_EQ(sent.HeaderValue("Authorization"), "Bearer");
      EXPECT_EQ(sent.HeaderValue("X-QEVA-Terminal-Token"), up.sim.LastMachineToken());
      EXPECT_EQ(sent.HeaderValue("X-QEVA-Source"), tc.source);
      EXPECT_EQ(sent.HeaderValue("Content-Type"), "application/json");
      EXPECT_EQ(sent.HeaderValue("Idempotency-Key"), "");
      EXPECT_EQ(sent.HeaderValue("X-Request-ID"), "");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), tc.want);
      // The whole journal is empty, so the refusal also came before a token was requested.
      EXPECT_TRUE(up.journal().empty());
    }
  }
}

// These calls take no user token; the machine token itself goes into Authorization.
TEST(Passthrough, MachineAndUpgradeRequests) {
  FakeUpstream up;
  up.Answer("/api/qeva/v1/iot/auth-snapshot", 200, "snap");
  up.Answer("/api/qeva/v1/iot/register", 200, "{}");
  up.Answer("/api/qeva/v1/upgrade-execution/file", 200, "bytes", {{"X-Content-SHA256", "abc"}});
  Client c(up.Config());

  auto snap = c.MachineRequest(bg, "GET", "/api/qeva/v1/iot/auth-snapshot", "device=d1", "", "");
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  EXPECT_EQ(snap->Body, "snap");
  // calls() skips the token request, so the last entry is the forwarded one.
  auto sent = up.calls().back();
  EXPECT_EQ(sent.target, "/api/qeva/v1/iot/auth-snapshot?device=d1");
  EXPECT_EQ(sent.HeaderValue("Authorization"), up.bearer());
  // An empty content type argument means no header at all, not a blank one.
  EXPECT_FALSE(testing::Has(sent, "Content-Type"));
  EXPECT_FALSE(testing::Has(sent, "X-QEVA-Source"));

  ASSERT_TRUE(c.MachineRequest(bg, "POST", "/api/qeva/v1/iot/register", "", "application/json", "{}").ok());
  EXPECT_EQ(up.calls().back().HeaderValue("Content-Type"), "application/json");

  auto file = c.UpgradeMachineRequest(bg, "file", "tav3", R"({"id":1})");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  // The reply was scripted as "X-Content-SHA256", so this also shows that header lookup ignores
  // case.
  EXPECT_EQ(file->Header.Get("x-content-sha256"), "abc");
  sent = up.calls().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.HeaderValue("Authorization"), up.bearer());
  EXPECT_EQ(sent.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(sent.HeaderValue("X-QEVA-Source"), "tav3");
  EXPECT_EQ(sent.body, R"({"id":1})");

  // Earlier calls have filled the journal, so the refusals are measured against its present size.
  const size_t before = up.journal().size();
  // The pairs try an unaccepted operation, a capitalised one, an empty source and an empty
  // operation. They share one message, so it does not tell which argument was wrong.
  for (auto [op, src] : std::vector<std::pair<std::string, std::string>>{
           {"targets", "tav3"}, {"Resolve", "tav3"}, {"cleanup", ""}, {"", "tav3"}}) {
    auto r = c.UpgradeMachineRequest(bg, op, src, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "升级执行路由或应用来源无效");
  }
  EXPECT_EQ(up.journal().size(), before);
}

// A 500 gives a successful result with the body passed on unparsed, so callers must look at Status
// themselves.
TEST(Passthrough, ErrorStatusIsData) {
  FakeUpstream up;
  up.Answer("/api/qeva/v1/terminal/identity/introspect", 500, R"({"error":{"code":"BOOM"}})");
  Client c(up.Config());
  auto r = c.MachineRequest(bg, "POST", "/api/qeva/v1/terminal/identity/introspect", "", "application/json", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Body, R"({"error":{"code":"BOOM"}})");
}

// Covers the four calls that need a machine token; Proxy is absent because it sends none. The
// token must be obtained before the request goes out, so a failed token call leaves calls() empty.
// The failed token requests themselves are filtered from that list.
TEST(Passthrough, TokenFailureSendsNothing) {
  FakeUpstream up;
  up.FailToken(503);
  Client c(up.Config());
  EXPECT_FALSE(c.MachineRequest(bg, "GET", "/api/qeva/v1/iot/auth-snapshot", "", "", "").ok());
  EXPECT_FALSE(c.MutateCollection(bg, "POST", "c", "", {}).ok());
  EXPECT_FALSE(c.ZantoSpaceCommand(bg, "execute", "u", "zanto", "", "", "{}").ok());
  EXPECT_FALSE(c.UpgradeMachineRequest(bg, "resolve", "tav3", "{}").ok());
  EXPECT_TRUE(up.calls().empty());
}

// The limit is inclusive: with 4096 configured, a body of 4096 bytes passes and 4097 fails. Both
// replies are 500s, so the size decides and not the status.
TEST(Passthrough, OverLimitIsAnError) {
  FakeUpstream up;
  up.Answer("/api/qeva/v1/big", 500, std::string(4097, 'x'));
  up.Answer("/api/qeva/v1/fits", 500, std::string(4096, 'x'));
  Client c(up.Config(4096));
  auto big = c.Proxy(bg, "GET", "/api/qeva/v1/big", "", {});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "QEVA响应超过上限");
  auto fits = c.Proxy(bg, "GET", "/api/qeva/v1/fits", "", {});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->Body.size(), 4096u);
}

// The path that passed the checks must also be the path on the wire, which is why accepted cases
// compare the exact target.
TEST(Passthrough, ForwardedPathsAreCheckedAndSentAsChecked) {
  struct Case {
    std::string path;
    std::string query;
    std::optional<std::string> wantTarget;  // nothing: refused
  };
  // A space becomes "%20", "%7e" becomes a plain "~", and "é" becomes its UTF-8 bytes "%C3%A9".
  // "%2F" stays encoded, since decoding it would add a path separator. The refused rows cover dot
  // segments, encoded ones included, empty segments, a trailing slash, paths outside the prefix,
  // control characters, broken escapes, and a "#" or line break in the query.
  const Case cases[] = {
      {"/api/qeva/v1/things/a b", "", "/api/qeva/v1/things/a%20b"},
      {"/api/qeva/v1/things/x%2Fy", "", "/api/qeva/v1/things/x%2Fy"},
      {"/api/qeva/v1/things/%7euser", "", "/api/qeva/v1/things/~user"},
      {"/api/qeva/v1/things", "q=a b&r=é", "/api/qeva/v1/things?q=a%20b&r=%C3%A9"},
      {"/api/qeva/v1/../admin", "", std::nullopt},
      {"/api/qeva/v1/./x", "", std::nullopt},
      {"/api/qeva/v1/%2e%2E/x", "", std::nullopt},
      {"/api/qeva/v1//x", "", std::nullopt},
      {"/api/qeva/v1/x/", "", std::nullopt},
      {"/api/qeva/v1/", "", std::nullopt},
      {"/api/other/x", "", std::nullopt},
      {"api/qeva/v1/x", "", std::nullopt},
      {"/api/qeva/v1/a%0Ab", "", std::nullopt},
      {"/api/qeva/v1/a\tb", "", std::nullopt},
      {"/api/qeva/v1/a%zz", "", std::nullopt},
      {"/api/qeva/v1/x", "a=1#frag", std::nullopt},
      {"/api/qeva/v1/x", "a=\r\n", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + "?" + tc.query);
    FakeUpstream up;
    // No reply is scripted. An upstream status counts as data, so ok() below speaks for the path
    // check and not for the reply.
    Client c(up.Config());
    // Both calls get the same input, because user and machine requests must obey the same path
    // rules.
    auto p = c.Proxy(bg, "GET", tc.path, tc.query, {});
    auto m = c.MachineRequest(bg, "GET", tc.path, tc.query, "", "");
    if (tc.wantTarget) {
      ASSERT_TRUE(p.ok()) << p.error().Text();
      ASSERT_TRUE(m.ok()) << m.error().Text();
      // One request from each call, in call order; the machine call's token request is not
      // counted.
      ASSERT_EQ(up.calls().size(), 2u);
      EXPECT_EQ(up.calls()[0].target, *tc.wantTarget);
      EXPECT_EQ(up.calls()[1].target, *tc.wantTarget);
    } else {
      EXPECT_FALSE(p.ok());
      EXPECT_FALSE(m.ok());
      EXPECT_TRUE(up.journal().empty());
    }
  }
}

// A line break in a value could start a header of its own, as "X-Admin: 1" would here. Each call
// puts the bad character into a different argument.
TEST(Passthrough, HeaderValuesWithLineBreaksAreRefused) {
  FakeUpstream up;
  Client c(up.Config());
  EXPECT_FALSE(c.Proxy(bg, "POST", "/api/qeva/v1/x", "", ProxyRequest{.Source = "tav3\r\nX-Admin: 1"}).ok());
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end after "a".
  EXPECT_FALSE(c.Proxy(bg, "POST", "/api/qeva/v1/x", "", ProxyRequest{.Token = std::string("a\0b", 3)}).ok());
  EXPECT_FALSE(c.Proxy(bg, "POST", "/api/qeva/v1/x", "", ProxyRequest{.RequestID = "r\n"}).ok());
  EXPECT_FALSE(c.ZantoSpaceCommand(bg, "execute", "u", "zanto", "k\r", "", "{}").ok());
  EXPECT_FALSE(c.MachineRequest(bg, "POST", "/api/qeva/v1/x", "", "text/plain\n", "").ok());
  // Uses calls() and not journal(), so the test leaves open whether a token was fetched before the
  // refusal.
  EXPECT_TRUE(up.calls().empty());
}

}  // namespace
}  // namespace slot::upstream
