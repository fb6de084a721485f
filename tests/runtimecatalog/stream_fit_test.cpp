// The catalog event stream as the device routes run it on the HTTP layer's suspended streams: the
// subscription wakes the stream, which holds no thread while idle and reads only the newest
// Version when it runs.

#include <gtest/gtest.h>

#include <memory>

#include "kiln/http/in_process.h"
#include "runtimecatalog/publisher.h"

namespace slot::runtimecatalog {
namespace {

namespace http = kiln::http;

// Builds the expected event text. The id joins epoch and revision with a colon, and the blank line
// at the end closes the event.
std::string frame(const Version& v) {
  return "id: " + v.PublisherEpoch + ":" + v.Revision + "\nevent: " + (v.Ready ? "catalog.available" : "catalog.pending") +
         "\ndata: " + *EncodeVersion(v) + "\n\n";
}

// Calls differ only in ManifestVersion, so that number alone tells one publication from the next.
View view(int64_t manifest) {
  View v;
  v.SourceInstance = "s";
  v.SourceGeneration = 1;
  v.ManifestVersion = manifest;
  v.TerminalID = "t";
  v.AppCode = "a";
  return v;
}

TEST(CatalogStream, SubscriptionWakesASuspendedStream) {
  kiln::ManualClock clock;
  Publisher pub(clock);
  http::Router r;
  r.GET("/events", [&](http::RequestEvent& e) -> kiln::Error {
    // The subscription is made later, on the stream's first run, yet on_close must reach it. Both
    // lambdas therefore share this heap slot, which outlives the handler's return.
    auto sub = std::make_shared<std::shared_ptr<Subscription>>();
    http::StreamOptions o;
    o.on_close = [sub] {
      // The slot is still null if the stream closes before its first run.
      if (*sub) (*sub)->Cancel();
    };
    return e.Stream(o, [&pub, sub](http::StreamWriter& w, const http::StreamWake& wake) -> kiln::Error {
      // Subscribing on the start run alone keeps one subscription per stream; later wakes reuse
      // it. The waker is captured by value, so the callback holds no reference to w.
      if (wake.start) *sub = pub.Subscribe([waker = w.Waker()] { waker.Wake(); });
      if (auto v = (*sub)->Take()) w.Write(frame(*v));
      return {};
    });
  });
  auto rep = http::ServeInProcess(r, {"GET", "/events"});
  ASSERT_TRUE(rep.stream);
  ASSERT_TRUE(rep.stream->Step());
  const std::string epoch = pub.Version().PublisherEpoch;
  // The first run already delivers the current version, before anything is published: the revision
  // is empty and the event is catalog.pending.
  EXPECT_EQ(rep.stream->TakeOutput(), frame(pub.Version()));
  EXPECT_EQ(frame(pub.Version()).rfind("id: " + epoch + ":\nevent: catalog.pending\ndata: {", 0), 0u);
  EXPECT_FALSE(rep.stream->Step()) << "idle until woken";

  // Both publications happen before the next Step, so a single run has to cover them.
  ASSERT_FALSE(pub.Publish(view(1)));
  ASSERT_FALSE(pub.Publish(view(2)));
  ASSERT_TRUE(rep.stream->Step());
  const std::string out = rep.stream->TakeOutput();
  EXPECT_EQ(out, frame(pub.Version())) << "only the newest of two publications";
  EXPECT_EQ(pub.Subscribers(), 1u);

  // Disconnecting must run on_close, which cancels the subscription; the publication after it then
  // has no stream to wake.
  rep.stream->Disconnect();
  EXPECT_EQ(pub.Subscribers(), 0u);
  ASSERT_FALSE(pub.Publish(view(3)));
  EXPECT_FALSE(rep.stream->Step());
}

}  // namespace
}  // namespace slot::runtimecatalog
