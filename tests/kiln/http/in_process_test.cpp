/*
 * Drives routers through ServeInProcess, without a socket, and checks the reply object that comes
 * back. A plain handler's reply is complete when the call returns, its OnDone callbacks included.
 * A streaming handler leaves a live stream in rep.stream instead, and the test moves it on by hand
 * with Step, Tick and Disconnect, so it can assert exactly which output one step produced. The
 * last test checks that the first reply recorded for a request is the one that counts.
 */
#include "kiln/http/in_process.h"

#include <thread>

#include <gtest/gtest.h>

namespace kiln::http {
namespace {

TEST(InProcessDone, RunsOnceWhenTheReplyIsRecorded) {
  Router r;
  int runs = 0;
  bool recorded = false;
  r.GET("/x", [&](RequestEvent& e) -> Error {
    e.Response().OnDone([&] { ++runs; });
    // Sees runs == 1 only if the callback above has already run, so this also pins the order:
    // callbacks run as registered.
    e.Response().OnDone([&] { recorded = runs == 1; });
    return e.Blob(200, "text/plain", "body");
  });
  r.GET("/fails", [&](RequestEvent& e) -> Error {
    e.Response().OnDone([&] { ++runs; });
    return Error::New("handler failed");
  });
  auto rep = ServeInProcess(r, {"GET", "/x"});
  EXPECT_EQ(rep.body, "body");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(recorded);
  rep = ServeInProcess(r, {"GET", "/fails"});
  EXPECT_EQ(rep.status, 500);
  // The count carries over from /x: 1 there plus 1 here, so a handler that fails without writing
  // still gets its callback run once.
  EXPECT_EQ(runs, 2);
}

TEST(InProcessStream, StepsOnStartWakeAndTickAndCleansUp) {
  Router r;
  StreamWaker saved;
  int closes = 0;
  r.GET("/events", [&](RequestEvent& e) -> Error {
    (void)e.Response().Header().Set("Content-Type", "text/event-stream");
    StreamOptions o;
    o.on_close = [&] { ++closes; };
    return e.Stream(o, [&](StreamWriter& w, const StreamWake& wake) -> Error {
      // Kept outside the step so that the test can wake the stream later, from another thread and
      // even after the end.
      if (wake.start) saved = w.Waker();
      if (wake.start) w.Write("first\n");
      if (wake.woken) w.Write("woken\n");
      if (wake.tick) w.Write("tick\n");
      return {};
    });
  });
  auto rep = ServeInProcess(r, {"GET", "/events"});
  ASSERT_TRUE(rep.stream);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_TRUE(rep.stream->Step());
  EXPECT_EQ(rep.stream->TakeOutput(), "first\n");
  EXPECT_FALSE(rep.stream->Step());  // nothing due: an idle stream does no work

  std::thread([&] { saved.Wake(); }).join();
  saved.Wake();  // two wakes before a step coalesce
  rep.stream->Tick();
  EXPECT_TRUE(rep.stream->Step());
  // The order comes from the if statements in the step, not from the order of the events: one step
  // sees both flags set and writes both lines.
  EXPECT_EQ(rep.stream->TakeOutput(), "woken\ntick\n");

  rep.stream->Disconnect();
  EXPECT_TRUE(rep.stream->Ended());
  EXPECT_EQ(closes, 1);
  saved.Wake();  // a wake after the end does nothing
  EXPECT_FALSE(rep.stream->Step());
  rep.stream.reset();
  EXPECT_EQ(closes, 1);
}

TEST(InProcessStream, AStepErrorOrEndFinishesTheStream) {
  Router r;
  r.GET("/err", [](RequestEvent& e) {
    return e.Stream({}, [](StreamWriter& w, const StreamWake&) -> Error {
      w.Write("partial");
      return Error::New("encoding failed");
    });
  });
  r.GET("/end", [](RequestEvent& e) {
    return e.Stream({}, [](StreamWriter& w, const StreamWake&) -> Error {
      w.Write("bye");
      w.End();
      return {};
    });
  });
  auto a = ServeInProcess(r, {"GET", "/err"});
  ASSERT_TRUE(a.stream);
  a.stream->Step();
  EXPECT_TRUE(a.stream->Ended());
  EXPECT_TRUE(a.stream->LastError());
  auto b = ServeInProcess(r, {"GET", "/end"});
  b.stream->Step();
  EXPECT_TRUE(b.stream->Ended());
  EXPECT_EQ(b.stream->TakeOutput(), "bye");
}

TEST(InProcessStream, AReplyCannotBeWrittenTwice) {
  Router r;
  r.GET("/twice", [](RequestEvent& e) -> Error {
    // Called without a status, this records 204, which must survive the three attempts below.
    Error first = e.NoContent();
    Error second = e.Stream({}, [](StreamWriter&, const StreamWake&) { return Error(); });
    Error third = e.JSON(200, boost::json::object{});
    return e.Blob(200, "text/plain", std::string(first ? "first failed" : "") +
                                         (second.Is(ErrAlreadyWritten()) && third.Is(ErrAlreadyWritten()) ? "ok" : "bad"));
  });
  auto rep = ServeInProcess(r, {"GET", "/twice"});
  EXPECT_EQ(rep.status, 204);  // the first reply stands
}

}  // namespace
}  // namespace kiln::http
