/*
 * Drives a Client against a FakeUpstream and checks both what the caller gets back and what went
 * over the wire. A test scripts the upstream first, with canned answers, held replies or token
 * settings, then builds the client from up.Config(), makes its calls and reads the record
 * afterwards. journal() includes the token request, while calls() leaves it out and tokenCalls()
 * counts it, so a check that nothing at all was sent has to use journal(). The error text test is
 * the exception: it calls MakeHTTPError directly and needs no upstream.
 */
#include "upstream/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <thread>

#include "kiln/core/utf8.h"
#include "upstream/fake_upstream.h"

namespace slot::upstream {
namespace {

using testing::Endpoint;
using testing::FakeUpstream;
using namespace std::chrono_literals;

// Passed by the tests that do not cancel; the cancellation test derives its own cancellable
// context from it.
const kiln::Context bg = kiln::Context::Background();

// A steady clock that only moves when the test moves it.
struct StepClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  // The returned options capture a pointer to this clock, so the clock must outlive the client.
  // Declaring it before the client is enough, because locals are destroyed in reverse order.
  ClientOptions Options() {
    return ClientOptions{.now = [this] { return t; }};
  }
};

// A first call with no cached token makes two requests in a fixed order: the token POST, which
// carries the credentials in its body and no Authorization header, then the versions request with
// the bearer token just obtained.
TEST(ClientToken, RequestShape) {
  FakeUpstream up;
  up.sim.SetManifestVersion(3);
  Client c(up.Config());
  auto v = c.FetchVersions(bg);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->ManifestVersion, 3);
  auto j = up.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].method, "POST");
  // Compared as exact text, so the key order and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(j[0].body, R"({"client_id":")" + up.sim.ClientID() + R"(","client_secret":")" + up.sim.ClientSecret() + R"("})");
  EXPECT_EQ(j[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_FALSE(testing::Has(j[0], "Authorization"));
  EXPECT_EQ(j[1].HeaderValue("Authorization"), up.bearer());
}

// Eight calls that overlap while no token is cached must share one token request, and each must
// still send its own versions request with that token.
TEST(ClientToken, SingleFlightAcrossThreads) {
  FakeUpstream up;
  // The token reply is held until every thread has started its call, so the calls overlap.
  auto gate = up.sim.Hold(Endpoint::kClientToken);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::thread releaser([&] {
    // The order matters: first the token request has to be at the gate, then all eight threads
    // have to be counted, and then the reply is let go. With an earlier release, a late thread
    // could find the token already cached, and the overlap would no longer be tested.
    ASSERT_TRUE(gate->WaitArrived(1));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 8; });
    gate->Release();
  });
  Client c(up.Config());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      {
        // The count is raised under the same mutex the releaser waits with, so the releaser cannot
        // miss the change between testing its condition and going to sleep.
        std::lock_guard lock(mu);
        ++started;
      }
      cv.notify_all();
      if (c.FetchVersions(bg).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  releaser.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(up.tokenCalls(), 1);
  // Sharing covers the token alone: eight callers still mean eight versions requests.
  EXPECT_EQ(up.sim.Count(Endpoint::kVersions), 8u);
  for (const auto& r : up.calls()) EXPECT_EQ(r.HeaderValue("Authorization"), up.bearer());
}

// Makes two calls with the clock moved in between and counts token requests. A token is reused
// while more than 60 seconds of its life remain; with 120 s of life, moving 59 s leaves 61 and
// reuses it, while moving 60 s leaves 60 and replaces it.
TEST(ClientToken, ReuseBoundary) {
  struct Case {
    long long expiresIn;
    std::chrono::seconds advance;
    // The first call accounts for one, so 1 means the token was reused and 2 means it was
    // replaced.
    int wantTokenCalls;  // after two calls
  };
  // The zero and negative lifetimes still expect both calls to succeed, since a token just fetched
  // serves the call that fetched it. The largest 64-bit lifetime catches arithmetic that converts
  // seconds to a finer unit or adds them to the current time without a bound.
  const Case cases[] = {
      {120, 59s, 1},  // 61 s left: reused
      {120, 60s, 2},  // exactly 60 s left: replaced
      {120, 0s, 1},
      {60, 0s, 2},  // a token of 60 s or less serves one call
      {0, 0s, 2},
      {-5, 0s, 2},
      {9223372036854775807LL, 100000h, 1},  // no overflow
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.expiresIn << " +" << tc.advance.count() << "s");
    FakeUpstream up;
    up.sim.SetTokenExpiresIn(tc.expiresIn);
    StepClock clock;
    Client c(up.Config(), clock.Options());
    ASSERT_TRUE(c.FetchVersions(bg).ok());
    // Moves the client's idea of now without sleeping, so even the 100000 hour case runs at once.
    clock.t += tc.advance;
    ASSERT_TRUE(c.FetchVersions(bg).ok());
    EXPECT_EQ(up.tokenCalls(), tc.wantTokenCalls);
  }
}

// When a token is needed and cannot be had, the call ends with the token endpoint's own HTTP
// error, and the request it was meant for is not sent.
TEST(ClientToken, FailureSendsNothing) {
  FakeUpstream up;
  up.sim.SetTokenExpiresIn(30);  // replaced at every call
  Client c(up.Config());
  ASSERT_TRUE(c.FetchManifest(bg).ok());
  // Set after the first call, which has to succeed so that there is an earlier token the client
  // could wrongly fall back on.
  up.FailToken(500);
  auto m = c.FetchManifest(bg);
  ASSERT_FALSE(m.ok());
  auto* he = m.error().As<HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Status, 500);
  EXPECT_EQ(up.calls().size(), 1u);  // the failed token call sent no manifest request
}

TEST(ClientToken, RefusedCredentials) {
  FakeUpstream up;
  auto cfg = up.Config();
  cfg.ClientSecret = "not-the-secret";
  Client c(cfg);
  auto m = c.FetchManifest(bg);
  ASSERT_FALSE(m.ok());
  ASSERT_NE(m.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(m.error().As<HTTPError>()->Status, 401);
  // The error text may reach logs or a user, so the configured secret must not appear in it.
  EXPECT_EQ(m.error().Text().find("not-the-secret"), std::string::npos);
  EXPECT_TRUE(up.calls().empty());
}

// A 401 on a machine call is handed to the caller without a retry, but it drops the cached token,
// so the next call fetches a new one. The token count goes 1, 1, 2 over the three manifest calls.
// It then stays at 2 after the failed Refresh, because there the 401 was about the user's token.
TEST(ClientToken, Refused401ClearsTheCachedToken) {
  FakeUpstream up;
  Client c(up.Config());
  ASSERT_TRUE(c.FetchManifest(bg).ok());
  const std::string first = up.sim.LastMachineToken();
  // The client is not told of this: by its own clock the cached token is still good, so the next
  // request carries the revoked one.
  up.sim.RevokeMachineTokens();
  auto m = c.FetchManifest(bg);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().As<HTTPError>()->Status, 401);
  EXPECT_EQ(up.tokenCalls(), 1);  // no retry
  ASSERT_TRUE(c.FetchManifest(bg).ok());
  EXPECT_EQ(up.tokenCalls(), 2);
  EXPECT_NE(up.sim.LastMachineToken(), first);
  EXPECT_EQ(up.calls().back().HeaderValue("Authorization"), up.bearer());
  // A refused user token says nothing about the machine token.
  auto r = c.Refresh(bg, "not-a-user-token", "tav3");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(r.error().As<HTTPError>()->Status, 401);
  ASSERT_TRUE(c.FetchManifest(bg).ok());
  EXPECT_EQ(up.tokenCalls(), 2);
}

// Pads JSON with trailing spaces, which a parser ignores, to reach an exact byte count. The
// 31-byte versions body gets 4065 spaces to make 4096. The size must not be below the length of
// the text, or resize would cut the JSON instead.
std::string padded(std::string json, size_t size) {
  json.resize(size, ' ');
  return json;
}

// The limit is inclusive: 4096 bytes pass and 4097 fail. Size is judged before status, so an
// oversized 500 reports the limit and not an HTTPError. JSON replies and file downloads share the
// limit but have separate errors, so a caller can tell them apart.
TEST(ClientLimits, ResponseAndFileLimits) {
  const size_t max = 4096;
  struct Case {
    std::string name;
    int status;
    size_t size;
    std::string want;  // "" ok, else the error text
  };
  // The last case expects the error text without the padding: the body is trimmed before it is
  // shown.
  const Case cases[] = {
      {"exact", 200, max, ""},
      {"over 200", 200, max + 1, "QEVA响应超过上限"},
      {"over 500", 500, max + 1, "QEVA响应超过上限"},
      {"exact 500", 500, max, "QEVA HTTP 500: {\"data\":{\"manifest_version\":7}}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUpstream up;
    up.Answer("/api/qeva/v1/terminal/versions", tc.status, padded(R"({"data":{"manifest_version":7}})", tc.size));
    up.Answer("/api/qeva/v1/terminal/files/c/r/f.bin", tc.status, std::string(tc.size, 'b'));
    Client c(up.Config(max));
    auto v = c.FetchVersions(bg);
    auto f = c.DownloadFile(bg, "c", "r", "f.bin");
    if (tc.want.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_EQ(v->ManifestVersion, 7);
      ASSERT_TRUE(f.ok()) << f.error().Text();
      EXPECT_EQ(f->size(), max);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), tc.want);
      ASSERT_FALSE(f.ok());
      // The file's own text is checked in the oversized cases alone; for the 500 at the exact
      // limit its body is a run of b, so it could not match the wanted text.
      if (tc.want == "QEVA响应超过上限") {
        EXPECT_TRUE(v.error().Is(ErrResponseTooLarge()));
        EXPECT_TRUE(f.error().Is(ErrFileTooLarge()));
        EXPECT_EQ(f.error().Text(), "QEVA文件超过响应上限");
      }
    }
  }
}

// A successful status with nothing to decode, whether an empty body, null, or an object without
// data, gives a default value and no error. Data or a body of the wrong JSON type is an error, but
// not an HTTPError, which is kept for bad statuses.
TEST(ClientReply, Shapes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantErr;  // "" ok; "*" any error that is not HTTPError
    std::string wantProtocol;
  };
  const Case cases[] = {
      {"empty 200", 200, "", "", ""},
      {"empty 204", 204, "", "", ""},
      {"null data", 200, R"({"data":null})", "", ""},
      {"no data", 200, R"({"other":1})", "", ""},
      {"null body", 200, "null", "", ""},
      {"data", 200, R"({"data":{"protocol_version":"terminal.v3","unknown":1},"meta":2})", "", "terminal.v3"},
      {"list data", 200, R"({"data":[]})", "*", ""},
      {"list body", 200, "[]", "*", ""},
      {"garbage", 200, "<html>", "*", ""},
      {"404", 404, "  not here \n", "QEVA HTTP 404: not here", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUpstream up;
    up.Answer("/api/qeva/v1/terminal/manifest", tc.status, tc.body);
    Client c(up.Config());
    auto m = c.FetchManifest(bg);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().Text();
      EXPECT_EQ(m->ProtocolVersion, tc.wantProtocol);
    } else if (tc.wantErr == "*") {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().As<HTTPError>(), nullptr) << m.error().Text();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Text(), tc.wantErr);
      // Adding context must not hide the cause: callers still find the HTTPError inside the
      // wrapped error and can act on its status.
      auto wrapped = kiln::Wrap("同步manifest", m.error());
      ASSERT_NE(wrapped.As<HTTPError>(), nullptr);
      EXPECT_EQ(wrapped.As<HTTPError>()->Status, 404);
      // The stored body keeps the outer whitespace that the error text drops.
      EXPECT_EQ(wrapped.As<HTTPError>()->Body, tc.body);
    }
  }
}

// The shown body is capped at 4096 bytes and cut back to a whole character, while the stored Body
// stays complete. With two-byte characters, 2048 of them fill the cap exactly.
TEST(ClientReply, HTTPErrorTextIsBoundedOnACharacter) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "é";  // 6000 bytes
  auto err = MakeHTTPError(500, body);
  const std::string prefix = "QEVA HTTP 500: ";
  ASSERT_EQ(err.Text().substr(0, prefix.size()), prefix);
  auto shown = std::string_view(err.Text()).substr(prefix.size());
  EXPECT_EQ(shown.size(), 4096u);
  EXPECT_TRUE(kiln::ValidUTF8(shown));
  EXPECT_EQ(err.As<HTTPError>()->Body, body);
  // One leading byte shifts the characters to odd offsets: 1 + 2047 * 2 = 4095 bytes fit, and the
  // next character would end at byte 4097, so it is left out whole.
  std::string odd = "x" + body;  // the cut now falls inside a character
  auto oddErr = MakeHTTPError(500, odd);
  auto shownOdd = std::string_view(oddErr.Text()).substr(prefix.size());
  EXPECT_EQ(shownOdd.size(), 4095u);
  EXPECT_TRUE(kiln::ValidUTF8(shownOdd));
}

// Path and query use different escaping. In the path a space becomes %20 and a slash %2F, so a
// table name stays one segment; in the query a space becomes + and a real + becomes %2B. The
// parameters come in alphabetical order, and an empty cursor is left out.
TEST(ClientPage, QueryAndPath) {
  struct Case {
    std::string table;
    std::string cursor;
    std::string wantPath;
    std::string wantQuery;
  };
  const Case cases[] = {
      {"qeva_space_rooms", "", "/api/qeva/v1/terminal/tables/qeva_space_rooms/records",
       "from_version=5&page_size=1000&to_version=9"},
      {"a/b", "c 1/+", "/api/qeva/v1/terminal/tables/a%2Fb/records",
       "cursor=c+1%2F%2B&from_version=5&page_size=1000&to_version=9"},
      {"x y", "", "/api/qeva/v1/terminal/tables/x%20y/records", "from_version=5&page_size=1000&to_version=9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    FakeUpstream up;
    // Registered under the escaped path, so the two records come back when the client escapes the
    // table name in just this way.
    up.Answer(tc.wantPath, 200, R"({"data":{"table":"t","count":2,"has_more":true,"records":[{"id":"a"},{"id":"b"}]}})");
    Client c(up.Config());
    auto p = c.FetchPage(bg, tc.table, 5, 9, 1000, tc.cursor);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Count, 2);
    EXPECT_TRUE(p->HasMore);
    EXPECT_EQ(p->Records.size(), 2u);
    EXPECT_EQ(up.calls().back().raw_query, tc.wantQuery);
  }
}

// An empty or dot segment would change which resource the URL names once the path is normalised,
// so the client refuses it in whichever argument it arrives.
TEST(ClientPage, DotSegmentsAreRefusedBeforeSending) {
  FakeUpstream up;
  Client c(up.Config());
  for (std::string bad : {".", "..", ""}) {
    EXPECT_FALSE(c.FetchPage(bg, bad, 0, 1, 1000, "").ok()) << bad;
    EXPECT_FALSE(c.DownloadFile(bg, "c", bad, "f").ok()) << bad;
    EXPECT_FALSE(c.FetchSpaRechargeApps(bg, bad).ok()) << bad;
  }
  // Checked on journal() and not calls(): the refusal comes before even a token is requested.
  EXPECT_TRUE(up.journal().empty());
}

// Refresh is the odd one out: the user's token takes the Authorization header, the machine token
// moves to X-QEVA-Terminal-Token, and there is no body and so no Content-Type. Login carries the
// machine token in Authorization as usual.
TEST(ClientCalls, HeadersAndBodies) {
  FakeUpstream up;
  up.Answer("/api/qeva/v1/terminal/auth/refresh", 200, R"({"data":{"access_token":"a","jti":"j","expires_in":60}})");
  up.Answer("/api/qeva/v1/terminal/auth/password", 200, R"({"data":{"upstream_token":"u","user":{"id":"x"}}})");
  up.Answer("/api/qeva/v1/terminal/auth/password/initial", 200, R"({"ok":true})");
  Client c(up.Config());

  auto r = c.Refresh(bg, "user-token", "tav3");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->AccessToken, "a");
  EXPECT_EQ(r->JTI, "j");
  auto refresh = up.calls().back();
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.HeaderValue("Authorization"), "Bearer user-token");
  EXPECT_EQ(refresh.HeaderValue("X-QEVA-Terminal-Token"), up.sim.LastMachineToken());
  EXPECT_EQ(refresh.HeaderValue("X-QEVA-Source"), "tav3");
  EXPECT_FALSE(testing::Has(refresh, "Content-Type"));
  EXPECT_TRUE(refresh.body.empty());

  // The stray space before app_code is deliberate input: it would vanish if the client parsed and
  // rewrote the body, so the comparison below shows that the bytes are passed through unchanged.
  const std::string login = R"({"username":"u","password":"p", "app_code":"tav3"})";
  auto l = c.Login(bg, login);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(l->UpstreamToken, "u");
  auto sent = up.calls().back();
  EXPECT_EQ(sent.body, login);
  EXPECT_EQ(sent.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(sent.HeaderValue("Authorization"), up.bearer());

  EXPECT_TRUE(c.SetupInitialPassword(bg, R"({"password":"x"})").ok());
  EXPECT_EQ(up.calls().back().body, R"({"password":"x"})");
}

// The key set is read from the top level of the reply, not from under data. An empty or null body
// is a success without a value, which differs from both a key set and an error.
TEST(ClientCalls, JWKS) {
  struct Case {
    std::string body;
    bool ok;
    bool present;
  };
  const Case cases[] = {
      {"", true, false},
      {"null", true, false},
      {R"({"keys":[{"kid":"k1","x":"abc"}]})", true, true},
      {"[]", false, false},
      {R"("keys")", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeUpstream up;
    up.Answer("/api/qeva/v1/terminal/auth/jwks", 200, tc.body);
    Client c(up.Config());
    auto k = c.FetchJWKS(bg);
    ASSERT_EQ(k.ok(), tc.ok) << k.error().Text();
    if (tc.ok) {
      EXPECT_EQ(k->has_value(), tc.present);
    }
  }
}

// A report succeeds on a 2xx reply that is empty, null or an object. An array or a string is
// refused even with status 200, and a 500 is refused even with a well-formed object.
TEST(ClientCalls, ReportStatusReplies) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  const Case cases[] = {{204, "", true}, {200, "", true}, {200, "null", true}, {200, "{}", true},
                        {200, "[]", false}, {200, R"("ok")", false}, {500, "{}", false}};
  StatusReport report;
  report.PluginVersion = "1.0.0";
  report.State = "ready";
  report.ManifestVersion = 4;
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.status << " " << tc.body);
    FakeUpstream up;
    up.Answer("/api/qeva/v1/terminal/status", tc.status, tc.body);
    Client c(up.Config());
    EXPECT_EQ(c.ReportStatus(bg, report).ok(), tc.ok);
    auto sent = up.calls().back();
    EXPECT_EQ(sent.HeaderValue("Content-Type"), "application/json");
    EXPECT_NE(sent.body.find(R"("plugin_version":"1.0.0")"), std::string::npos) << sent.body;
  }
}

// NaN has no form in JSON, so encoding fails. The report is encoded before the token is fetched,
// hence an empty journal.
TEST(ClientCalls, ReportStatusEncodingErrorSendsNothing) {
  FakeUpstream up;
  Client c(up.Config());
  StatusReport report;
  ReportedTable t;
  t.BatchProgress = BatchProgress{std::nan(""), 3};
  report.Tables["t"] = t;
  EXPECT_FALSE(c.ReportStatus(bg, report).ok());
  EXPECT_TRUE(up.journal().empty());
}

// The reply is validated as a whole before the caller sees any of it. The outer object needs the
// requested hotel id in the same letter case, an items list that may be empty but not absent or
// null, and a checked_at. Items need unique, non-empty codes.
TEST(ClientCalls, SpaRechargeApps) {
  const std::string item = R"({"app_code":"a","app_name":"A","recharge_enabled":true,"reason":"allowed"})";
  const std::string denied = R"({"app_code":"b","recharge_enabled":false,"reason":"app_disabled"})";
  const std::string at = R"("checked_at":"2026-01-02T03:04:05Z")";
  struct Case {
    std::string name;
    std::string data;
    std::string want;  // "" ok
  };
  // An item's reason and flag have to agree: allowed goes with recharge_enabled true, and a denial
  // reason with false. A missing flag counts as false, which is why the allowed item without one
  // is refused. Reasons are matched by exact case, so Allowed is unknown.
  const Case cases[] = {
      {"ok", R"({"hotel_id":"h1","items":[)" + item + "," + denied + "]," + at + "}", ""},
      {"empty items", R"({"hotel_id":"h1","items":[],)" + at + "}", ""},
      {"missing items", R"({"hotel_id":"h1",)" + at + "}", "invalid recharge authorization response"},
      {"null items", R"({"hotel_id":"h1","items":null,)" + at + "}", "invalid recharge authorization response"},
      {"other hotel", R"({"hotel_id":"H1","items":[],)" + at + "}", "invalid recharge authorization response"},
      {"no checked_at", R"({"hotel_id":"h1","items":[]})", "invalid recharge authorization response"},
      {"null checked_at", R"({"hotel_id":"h1","items":[],"checked_at":null})", "invalid recharge authorization response"},
      {"duplicate code", R"({"hotel_id":"h1","items":[)" + item + "," + item + "]," + at + "}",
       "invalid recharge authorization item"},
      {"empty code", R"({"hotel_id":"h1","items":[{"reason":"app_disabled"}],)" + at + "}",
       "invalid recharge authorization item"},
      {"allowed but off", R"({"hotel_id":"h1","items":[{"app_code":"a","reason":"allowed"}],)" + at + "}",
       "invalid recharge authorization item"},
      {"denied but on",
       R"({"hotel_id":"h1","items":[{"app_code":"a","reason":"client_disabled","recharge_enabled":true}],)" + at + "}",
       "invalid recharge authorization item"},
      {"unknown reason", R"({"hotel_id":"h1","items":[{"app_code":"a","reason":"Allowed","recharge_enabled":true}],)" +
                             at + "}",
       "invalid recharge authorization item"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUpstream up;
    up.Answer("/api/qeva/v1/terminal/spa/hotels/h1/recharge-apps", 200, R"({"data":)" + tc.data + "}");
    Client c(up.Config());
    auto r = c.FetchSpaRechargeApps(bg, "h1");
    if (tc.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->HotelID, "h1");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), tc.want);
    }
  }
  // A malformed time is the decoder's failure, not a shape refusal.
  FakeUpstream up;
  up.Answer("/api/qeva/v1/terminal/spa/hotels/h1/recharge-apps", 200,
            R"({"data":{"hotel_id":"h1","items":[],"checked_at":"yesterday"}})");
  Client c(up.Config());
  auto r = c.FetchSpaRechargeApps(bg, "h1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text(), "invalid recharge authorization response");
  // 403 is the upstream's "not this hotel", found by the caller as HTTPError.
  up.Answer("/api/qeva/v1/terminal/spa/hotels/h1/recharge-apps", 403, "forbidden");
  auto denied403 = c.FetchSpaRechargeApps(bg, "h1");
  ASSERT_FALSE(denied403.ok());
  EXPECT_EQ(denied403.error().As<HTTPError>()->Status, 403);
}

// File content comes back byte for byte, with no JSON decoding, and both the record and the file
// name are escaped as single path segments.
TEST(ClientCalls, DownloadFileIsRawAndEscaped) {
  FakeUpstream up;
  up.Answer("/api/qeva/v1/terminal/files/col/rec%2F1/a%20b.png", 200, std::string("\x89PNG\0\1", 6));
  Client c(up.Config());
  auto f = c.DownloadFile(bg, "col", "rec/1", "a b.png");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  // The length is given explicitly because the data contains a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(*f, std::string("\x89PNG\0\1", 6));
  auto missing = c.DownloadFile(bg, "col", "rec", "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().As<HTTPError>()->Status, 404);
}

// A redirect within the same origin is followed with the bearer token still attached. One that
// leads to another origin is not followed; its 307 is returned as an HTTPError, so the token does
// not leave the configured host.
TEST(ClientRedirect, SameOriginFollowedOtherHostNever) {
  FakeUpstream other;
  FakeUpstream up;
  up.Answer("/api/qeva/v1/terminal/versions", 302, "", {{"Location", "/api/qeva/v1/moved/versions"}});
  up.Answer("/api/qeva/v1/moved/versions", 200, R"({"data":{"manifest_version":2}})");
  up.Answer("/api/qeva/v1/terminal/schema", 307, "", {{"Location", other.base() + "/api/qeva/v1/terminal/versions"}});
  Client c(up.Config());
  auto v = c.FetchVersions(bg);  // decoded from the redirect target's reply
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->ManifestVersion, 2);
  EXPECT_EQ(up.calls().back().path, "/api/qeva/v1/moved/versions");
  EXPECT_EQ(up.calls().back().HeaderValue("Authorization"), up.bearer());
  auto s = c.FetchSchemas(bg);
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(s.error().As<HTTPError>()->Status, 307);
  EXPECT_TRUE(other.journal().empty()) << "the other host saw the machine token";
}

// The request timeout applies even when the caller's context has no deadline, and it surfaces as a
// deadline error and not as an HTTPError, since no status was received.
TEST(ClientCancel, SlowReplyEndsAtTheRequestTimeout) {
  FakeUpstream up;
  auto gate = up.sim.Hold(Endpoint::kManifest);  // never released: the upstream does not answer
  auto cfg = up.Config();
  cfg.RequestTimeout = std::chrono::milliseconds(300);
  Client c(cfg);
  auto m = c.FetchManifest(bg);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(kiln::ErrorKind::kDeadlineExceeded)) << m.error().Text();
  EXPECT_EQ(m.error().As<HTTPError>(), nullptr);
}

TEST(ClientCancel, CancelledCallEndsAndTokenStaysUsable) {
  FakeUpstream up;
  auto gate = up.sim.Hold(Endpoint::kManifest);
  Client c(up.Config());
  auto [ctx, cancel] = bg.WithCancel();
  std::thread t([gate, cancel = cancel] {
    // Waits until the manifest request has reached the upstream, so the cancel hits a request in
    // flight, after the token was already obtained.
    gate->WaitArrived(1);
    cancel();
  });
  auto m = c.FetchManifest(ctx);
  t.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(kiln::ErrCanceled())) << m.error().Text();
  EXPECT_TRUE(c.FetchVersions(bg).ok());
  // The cancelled call must not discard the cached token: the versions call after it succeeds
  // without a second token request.
  EXPECT_EQ(up.tokenCalls(), 1);
}

}  // namespace
}  // namespace slot::upstream
