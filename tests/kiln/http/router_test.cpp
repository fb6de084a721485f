/*
 * Checks how the router picks a route, rejects bad registrations, orders middleware and turns
 * handler errors into replies. Requests go through ServeInProcess, so no network is involved. The
 * routing test registers one table in twenty orders and runs the same cases against each, with
 * handlers that echo their pattern and captures as JSON; a result that depended on registration
 * order would show up as a wrong pattern. The later tests record side effects, such as a trace, a
 * flag or captured log lines, to prove what ran as well as what was answered.
 */
#include "kiln/http/router.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kiln/core/log.h"
#include "kiln/http/in_process.h"

namespace kiln::http {
namespace {

// registerAll passes both fields to Route unchanged, so a list may hold malformed patterns on
// purpose, as MistakesAreRecorded does.
struct Reg {
  std::string method;
  std::string pattern;
};

// The route table of the local API in its own order (the parts that compete with each other).
const std::vector<Reg> kTable = {
    {"GET", "/api/slot/v1/upgrade-assets/{path...}"},
    {"POST", "/api/slot/internal/v1/sso/{operation}"},
    {"GET", "/api/qeva/v1/infrared/types"},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}"},
    {"GET", "/api/qeva/v1/infrared/code-versions/{id}/commands"},
    {"GET", "/api/qeva/v1/room-types/{id}/infrared-bindings"},
    {"POST", "/api/qeva/v1/infrared/code-versions/{id}/delivery-preview"},
    {"POST", "/api/qeva/v1/zanto-space-commands/{operation}"},
    {"GET", "/healthz"},
    {"GET", "/api/slot/v1/tables"},
    {"GET", "/api/slot/v1/tables/{table}/records"},
    {"GET", "/api/slot/v1/tables/{table}/records/{id}"},
    {"POST", "/api/qeva/v1/auth/password"},
    {"POST", "/api/qeva/v1/auth/password/initial"},
    {"GET", "/api/qeva/v1/users/me"},
    {"GET", "/api/qeva/v1/users/me/context"},
    {"GET", "/api/qeva/v1/users/me/hotels/{hotel}/roles"},
    {"GET", "/api/qeva/v1/configuration/{resource}"},
    {"GET", "/api/qeva/v1/configuration/{resource}/{id}"},
    {"GET", "/api/qeva/v1/room-types/{id}/published-configuration"},
    {"GET", "/api/qeva/v1/iot/{resource}"},
    {"GET", "/api/qeva/v1/iot/{resource}/{id}"},
    {"GET", "/api/qeva/v1/{resource}"},
    {"GET", "/api/qeva/v1/{resource}/{id}"},
    {"POST", "/api/qeva/v1/{path...}"},
    {"PATCH", "/api/qeva/v1/{path...}"},
    {"DELETE", "/api/qeva/v1/{path...}"},
};

// Every handler answers with the pattern it was registered for and its captures.
void registerAll(Router& r, const std::vector<Reg>& regs) {
  for (const auto& reg : regs) {
    // Copied into the handler because the router keeps it beyond this loop, and some callers pass
    // a temporary list whose strings are gone by the time a request arrives.
    std::string pattern = reg.pattern;
    r.Route(reg.method, reg.pattern, [pattern](RequestEvent& e) -> Error {
      boost::json::object o;
      o["pattern"] = pattern;
      // A placeholder name used in kTable must also be listed here, or its capture is missing from
      // the reply and the size check fails. Empty captures are left out, so PATCH /api/qeva/v1/
      // answers with the pattern alone although {path...} matched.
      for (auto name : {"path", "resource", "id", "table", "operation", "hotel"}) {
        std::string v = e.PathValue(name);
        if (!v.empty()) o[name] = v;
      }
      return e.JSON(200, o);
    });
  }
}

struct Case {
  std::string method;
  std::string target;
  std::string want;  // pattern, or "" for the framework's 404
  // The full set of captures, not a sample: the test compares the number of fields in the reply as
  // well as the values.
  std::vector<std::pair<std::string, std::string>> captures;
};

// The cases fix the precedence: a literal segment beats a capture, and a capture beats a rest. GET
// users/me takes the literal route, while GET users/you falls back to {resource}/{id}. The method
// takes part in the choice: POST users/me lands on the POST rest route, as the literal one is
// registered for GET. GET has no rest route under /api/qeva/v1, so room-types/3/other, one segment
// too long for {resource}/{id}, is a 404.
const std::vector<Case> kCases = {
    {"POST", "/api/qeva/v1/auth/password", "/api/qeva/v1/auth/password", {}},
    {"POST", "/api/qeva/v1/auth/password/initial", "/api/qeva/v1/auth/password/initial", {}},
    {"POST", "/api/qeva/v1/auth/password/other", "/api/qeva/v1/{path...}", {{"path", "auth/password/other"}}},
    {"GET", "/api/qeva/v1/users/me", "/api/qeva/v1/users/me", {}},
    {"POST", "/api/qeva/v1/users/me", "/api/qeva/v1/{path...}", {{"path", "users/me"}}},
    {"GET", "/api/qeva/v1/users/me/context", "/api/qeva/v1/users/me/context", {}},
    {"GET", "/api/qeva/v1/users/you", "/api/qeva/v1/{resource}/{id}", {{"resource", "users"}, {"id", "you"}}},
    {"GET", "/api/qeva/v1/iot/x", "/api/qeva/v1/iot/{resource}", {{"resource", "x"}}},
    {"GET", "/api/qeva/v1/iot/x/7", "/api/qeva/v1/iot/{resource}/{id}", {{"resource", "x"}, {"id", "7"}}},
    {"GET", "/api/qeva/v1/rooms", "/api/qeva/v1/{resource}", {{"resource", "rooms"}}},
    {"GET", "/api/qeva/v1/rooms/42", "/api/qeva/v1/{resource}/{id}", {{"resource", "rooms"}, {"id", "42"}}},
    {"GET", "/api/qeva/v1/configuration/scenes", "/api/qeva/v1/configuration/{resource}", {{"resource", "scenes"}}},
    {"GET", "/api/qeva/v1/infrared/types", "/api/qeva/v1/infrared/types", {}},
    {"GET", "/api/qeva/v1/infrared/code-versions/9", "/api/qeva/v1/infrared/code-versions/{id}", {{"id", "9"}}},
    {"GET", "/api/qeva/v1/room-types/3/infrared-bindings", "/api/qeva/v1/room-types/{id}/infrared-bindings", {{"id", "3"}}},
    {"GET", "/api/qeva/v1/room-types/3/other", "", {}},
    {"POST", "/api/qeva/v1/infrared/code-versions/9/delivery-preview",
     "/api/qeva/v1/infrared/code-versions/{id}/delivery-preview", {{"id", "9"}}},
    {"POST", "/api/qeva/v1/zanto-space-commands/open", "/api/qeva/v1/zanto-space-commands/{operation}", {{"operation", "open"}}},
    {"DELETE", "/api/qeva/v1/rooms/1", "/api/qeva/v1/{path...}", {{"path", "rooms/1"}}},
    {"PATCH", "/api/qeva/v1/", "/api/qeva/v1/{path...}", {}},  // an empty rest
    // The router decodes each segment; a decoded "/" stays inside its capture.
    {"GET", "/api/qeva/v1/ro%6Fms/a%2Fb", "/api/qeva/v1/{resource}/{id}", {{"resource", "rooms"}, {"id", "a/b"}}},
    {"GET", "/api/slot/v1/tables", "/api/slot/v1/tables", {}},
    {"GET", "/api/slot/v1/tables/", "", {}},  // a trailing "/" is an extra, empty segment
    {"GET", "/api/slot/v1/tables/t/records/5", "/api/slot/v1/tables/{table}/records/{id}", {{"table", "t"}, {"id", "5"}}},
    {"GET", "/api/slot/v1/upgrade-assets/a/b/c.bin", "/api/slot/v1/upgrade-assets/{path...}", {{"path", "a/b/c.bin"}}},
    {"GET", "/api/slot/v1/upgrade-assets", "", {}},
    {"POST", "/api/slot/internal/v1/sso/login", "/api/slot/internal/v1/sso/{operation}", {{"operation", "login"}}},
    {"GET", "/api/slot/internal/v1/sso/login", "", {}},  // matches under another method only: no 405
    {"PUT", "/api/qeva/v1/rooms", "", {}},
    {"GET", "/healthz", "/healthz", {}},
    {"HEAD", "/healthz", "/healthz", {}},  // GET answers HEAD
    {"GET", "/HEALTHZ", "", {}},
};

TEST(RouterSpecificity, ShuffledRegistrationOrder) {
  // The fixed seed lets a failing round be repeated with the same standard library; another
  // library's std::shuffle may give other orders for the same seed.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::vector<Reg> regs = kTable;
    // Round 0 keeps the table's own order, so a failure there has nothing to do with shuffling.
    if (round > 0) std::shuffle(regs.begin(), regs.end(), rng);
    if (round == 1) std::reverse(regs.begin(), regs.end());
    Router r;
    registerAll(r, regs);
    // Must hold before the cases run: with a recorded registration error, the failures below would
    // point at matching instead of at the table.
    ASSERT_FALSE(r.Err()) << r.Err().Text();
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << "round " << round << ": " << c.method << " " << c.target);
      auto rep = ServeInProcess(r, {c.method, c.target});
      if (c.want.empty()) {
        EXPECT_EQ(rep.status, 404);
        // The whole body is compared, with its final newline, so a change to the framework's error
        // format fails here.
        EXPECT_EQ(rep.body,
                  "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n");
        continue;
      }
      ASSERT_EQ(rep.status, 200);
      // The pattern and captures are read from the body, which a reply to HEAD does not carry, so
      // the status is the whole check.
      if (c.method == "HEAD") continue;
      auto v = rep.JSON().as_object();
      EXPECT_EQ(v["pattern"].as_string(), c.want);
      // One field for the pattern plus one for each capture: GET /api/qeva/v1/rooms/42 must give 1
      // + 2 = 3. An extra capture fails here even if the expected ones are right.
      EXPECT_EQ(v.size(), 1 + c.captures.size());
      for (const auto& [k, want] : c.captures) {
        // Checked first because operator[] on a missing key would insert a null, and as_string
        // would then throw instead of reporting which capture is absent.
        ASSERT_TRUE(v.contains(k)) << k;
        EXPECT_EQ(v[k].as_string(), want) << k;
      }
    }
  }
}

TEST(RouterRegistration, MistakesAreRecorded) {
  struct Bad {
    std::vector<Reg> regs;
  };
  const Bad cases[] = {
      {{{"GET", "/a/{x}"}, {"GET", "/a/{y}"}}},          // same shape, same method
      {{{"GET", "/a/b"}, {"GET", "/a/b"}}},
      {{{"GET", "/a/{p...}"}, {"GET", "/a/{q...}"}}},
      {{{"GET", "/a/{p...}/b"}}},                        // rest not last
      {{{"GET", "a/b"}}},                                // no leading "/"
      {{{"GET", "/a/x{y}"}}},                            // brace inside a segment
      {{{"GET", "/a/{}"}}},
      {{{"GET", "/a/{x}/{x}"}}},
  };
  for (const auto& c : cases) {
    // A new router for each case, so that an error left by one mistake cannot make the next case
    // pass.
    Router r;
    registerAll(r, c.regs);
    EXPECT_TRUE(r.Err()) << c.regs.back().pattern;
  }
  // The counterpart to the mistakes: routes that look alike but do not collide. {x} and {y} may
  // share a shape under different methods, and the literal /a/b may stand beside /a/{x}.
  Router ok;
  registerAll(ok, {{"GET", "/a/{x}"}, {"POST", "/a/{y}"}, {"GET", "/a/{x}/b"}, {"GET", "/a/b"}});
  EXPECT_FALSE(ok.Err());
}

TEST(RouterMiddleware, RunsByPriorityThenBindOrderAroundTheHandler) {
  Router r;
  std::vector<std::string> trace;
  // Builds a middleware that leaves "name>" on the way in and "<name" on the way out, so the trace
  // shows the nesting as well as the order. The name is copied into the inner lambda because the
  // parameter is gone once mw returns.
  auto mw = [&trace](std::string name) {
    return [&trace, name](RequestEvent& e) -> Error {
      trace.push_back(name + ">");
      Error err = e.Next();
      trace.push_back("<" + name);
      return err;
    };
  };
  r.BindFunc(mw("gate0"));
  // The fields are an id, a priority and the function, and lower priorities run first. BindFunc
  // takes no priority; its two middlewares land between -900 and 10, in the order they were bound.
  r.Bind({"late", 10, mw("p10")});
  r.Bind({"early", -1000, mw("p-1000")});
  r.BindFunc(mw("second0"));
  r.Bind({"", -900, mw("p-900-after-auth")});
  // Runs between the -1000 and the -900 middleware, so a middleware's priority decides whether it
  // comes before or after authentication.
  r.SetAuthenticator([&trace](const Request&) -> std::optional<AuthRecord> {
    trace.push_back("auth");
    return AuthRecord{"r1", "pbc_1", "_superusers"};
  });
  r.GET("/x", [&trace](RequestEvent& e) -> Error {
    trace.push_back(std::string("handler auth=") + (e.Auth() ? e.Auth()->collection_name : "none"));
    return e.NoContent();
  });
  auto rep = ServeInProcess(r, {"GET", "/x"});
  EXPECT_EQ(rep.status, 204);
  // The way out mirrors the way in: p10 is the last to enter and the first to leave. The
  // authenticator and the handler leave one entry each, as they wrap nothing.
  const std::vector<std::string> want = {"p-1000>", "auth", "p-900-after-auth>", "gate0>", "second0>",
                                         "p10>", "handler auth=_superusers", "<p10", "<second0",
                                         "<gate0", "<p-900-after-auth", "<p-1000"};
  EXPECT_EQ(trace, want);

  trace.clear();
  // Removes the middleware by the id it was bound with; its label in the trace is "p10", which is
  // why that is the name counted below.
  r.Unbind("late");
  rep = ServeInProcess(r, {"GET", "/nowhere"});
  EXPECT_EQ(rep.status, 404);  // middlewares run for unmatched paths too; the 404 is innermost
  EXPECT_EQ(trace.front(), "p-1000>");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "p10>"), 0);
}

TEST(RouterMiddleware, GateCanAnswerWithoutTheRoute) {
  Router r;
  bool handlerRan = false;
  r.BindFunc([](RequestEvent& e) -> Error {
    // Returning without e.Next() ends the chain here, and the JSON goes out as written, not in the
    // framework's own 404 format.
    if (e.Request().Path() == "/blocked") {
      boost::json::object o{{"error", boost::json::object{{"code", "NOT_FOUND"}}}};
      return e.JSON(404, o);
    }
    return e.Next();
  });
  r.GET("/blocked", [&](RequestEvent& e) -> Error {
    handlerRan = true;
    return e.NoContent();
  });
  auto rep = ServeInProcess(r, {"GET", "/blocked"});
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.body, "{\"error\":{\"code\":\"NOT_FOUND\"}}\n");
  EXPECT_FALSE(handlerRan);
}

TEST(RouterErrors, HandlerErrorsBecomeFrameworkReplies) {
  struct Case {
    std::string name;
    HandlerFunc h;
    int status;
    std::string body;
  };
  // Shared by the plain error and the exception. Since the whole body is compared, any text from
  // either error that reached the client would fail the test.
  const std::string generic =
      "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":500}\n";
  // In the wrapped case the status and message are found through Wrap, and its "ctx" prefix does
  // not appear in the body.
  const Case cases[] = {
      {"api error keeps status and message", [](RequestEvent&) { return NewApiError(403, "Nope."); }, 403,
       "{\"data\":{},\"message\":\"Nope.\",\"status\":403}\n"},
      {"wrapped api error", [](RequestEvent&) { return Wrap("ctx", NewApiError(400, "Bad.")); }, 400,
       "{\"data\":{},\"message\":\"Bad.\",\"status\":400}\n"},
      {"plain error hides its detail", [](RequestEvent&) { return Error::New("secret db path /x"); }, 500, generic},
      {"exception", [](RequestEvent&) -> Error { throw std::runtime_error("boom"); }, 500, generic},
      {"error after the reply is only logged",
       [](RequestEvent& e) -> Error {
         (void)e.NoContent(202);
         // The 202 is already recorded, so this error cannot turn it into a 500, and the body
         // stays empty.
         return Error::New("late");
       },
       202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    r.GET("/x", c.h);
    auto rep = ServeInProcess(r, {"GET", "/x"});
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.body, c.body);
  }
}

TEST(RouterErrors, CancelledHandlerThatWroteNothingGetsNoReply) {
  struct Case {
    std::string name;
    HandlerFunc h;
    bool abandoned;
    int status;
    size_t logLines;
  };
  // The kind of the returned error decides, not the state of the context: it is cancelled in every
  // case, yet the deadline error still gets a 500 and a log line. A cancellation leaves no reply,
  // hence status 0, and no log line, unless a reply was recorded before it.
  const Case cases[] = {
      {"cancellation before any write", [](RequestEvent& e) { return e.Ctx().Err(); }, true, 0, 0},
      {"wrapped cancellation", [](RequestEvent& e) { return Wrap("scan", e.Ctx().Err()); }, true, 0, 0},
      {"cancellation after the reply is only logged",
       [](RequestEvent& e) -> Error {
         (void)e.NoContent(202);
         return e.Ctx().Err();
       },
       false, 202, 1},
      {"deadline is an ordinary failure", [](RequestEvent&) { return Error::New("late", ErrorKind::kDeadlineExceeded); },
       false, 500, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    r.GET("/x", c.h);
    std::vector<std::string> lines;
    // SetSink returns the sink it replaces. The lambda holds a reference to lines, which lives for
    // one iteration, so the old sink has to be put back before the iteration ends.
    auto previous = log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
    auto cancelled = Context::Background().WithCancel();
    // Cancelled before the request is served, so e.Ctx().Err() gives the cancellation at once and
    // no handler has to wait.
    cancelled.cancel();
    InProcessRequest req{"GET", "/x"};
    req.ctx = cancelled.ctx;
    auto rep = ServeInProcess(r, req);
    log::SetSink(previous);
    EXPECT_EQ(rep.abandoned, c.abandoned);
    EXPECT_EQ(rep.status, c.status);
    if (c.abandoned) {
      EXPECT_EQ(rep.body, "");
    }
    EXPECT_EQ(lines.size(), c.logLines);
  }
}

}  // namespace
}  // namespace kiln::http
