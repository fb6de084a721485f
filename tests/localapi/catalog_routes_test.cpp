/*
 * Drives the version, snapshot, changes and events routes of two catalogs through a device rig and
 * compares the replies with what the rig's own publishers encode. Each test sets up publisher
 * state first with Publish, Fail or Invalidate, then sends requests, so the expected body is read
 * from the same publisher that served it. Time moves only when a test advances the rig's clock.
 * The stream tests step the event stream by hand: an event or Tick makes work pending, Step writes
 * it and TakeOutput drains it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_rig.h"

namespace slot::localapi::testing {
namespace {

namespace rc = runtimecatalog;

// A JSON member as text: a string's contents, anything else serialized.
std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// Pads the number to 11 digits, so 7 gives "room00000000007" and text order equals numeric order.
// A non-negative int has at most 10 digits, so the pad length cannot go below zero.
std::vector<std::string> ids(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    out.push_back("room" + std::string(11 - s.size(), '0') + s);
  }
  return out;
}

// Values are joined without URL encoding, so a cursor's colons go out as they are. An empty cursor
// leaves the parameter out, which asks for the first page.
std::string snapshotURL(std::string_view catalog, const rc::Version& v, std::string_view cursor = "") {
  return "/api/slot/v1/" + std::string(catalog) + "/snapshot?publisher_epoch=" + v.PublisherEpoch +
         "&revision=" + v.Revision + (cursor.empty() ? "" : "&cursor=" + std::string(cursor));
}

TEST(CatalogRoutes, BeforeTheFirstPublication) {
  DeviceRig h;
  // Only the runtime publisher records a failure; the dictionary is unready simply because nothing
  // was published. Both must answer alike.
  h.runtime.Fail(rc::kCatalogBuildFailed);
  for (std::string catalog : {"runtime-catalog", "dictionary-catalog"}) {
    SCOPED_TRACE(catalog);
    rc::Publisher& pub = catalog == "runtime-catalog" ? h.runtime : h.dictionary;
    auto r = h.Device("GET", "/api/slot/v1/" + catalog + "/version");
    EXPECT_EQ(r.status, 503);
    // The version route sends its normal body even with 503, so a client can read the epoch and
    // last error while waiting. The snapshot route below answers with an error code and message
    // instead.
    EXPECT_EQ(r.body, *rc::EncodeVersion(pub.Version()));
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(r.headers.Has("X-Request-ID"));

    r = h.Device("GET", "/api/slot/v1/" + catalog + "/snapshot");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(Code(r), "CATALOG_NOT_READY");
    EXPECT_EQ(Message(r), "运行目录尚未就绪");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }
  auto version = h.Device("GET", "/api/slot/v1/runtime-catalog/version").JSON();
  EXPECT_EQ(S(version.at("last_error")), rc::kCatalogBuildFailed);
  EXPECT_EQ(S(version.at("stale")), "true");
  EXPECT_EQ(S(version.at("revision")), "");

  // With nothing published, changes answers 410 where snapshot answers 503: the empty revisions
  // name no version it can compare.
  auto r =
      h.Device("GET", "/api/slot/v1/runtime-catalog/changes?publisher_epoch=" + h.runtime.Version().PublisherEpoch +
                          "&base_revision=&revision=");
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(Code(r), "SNAPSHOT_EXPIRED");
  EXPECT_EQ(Message(r), "目录版本已过期，请重新获取版本");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
}

TEST(CatalogRoutes, PagesAndTheirRefusals) {
  DeviceRig h;
  // Publish returns an error that is false on success. 700 items exceed one page of 500, which
  // gives the cursor cases a second page to ask for.
  ASSERT_FALSE(h.runtime.Publish(CatalogView(1, ids(700))));
  const rc::Version first = h.runtime.Version();
  auto more = ids(700);
  more.pop_back();
  ASSERT_FALSE(h.runtime.Publish(CatalogView(2, more)));
  const rc::Version second = h.runtime.Version();
  h.runtime.Fail(rc::kMirrorSyncFailed);

  auto r = h.Device("GET", "/api/slot/v1/runtime-catalog/version");
  EXPECT_EQ(r.status, 200) << "a published catalog stays ready while a later failure is recorded";
  // The version is read again here because Fail changed it after second was taken; comparing with
  // second would miss the stale mark.
  EXPECT_EQ(r.body, *rc::EncodeVersion(h.runtime.Version()));
  EXPECT_EQ(S(r.JSON().at("stale")), "true");

  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string code;  // empty: 200 with the publisher's own page
  };
  const std::string epoch = second.PublisherEpoch;
  // A cursor is epoch, revision and offset joined by colons. Offset 500 starts the second page,
  // which holds the remaining 199 of the 699 items.
  const std::string secondCursor = epoch + ":" + second.Revision + ":500";
  // A version the publisher cannot serve gives 410, while a cursor that does not fit the requested
  // version gives 400. The clock stands still throughout the table, so the first revision is still
  // inside its window.
  const Case cases[] = {
      {"first page", snapshotURL("runtime-catalog", second), 200, ""},
      {"second page", snapshotURL("runtime-catalog", second, secondCursor), 200, ""},
      {"no epoch or revision", "/api/slot/v1/runtime-catalog/snapshot", 410, "SNAPSHOT_EXPIRED"},
      {"unknown revision", snapshotURL("runtime-catalog", rc::Version{.PublisherEpoch = epoch, .Revision = "9"}), 410,
       "SNAPSHOT_EXPIRED"},
      {"cursor of another revision", snapshotURL("runtime-catalog", second, epoch + ":" + first.Revision + ":500"), 400,
       "INVALID_SNAPSHOT_CURSOR"},
      {"offset not a multiple of 500", snapshotURL("runtime-catalog", second, epoch + ":" + second.Revision + ":499"),
       400, "INVALID_SNAPSHOT_CURSOR"},
      {"older revision within 300 s", snapshotURL("runtime-catalog", first), 200, ""},
      {"changes",
       "/api/slot/v1/runtime-catalog/changes?publisher_epoch=" + epoch + "&base_revision=" + first.Revision +
           "&revision=" + second.Revision,
       200, ""},
      {"changes with a foreign cursor",
       "/api/slot/v1/runtime-catalog/changes?publisher_epoch=" + epoch + "&base_revision=" + first.Revision +
           "&revision=" + second.Revision + "&cursor=x",
       400, "INVALID_SNAPSHOT_CURSOR"},
      {"changes of another epoch",
       "/api/slot/v1/runtime-catalog/changes?publisher_epoch=0&base_revision=" + first.Revision +
           "&revision=" + second.Revision,
       410, "SNAPSHOT_EXPIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = h.Device("GET", c.target);
    // Pages are large, so a failure prints only the first 300 bytes.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
      // Error replies carry a request id; the publisher's own pages below must not.
      EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
      continue;
    }
    EXPECT_FALSE(r.headers.Has("X-Request-ID"));
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    const auto v = r.JSON();
    // The branch is picked by the case's name, so renaming that row would send a delta page to the
    // checks for items.
    if (c.name == "changes") {
      auto want = h.runtime.Delta(epoch, first.Revision, second.Revision, "");
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(r.body, *rc::EncodeDeltaPage(*want));
      // The two id lists differ by a single id, yet the first delta page is full, so the changes
      // are not just the removed item.
      EXPECT_EQ(v.at("changes").as_array().size(), 500u);
    } else {
      EXPECT_TRUE(v.at("items").is_array());
      EXPECT_TRUE(v.at("version").is_object());
    }
  }
  // The snapshot body is the publisher's own page, byte for byte.
  r = h.Device("GET", snapshotURL("runtime-catalog", second, secondCursor));
  auto want = h.runtime.Page(epoch, second.Revision, secondCursor);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(r.body, *rc::EncodePage(*want));

  // An older revision is paged only within 300 s of its publication; its changes stay available.
  h.clock.Advance(std::chrono::seconds(300));
  r = h.Device("GET", snapshotURL("runtime-catalog", first));
  EXPECT_EQ(r.status, 410);
  r = h.Device("GET", "/api/slot/v1/runtime-catalog/changes?publisher_epoch=" + epoch +
                          "&base_revision=" + first.Revision + "&revision=" + second.Revision);
  EXPECT_EQ(r.status, 200);
}

TEST(CatalogRoutes, ThePathChoosesTheCatalog) {
  DeviceRig h;
  ASSERT_FALSE(h.dictionary.Publish(CatalogView(5, ids(2))));
  auto r = h.Device("GET", "/api/slot/v1/dictionary-catalog/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(S(r.JSON().at("publisher_epoch")), h.dictionary.Version().PublisherEpoch);
  r = h.Device("GET", "/api/slot/v1/runtime-catalog/version");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(S(r.JSON().at("publisher_epoch")), h.runtime.Version().PublisherEpoch);
  r = h.Device("GET", snapshotURL("dictionary-catalog", h.dictionary.Version()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON().at("items").as_array().size(), 2u);
  // The dictionary's epoch and revision mean nothing to the runtime catalog, but it has published
  // nothing, so the answer is 503 and not 410.
  r = h.Device("GET", snapshotURL("runtime-catalog", h.dictionary.Version()));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(h.replica.triggers, 0);
}

TEST(CatalogStream, FramesAndHeartbeatsByteExact) {
  DeviceRig h;
  auto rep = h.Device("GET", "/api/slot/v1/runtime-catalog/events");
  ASSERT_TRUE(rep.stream);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rep.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(rep.headers.Get("X-Accel-Buffering"), "no");
  EXPECT_FALSE(rep.headers.Has("X-Request-ID"));
  // The subscription exists as soon as the reply is made, before the first Step, so a publication
  // in between is not lost.
  EXPECT_EQ(h.runtime.Subscribers(), 1u);

  // The first Step writes the current version without waiting for a change. Its revision is still
  // empty, so the id line ends in a colon.
  ASSERT_TRUE(rep.stream->Step());
  const rc::Version pending = h.runtime.Version();
  EXPECT_EQ(rep.stream->TakeOutput(), "id: " + pending.PublisherEpoch +
                                          ":\nevent: catalog.pending\ndata: " + *rc::EncodeVersion(pending) + "\n\n");
  EXPECT_FALSE(rep.stream->Step()) << "idle until woken";

  // Tick only marks a heartbeat as due; the bytes appear with the next Step.
  rep.stream->Tick();
  ASSERT_TRUE(rep.stream->Step());
  EXPECT_EQ(rep.stream->TakeOutput(), ": heartbeat\n\n");

  // Both publications happen before a Step, and the frame takes the version current at that Step,
  // so revision 1 is skipped. The version frame goes out before the heartbeat.
  ASSERT_FALSE(h.runtime.Publish(CatalogView(1)));
  ASSERT_FALSE(h.runtime.Publish(CatalogView(2)));
  rep.stream->Tick();
  ASSERT_TRUE(rep.stream->Step());
  const rc::Version newest = h.runtime.Version();
  EXPECT_EQ(newest.Revision, "2");
  EXPECT_EQ(rep.stream->TakeOutput(), "id: " + newest.PublisherEpoch + ":2\nevent: catalog.available\ndata: " +
                                          *rc::EncodeVersion(newest) + "\n\n: heartbeat\n\n")
      << "only the newer of two publications, and the tick beside it";

  // Invalidate starts a new epoch with an empty revision, which turns the stream back to the
  // pending event.
  h.runtime.Invalidate();
  ASSERT_TRUE(rep.stream->Step());
  const rc::Version invalidated = h.runtime.Version();
  EXPECT_NE(invalidated.PublisherEpoch, newest.PublisherEpoch);
  EXPECT_EQ(rep.stream->TakeOutput(), "id: " + invalidated.PublisherEpoch + ":\nevent: catalog.pending\ndata: " +
                                          *rc::EncodeVersion(invalidated) + "\n\n");

  // Disconnecting runs the close hook, which drops the subscription without another Step. A client
  // that leaves is not recorded as an error.
  rep.stream->Disconnect();
  EXPECT_TRUE(rep.stream->OnCloseRan());
  EXPECT_EQ(h.runtime.Subscribers(), 0u);
  EXPECT_FALSE(rep.stream->LastError());
  EXPECT_EQ(h.replica.triggers, 0);
}

TEST(CatalogStream, DictionaryPathFollowsTheDictionaryCatalog) {
  DeviceRig h;
  auto rep = h.Device("GET", "/api/slot/v1/dictionary-catalog/events");
  ASSERT_TRUE(rep.stream);
  // Drains the opening frame first; otherwise the Step after the runtime publication would return
  // true for that frame and prove nothing.
  ASSERT_TRUE(rep.stream->Step());
  EXPECT_NE(rep.stream->TakeOutput().find("id: " + h.dictionary.Version().PublisherEpoch + ":\n"), std::string::npos);
  EXPECT_EQ(h.dictionary.Subscribers(), 1u);
  EXPECT_EQ(h.runtime.Subscribers(), 0u);
  ASSERT_FALSE(h.runtime.Publish(CatalogView(1)));
  EXPECT_FALSE(rep.stream->Step()) << "a runtime publication does not reach a dictionary stream";
  ASSERT_FALSE(h.dictionary.Publish(CatalogView(1)));
  ASSERT_TRUE(rep.stream->Step());
  EXPECT_NE(rep.stream->TakeOutput().find("event: catalog.available\n"), std::string::npos);
  rep.stream->Disconnect();
  EXPECT_EQ(h.dictionary.Subscribers(), 0u);
}

}  // namespace
}  // namespace slot::localapi::testing
