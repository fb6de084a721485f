// The spa billing service's route over a real mirror store: gates in their order, bodies, the
// hotel and room checks, and the operations the route carries out itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kiln/core/env.h"
#include "kiln/core/timefmt.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/spa.h"
#include "localapi/store_mirror.h"
#include "store_site.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;

const std::string kToken(40, 't');
const std::string kTokenKey = "SPA_BILLING_SERVICE_TOKEN";

std::string Hex(int n, char fill = 'a') {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), fill) + s;
}

upstream::StoragePolicy Policy(std::string collection) {
  upstream::StoragePolicy p;
  p.Collection = std::move(collection);
  p.OwnerApp = "SPA_BILLING_WEB";
  p.Scope = "hotel";
  p.HotelField = "hotel_id";
  p.SchemaVersion = "1";
  return p;
}

// The manifest a site with the billing service holds: the "misc" namespace with its eight policies.
upstream::Manifest SpaManifest() {
  upstream::Manifest m;
  m.ProtocolVersion = "terminal.v3";
  m.AppCode = "kivo";
  upstream::StorageNamespace ns;
  ns.ID = "misc";
  ns.Prefix = "misc_";
  ns.Members = {"SPA_BILLING_WEB"};
  for (const char* c : {"misc_spa_stay_accounts", "misc_spa_operations", "misc_spa_ledger", "misc_spa_jobs",
                        "misc_spa_hotel_settings", "misc_spa_valve_bindings", "misc_spa_grant_attempts",
                        "misc_spa_presence_observations"}) {
    ns.Policies.push_back(Policy(c));
  }
  m.StorageNamespaces.push_back(ns);
  upstream::ConsumerApp app;
  app.StorageNamespace = "misc";
  app.AppID = "app_spa";
  app.AppCode = "SPA_BILLING_WEB";
  app.LocalPrefix = "misc_";
  m.ConsumerApps.push_back(app);
  return m;
}

// Hotels H1 and H2 admitted to the spa app, H3 not. H1: rooms R1 (room type T1) and R2 on a live
// floor. H2: R3 on an archived floor, R4 on a live one.
class SpaSite {
 public:
  SpaSite() {
    using testing::FieldDef;
    s_.Define("qeva_app_catalog", {{"catalog_code", "text"}, {"catalog_status", "text"},
                                   {"catalog_hotel_restricted", "bool"}, {"catalog_hotels", "json"}});
    s_.Define("qeva_space_hotel_groups", {{"hotel_groups_parent", "text"}, {"hotel_groups_status", "text"}});
    s_.Define("qeva_space_hotels", {{"hotels_group", "text"}, {"hotels_status", "text"}});
    s_.Define("qeva_space_buildings", {{"buildings_hotel", "text"}, {"buildings_status", "text"}});
    s_.Define("qeva_space_floors", {{"floors_building", "text"}, {"floors_status", "text"}});
    s_.Define("qeva_space_rooms", {{"rooms_floor", "text"}, {"rooms_no", "text"}, {"rooms_room_type", "text"},
                                   {"rooms_status", "text"}});
    s_.Define("qeva_space_room_types", {{"room_types_hotel", "text"}, {"room_types_status", "text"}});
    EXPECT_FALSE(s_.Err());
    EXPECT_FALSE(s_.Apply());
    Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                "catalog_hotel_restricted":true,"catalog_hotels":["H1","H2"]})");
    EXPECT_FALSE(s_.Put("qeva_space_hotel_groups", R"([{"id":"G1","hotel_groups_parent":"","hotel_groups_status":"active"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_hotels", R"([{"id":"H1","hotels_group":"G1","hotels_status":"active"},
        {"id":"H2","hotels_group":"G1","hotels_status":"active"},{"id":"H3","hotels_group":"G1","hotels_status":"active"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_buildings", R"([{"id":"B1","buildings_hotel":"H1"},{"id":"B2","buildings_hotel":"H2"},
        {"id":"B3","buildings_hotel":"H3"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_floors", R"([{"id":"F1","floors_building":"B1"},
        {"id":"F2","floors_building":"B2","floors_status":"archived"},{"id":"F3","floors_building":"B2"},
        {"id":"F5","floors_building":"B3"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_rooms", R"([{"id":"R1","rooms_floor":"F1","rooms_no":"101","rooms_room_type":"T1"},
        {"id":"R2","rooms_floor":"F1","rooms_no":"102"},{"id":"R3","rooms_floor":"F2","rooms_no":"201"},
        {"id":"R4","rooms_floor":"F3","rooms_no":"202","rooms_room_type":"T1"},{"id":"R5","rooms_floor":"F5","rooms_no":"301"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_room_types", R"([{"id":"T1","room_types_hotel":"H1"},{"id":"T2","room_types_hotel":"H2"}])"));
    EXPECT_FALSE(s_.Store().PutMeta(store::kMetaManifest, SpaManifest()));
    EXPECT_FALSE(env_.Set(kTokenKey, kToken));

    APIDeps d;
    d.mirror = &mirror_;
    d.store = &s_.Store();
    d.env = &env_;
    d.clock = &clock_;
    api_ = std::make_unique<API>(d);
    api_->Register(router_);
  }

  void Catalog(std::string row) { EXPECT_FALSE(s_.Put("qeva_app_catalog", "[" + row + "]")); }
  void Manifest(const upstream::Manifest& m) { EXPECT_FALSE(s_.Store().PutMeta(store::kMetaManifest, m)); }
  testing::StoreSite& Site() { return s_; }
  kiln::MemoryEnv& Env() { return env_; }

  kiln::http::InProcessReply Call(std::string op, std::string body, std::string auth = "Bearer " + kToken) {
    kiln::http::InProcessRequest req;
    req.method = "POST";
    req.target = "/api/slot/internal/v1/spa/" + op;
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    return kiln::http::ServeInProcess(router_, req);
  }

 private:
  testing::StoreSite s_;
  StoreMirror mirror_{s_.Store()};
  kiln::MemoryEnv env_;
  kiln::ManualClock clock_{kiln::Time::FromUnix(1767225600)};
  kiln::http::Router router_;
  std::unique_ptr<API> api_;
};

struct Want {
  int status;
  std::string code;     // empty: a success
  std::string message;
};

void ExpectReply(const kiln::http::InProcessReply& r, const Want& w) {
  EXPECT_EQ(r.status, w.status) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  const json::value v = r.JSON();
  ASSERT_TRUE(v.is_object()) << r.body;
  EXPECT_TRUE(v.as_object().contains("request_id")) << r.body;
  EXPECT_FALSE(r.headers.Get("X-Request-ID").empty());
  if (w.code.empty()) {
    EXPECT_TRUE(v.as_object().contains("data")) << r.body;
    return;
  }
  EXPECT_EQ(v.at("error").at("code").as_string(), w.code) << r.body;
  if (!w.message.empty()) {
    EXPECT_EQ(v.at("error").at("message").as_string(), w.message) << r.body;
  }
}

const Want kOK{200, "", ""};
const Want kNotConfigured{503, "SPA_SERVICE_NOT_CONFIGURED", "温泉后台服务尚未配置"};
const Want kAuth{401, "SERVICE_AUTH_REQUIRED", "需要温泉服务认证"};
const Want kDirectory{503, "SPA_DIRECTORY_NOT_READY", "酒店权限目录尚未就绪"};
const Want kPolicy{503, "SPA_STORAGE_POLICY_REQUIRED", "温泉存储策略尚未就绪"};
const Want kNoOperation{404, "OPERATION_NOT_FOUND", "操作不存在"};
const Want kTooLarge{400, "INVALID_BODY", "请求过大或格式无效"};
const Want kBadBody{400, "INVALID_BODY", "请求格式无效"};
const Want kHotelDenied{403, "SPA_ROOM_ACCESS_DENIED", "酒店不在温泉服务授权范围内"};
const Want kRoomDenied{403, "SPA_ROOM_ACCESS_DENIED", "房间不在温泉服务授权范围内"};

const std::string kLoadR1 = R"({"hotel_id":"H1","room_id":"R1"})";

TEST(SpaGateOrder, FirstFailingGateAnswers) {
  struct Case {
    std::string name;
    std::function<void(SpaSite&)> setup;
    std::string op, body, auth;
    Want want;
  };
  const std::string big(2 * 1048576, ' ');
  const Case cases[] = {
      {"token absent", [](SpaSite& s) { (void)s.Env().Unset(kTokenKey); }, "load", kLoadR1, "Bearer " + kToken,
       kNotConfigured},
      {"token of 31 bytes presented exactly", [](SpaSite& s) { (void)s.Env().Set(kTokenKey, std::string(31, 'x')); },
       "load", kLoadR1, "Bearer " + std::string(31, 'x'), kNotConfigured},
      {"bad token before an unknown operation", nullptr, "nope", kLoadR1, "Bearer wrong", kAuth},
      {"lower-case prefix", nullptr, "load", kLoadR1, "bearer " + kToken, kAuth},
      {"two blanks", nullptr, "load", kLoadR1, "Bearer  " + kToken, kAuth},
      {"prefix only", nullptr, "load", kLoadR1, "Bearer ", kAuth},
      {"no header", nullptr, "load", kLoadR1, "", kAuth},
      {"token with a trailing blank", nullptr, "load", kLoadR1, "Bearer " + kToken + " ", kAuth},
      {"directory table lagging, room-context too",
       [](SpaSite& s) {
         auto st = s.Site().Store().ExistingState("qeva_space_floors");
         ASSERT_TRUE(st.ok());
         st->Target = st->Applied + 1;
         ASSERT_FALSE(s.Site().Store().SetState(*st));
       },
       "room-context", kLoadR1, "Bearer " + kToken, kDirectory},
      {"directory table syncing",
       [](SpaSite& s) {
         auto st = s.Site().Store().ExistingState("qeva_app_catalog");
         ASSERT_TRUE(st.ok());
         st->Status = "syncing";
         ASSERT_FALSE(s.Site().Store().SetState(*st));
       },
       "load", kLoadR1, "Bearer " + kToken, kDirectory},
      {"bad directory before an unknown operation",
       [](SpaSite& s) {
         auto st = s.Site().Store().ExistingState("qeva_space_rooms");
         ASSERT_TRUE(st.ok());
         st->Status = "error";
         ASSERT_FALSE(s.Site().Store().SetState(*st));
       },
       "nope", kLoadR1, "Bearer " + kToken, kDirectory},
      {"manifest unreadable", [](SpaSite& s) { ASSERT_FALSE(s.Site().Store().PutMetaJSON(store::kMetaManifest, "[1]")); },
       "room-context", kLoadR1, "Bearer " + kToken, kPolicy},
      {"reader app on the jobs policy",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.StorageNamespaces[0].Members.push_back("KIVO");
         m.StorageNamespaces[0].Policies[3].Readers = {"KIVO"};
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kPolicy},
      {"owner written in lower case",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.StorageNamespaces[0].Policies[0].OwnerApp = "spa_billing_web";
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kPolicy},
      {"core collection not granted",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.StorageNamespaces[0].Policies.erase(m.StorageNamespaces[0].Policies.begin() + 5);
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kPolicy},
      {"consumer app outside the namespace",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.ConsumerApps[0].AppCode = "OTHER";
         m.StorageNamespaces[0].Members.push_back("OTHER");
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kPolicy},
      {"member written in lower case still qualifies",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.StorageNamespaces[0].Members = {"spa_billing_web"};
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kOK},
      {"bad policy before an unknown operation",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.StorageNamespaces[0].Policies[1].SchemaVersion = "2";
         s.Manifest(m);
       },
       "nope", kLoadR1, "Bearer " + kToken, kPolicy},
      {"unknown operation with an oversized body", nullptr, "nope", big, "Bearer " + kToken, kNoOperation},
      {"operation names are case-sensitive", nullptr, "Load", kLoadR1, "Bearer " + kToken, kNoOperation},
      {"all gates pass", nullptr, "load", kLoadR1, "Bearer " + kToken, kOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaSite s;
    if (c.setup) c.setup(s);
    auto r = s.Call(c.op, c.body, c.auth);
    ExpectReply(r, c.want);
    if (c.want.status == 404) {
      EXPECT_TRUE(r.body_unread);
    }
  }
}

TEST(SpaBody, SizeStrictnessAndRequiredIDs) {
  struct Case {
    std::string name, op, body;
    Want want;
  };
  std::string exact = kLoadR1;
  exact.resize(1048576, ' ');
  std::string over = kLoadR1;
  over.resize(1048577, ' ');
  const Case cases[] = {
      {"exactly the limit", "load", exact, kOK},
      {"one byte over", "load", over, kTooLarge},
      {"two objects", "load", kLoadR1 + kLoadR1, kBadBody},
      {"not JSON", "load", "{", kBadBody},
      {"undeclared key", "load", R"({"hotel_id":"H1","room_id":"R1","extra":1})", kBadBody},
      {"key in another case", "load", R"({"Hotel_ID":"H1","room_id":"R1"})", kBadBody},
      {"empty hotel", "load", R"({"hotel_id":"","room_id":"R1"})", kBadBody},
      {"room-level without a room", "load", R"({"hotel_id":"H1"})", kBadBody},
      {"hotel-level without a room", "settings-load", R"({"hotel_id":"H1"})", kOK},
      {"hotel-level ignores the room", "settings-load", R"({"hotel_id":"H1","room_id":"R4"})", kOK},
      {"a declared key the operation ignores", "load", R"({"hotel_id":"H1","room_id":"R1","before":"9"})", kOK},
      {"retry not an integer", "job-finish", R"({"hotel_id":"H1","room_id":"R1","retry_seconds":1.5})", kBadBody},
  };
  SpaSite s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReply(s.Call(c.op, c.body), c.want);
  }
}

TEST(SpaScope, HotelAndRoomChecks) {
  struct Case {
    std::string name;
    std::function<void(SpaSite&)> setup;
    std::string op, body;
    Want want;
    std::string data;  // the expected data, when given
  };
  const Case cases[] = {
      {"room of the hotel", nullptr, "load", kLoadR1, kOK, R"({"version":0,"payload":{}})"},
      {"room of another hotel", nullptr, "load", R"({"hotel_id":"H1","room_id":"R4"})", kRoomDenied, ""},
      {"room on an archived floor", nullptr, "load", R"({"hotel_id":"H2","room_id":"R3"})", kRoomDenied, ""},
      {"room of a live floor of the same hotel", nullptr, "load", R"({"hotel_id":"H2","room_id":"R4"})", kOK, ""},
      {"hotel the catalog does not admit", nullptr, "load", R"({"hotel_id":"H3","room_id":"R5"})", kRoomDenied, ""},
      {"hotel-level of a hotel not admitted", nullptr, "settings-load", R"({"hotel_id":"H3"})", kHotelDenied, ""},
      {"unknown hotel", nullptr, "settings-load", R"({"hotel_id":"H9"})", kHotelDenied, ""},
      {"hostile room id", nullptr, "load", R"({"hotel_id":"H1","room_id":"R1' OR 1=1 --"})", kRoomDenied, ""},
      {"catalog row restricted to no hotel",
       [](SpaSite& s) {
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                       "catalog_hotel_restricted":true,"catalog_hotels":[]})");
       },
       "load", kLoadR1, kRoomDenied, ""},
      {"catalog row archived",
       [](SpaSite& s) {
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"archived",
                       "catalog_hotel_restricted":false})");
       },
       "load", kLoadR1, kRoomDenied, ""},
      {"catalog row not active",
       [](SpaSite& s) {
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"disabled",
                       "catalog_hotel_restricted":false})");
       },
       "settings-load", R"({"hotel_id":"H1"})", kHotelDenied, ""},
      {"unrestricted catalog admits every hotel",
       [](SpaSite& s) {
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                       "catalog_hotel_restricted":false})");
       },
       "load", R"({"hotel_id":"H3","room_id":"R5"})", kOK, ""},
      {"room context with the room type", nullptr, "room-context", kLoadR1, kOK,
       R"({"allowed":true,"hotel_id":"H1","room_id":"R1"
           ,"room_type_id":"T1"})"},
      {"room context without a room type", nullptr, "room-context", R"({"hotel_id":"H1","room_id":"R2"})", kOK,
       R"({"allowed":true,"hotel_id":"H1","room_id":"R2"})"},
      {"room context: a room type of another hotel is left out", nullptr, "room-context",
       R"({"hotel_id":"H2","room_id":"R4"})", kOK, R"({"allowed":true,"hotel_id":"H2","room_id":"R4"})"},
      {"room context answers instead of refusing", nullptr, "room-context", R"({"hotel_id":"H1","room_id":"R4"})", kOK,
       R"({"allowed":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaSite s;
    if (c.setup) c.setup(s);
    auto r = s.Call(c.op, c.body);
    ExpectReply(r, c.want);
    if (!c.data.empty()) {
      EXPECT_EQ(r.JSON().at("data"), json::parse(c.data)) << r.body;
    }
  }
}

// A commit body for room R1 of H1.
std::string CommitBody(int n, int64_t expected, std::string jobs = "[]", std::string room = "R1") {
  return R"({"hotel_id":"H1","room_id":")" + room + R"(","key":")" + Hex(n) + R"(","digest":")" + Hex(n, 'd') +
         R"(","expected_version":)" + std::to_string(expected) + R"(,"state":{"balance":)" + std::to_string(n) +
         R"(},"receipt":{"n":)" + std::to_string(n) + R"(},"ledger":[{"kind":"movement"}],"jobs":)" + jobs + "}";
}

TEST(SpaSingleCall, AccountJobsAndReceipts) {
  SpaSite s;
  const std::string job = R"([{"key":")" + Hex(7, 'b') + R"(","payload":{"action":"open"}}])";
  const std::string room = R"("hotel_id":"H1","room_id":"R1")";
  const std::string jobKey = R"("key":")" + Hex(7, 'b') + R"(")";
  std::string token;
  struct Step {
    std::string name, op;
    std::function<std::string()> body;
    Want want;
    std::string data;  // the expected data, when given
  };
  const std::vector<Step> steps = {
      {"load before any commit", "load", [&] { return "{" + room + "}"; }, kOK, R"({"version":0,"payload":{}})"},
      {"commit with a job", "commit", [&] { return CommitBody(1, 0, job); }, kOK, R"({"version":1,"receipt":{"n":1}})"},
      {"the same commit replayed", "commit", [&] { return CommitBody(1, 0, job); }, kOK,
       R"({"replayed":true,"version":1,"receipt":{"n":1}})"},
      {"a stale version", "commit", [&] { return CommitBody(2, 0); },
       {409, "SPA_VERSION_CONFLICT", "账本已更新，请重新读取"}, ""},
      {"the key with another digest", "commit",
       [&] {
         std::string b = CommitBody(1, 1);
         b.replace(b.find(Hex(1, 'd')), 64, Hex(9, 'd'));
         return b;
       },
       {409, "SPA_IDEMPOTENCY_CONFLICT", "请求标识已用于其他操作"}, ""},
      {"a validation error keeps its service status", "commit",
       [&] { return R"({"hotel_id":"H1","room_id":"R1","key":"x","digest":"y","state":{}})"; },
       {503, "SPA_COMMIT_FAILED", "温泉账本提交失败"}, ""},
      {"load after the commit", "load", [&] { return "{" + room + "}"; }, kOK, R"({"version":1,"payload":{"balance":1}})"},
      {"receipt", "receipt", [&] { return "{" + room + R"(,"key":")" + Hex(1) + R"(","digest":")" + Hex(1, 'd') + "\"}"; },
       kOK, R"({"version":1,"receipt":{"n":1}})"},
      {"receipt of an unknown key", "receipt",
       [&] { return "{" + room + R"(,"key":")" + Hex(5) + R"(","digest":")" + Hex(5, 'd') + "\"}"; },
       {404, "SPA_RECEIPT_NOT_FOUND", "没有该请求的入账结果"}, ""},
      {"receipt with a malformed key", "receipt", [&] { return "{" + room + R"(,"key":"zz","digest":"zz"})"; },
       {409, "SPA_IDEMPOTENCY_CONFLICT", "请求标识已用于其他操作"}, ""},
      {"api-order with a malformed key", "api-order", [&] { return R"({"hotel_id":"H1","key":"zz","digest":""})"; },
       {409, "SPA_IDEMPOTENCY_CONFLICT", "请求标识已用于其他操作"}, ""},
      {"api-order of an unknown key", "api-order",
       [&] { return R"({"hotel_id":"H1","key":")" + Hex(5) + R"(","digest":""})"; },
       {404, "SPA_RECEIPT_NOT_FOUND", "充值单不存在"}, ""},
      {"pending jobs", "jobs-pending", [&] { return "{" + room + "}"; }, kOK, "[\"" + Hex(7, 'b') + "\"]"},
      {"pending jobs of another room", "jobs-pending", [&] { return R"({"hotel_id":"H1","room_id":"R2"})"; }, kOK, "[]"},
      {"claim of an unknown job", "job-claim", [&] { return "{" + room + R"(,"key":")" + Hex(8, 'b') + "\"}"; },
       {404, "SPA_JOB_NOT_FOUND", "任务不存在"}, ""},
      {"claim", "job-claim", [&] { return "{" + room + "," + jobKey + "}"; }, kOK, ""},
      {"claim again while leased", "job-claim", [&] { return "{" + room + "," + jobKey + "}"; },
       {409, "SPA_JOB_BUSY", "任务已被领取或尚未到执行时间"}, ""},
      {"finish with a negative retry", "job-finish",
       [&] { return "{" + room + "," + jobKey + R"(,"lease_token":")" + token + R"(","result":{"ok":true},"retry_seconds":-1})"; },
       {400, "INVALID_BODY", "重试时间无效"}, ""},
      {"finish with a retry over a day", "job-finish",
       [&] { return "{" + room + "," + jobKey + R"(,"lease_token":")" + token + R"(","result":{"ok":true},"retry_seconds":86401})"; },
       {400, "INVALID_BODY", "重试时间无效"}, ""},
      {"finish with another token", "job-finish",
       [&] { return "{" + room + "," + jobKey + R"(,"lease_token":")" + Hex(1, 'c') + R"(","result":{"ok":true},"retry_seconds":0})"; },
       {409, "SPA_JOB_LEASE_LOST", "任务已被其他实例接管"}, ""},
      {"finish", "job-finish",
       [&] { return "{" + room + "," + jobKey + R"(,"lease_token":")" + token + R"(","result":{"ok":true},"retry_seconds":0})"; },
       kOK, R"({"saved":true})"},
      {"job status", "job-status", [&] { return "{" + room + "," + jobKey + "}"; }, kOK,
       R"({"done":true,"attempts":1,"result":{"ok":true}})"},
      {"status of an unknown job", "job-status", [&] { return "{" + room + R"(,"key":")" + Hex(8, 'b') + "\"}"; },
       {404, "SPA_JOB_NOT_FOUND", "任务不存在"}, ""},
      {"no open jobs left", "room-job-statuses", [&] { return "{" + room + "}"; }, kOK,
       R"({"hotel_id":"H1","room_id":"R1","complete":true,"items":[]})"},
      {"binding never written", "binding-load", [&] { return "{" + room + "}"; }, kOK, ""},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto r = s.Call(st.op, st.body());
    ExpectReply(r, st.want);
    if (!st.data.empty()) {
      EXPECT_EQ(r.JSON().at("data"), json::parse(st.data)) << r.body;
    }
    if (st.op == "job-claim" && r.status == 200) {
      const json::value reply = r.JSON();
      const json::value& lease = reply.at("data");
      token = std::string(lease.at("token").as_string());
      EXPECT_EQ(lease.at("attempt").as_int64(), 1);
      EXPECT_EQ(lease.at("payload"), json::parse(R"({"action":"open"})"));
    }
  }
}

std::string SettingsBody(std::string state) {
  return R"({"hotel_id":"H1","key":")" + Hex(3) + R"(","digest":")" + Hex(3, 'd') +
         R"(","expected_version":0,"state":)" + state + R"(,"receipt":{"ok":1},"ledger":[{"kind":"settings"}]})";
}

TEST(SpaSettingsReferences, OnlyTheNewestVersionIsLookedUp) {
  const Want kInvalid{400, "SPA_SETTINGS_INVALID", "配置格式或房间、房型归属无效"};
  struct Case {
    std::string name, state;
    Want want;
  };
  const std::string t1 = R"("2026-01-01T00:00:00Z")", t2 = R"("2026-02-01T00:00:00+08:00")";
  auto version = [](std::string at, std::string rooms, std::string types) {
    return R"({"effective_at":)" + at + R"(,"settings":{"rooms":{)" + rooms + R"(},"room_types":{)" + types + "}}}";
  };
  const Case cases[] = {
      {"one version, room and type of the hotel", R"({"versions":[)" + version(t1, R"("R1":3)", R"("T1":2)") + "]}", kOK},
      {"a room named only in an earlier version is not looked up",
       R"({"versions":[)" + version(t1, R"("R4":1)", "") + "," + version(t2, R"("R1":1)", "") + "]}", kOK},
      {"two versions at the same time",
       R"({"versions":[)" + version(t1, R"("R1":1)", "") + "," + version(t1, R"("R1":1)", "") + "]}", kInvalid},
      {"versions out of order",
       R"({"versions":[)" + version(t2, "", "") + "," + version(t1, "", "") + "]}", kInvalid},
      {"room value 0", R"({"versions":[)" + version(t1, R"("R1":0)", "") + "]}", kInvalid},
      {"room of another hotel", R"({"versions":[)" + version(t1, R"("R4":1)", "") + "]}", kInvalid},
      {"room type of another hotel", R"({"versions":[)" + version(t1, "", R"("T2":1)") + "]}", kInvalid},
      {"unknown room type", R"({"versions":[)" + version(t1, "", R"("T9":1)") + "]}", kInvalid},
      {"a value that is not an integer", R"({"versions":[)" + version(t1, R"("R1":1.5)", "") + "]}", kInvalid},
      {"no effective time", R"({"versions":[{"settings":{}}]})", kInvalid},
      {"no versions", R"({"versions":[]})", kInvalid},
      {"not the settings shape", R"({"versions":{}})", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaSite s;
    ExpectReply(s.Call("settings-commit", SettingsBody(c.state)), c.want);
  }
}

TEST(SpaSingleCall, SettingsRoundTrip) {
  SpaSite s;
  const std::string state = R"({"versions":[{"effective_at":"2026-01-01T00:00:00Z","settings":{"rooms":{"R1":3}}}]})";
  ExpectReply(s.Call("settings-commit", SettingsBody(state)), kOK);
  auto r = s.Call("settings-load", R"({"hotel_id":"H1","room_id":"R1"})");
  ExpectReply(r, kOK);
  EXPECT_EQ(r.JSON().at("data").at("version").as_int64(), 1);
  EXPECT_EQ(r.JSON().at("data").at("payload"), json::parse(state));
  r = s.Call("settings-receipt", R"({"hotel_id":"H1","key":")" + Hex(3) + R"(","digest":")" + Hex(3, 'd') + "\"}");
  ExpectReply(r, kOK);
  EXPECT_EQ(r.JSON().at("data"), json::parse(R"({"version":1,"receipt":{"ok":1}})"));
}

TEST(SpaHistoryPages, CursorFilterAndRoomFacts) {
  SpaSite s;
  ExpectReply(s.Call("commit", CommitBody(1, 0)), kOK);
  ExpectReply(s.Call("commit", CommitBody(2, 0, "[]", "R2")), kOK);
  const std::string state = R"({"versions":[{"effective_at":"2026-01-01T00:00:00Z","settings":{}}]})";
  ExpectReply(s.Call("settings-commit", SettingsBody(state)), kOK);
  // R2 is archived after its commit: its entries keep their number but are no longer available.
  ASSERT_FALSE(s.Site().Put("qeva_space_rooms",
                            R"([{"id":"R2","rooms_floor":"F1","rooms_no":"102","rooms_status":"archived"}])"));

  struct Fact {
    std::string room, number;
    bool available;
  };
  struct Case {
    std::string name, op, body;
    Want want;
    std::vector<Fact> facts;  // of the page's entries, newest first
  };
  const std::string cursorInvalid = "记录游标无效";
  const Case cases[] = {
      {"one room", "history", R"({"hotel_id":"H1","room_id":"R1"})", kOK, {{"R1", "101", true}}},
      {"the whole hotel", "hotel-history", R"({"hotel_id":"H1"})", kOK,
       {{"_hotel", "", false}, {"R2", "102", false}, {"R1", "101", true}}},
      {"hotel history filtered by a room without a room check", "hotel-history",
       R"({"hotel_id":"H1","room_id":"R2"})", kOK, {{"R2", "102", false}}},
      {"history of an archived room is refused", "history", R"({"hotel_id":"H1","room_id":"R2"})", kRoomDenied, {}},
      {"cursor 1", "history", R"({"hotel_id":"H1","room_id":"R1","before":"1"})", kOK, {}},
      {"cursor 0", "history", R"({"hotel_id":"H1","room_id":"R1","before":"0"})",
       {400, "INVALID_BODY", cursorInvalid}, {}},
      {"negative cursor", "history", R"({"hotel_id":"H1","room_id":"R1","before":"-5"})",
       {400, "INVALID_BODY", cursorInvalid}, {}},
      {"cursor not a number", "hotel-history", R"({"hotel_id":"H1","before":"x1"})",
       {400, "INVALID_BODY", cursorInvalid}, {}},
      {"filter refused by the store", "history", R"({"hotel_id":"H1","room_id":"R1","from":"yesterday"})",
       {400, "SPA_INVALID_HISTORY_FILTER", "记录筛选条件无效"}, {}},
      {"hotel not admitted", "hotel-history", R"({"hotel_id":"H3"})", kHotelDenied, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Call(c.op, c.body);
    ExpectReply(r, c.want);
    if (r.status != 200) continue;
    const json::value reply = r.JSON();
    const json::array& items = reply.at("data").at("items").as_array();
    ASSERT_EQ(items.size(), c.facts.size()) << r.body;
    for (size_t i = 0; i < items.size(); ++i) {
      const json::object& it = items[i].as_object();
      EXPECT_EQ(it.at("room_id").as_string(), c.facts[i].room);
      EXPECT_EQ(it.at("room_available").as_bool(), c.facts[i].available);
      if (c.facts[i].number.empty()) {
        EXPECT_FALSE(it.contains("room_number")) << r.body;
      } else {
        EXPECT_EQ(it.at("room_number").as_string(), c.facts[i].number);
      }
    }
  }
}

TEST(SpaAccountsScan, KeepsRoomsOfAllowedHotelsAndTheStoreCursor) {
  SpaSite s;
  ExpectReply(s.Call("commit", CommitBody(1, 0)), kOK);
  ExpectReply(s.Call("commit", R"({"hotel_id":"H2","room_id":"R4","key":")" + Hex(4) + R"(","digest":")" +
                                   Hex(4, 'd') + R"(","expected_version":0,"state":{"b":1},"receipt":{"n":4},)" +
                                   R"("ledger":[{"kind":"movement"}],"jobs":[]})"),
              kOK);
  struct Case {
    std::string name;
    std::function<void(SpaSite&)> setup;
    std::string body;
    Want want;
    std::vector<std::string> rooms;
  };
  const Case cases[] = {
      {"both hotels admitted", nullptr, "{}", kOK, {"R1", "R4"}},
      {"one hotel withdrawn",
       [](SpaSite& s) {
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                       "catalog_hotel_restricted":true,"catalog_hotels":["H2"]})");
       },
       "{}", kOK, {"R4"}},
      {"no hotel admitted",
       [](SpaSite& s) {
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                       "catalog_hotel_restricted":true,"catalog_hotels":[]})");
       },
       "{}", kOK, {}},
      {"after of 128 bytes", nullptr, R"({"after":")" + std::string(128, 'z') + "\"}", kOK, {}},
      {"after of 129 bytes", nullptr, R"({"after":")" + std::string(129, 'z') + "\"}", kBadBody, {}},
      {"undeclared key", nullptr, R"({"hotel_id":"H1"})", kBadBody, {}},
      {"body over 1024 bytes", nullptr, "{}" + std::string(1023, ' '), kBadBody, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(s);
    auto r = s.Call("accounts-scan", c.body);
    ExpectReply(r, c.want);
    if (r.status != 200) continue;
    const json::value reply = r.JSON();
    std::vector<std::string> rooms;
    for (const auto& it : reply.at("data").at("items").as_array()) rooms.emplace_back(it.at("room_id").as_string());
    // The store pages by record id, which says nothing of the room.
    std::sort(rooms.begin(), rooms.end());
    EXPECT_EQ(rooms, c.rooms) << r.body;
  }
}

}  // namespace
}  // namespace slot::localapi
