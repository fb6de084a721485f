/*
 * Drives the local API's Zanto endpoints in process: space capabilities, image resources and space
 * commands. ZantoSite fills a fake mirror with places, roles and bindings, builds a rig over it
 * and sends requests signed in as u1; a single anonymous request goes to the rig directly.
 * CommandSite adds an upstream handler with a scripted reply, so the command tests can compare
 * what went up with what came back. Where table rows differ in bindings or mirror state, the loop
 * builds a new site per row. Changes to the mirror must come before the request that should see
 * them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "localapi/partners.h"
#include "mini_site.h"
#include "partner_rig.h"

namespace slot::localapi::testing {
namespace {

namespace json = boost::json;

// The mini site with a read_control role, the Zanto app in the catalog, and u1's bindings.
struct ZantoSite {
  // The rig gets the address of the mirror member, so tests can go on changing tables and states
  // after construction. For the same reason the site must stay where it was built: a moved site
  // would leave its rig pointing at the old mirror. With the default empty list u1 holds no role.
  explicit ZantoSite(std::vector<RecordMap> bindings = {}) {
    FillMiniSite(mirror);
    mirror.Add("sys_auth_roles", {{"id", "rc"}, {"roles_code", "OPERATOR"}, {"roles_status", "active"}});
    // The role rc gets read_control and nothing else, which lets the capability table tell reading
    // from writing.
    mirror.Add("sys_auth_role_permissions", Perm("p20", "rc", "mp", "read_control"));
    mirror.Add("qeva_app_catalog", {{"id", "app1"}, {"catalog_code", "zanto"}});
    mirror.Set("sys_auth_user_roles", std::move(bindings));
    // BodyLimit depends on this 4096: it sends a body of exactly that size and one a byte longer.
    rig = std::make_unique<Rig>(4096, nullptr, &mirror);
  }
  // Signs u1 in again for each call, so one site can be asked under different app names.
  kiln::http::InProcessReply Get(const std::string& target, std::string_view app = "zanto") {
    SignIn s = SignInAs(*rig, "u1", app);
    return rig->Do("GET", target, "", Bearer(s.token));
  }

  // Declared before rig, so it is destroyed after it and the rig's pointer stays valid to the end.
  FakeMirror mirror;
  std::unique_ptr<Rig> rig;
};

// Checks the three flags per scope and binding. A known place where u1 has no rights is still a
// 200 with three false flags, while a scope that cannot be resolved is a 400. The flags in the 400
// rows are fillers, since the loop moves on before comparing them.
TEST(ZantoCapabilities, Table) {
  struct Case {
    std::string name;
    std::vector<RecordMap> bindings;
    std::string query;
    int status;
    bool read, write, review;
  };
  // The root group request is a scope without a place: it can be read without a binding, a system
  // admin may also review it, and adding a target makes it invalid even when u1 is bound to that
  // very group. For the other scopes a binding may sit higher up than the target: admin on group
  // gA gives all three flags on room r1.
  const Case cases[] = {
      {"root group request for anyone", {}, "scope=root_group_request", 200, true, false, false},
      {"root group request for a system admin", {Binding("b1", "admin", "hotel_group", "gB")},
       "scope=root_group_request", 200, true, false, true},
      {"root group request with a target", {Binding("b1", "admin", "hotel_group", "gA")},
       "scope=root_group_request&target=gA", 400, false, false, false},
      {"read_control reads only", {Binding("b1", "rc", "hotel", "h1")}, "scope=hotel&target=h1", 200, true, false,
       false},
      {"read_write_control writes", {Binding("b1", "rwc", "hotel", "h1")}, "scope=hotel&target=h1", 200, true, true,
       false},
      {"system admin reviews what it covers", {Binding("b1", "admin", "hotel_group", "gA", true)},
       "scope=room&target=r1", 200, true, true, true},
      {"no binding", {}, "scope=hotel&target=h1", 200, false, false, false},
      {"unknown place", {Binding("b1", "rwc", "hotel", "h1")}, "scope=hotel&target=nowhere", 400, false, false, false},
      {"unknown kind", {Binding("b1", "rwc", "hotel", "h1")}, "scope=planet&target=h1", 400, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZantoSite site(c.bindings);
    auto r = site.Get("/api/qeva/v1/zanto-space-capabilities?" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Code(r), "INVALID_SCOPE");
      EXPECT_EQ(Message(r), "空间范围无效");
      continue;
    }
    // The whole object is compared, so an additional flag in the answer would fail the test as
    // well as a wrong one.
    const json::value want = json::object{{"can_read", c.read}, {"can_write", c.write}, {"can_review", c.review}};
    EXPECT_EQ(r.JSON().at("data"), want);
    EXPECT_FALSE(r.JSON().as_object().contains("meta"));
  }
}

// The app name is compared without regard to case, so a session for ZANTO passes. The binding on
// h1 would be enough for the capabilities request, so the 403 for the other app comes from the app
// name and not from missing rights.
TEST(ZantoCapabilities, OnlyTheZantoAppInAnyCase) {
  ZantoSite site({Binding("b1", "rwc", "hotel", "h1")});
  EXPECT_EQ(site.Get("/api/qeva/v1/zanto-space-capabilities?scope=hotel&target=h1", "ZANTO").status, 200);
  for (const std::string& path : {std::string("/api/qeva/v1/zanto-space-capabilities?scope=hotel&target=h1"),
                                  std::string("/api/qeva/v1/zanto-image-resources?hotel_id=h1")}) {
    auto r = site.Get(path, "qeva_terminal");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Code(r), "APP_ACCESS_DENIED");
    EXPECT_EQ(Message(r), "仅Zanto可使用此接口");
  }
  // Without a bearer token the answer is 401, not the 403 of the app check.
  auto anonymous = site.rig->Do("GET", "/api/qeva/v1/zanto-image-resources?hotel_id=h1");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(Code(anonymous), "AUTH_REQUIRED");
}

// Fills all six columns, active unless told otherwise. A row that lacks a column has to be written
// out by hand, as i7 is in library().
RecordMap resource(std::string id, std::string name, std::string code, std::string type, std::string mime,
                   std::string status = "active") {
  return {{"id", id},
          {"resources_name", name},
          {"resources_code", code},
          {"resources_type", type},
          {"resources_mime_type", mime},
          {"resources_status", status}};
}

// Seven rows, of which four qualify as images: i1, i2, i6 and i7. The others each miss one
// condition: i3 has a PDF mime type, i4 is archived, and i5 is a video despite its image/gif. i2
// shows that the type icon counts and that the mime type is matched without regard to case.
std::vector<RecordMap> library() {
  return {resource("i1", "Logo", "L1", "image", "image/png"),
          resource("i2", "Arrow", "AR", "icon", "IMAGE/SVG+xml"),
          resource("i3", "Manual", "M", "image", "application/pdf"),
          resource("i4", "Old", "O", "image", "image/png", "archived"),
          resource("i5", "Clip", "C", "video", "image/gif"),
          resource("i6", "Logo", "L0", "image", "image/jpeg"),
          {{"id", "i7"}, {"resources_type", "image"}, {"resources_mime_type", "image/png"},
           {"resources_status", "active"}}};
}

// The total counts the matches before paging, so it stays 4 on a page that holds two rows or none.
// The rows run against one shared site, because they differ in the query alone.
TEST(ZantoImages, FilterSearchAndOrder) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int64_t total;
  };
  // The full order is i7, i2, i1, i6, so page 2 with two per page holds i1 and i6. Both are named
  // Logo and i1 comes first by id, although its code L1 sorts after L0. The search trims blanks
  // and ignores case, but the id filter is exact: I1 finds nothing, and i3 stays hidden even when
  // asked for by id. The largest 64-bit page number must give an empty page, not an overflowing
  // offset.
  const Case cases[] = {
      {"", {"i7", "i2", "i1", "i6"}, 4},  // a missing name sorts first; equal names by id
      {"&q=%20ARROW%20", {"i2"}, 1},
      {"&q=go%20l0", {"i6"}, 1},  // across the end of the name, the blank and the code
      {"&q=logo", {"i1", "i6"}, 2},
      {"&id=i1", {"i1"}, 1},
      {"&id=i3", {}, 0},
      {"&id=I1", {}, 0},
      {"&per_page=2&page=2", {"i1", "i6"}, 4},
      {"&page=9223372036854775807", {}, 4},
  };
  ZantoSite site({Binding("b1", "reader", "hotel", "h1")});
  site.mirror.Set("qeva_resource_library", library());
  site.mirror.SetState("qeva_resource_library", "ready");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = site.Get("/api/qeva/v1/zanto-image-resources?hotel_id=h1" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value doc = r.JSON();
    std::vector<std::string> got;
    for (const auto& item : doc.at("data").as_array()) got.emplace_back(item.at("id").as_string());
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(doc.at("meta").at("total").as_int64(), c.total);
  }
  auto one = site.Get("/api/qeva/v1/zanto-image-resources?hotel_id=h1&id=i2");
  const json::value want = json::object{{"id", "i2"}, {"name", "Arrow"}, {"code", "AR"}, {"mime_type", "IMAGE/SVG+xml"}};
  EXPECT_EQ(one.JSON().at("data").at(0), want);
  // The missing name comes back as a JSON null, so the key is still present in the item.
  auto bare = site.Get("/api/qeva/v1/zanto-image-resources?hotel_id=h1&id=i7");
  EXPECT_TRUE(bare.JSON().at("data").at(0).at("name").is_null());
}

// Pins which status belongs to which obstacle. An unknown or empty hotel id is a 400, a hotel that
// exists but may not be viewed is a 403, a library without a sync state is a 409 and a failing
// read is a 500.
TEST(ZantoImages, Refusals) {
  struct Case {
    std::string name;
    std::vector<RecordMap> bindings;
    std::string hotel;
    std::function<void(FakeMirror&)> arrange;
    int status;
    std::string code;
    std::string message;
  };
  // The normal library state. The refusals about the hotel use it too, so that the library cannot
  // be what causes them.
  auto synced = [](FakeMirror& m) {
    m.Set("qeva_resource_library", library());
    m.SetState("qeva_resource_library", "ready");
  };
  // Rights on hotel h2 do not reach h1, and read_control alone does not open the configuration
  // resources. An archived hotel answers 403 even to a reader bound to it, not the 400 of an
  // unknown one. The archived case captures synced by reference, which is sound because both live
  // until the test ends.
  const Case cases[] = {
      {"hotel unknown", {Binding("b1", "reader", "hotel", "h1")}, "nowhere", synced, 400, "INVALID_SCOPE",
       "酒店范围无效"},
      {"hotel id missing", {Binding("b1", "reader", "hotel", "h1")}, "", synced, 400, "INVALID_SCOPE", "酒店范围无效"},
      {"no right on the hotel", {Binding("b1", "reader", "hotel", "h2")}, "h1", synced, 403, "FORBIDDEN",
       "没有此酒店的配置资源查看权限"},
      {"project right without config right", {Binding("b1", "rc", "hotel", "h1")}, "h1", synced, 403, "FORBIDDEN",
       "没有此酒店的配置资源查看权限"},
      {"archived hotel", {Binding("b1", "reader", "hotel", "h1")}, "h1",
       [&](FakeMirror& m) {
         synced(m);
         for (auto& h : m.Table("qeva_space_hotels")) {
           if (printed(h, "id") == "h1") h.insert_or_assign("hotels_status", Value("archived"));
         }
       },
       403, "FORBIDDEN", "没有此酒店的配置资源查看权限"},
      {"library never synced", {Binding("b1", "reader", "hotel", "h1")}, "h1",
       [](FakeMirror& m) { m.Set("qeva_resource_library", library()); }, 409, "TABLE_NOT_SYNCED", "图片资源尚未同步"},
      {"library unreadable", {Binding("b1", "reader", "hotel", "h1")}, "h1",
       [](FakeMirror& m) {
         m.SetState("qeva_resource_library", "retired");
         m.Fail("qeva_resource_library");
       },
       500, "QUERY_FAILED", "无法读取已同步图片资源"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZantoSite site(c.bindings);
    // Runs after the site is built but before the request, so the handler meets the arranged
    // state.
    c.arrange(site.mirror);
    auto r = site.Get("/api/qeva/v1/zanto-image-resources?hotel_id=" + c.hotel);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(Message(r), c.message);
  }
}

TEST(ZantoImages, SelectionRules) {
  std::vector<RecordMap> in = {resource("a", "Ünïcode Ä", "X", "image", "image/png"),
                               resource("b", "plain", "Y", "Image", "image/png"),
                               resource("c", "plain", "Z", "icon", " image/png")};
  auto got = selectZantoImages(in, "", "ä");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(printed(got[0], "id"), "a");
  EXPECT_TRUE(selectZantoImages(in, "", "plain").empty());  // type is exact, the mime type is not trimmed
}

// ---- space command ----

struct CommandSite : ZantoSite {
  // The results table is marked failed, not ready, and commands still go through, as
  // ForwardsAndRelays shows. The handler captures this and reads reply when a request arrives, so
  // a test can change the reply after construction.
  CommandSite() {
    mirror.Set("sys_ops_space_results", {});
    mirror.SetState("sys_ops_space_results", "failed");
    rig->up.Handle("POST", "/api/qeva/v1/terminal/zanto/space-commands/{op}", [this](const sim::Request&) {
      return reply;
    });
  }
  // Counts the upstream requests under the terminal's zanto path by prefix, so other traffic to
  // the same upstream does not disturb the expected numbers.
  size_t Calls() const {
    size_t n = 0;
    for (const auto& r : rig->up.Requests()) n += r.path.rfind("/api/qeva/v1/terminal/zanto/", 0) == 0 ? 1 : 0;
    return n;
  }
  sim::Response reply = sim::Response::Data(R"({"accepted":true})", 202);
};

// A refused command must leave no trace: no call goes upstream and no replica sync is triggered.
// The four bad session states share one code and message, so a caller cannot tell them apart. The
// operation delete is answered with 502 although the upstream was not asked.
TEST(ZantoCommand, Refusals) {
  struct Case {
    std::string name;
    std::string app;
    SessionState session;
    std::string operation;
    std::function<void(CommandSite&)> arrange;
    int status;
    std::string code;
    std::string message;
  };
  // Assigning a new FakeMirror empties the mirror in place. Its address stays the same, so the
  // rig's pointer remains good.
  const Case cases[] = {
      {"another app", "qeva_terminal", SessionState::kLive, "execute", [](CommandSite&) {}, 403, "APP_ACCESS_DENIED",
       "仅Zanto可使用此命令"},
      {"results never synced", "zanto", SessionState::kLive, "execute",
       [](CommandSite& s) { s.mirror = FakeMirror(); }, 409, "RESULT_SYNC_REQUIRED",
       "正式执行结果表尚未同步，请等待同步终端更新"},
      {"expired session", "zanto", SessionState::kExpired, "execute", [](CommandSite&) {}, 401, "SESSION_NOT_FOUND",
       "登录会话不存在或已过期"},
      {"no session", "zanto", SessionState::kMissing, "execute", [](CommandSite&) {}, 401, "SESSION_NOT_FOUND",
       "登录会话不存在或已过期"},
      {"another user's session", "zanto", SessionState::kOtherUser, "execute", [](CommandSite&) {}, 401,
       "SESSION_NOT_FOUND", "登录会话不存在或已过期"},
      {"undecryptable session", "zanto", SessionState::kUndecryptable, "execute", [](CommandSite&) {}, 401,
       "SESSION_NOT_FOUND", "登录会话不存在或已过期"},
      {"an operation outside the list", "zanto", SessionState::kLive, "delete", [](CommandSite&) {}, 502,
       "QEVA_WRITE_FAILED", "空间命令无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandSite site;
    c.arrange(site);
    SignIn s = SignInAs(*site.rig, "u1", c.app, c.session);
    auto r = site.rig->Do("POST", "/api/qeva/v1/zanto-space-commands/" + c.operation, "{}", Bearer(s.token));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(Message(r), c.message);
    EXPECT_EQ(site.Calls(), 0u);
    EXPECT_EQ(site.rig->replica.triggers, 0);
  }
}

// The upstream's status and body are passed through unchanged, errors included. A replica sync is
// triggered once after 200 or 202 and not after 409 or 500.
TEST(ZantoCommand, ForwardsAndRelays) {
  struct Case {
    int status;
    int triggers;
  };
  for (const Case& c : {Case{202, 1}, Case{200, 1}, Case{409, 0}, Case{500, 0}}) {
    SCOPED_TRACE(c.status);
    CommandSite site;
    site.reply.status = c.status;
    // Three of these headers must come back: the two request ids and the sync state. Retry-After
    // is dropped here with its empty value, and Location and Cache-Control are dropped although
    // they have values.
    site.reply.headers = {{"Content-Type", "application/json"},  {"X-Request-ID", "up-1"},
                          {"X-QEVA-Request-ID", "q-1"},          {"X-QEVA-Sync-State", "pending"},
                          {"Retry-After", ""},                   {"Location", "https://elsewhere.invalid/"},
                          {"Cache-Control", "max-age=60"}};
    SignIn s = SignInAs(*site.rig, "u1", "Zanto");
    auto r = site.rig->Do("POST", "/api/qeva/v1/zanto-space-commands/create-room", R"({"name":"101"})",
                          Bearer(s.token, {{"Idempotency-Key", "idem-7"}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, site.reply.body);
    EXPECT_EQ(r.headers.Get("X-Request-ID"), "up-1");
    EXPECT_EQ(r.headers.Get("X-QEVA-Request-ID"), "q-1");
    EXPECT_EQ(r.headers.Get("X-QEVA-Sync-State"), "pending");
    EXPECT_FALSE(r.headers.Has("Retry-After"));
    EXPECT_FALSE(r.headers.Has("Location"));
    EXPECT_FALSE(r.headers.Has("Cache-Control"));
    EXPECT_EQ(site.rig->replica.triggers, c.triggers);
    ASSERT_EQ(site.Calls(), 1u);
    // Other upstream traffic is skipped by path. The command itself must carry the upstream token
    // in place of the local one the caller sent, along with the unchanged body and idempotency
    // key.
    for (const auto& sent : site.rig->up.Requests()) {
      if (sent.path != "/api/qeva/v1/terminal/zanto/space-commands/create-room") continue;
      EXPECT_EQ(sent.body, R"({"name":"101"})");
      EXPECT_EQ(sent.HeaderValue("Authorization"), "Bearer " + s.upstreamToken);
      EXPECT_EQ(sent.HeaderValue("X-QEVA-Source"), "Zanto");
      EXPECT_EQ(sent.HeaderValue("Idempotency-Key"), "idem-7");
    }
  }
}

// The limit is inclusive: 4096 bytes pass and 4097 give 413. The accepted body is a run of the
// letter a, so the command is forwarded without having to be valid JSON. The call count stays at 1
// because the larger body is not sent on.
TEST(ZantoCommand, BodyLimit) {
  CommandSite site;
  SignIn s = SignInAs(*site.rig, "u1", "zanto");
  EXPECT_EQ(site.rig->Do("POST", "/api/qeva/v1/zanto-space-commands/execute", std::string(4096, 'a'), Bearer(s.token))
                .status,
            202);
  auto over = site.rig->Do("POST", "/api/qeva/v1/zanto-space-commands/execute", std::string(4097, 'a'), Bearer(s.token));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(Code(over), "REQUEST_TOO_LARGE");
  EXPECT_EQ(site.Calls(), 1u);
}

}  // namespace
}  // namespace slot::localapi::testing
