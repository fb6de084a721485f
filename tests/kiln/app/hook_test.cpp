/*
 * Checks how Hook chains its handlers around a core function. Each handler gets the event and
 * decides when to call Next, so work before Next runs from the outermost handler inwards and work
 * after it runs back out. The handlers write to the trace in Ev, which shows both directions.
 */
#include "kiln/app/hook.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiln::app {
namespace {

struct Ev : HookEvent {
  std::vector<std::string> trace;
};

// Builds a handler that marks its entry and exit. The name is captured by copy because the handler
// outlives this call.
Hook<Ev>::Func around(std::string name) {
  return [name](Ev& e) -> Error {
    e.trace.push_back(name + ">");
    Error err = e.Next();
    e.trace.push_back("<" + name);
    return err;
  };
}

TEST(Hook, OrderAndNesting) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> binds;  // name, priority in bind order
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"bind order at equal priority", {{"a", 0}, {"b", 0}}, {"a>", "b>", "core", "<b", "<a"}},
      {"lower priority first", {{"a", 5}, {"b", -5}, {"c", 0}}, {"b>", "c>", "a>", "core", "<a", "<c", "<b"}},
      {"ties keep bind order among priorities", {{"a", 1}, {"b", 0}, {"c", 1}, {"d", 0}},
       {"b>", "d>", "a>", "c>", "core", "<c", "<a", "<d", "<b"}},
      {"no handlers", {}, {"core"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hook<Ev> h;
    // An empty id never replaces an earlier handler, so all binds of a case stay. With a at 5, b
    // at -5 and c at 0, b is outermost and a sits next to the core.
    for (const auto& [n, p] : c.binds) h.Bind({"", p, around(n)});
    Ev e;
    Error err = h.Trigger(e, [](Ev& ev) {
      ev.trace.push_back("core");
      return Error();
    });
    EXPECT_FALSE(err);
    EXPECT_EQ(e.trace, c.want);
  }
}

TEST(Hook, ErrorsStopTheChainAndComeBackUp) {
  Hook<Ev> h;
  h.BindFunc(around("outer"));
  // Returns without calling Next, so neither the later handler nor the core runs, while "outer"
  // still unwinds and passes the error up.
  h.BindFunc([](Ev& e) -> Error {
    e.trace.push_back("refuse");
    return Error::New("no");
  });
  h.BindFunc(around("never"));
  Ev e;
  Error err = h.Trigger(e, [](Ev& ev) {
    ev.trace.push_back("core");
    return Error();
  });
  EXPECT_EQ(err.Text(), "no");
  EXPECT_EQ(e.trace, (std::vector<std::string>{"outer>", "refuse", "<outer"}));

  Hook<Ev> thrower;
  // Trigger turns the exception into an Error instead of letting it escape.
  thrower.BindFunc([](Ev&) -> Error { throw std::runtime_error("boom"); });
  Ev e2;
  EXPECT_TRUE(thrower.Trigger(e2));
}

TEST(Hook, WorkAfterNextSeesTheInnerResult) {
  Hook<Ev> h;
  Error seen;
  h.BindFunc([&](Ev& e) -> Error {
    seen = e.Next();
    e.trace.push_back("after");
    return seen;  // handlers may pass the inner result on unchanged
  });
  Ev e;
  Error inner = Error::New("bind failed");
  Error got = h.Trigger(e, [&](Ev&) { return inner; });
  EXPECT_TRUE(got.Is(inner));
  EXPECT_TRUE(seen.Is(inner));
  EXPECT_EQ(e.trace, std::vector<std::string>{"after"});
}

TEST(Hook, BindByIdReplacesAndUnbindRemoves) {
  Hook<Ev> h;
  h.Bind({"x", 0, around("x1")});
  h.Bind({"x", 0, around("x2")});
  // BindFunc returns a generated id, the only handle by which this handler can be unbound.
  std::string gen = h.BindFunc(around("g"));
  EXPECT_EQ(h.Length(), 2u);
  h.Unbind(gen);
  Ev e;
  EXPECT_FALSE(h.Trigger(e));
  EXPECT_EQ(e.trace, (std::vector<std::string>{"x2>", "<x2"}));
}

}  // namespace
}  // namespace kiln::app
