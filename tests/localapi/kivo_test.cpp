/*
 * Checks the hotel lookup that the kivo-web client calls, from the request through two upstream
 * checks to the counted reply. A request passes the header and query checks, then an upstream call
 * that verifies the client, then the match against the mirrored hotels, then a second upstream
 * call for access to the hotel found, and only then gets its data. KivoSite joins a fake mirror
 * with a simulated upstream and records the calls, so tests can tell at which step a request
 * stopped. Matching and status history are also tested directly as plain functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "localapi/partners.h"
#include "mini_site.h"
#include "partner_rig.h"

namespace slot::localapi::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kKivo = "/api/slot/v1/kivo-web/hotels";
// Passes each part of the client check: active user, app code, principal type and a scope that
// allows reading. ClientCheck varies these one at a time.
constexpr std::string_view kClientOK =
    R"({"data":{"user":{"status":"active"},"authorization":{"app_code":"kivo-web","principal_type":"api_client","scopes":["read"]}}})";

// The mirror fake reads a relation path as a field of that name, so rooms carry their hotel
// under the path the route filters by.
constexpr std::string_view kRoomHotelPath = "rooms_floor.floors_building.buildings_hotel";

// Every byte escaped, so any text travels in a query.
std::string pct(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: with a signed char, 0xFF would be negative and the shift would
  // index before the table. 0xE5 gives hex[14] and hex[5], so "%E5".
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

RecordMap room(std::string id, std::string hotel, std::string kind = "physical") {
  return {{"id", id}, {std::string(kRoomHotelPath), hotel}, {"rooms_kind", kind}, {"rooms_status", "active"}};
}

// One hotel site with its own mirror and upstream. h1 (code 100) is the complete hotel the tests
// ask for; h2 and its rows are there to show that another hotel's data is not counted. Tests build
// a new site per case, so recorded calls and read counters start from nothing.
struct KivoSite {
  KivoSite() {
    mirror.Set("qeva_space_hotel_groups", {{{"id", "g1"}, {"hotel_groups_name", "Agent One"},
                                            {"hotel_groups_status", "active"}}});
    mirror.Set("qeva_space_hotels",
               {{{"id", "h1"},
                 {"hotels_code", "100"},
                 {"hotels_name", "Grand Hotel"},
                 {"hotels_group", "g1"},
                 {"hotels_status", "active"},
                 {"hotels_project_lifecycle", "active"},
                 {"hotels_service_status", ""}},
                {{"id", "h2"}, {"hotels_code", "200"}, {"hotels_name", "Other"}, {"hotels_status", "active"}}});
    // rt1 and rt2 count for h1: a missing status is accepted, "archived" is not, and rt4 belongs
    // to h2.
    mirror.Set("qeva_space_room_types", {{{"id", "rt1"}, {"room_types_hotel", "h1"}, {"room_types_status", "active"}},
                                         {{"id", "rt2"}, {"room_types_hotel", "h1"}},
                                         {{"id", "rt3"}, {"room_types_hotel", "h1"}, {"room_types_status", "archived"}},
                                         {{"id", "rt4"}, {"room_types_hotel", "h2"}}});
    mirror.Set("qeva_space_rooms", {room("r1", "h1"), room("r2", "h2")});
    rig = std::make_unique<Rig>(4096, nullptr, &mirror);
    // The handlers read me and access when a request arrives, so a test may assign either after
    // construction. They hold this, so a KivoSite must stay where it was built.
    rig->up.Handle("GET", "/api/qeva/v1/external/me", [this](const sim::Request&) { return me; });
    rig->up.Handle("GET", "/api/qeva/v1/external/hotels/{id}/access", [this](const sim::Request&) { return access; });
  }
  // The default headers are those of an accepted client. Passing a list replaces both, which is
  // how a test leaves one out.
  kiln::http::InProcessReply Get(const std::string& query, std::vector<std::pair<std::string, std::string>> headers = {
                                                               {"Authorization", "Bearer client-token"},
                                                               {"X-QEVA-Source", "kivo-web"}}) {
    return rig->Do("GET", std::string(kKivo) + "?" + query, "", std::move(headers));
  }
  // Requests in order of arrival: the client check is element 0 and the hotel access check, if it
  // was reached, element 1.
  std::vector<sim::Request> Calls() const { return rig->up.Requests(); }

  // The rig is given a pointer to mirror. Declared first, mirror is destroyed last and outlives
  // it.
  FakeMirror mirror;
  std::unique_ptr<Rig> rig;
  sim::Response me = sim::Response::Json(200, std::string(kClientOK));
  sim::Response access = sim::Response::Data("{}");
};

// Bad queries and bad headers are turned away locally, without spending an upstream call. The
// codes separate a missing or malformed token (401) from a wrong source (403).
TEST(KivoQuery, RefusedBeforeAnyCall) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<std::pair<std::string, std::string>> good = {{"Authorization", "Bearer t"},
                                                                 {"X-QEVA-Source", "kivo-web"}};
  // 店 takes three bytes in UTF-8, so 255 of them are 765 bytes. That this name passes while 256
  // are refused shows that the name limit counts characters, not bytes.
  std::string cjk256, cjk255;
  for (int i = 0; i < 256; ++i) cjk256 += "店";
  for (int i = 0; i < 255; ++i) cjk255 += "店";
  // Blank values count as not given. Each invalid byte counts as one character, so 256 of them are
  // too long as well. The scheme must read "Bearer" in exactly that case and be followed by a
  // token.
  const Case cases[] = {
      {"neither", "", good, 400, "HOTEL_QUERY_REQUIRED", "code和hotel_name至少填写一个"},
      {"both blank", "code=%20&hotel_name=%20%20", good, 400, "HOTEL_QUERY_REQUIRED", "code和hotel_name至少填写一个"},
      {"code of 256 bytes", "code=" + std::string(256, 'c'), good, 400, "INVALID_QUERY", "查询参数过长"},
      {"name of 256 characters", "hotel_name=" + pct(cjk256), good, 400, "INVALID_QUERY", "查询参数过长"},
      {"name of 256 invalid bytes", "hotel_name=" + pct(std::string(256, '\xff')), good, 400, "INVALID_QUERY",
       "查询参数过长"},
      {"no Authorization", "code=100", {{"X-QEVA-Source", "kivo-web"}}, 401, "AUTH_REQUIRED", "需要有效的客户端Token"},
      {"empty bearer", "code=100", {{"Authorization", "Bearer "}, {"X-QEVA-Source", "kivo-web"}}, 401,
       "AUTH_REQUIRED", "需要有效的客户端Token"},
      {"another scheme", "code=100", {{"Authorization", "bearer t"}, {"X-QEVA-Source", "kivo-web"}}, 401,
       "AUTH_REQUIRED", "需要有效的客户端Token"},
      {"another source", "code=100", {{"Authorization", "Bearer t"}, {"X-QEVA-Source", "kivo"}}, 403,
       "APP_ACCESS_DENIED", "仅允许kivo-web客户端"},
      {"no source", "code=100", {{"Authorization", "Bearer t"}}, 403, "APP_ACCESS_DENIED", "仅允许kivo-web客户端"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KivoSite site;
    auto r = site.Get(c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(Message(r), c.message);
    EXPECT_TRUE(site.Calls().empty());
  }
  // At the limits, and a long name beside a code, pass on to the lookup (and find nothing).
  for (const std::string& q : {"code=" + std::string(255, 'c'), "hotel_name=" + pct(cjk255),
                               "hotel_name=" + pct(std::string(255, '\xff')), "code=999&hotel_name=" + pct(cjk256)}) {
    KivoSite site;
    // The source header is trimmed and compared without regard to case, so " KIVO-WEB " is
    // accepted.
    auto r = site.Get(q, {{"Authorization", "Bearer t"}, {"X-QEVA-Source", " KIVO-WEB "}});
    // HOTEL_NOT_FOUND can come only after the limits and the client check were passed, which is
    // what tells these requests from the refused ones above.
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Code(r), "HOTEL_NOT_FOUND");
  }
}

// Maps the answers of the client check to replies. Upstream 401 and 403 keep their status, other
// answers outside the accepted one become 503, and a 200 whose content does not fit becomes 403.
TEST(KivoUpstream, ClientCheck) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    int want;
    std::string code;
    std::string message;
  };
  // scopes is pasted in as raw JSON, not quoted, so that a case can send a list or null.
  auto client = [](std::string user, std::string app, std::string principal, std::string scopes) {
    return R"({"data":{"user":{"status":")" + user + R"("},"authorization":{"app_code":")" + app +
           R"(","principal_type":")" + principal + R"(","scopes":)" + scopes + "}}}";
  };
  // The app code is compared without case, as "KIVO-Web" shows, but scopes are not: "READ" gives
  // no right to read. "manage" is enough without "read". A 200 that is not JSON is treated as a
  // wrong client, not as an outage.
  const Case cases[] = {
      {"accepted", 200, client("active", "KIVO-Web", "api_client", R"(["x","manage"])"), 200, "", ""},
      {"401 passed on", 401, "{}", 401, "CLIENT_AUTH_FAILED", "客户端验证失败"},
      {"403 passed on", 403, "{}", 403, "CLIENT_AUTH_FAILED", "客户端验证失败"},
      {"500", 500, "{}", 503, "AUTH_UNAVAILABLE", "客户端验证暂不可用"},
      {"a redirect", 302, "", 503, "AUTH_UNAVAILABLE", "客户端验证暂不可用"},
      {"204", 204, "", 503, "AUTH_UNAVAILABLE", "客户端验证暂不可用"},
      {"not JSON", 200, "<html>", 403, "APP_ACCESS_DENIED", "仅允许kivo-web客户端"},
      {"inactive user", 200, client("disabled", "kivo-web", "api_client", R"(["read"])"), 403, "APP_ACCESS_DENIED",
       "仅允许kivo-web客户端"},
      {"another app", 200, client("active", "kivo", "api_client", R"(["read"])"), 403, "APP_ACCESS_DENIED",
       "仅允许kivo-web客户端"},
      {"a user, not a client", 200, client("active", "kivo-web", "user", R"(["read"])"), 403, "APP_ACCESS_DENIED",
       "仅允许kivo-web客户端"},
      {"no read scope", 200, client("active", "kivo-web", "api_client", R"(["write","READ"])"), 403, "ACCESS_DENIED",
       "客户端没有读取权限"},
      {"no scopes", 200, client("active", "kivo-web", "api_client", "null"), 403, "ACCESS_DENIED",
       "客户端没有读取权限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KivoSite site;
    site.me = sim::Response::Json(c.status, c.body);
    auto r = site.Get("code=100");
    EXPECT_EQ(r.status, c.want) << r.body;
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(Message(r), c.message);
    auto calls = site.Calls();
    // Stops the case here, since the lines below index calls[0].
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].target, "/api/qeva/v1/external/me");
    EXPECT_EQ(calls[0].HeaderValue("Authorization"), "Bearer client-token");
    EXPECT_EQ(calls[0].HeaderValue("X-QEVA-Source"), "kivo-web");
    // The id sent upstream is the one returned to the caller, so one request can be followed
    // across both services.
    EXPECT_EQ(calls[0].HeaderValue("X-Request-ID"), std::string(r.headers.Get("X-Request-ID")));
    // Only an accepted client leads to the second call, the one for hotel access.
    EXPECT_EQ(calls.size(), c.want == 200 ? 2u : 1u);
  }
  KivoSite site;
  // With the upstream stopped no answer comes at all, and the caller gets the same 503 as for an
  // upstream 500.
  site.rig->up.Stop();
  auto down = site.Get("code=100");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(Message(down), "客户端验证暂不可用");
}

// Here the client check succeeds and the access check varies. 401, 403 and 404 keep their status,
// with 404 worded as an unknown hotel; a redirect or a server error is an outage, 503.
TEST(KivoUpstream, HotelAccess) {
  struct Case {
    int status;
    int want;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {200, 200, "", ""},
      {401, 401, "HOTEL_ACCESS_DENIED", "酒店不在授权范围"},
      {403, 403, "HOTEL_ACCESS_DENIED", "酒店不在授权范围"},
      {404, 404, "HOTEL_NOT_FOUND", "酒店不存在"},
      {500, 503, "AUTH_UNAVAILABLE", "酒店权限验证暂不可用"},
      {302, 503, "AUTH_UNAVAILABLE", "酒店权限验证暂不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    KivoSite site;
    site.access = sim::Response::Json(c.status, "{}");
    auto r = site.Get("code=100");
    EXPECT_EQ(r.status, c.want) << r.body;
    EXPECT_EQ(Code(r), c.code);
    EXPECT_EQ(Message(r), c.message);
    auto calls = site.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The path carries the mirrored id h1, not the code 100 from the query.
    EXPECT_EQ(calls[1].target, "/api/qeva/v1/external/hotels/h1/access");
    EXPECT_EQ(calls[1].HeaderValue("Authorization"), "Bearer client-token");
    EXPECT_EQ(calls[1].HeaderValue("X-QEVA-Source"), "kivo-web");
    EXPECT_EQ(calls[1].HeaderValue("X-Request-ID"), calls[0].HeaderValue("X-Request-ID"));
  }
}

// A hotel id from the mirror becomes one path segment of the access call. Escaping turns "a/b"
// into "a%2Fb", so the slash adds no segment. Dots are not changed by escaping, and "." or ".."
// would be read as path steps, so such ids end in a 404 instead.
TEST(KivoUpstream, MirroredIDsAreEscapedAndDotSegmentsRefused) {
  struct Case {
    std::string id;
    std::string sent;  // empty: no access call, 404
  };
  for (const Case& c : {Case{"h 1", "/api/qeva/v1/external/hotels/h%201/access"},
                        Case{"a/b", "/api/qeva/v1/external/hotels/a%2Fb/access"}, Case{"..", ""}, Case{".", ""}}) {
    SCOPED_TRACE(c.id);
    KivoSite site;
    site.mirror.Set("qeva_space_hotels", {{{"id", c.id}, {"hotels_code", "777"}, {"hotels_status", "active"}}});
    auto r = site.Get("code=777");
    auto calls = site.Calls();
    if (c.sent.empty()) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(Code(r), "HOTEL_NOT_FOUND");
      // The one call is the client check; no access call was made with the dot id.
      EXPECT_EQ(calls.size(), 1u);
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].target, c.sent);
  }
}

// Calls the matcher directly. A code, if given, decides alone; a name must match in full, after
// trimming and without regard to case, and must point to a single hotel.
TEST(KivoQuery, Matching) {
  // The code is a Value because mirrored codes may be numbers: h2 stores the integer 200 and is
  // found by the text "200".
  auto hotel = [](std::string id, Value code, std::string name, std::string status = "active") {
    return RecordMap{{"id", id}, {"hotels_code", std::move(code)}, {"hotels_name", name}, {"hotels_status", status}};
  };
  const std::vector<RecordMap> hotels = {
      hotel("h1", " 100 ", "Grand Hotel"),      hotel("h2", int64_t{200}, "  Sea View "),
      hotel("h3", "300", "Twin"),               hotel("h4", "301", "twin"),
      hotel("h5", "400", "Old", "archived"),    hotel("h6", "401", "Old"),
      hotel("h7", "500", "ΣΊΣΥΦΟΣ"),
  };
  struct Case {
    std::string code;
    std::string name;
    std::string want;  // empty: none
  };
  // "TWIN" fits both h3 and h4, so neither is returned. "old" fits h5 and h6, but h5 is archived
  // and drops out, which leaves h6. "100" with "Twin" gives h1 because the code wins, and "999"
  // with "Grand Hotel" gives none because a failed code does not fall back to the name.
  const Case cases[] = {
      {"100", "", "h1"},        {"200", "", "h2"},           {"", "grand HOTEL", "h1"}, {"", "sea view", "h2"},
      {"", "TWIN", ""},         {"", "old", "h6"},           {"400", "", ""},           {"100", "Twin", "h1"},
      {"999", "Grand Hotel", ""}, {"", "σίσυφοσ", "h7"},     {"", "Grand", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.name);
    auto got = kivoMatchHotel(hotels, c.code, c.name);
    EXPECT_EQ(got ? printed(*got, "id") : "", c.want);
  }
}

// Decides what history to show from the stored field and the current status. With nothing stored,
// a status that is non-blank text yields one baseline entry and any other status an empty list.
// Stored entries are returned as they are, and stored content that is not a list of objects is an
// error.
TEST(KivoHistory, Table) {
  using kiln::db::RawJson;
  struct Case {
    std::string name;
    std::optional<Value> stored;
    std::optional<Value> current;
    std::string want;  // JSON, or "error"
  };
  const std::string baseline = R"([{"changed_at":null,"from":"","to":"active","kind":"baseline"}])";
  // Null, blank text, JSON null and an empty list all count as nothing stored. Text that merely
  // looks like a list is still text and gives an error, as a number does.
  const Case cases[] = {
      {"nothing stored, a status", std::nullopt, Value("active"), baseline},
      {"nothing stored, no status", std::nullopt, Value(""), "[]"},
      {"nothing stored, status absent", std::nullopt, std::nullopt, "[]"},
      {"null", Value(nullptr), Value("active"), baseline},
      {"blank text", Value("  "), Value("active"), baseline},
      {"JSON null", Value(RawJson{"null"}), Value("active"), baseline},
      {"a JSON field holding nothing", Value(RawJson{""}), Value("active"), baseline},
      {"empty list", Value(RawJson{"[]"}), Value("active"), baseline},
      {"empty decoded list", Value::Json(json::array{}), Value("active"), baseline},
      {"stored entries", Value(RawJson{R"([{"from":"a","to":"active","changed_at":"2026-01-01"}])"}), Value("active"),
       R"([{"from":"a","to":"active","changed_at":"2026-01-01"}])"},
      {"a status that is not text", Value(RawJson{"[]"}), Value(int64_t{1}), "[]"},
      {"an object", Value(RawJson{R"({"a":1})"}), Value("active"), "error"},
      {"a list of texts", Value(RawJson{R"(["a"])"}), Value("active"), "error"},
      {"text holding a list", Value(R"([{"a":1}])"), Value("active"), "error"},
      {"a number", Value(int64_t{3}), Value("active"), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer means the field is absent, which differs from a pointer to a null value; the
    // table covers both.
    auto got = kivoStatusHistory(c.stored ? &*c.stored : nullptr, c.current ? &*c.current : nullptr);
    if (c.want == "error") {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(json::value(*got), json::parse(c.want));
  }
}

TEST(KivoCounts, ReplyShapeAndCounts) {
  KivoSite site;
  auto deleted = [](RecordMap r, Value at) {
    r.insert_or_assign("rooms_deleted_at", std::move(at));
    return r;
  };
  // r2 is virtual, r3 archived and r9 in another hotel. r4 and r8 carry a deletion time, as text
  // and as a DateTime. Blank text, the number 0 and null do not mark a room as deleted, so r5, r6
  // and r7 stay beside r1.
  site.mirror.Set("qeva_space_rooms",
                  {room("r1", "h1"), room("r2", "h1", "virtual"), With(room("r3", "h1"), "rooms_status", "archived"),
                   deleted(room("r4", "h1"), "2026-01-02 03:04:05.000Z"), deleted(room("r5", "h1"), "  "),
                   deleted(room("r6", "h1"), int64_t{0}), deleted(room("r7", "h1"), nullptr),
                   deleted(room("r8", "h1"), kiln::db::DateTime::From(kiln::Time::Now())), room("r9", "h2")});
  auto r = site.Get("hotel_name=grand%20hotel");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
  const json::value doc = r.JSON();
  ASSERT_EQ(doc.as_object().size(), 1u);  // no request id in the body
  const json::object& data = doc.at("data").as_object();
  // rt1 and rt2; rt3 is archived and rt4 belongs to h2.
  EXPECT_EQ(data.at("room_type_count"), json::value(2));
  EXPECT_EQ(data.at("room_count"), json::value(4));  // r1, r5, r6, r7
  const json::object& h = data.at("hotel").as_object();
  // The reply holds as many fields as the list names, although h1 stores far fewer;
  // hotels_contact_phone, which it lacks, comes back as null.
  EXPECT_EQ(h.size(), kivoHotelFields().size());
  EXPECT_EQ(kivoHotelFields().size(), 37u);
  EXPECT_EQ(h.at("id"), json::value("h1"));
  EXPECT_EQ(h.at("hotels_group"), json::value("Agent One"));
  EXPECT_TRUE(h.at("hotels_contact_phone").is_null());
  EXPECT_EQ(h.at("hotels_project_lifecycle_history"),
            json::parse(R"([{"changed_at":null,"from":"","to":"active","kind":"baseline"}])"));
  // hotels_service_status is an empty string, so there is no baseline to show.
  EXPECT_EQ(h.at("hotels_service_status_history"), json::array{});
  // The filters the counts read by.
  std::vector<std::string> want = {"qeva_space_room_types room_types_hotel={:hotel}",
                                   "qeva_space_rooms " + std::string(kRoomHotelPath) +
                                       "={:hotel} && rooms_kind='physical'"};
  for (const auto& f : want) {
    EXPECT_NE(std::find(site.mirror.filters.begin(), site.mirror.filters.end(), f), site.mirror.filters.end()) << f;
  }
}

// A table that can't be read fails the whole reply with 503 instead of giving a zero count or a
// blank name. The code is shared; the message tells which table it was.
TEST(KivoCounts, UnreadableTables) {
  struct Case {
    std::string table;
    std::string message;
  };
  const Case cases[] = {{"qeva_space_hotels", "酒店基础数据暂不可用"},
                        {"qeva_space_room_types", "房型数据暂不可用"},
                        {"qeva_space_rooms", "房间数据暂不可用"},
                        {"qeva_space_hotel_groups", "所属代理商信息暂不可用"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    KivoSite site;
    site.mirror.Fail(c.table);
    auto r = site.Get("code=100");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(Code(r), "HOTEL_DATA_UNAVAILABLE");
    EXPECT_EQ(Message(r), c.message);
  }
  KivoSite site;
  // "{}" is an object, not a list, so kivoStatusHistory fails and the request with it.
  site.mirror.Table("qeva_space_hotels")[0].insert_or_assign("hotels_service_status_history", Value(kiln::db::RawJson{"{}"}));
  auto r = site.Get("code=100");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Message(r), "状态流转历史暂不可用");
}

// The hotel's group id is replaced by the group's name. A group that is archived, missing or
// without a text name gives an empty string and still a 200.
TEST(KivoGroup, Table) {
  struct Case {
    std::string name;
    std::optional<Value> group;  // the hotel's hotels_group
    std::vector<RecordMap> groups;
    std::string want;
    bool read;  // whether the groups are read
  };
  const Case cases[] = {
      {"named group", Value("g1"), {{{"id", "g1"}, {"hotel_groups_name", "Agent"}}}, "Agent", true},
      {"archived group", Value("g1"), {{{"id", "g1"}, {"hotel_groups_name", "Agent"}, {"hotel_groups_status", "archived"}}},
       "", true},
      {"missing group", Value("g9"), {{{"id", "g1"}, {"hotel_groups_name", "Agent"}}}, "", true},
      {"nameless group", Value("g1"), {{{"id", "g1"}}}, "", true},
      {"name that is not text", Value("g1"), {{{"id", "g1"}, {"hotel_groups_name", int64_t{5}}}}, "", true},
      {"no group", Value(""), {}, "", false},
      {"blank group", Value("  "), {}, "", false},
      {"group that is not text", Value(int64_t{1}), {}, "", false},
      {"group absent", std::nullopt, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KivoSite site;
    // Element 0 is h1. The field is erased first so that a case without a group really has none,
    // not an empty one.
    RecordMap& h = site.mirror.Table("qeva_space_hotels")[0];
    h.erase("hotels_group");
    if (c.group) h.insert_or_assign("hotels_group", *c.group);
    site.mirror.Set("qeva_space_hotel_groups", c.groups);
    auto r = site.Get("code=100");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON().at("data").at("hotel").at("hotels_group"), json::value(c.want));
    // A group id that is blank, absent or not text must not cost a read of the groups table.
    EXPECT_EQ(site.mirror.lists["qeva_space_hotel_groups"], c.read ? 1 : 0);
  }
}

}  // namespace
}  // namespace slot::localapi::testing
