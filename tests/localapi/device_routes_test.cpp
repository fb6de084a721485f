/*
 * Drives the device-facing routes of the local API end to end: the token check in front of them,
 * the table versions, the proxied authorization snapshot and the register call. Each request test
 * builds a DeviceRig, prepares publisher, store states or scripted upstream, sends a request
 * through the in-process router, then checks both the reply and what the simulated upstream
 * recorded. The runtime publisher's epoch links versions and snapshot: one hands it out, the other
 * compares it with the caller's `since` and stamps it into the body. Expected epochs must come
 * from the same rig's publisher, because a publication can change them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device_rig.h"
#include "kiln/json/write.h"
#include "upstream/paths.h"

namespace slot::localapi::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request that must be refused without the device token, with the refusal text it gives.
struct RouteCase {
  std::string method;
  std::string path;
  // Kept per route because the wording differs: the /iot/ routes name the IoT service, the two
  // catalogs use the shorter text. The error code is the same for both groups.
  std::string unauthorizedMessage;
};

// Written by hand rather than read from the router, so a new route behind the device token is
// covered only once it has a row here. These are request paths, not patterns, which is why the
// icon row carries a concrete id.
const RouteCase kDeviceRoutes[] = {
    {"GET", "/api/slot/v1/iot/auth-versions", "IoT本地服务凭据无效"},
    {"GET", "/api/slot/v1/iot/auth-snapshot", "IoT本地服务凭据无效"},
    {"POST", "/api/slot/v1/iot/register", "IoT本地服务凭据无效"},
    {"POST", "/api/slot/v1/iot/upgrade/resolve", "IoT本地服务凭据无效"},
    {"POST", "/api/slot/v1/iot/upgrade/file", "IoT本地服务凭据无效"},
    {"POST", "/api/slot/v1/iot/upgrade/cleanup", "IoT本地服务凭据无效"},
    {"POST", "/api/slot/v1/iot/upgrade/native-targets", "IoT本地服务凭据无效"},
    {"GET", "/api/slot/v1/runtime-catalog/version", "本地服务凭据无效"},
    {"GET", "/api/slot/v1/runtime-catalog/snapshot", "本地服务凭据无效"},
    {"GET", "/api/slot/v1/runtime-catalog/changes", "本地服务凭据无效"},
    {"GET", "/api/slot/v1/runtime-catalog/events", "本地服务凭据无效"},
    {"GET", "/api/slot/v1/dictionary-catalog/version", "本地服务凭据无效"},
    {"GET", "/api/slot/v1/dictionary-catalog/snapshot", "本地服务凭据无效"},
    {"GET", "/api/slot/v1/dictionary-catalog/events", "本地服务凭据无效"},
    {"GET", "/api/slot/v1/dictionary-catalog/icons/res000000000001", "本地服务凭据无效"},
};

// Crosses each token setup with the whole route table, so a route registered without the check
// shows up as a pass where a 401 is due.
TEST(DeviceToken, EveryDeviceAndCatalogRoute) {
  const std::string& tok = kDeviceToken;
  struct Case {
    std::string name;
    std::string configured;
    Headers headers;
    bool pass;
  };
  // The first three rows guard against an empty header equalling an empty configured token. Blanks
  // around the token are trimmed and the Bearer prefix is optional but case-sensitive. In the last
  // row header and configured token match exactly, yet 31 bytes is one too short to be accepted.
  const Case cases[] = {
      {"no token configured, empty header", "", {{"Authorization", ""}}, false},
      {"no token configured, no header", "", {}, false},
      {"no token configured, bearer of nothing", "", {{"Authorization", "Bearer "}}, false},
      {"exact", tok, {{"Authorization", tok}}, true},
      {"exact with Bearer", tok, {{"Authorization", "Bearer " + tok}}, true},
      {"blanks around", tok, {{"Authorization", " \t" + tok + "  "}}, true},
      {"Bearer and blanks", tok, {{"Authorization", "Bearer   " + tok + " "}}, true},
      {"lower-case bearer", tok, {{"Authorization", "bearer " + tok}}, false},
      {"one byte shorter", tok, {{"Authorization", "Bearer " + tok.substr(0, tok.size() - 1)}}, false},
      {"one byte longer", tok, {{"Authorization", "Bearer " + tok + "x"}}, false},
      {"last byte differs", tok, {{"Authorization", tok.substr(0, tok.size() - 1) + "!"}}, false},
      {"no header", tok, {}, false},
      {"second header ignored (wrong first)", tok, {{"Authorization", "nope"}, {"Authorization", tok}}, false},
      {"second header ignored (right first)", tok, {{"Authorization", tok}, {"Authorization", "nope"}}, true},
      {"configured token under 32 bytes", tok.substr(0, 31), {{"Authorization", tok.substr(0, 31)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig h({.token = c.configured});
    for (const auto& route : kDeviceRoutes) {
      SCOPED_TRACE(route.path);
      // Uses Do, not Device: Device would append a valid Authorization header of its own behind
      // the one under test.
      auto r = h.Do(route.method, route.path, "{}", c.headers);
      if (c.pass) {
        // Only the absence of a 401 is asserted. Past the check the routes answer differently to
        // "{}" and an unpublished catalog, and those statuses are not this test's concern.
        EXPECT_NE(r.status, 401) << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(Code(r), "IOT_SERVICE_UNAUTHORIZED");
      EXPECT_EQ(Message(r), route.unauthorizedMessage);
      EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
      // Matters for the two events routes: a refusal must be a plain reply, not an opened stream.
      EXPECT_FALSE(r.stream);
    }
    EXPECT_EQ(h.replica.triggers, 0);
    if (!c.pass) {
      // Checked for refused cases only, since an accepted token lets routes such as register reach
      // the upstream.
      EXPECT_TRUE(h.up.Requests().empty());
    }
  }
}

// Pins slotEpoch to fixed numbers. The other tests compare the function with itself and would not
// notice a changed calculation, although devices holding an older epoch would.
TEST(SlotEpoch, Vectors) {
  struct Case {
    std::string epoch, instance;
    std::int64_t generation;
    std::string terminal, app;
    std::uint64_t want;
  };
  // Both rows share the publisher epoch, so the second shows the effect of the source fields. The
  // first result, 2608798490, is above 2147483647 and does not fit a signed 32-bit integer.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", "", 0, "", "", 2608798490u},
      {"0123456789abcdef0123456789abcdef", "inst-1", 7, "term-1", "APP1", 1747550853u},
  };
  for (const auto& c : cases) {
    runtimecatalog::Version v;
    v.PublisherEpoch = c.epoch;
    v.SourceInstance = c.instance;
    v.SourceGeneration = c.generation;
    v.TerminalID = c.terminal;
    v.AppCode = c.app;
    EXPECT_EQ(slotEpoch(v), c.want) << c.instance;
  }
}

// Follows the epoch through three situations: no catalog at all gives 0, an unpublished catalog
// gives the value of its current version, and the first publication gives a new one.
TEST(SlotEpoch, ZeroWithoutAManagerAndNewOnPublication) {
  DeviceRig none({.withCatalogs = false});
  auto r = none.Device("GET", "/api/slot/v1/iot/auth-versions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON().at("data").at("versions").at("__slot_epoch").as_int64(), 0);

  DeviceRig h;
  // Read before the request so the reply is compared with the state it was served from; nothing is
  // published in between.
  const std::uint64_t before = slotEpoch(h.runtime.Version());
  r = h.Device("GET", "/api/slot/v1/iot/auth-versions");
  EXPECT_EQ(r.JSON().at("data").at("versions").at("__slot_epoch").to_number<std::uint64_t>(), before);
  // This view brings in source instance, generation, terminal and app code, which take part in the
  // epoch. The second view changes only the manifest and table versions.
  ASSERT_FALSE(h.runtime.Publish(CatalogView(1)));
  r = h.Device("GET", "/api/slot/v1/iot/auth-versions");
  const auto after = r.JSON().at("data").at("versions").at("__slot_epoch").to_number<std::uint64_t>();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, slotEpoch(h.runtime.Version()));
  // A later revision of the same source keeps the epoch.
  ASSERT_FALSE(h.runtime.Publish(CatalogView(2)));
  EXPECT_EQ(slotEpoch(h.runtime.Version()), after);
}

// Compares the body byte for byte, so key order and the absence of a trailing newline count too.
// Tables come out sorted by name, not in kIoTAuthTables order.
TEST(AuthVersions, GoldenBodyWithoutRequestID) {
  DeviceRig h;
  // Needs one entry per table, since it is indexed alongside kIoTAuthTables. The mix shows that a
  // table's status does not matter here: failed, retired and pending tables still report their
  // applied version.
  const std::string statuses[] = {"ready", "failed", "retired", "syncing", "pending", "ready"};
  for (std::size_t i = 0; i < kIoTAuthTables.size(); ++i) {
    store::State s;
    s.Table = std::string(kIoTAuthTables[i]);
    // Gives each table its own number, so swapped tables would show: index 3 becomes 13, which the
    // expected body lists under qeva_device_models.
    s.Applied = static_cast<std::int64_t>(10 + i);
    s.Status = statuses[i];
    ASSERT_FALSE(h.site.Store().SetState(s));
  }
  auto r = h.Device("GET", "/api/slot/v1/iot/auth-versions", "", {{"X-Request-ID", "device-request-0001"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string epoch = std::to_string(slotEpoch(h.runtime.Version()));
  EXPECT_EQ(r.body,
            R"({"data":{"versions":{"__slot_epoch":)" + epoch +
                R"(,"qeva_device_iot_identities":15,"qeva_device_iot_types":10,"qeva_device_models":13,)"
                R"("qeva_device_platforms":11,"qeva_device_products":12,"qeva_device_protocol_versions":14}}})");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The request did send an X-Request-ID; a successful reply must not echo it, while the refusals
  // in the other tests carry one.
  EXPECT_FALSE(r.headers.Has("X-Request-ID"));
}

// The rig defines the first `synced` tables, so the table at that index is the first gap: with 3
// defined, indexes 0 to 2 exist and index 3, qeva_device_models, is named. The later gaps are not
// mentioned.
TEST(AuthVersions, FirstTableWithoutAStateIsNamed) {
  struct Case {
    std::size_t synced;
    std::string missing;
  };
  const Case cases[] = {{0, "qeva_device_iot_types"}, {3, "qeva_device_models"}, {5, "qeva_device_iot_identities"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    DeviceRig h({.syncedTables = c.synced});
    auto r = h.Device("GET", "/api/slot/v1/iot/auth-versions");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(Code(r), "IOT_TABLE_NOT_SYNCED");
    EXPECT_EQ(Message(r), "IoT认证依赖表尚未同步到本地: " + c.missing);
    EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
  }
}

// Scripts the upstream snapshot; `seen` collects the requests that reached it.
void scriptSnapshot(DeviceRig& h, sim::Response reply, std::function<void()> during = {}) {
  // Both arguments are captured by value because the handler runs long after this function has
  // returned.
  h.up.Handle("GET", "/api/qeva/v1/iot/auth-snapshot", [reply, during](const sim::Request&) {
    // Runs while the API is waiting for the answer, which lets a test change the publisher between
    // the API's request and its reply.
    if (during) during();
    return reply;
  });
}

// An empty contentType leaves the header out altogether instead of sending an empty one, so a
// relay without a content type can be tested.
sim::Response snapshotReply(std::string body, int status = 200, std::string contentType = "application/json") {
  sim::Response r;
  r.status = status;
  r.body = std::move(body);
  if (!contentType.empty()) r.headers.push_back({"Content-Type", contentType});
  return r;
}

std::string escape(std::string_view s) { return upstream::FormEscape(s); }

// Checks through the upstream's raw query whether `since` survived. A dropped `since` is not an
// error for the device: the request still goes out and succeeds, just without it.
TEST(AuthSnapshot, SinceKeptOrDroppedAsTheUpstreamSeesIt) {
  DeviceRig probe;
  ASSERT_FALSE(probe.runtime.Publish(CatalogView(1)));
  struct Case {
    std::string name;
    std::function<std::string(std::uint64_t epoch)> since;  // the query's since values, raw
    bool kept;
  };
  // Kept only for a JSON object that has the current epoch and integer values. The fraction,
  // exponent, overflow and text rows carry the right epoch, so the value of "t" alone causes the
  // drop. 1e3 fails for its spelling although it equals 1000, and 9223372036854775808 is one above
  // the int64 maximum.
  const Case cases[] = {
      {"current epoch", [](std::uint64_t e) { return R"({"__slot_epoch":)" + std::to_string(e) + R"(,"t":3})"; }, true},
      {"another epoch", [](std::uint64_t e) { return R"({"__slot_epoch":)" + std::to_string(e + 1) + R"(,"t":3})"; },
       false},
      {"no epoch", [](std::uint64_t) { return std::string(R"({"t":3})"); }, false},
      {"not JSON", [](std::uint64_t) { return std::string("yesterday"); }, false},
      {"a fraction", [](std::uint64_t e) { return R"({"__slot_epoch":)" + std::to_string(e) + R"(,"t":1.5})"; }, false},
      {"an exponent", [](std::uint64_t e) { return R"({"__slot_epoch":)" + std::to_string(e) + R"(,"t":1e3})"; },
       false},
      {"beyond int64",
       [](std::uint64_t e) { return R"({"__slot_epoch":)" + std::to_string(e) + R"(,"t":9223372036854775808})"; },
       false},
      {"a text value", [](std::uint64_t e) { return R"({"__slot_epoch":)" + std::to_string(e) + R"(,"t":"3"})"; },
       false},
      {"an array", [](std::uint64_t) { return std::string("[1]"); }, false},
      {"trailing data", [](std::uint64_t e) { return R"({"__slot_epoch":)" + std::to_string(e) + "} x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig h;
    ASSERT_FALSE(h.runtime.Publish(CatalogView(1)));
    // Taken from this rig after its publication, as each rig has its own publisher and the rows
    // build their `since` from this number.
    const std::uint64_t epoch = slotEpoch(h.runtime.Version());
    scriptSnapshot(h, snapshotReply(R"({"data":{"versions":{}}})"));
    const std::string since = c.since(epoch);
    auto r = h.Device("GET", "/api/slot/v1/iot/auth-snapshot?z=1&since=" + escape(since) + "&a=b%20c&since=second");
    EXPECT_EQ(r.status, 200) << r.body;
    auto seen = h.up.RequestsTo(sim::Endpoint::kIotAuthSnapshot);
    ASSERT_EQ(seen.size(), 1u);
    if (c.kept) {
      // The query is re-encoded: keys sorted, the space in "b%20c" written as a plus, and the two
      // `since` values left in their order.
      EXPECT_EQ(seen[0].raw_query, "a=b+c&since=" + escape(since) + "&since=second&z=1");
    } else {
      // Dropping removes every `since` value, the second included, and leaves the other parameters
      // alone.
      EXPECT_EQ(seen[0].raw_query, "a=b+c&z=1");
    }
    // A prefix test: rfind at position 0 returns 0 only if the text starts with "Bearer ". A
    // missing header becomes an empty string and fails.
    EXPECT_EQ(seen[0].HeaderValue("Authorization").value_or("").rfind("Bearer ", 0), 0u);
    EXPECT_EQ(seen[0].body, "");
  }
}

TEST(AuthSnapshot, EmptyFirstSinceIsForwardedAsItCame) {
  DeviceRig h;
  scriptSnapshot(h, snapshotReply(R"({"data":{"versions":{}}})"));
  // The first value decides. Being empty it is not held against the epoch, and the second, which
  // is no JSON, is not judged either.
  auto r = h.Device("GET", "/api/slot/v1/iot/auth-snapshot?since=&since=x");
  EXPECT_EQ(r.status, 200) << r.body;
  auto seen = h.up.RequestsTo(sim::Endpoint::kIotAuthSnapshot);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw_query, "since=&since=x");
}

// Shows how much of the upstream body survives: objects are rebuilt with sorted keys and no
// blanks, while numbers outside `versions` keep their spelling, so 1.10 does not turn into 1.1.
TEST(AuthSnapshot, BodyStampedAndReencodedFromRawSlices) {
  DeviceRig h;
  scriptSnapshot(h, snapshotReply("{ \"z\" : 1.10 , \"a\": [ 1e3, \"<b>&\\u2028\" ],\n"
                                  " \"data\": {\"versions\": {\"t2\": 5, \"t1\": -0, \"__slot_epoch\": 9},"
                                  " \"extra\": { \"n\" : 1.10, \"s\": \"\\u003c\" }, \"devices\": [] } }",
                                  200, "application/json; charset=utf-8"));
  auto r = h.Device("GET", "/api/slot/v1/iot/auth-snapshot");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string epoch = std::to_string(slotEpoch(h.runtime.Version()));
  EXPECT_EQ(r.body, R"({"a":[1e3,"\u003cb\u003e\u0026\u2028"],"data":{"devices":[],"extra":{"n":1.10,"s":"\u003c"},)"
                    R"("versions":{"__slot_epoch":)" +
                        epoch + R"(,"t1":0,"t2":5}},"z":1.10})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(r.headers.Has("X-Request-ID"));
}

TEST(AuthSnapshot, RefusalsAndRelays) {
  struct Case {
    std::string name;
    sim::Response reply;
    int status;
    std::string code;  // empty: relayed as it came
  };
  // Only a 200 is parsed and stamped. Other statuses pass through unread, so a 201 with "not json"
  // is relayed. A version of 1.0 is refused although its value is whole.
  const Case cases[] = {
      {"null versions", snapshotReply(R"({"data":{"versions":null}})"), 502, "INVALID_IOT_SNAPSHOT"},
      {"no versions", snapshotReply(R"({"data":{}})"), 502, "INVALID_IOT_SNAPSHOT"},
      {"null data", snapshotReply(R"({"data":null})"), 502, "INVALID_IOT_SNAPSHOT"},
      {"no data", snapshotReply(R"({"devices":[]})"), 502, "INVALID_IOT_SNAPSHOT"},
      {"versions of texts", snapshotReply(R"({"data":{"versions":{"t":"1"}}})"), 502, "INVALID_IOT_SNAPSHOT"},
      {"versions of fractions", snapshotReply(R"({"data":{"versions":{"t":1.0}}})"), 502, "INVALID_IOT_SNAPSHOT"},
      {"not JSON", snapshotReply("<html>"), 502, "INVALID_IOT_SNAPSHOT"},
      {"trailing data", snapshotReply(R"({"data":{"versions":{}}} {})"), 502, "INVALID_IOT_SNAPSHOT"},
      {"404 relayed", snapshotReply(R"({"error":"gone"})", 404, "text/plain"), 404, ""},
      {"500 relayed without a content type", snapshotReply("boom", 500, ""), 500, ""},
      {"201 relayed unread", snapshotReply("not json", 201), 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig h;
    scriptSnapshot(h, c.reply);
    auto r = h.Device("GET", "/api/slot/v1/iot/auth-snapshot");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.code.empty() ? "no-store" : "");
    if (c.code.empty()) {
      EXPECT_EQ(r.body, c.reply.body);
      // snapshotReply adds at most one header, so the first is the content type. Without one the
      // API must not make one up.
      const std::string ct = c.reply.headers.empty() ? "" : c.reply.headers[0].value;
      EXPECT_EQ(r.headers.Get("Content-Type"), ct);
      EXPECT_FALSE(r.headers.Has("X-Request-ID"));
    } else {
      EXPECT_EQ(Code(r), c.code);
      EXPECT_EQ(Message(r), "认证快照版本无效");
    }
  }
}

// The epoch must be the same before and after the upstream call; otherwise the body would be
// stamped with an epoch its data does not belong to.
TEST(AuthSnapshot, SourceChangedWhileTheUpstreamAnswered) {
  struct Case {
    std::string name;
    std::function<void(DeviceRig&)> during;
    int status;
  };
  const Case cases[] = {
      {"first publication", [](DeviceRig& h) { (void)h.runtime.Publish(CatalogView(1)); }, 503},
      {"invalidation", [](DeviceRig& h) { h.runtime.Invalidate(); }, 503},
      {"new revision of the same source", [](DeviceRig& h) { (void)h.runtime.Publish(CatalogView(2)); }, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRig h;
    // Only the revision case needs an earlier publication. Without it, publishing view 2 would
    // itself be the first publication and move the epoch, giving 503.
    if (c.status == 200) {
      ASSERT_FALSE(h.runtime.Publish(CatalogView(1)));
    }
    scriptSnapshot(h, snapshotReply(R"({"data":{"versions":{}}})"), [&h, &c] { c.during(h); });
    auto r = h.Device("GET", "/api/slot/v1/iot/auth-snapshot");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 503) {
      EXPECT_EQ(Code(r), "IOT_SOURCE_CHANGED");
      EXPECT_EQ(Message(r), "认证快照来源已变化，请重试");
    }
  }
}

TEST(AuthSnapshot, UpstreamUnreachable) {
  DeviceRig h;
  h.up.Stop();
  auto r = h.Device("GET", "/api/slot/v1/iot/auth-snapshot");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "QEVA_IOT_SNAPSHOT_FAILED");
  EXPECT_FALSE(Message(r).empty());
  // The message is not fixed, so it is at least checked not to carry the device's token.
  EXPECT_EQ(Message(r).find(kDeviceToken), std::string::npos);
}

TEST(Register, ForwardsTheBodyUnchanged) {
  DeviceRig h;
  const std::string body = R"({"device_id":"d-1", "x": [1.10]})";
  // The query and the text/plain type are there to be lost: the upstream must see no query and
  // application/json.
  auto r = h.Device("POST", "/api/slot/v1/iot/register?local=1", body, {{"Content-Type", "text/plain"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  auto seen = h.up.RequestsTo(sim::Endpoint::kIotRegister);
  ASSERT_EQ(seen.size(), 1u);
  // The uneven blanks and 1.10 would change if the body were parsed and written again.
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].raw_query, "");
  EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].HeaderValue("X-QEVA-Source"));

  // A refusal of the upstream is relayed with its status and body.
  r = h.Device("POST", "/api/slot/v1/iot/register", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), "INVALID_REQUEST") << r.body;
}

TEST(Register, BodyLimitAndUpstreamFailure) {
  DeviceRig h({.maxBody = 100});
  std::string exact = R"({"device_id":"d-1"})";
  // Trailing blanks keep the JSON valid while filling the body to exactly the limit: 100 bytes
  // pass, 101 are refused.
  exact.resize(100, ' ');
  auto r = h.Device("POST", "/api/slot/v1/iot/register", exact);
  EXPECT_EQ(r.status, 200) << r.body;
  r = h.Device("POST", "/api/slot/v1/iot/register", std::string(101, ' '));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), "INVALID_BODY");
  EXPECT_EQ(Message(r), "请求体无效");
  // One request, the one at the limit; the oversized body was refused before anything was sent.
  EXPECT_EQ(h.up.RequestsTo(sim::Endpoint::kIotRegister).size(), 1u);

  h.up.Stop();
  r = h.Device("POST", "/api/slot/v1/iot/register", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "QEVA_IOT_REGISTER_FAILED");
  EXPECT_FALSE(Message(r).empty());
}

}  // namespace
}  // namespace slot::localapi::testing
