// The spa billing service's route over a real mirror store: gates in their order, bodies, the
// hotel and room checks, and the operations the route carries out itself.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/config.h"
#include "kiln/core/env.h"
#include "kiln/core/log.h"
#include "kiln/db/collections.h"
#include "kiln/core/timefmt.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/spa.h"
#include "localapi/store_mirror.h"
#include "spastore/internal.h"
#include "spastore/store.h"
#include "sim/upstream.h"
#include "store_site.h"
#include "upstream/client.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;

// Forty bytes are long enough for the gate. The 31-byte token in SpaGateOrder counts as not
// configured, even when the caller presents exactly that token.
const std::string kToken(40, 't');
const std::string kTokenKey = "SPA_BILLING_SERVICE_TOKEN";

// Builds a 64-character text from the decimal digits of n with the fill in front: Hex(7, 'b') is
// 63 times "b" and then "7". Different fills keep keys ('a'), digests ('d') and job keys ('b')
// apart for the same n. n must not be negative, as the sign is no hex digit.
std::string Hex(int n, char fill = 'a') {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), fill) + s;
}

// A policy in the form that the gate accepts. The refusal cases start from it and change a single
// field, such as SchemaVersion to "2" or OwnerApp to lower case.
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
  // The order matters, because tests address policies by index: 1 is the operations policy, 3 the
  // jobs, 5 the valve bindings, 6 the grant attempts and 7 the presence observations. Inserting a
  // name in the middle would make those tests change another policy.
  for (const char* c : {"misc_spa_stay_accounts", "misc_spa_operations", "misc_spa_ledger", "misc_spa_jobs",
                        "misc_spa_hotel_settings", "misc_spa_valve_bindings", "misc_spa_grant_attempts",
                        "misc_spa_presence_observations"}) {
    ns.Policies.push_back(Policy(c));
  }
  m.StorageNamespaces.push_back(ns);
  // This entry ties the app code to the namespace. With another AppCode here the gate refuses,
  // even though SPA_BILLING_WEB is still listed among the members.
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
  // adjust changes the API's dependencies before the API is made (an upstream client, waits).
  explicit SpaSite(const std::function<void(APIDeps&)>& adjust = nullptr) {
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
    // Errors of the definitions above are checked here in one go. The tables are then applied
    // before the first row is put, as the rows need them to exist.
    EXPECT_FALSE(s_.Err());
    EXPECT_FALSE(s_.Apply());
    Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                "catalog_hotel_restricted":true,"catalog_hotels":["H1","H2"]})");
    EXPECT_FALSE(s_.Put("qeva_space_hotel_groups", R"([{"id":"G1","hotel_groups_parent":"","hotel_groups_status":"active"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_hotels", R"([{"id":"H1","hotels_group":"G1","hotels_status":"active"},
        {"id":"H2","hotels_group":"G1","hotels_status":"active"},{"id":"H3","hotels_group":"G1","hotels_status":"active"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_buildings", R"([{"id":"B1","buildings_hotel":"H1"},{"id":"B2","buildings_hotel":"H2"},
        {"id":"B3","buildings_hotel":"H3"}])"));
    // F2 is the one row put as archived. Rows without a status count as live: R1 loads although
    // neither its room, its floor nor its building states one.
    EXPECT_FALSE(s_.Put("qeva_space_floors", R"([{"id":"F1","floors_building":"B1"},
        {"id":"F2","floors_building":"B2","floors_status":"archived"},{"id":"F3","floors_building":"B2"},
        {"id":"F5","floors_building":"B3"}])"));
    // R4 stands in H2 but carries T1, a room type of H1. The room-context case for R4 relies on
    // this mismatch, and the bindings cases on R2 having no room type at all.
    EXPECT_FALSE(s_.Put("qeva_space_rooms", R"([{"id":"R1","rooms_floor":"F1","rooms_no":"101","rooms_room_type":"T1"},
        {"id":"R2","rooms_floor":"F1","rooms_no":"102"},{"id":"R3","rooms_floor":"F2","rooms_no":"201"},
        {"id":"R4","rooms_floor":"F3","rooms_no":"202","rooms_room_type":"T1"},{"id":"R5","rooms_floor":"F5","rooms_no":"301"}])"));
    EXPECT_FALSE(s_.Put("qeva_space_room_types", R"([{"id":"T1","room_types_hotel":"H1"},{"id":"T2","room_types_hotel":"H2"}])"));
    // The manifest and the token complete what the gates look at, so a new site answers "load"
    // with 200 and each test takes away just the part it is about.
    EXPECT_FALSE(s_.Store().PutMeta(store::kMetaManifest, SpaManifest()));
    EXPECT_FALSE(env_.Set(kTokenKey, kToken));

    APIDeps d;
    d.mirror = &mirror_;
    d.store = &s_.Store();
    d.env = &env_;
    d.clock = &clock_;
    // Runs after the defaults are set, so it can replace any of them, and before either API is
    // built. Both APIs are made from this same struct, so a client or a wait set here reaches
    // both, while the store and mirror are set anew for the second.
    if (adjust) adjust(d);
    api_ = std::make_unique<API>(d);
    api_->Register(router_);
    // The same API over a store that reads everything afresh, for comparing answers.
    d.store = &fresh_;
    // The mirror is swapped together with the store. With the first mirror left in place, the
    // second API would judge hotels and rooms through the cached store, and the comparison would
    // prove less.
    d.mirror = &freshMirror_;
    freshApi_ = std::make_unique<API>(d);
    freshApi_->Register(freshRouter_);
  }

  // Takes a single JSON object and adds the array brackets itself. The callers keep the id "c1",
  // so they change the app's row and do not add a second one.
  void Catalog(std::string row) { EXPECT_FALSE(s_.Put("qeva_app_catalog", "[" + row + "]")); }
  void Manifest(const upstream::Manifest& m) { EXPECT_FALSE(s_.Store().PutMeta(store::kMetaManifest, m)); }
  testing::StoreSite& Site() { return s_; }
  kiln::MemoryEnv& Env() { return env_; }

  // Sends one operation as the billing service would, with the right token unless the case gives
  // another. The context lets a test send a request whose caller has already left.
  kiln::http::InProcessReply Call(std::string op, std::string body, std::string auth = "Bearer " + kToken,
                                  kiln::Context ctx = kiln::Context::Background()) {
    return ServeInProcess(router_, std::move(op), std::move(body), std::move(auth), std::move(ctx));
  }
  // The same call through the API whose store has no caches.
  kiln::http::InProcessReply CallFresh(std::string op, std::string body) {
    return ServeInProcess(freshRouter_, std::move(op), std::move(body), "Bearer " + kToken, kiln::Context::Background());
  }

 private:
  // The declaration order is needed. mirror_ and fresh_ are initialised from s_, and freshMirror_
  // from fresh_. Destruction runs the other way round, so both APIs are gone before the stores,
  // mirrors, environment and clock they hold pointers to.
  testing::StoreSite s_;
  StoreMirror mirror_{s_.Store()};
  kiln::MemoryEnv env_;
  // The clock stands at 2026-01-01T00:00:00Z, and no test here moves it.
  kiln::ManualClock clock_{kiln::Time::FromUnix(1767225600)};
  kiln::http::Router router_;
  std::unique_ptr<API> api_;
  // Taken from the same store, so it sees the same data. Only the caching differs between router_
  // and freshRouter_.
  store::Store fresh_ = s_.Store().WithoutCaches();
  StoreMirror freshMirror_{fresh_};
  kiln::http::Router freshRouter_;
  std::unique_ptr<API> freshApi_;

  // Inside the class this name hides the library function, which is why the call at the end is
  // written with its full namespace.
  static kiln::http::InProcessReply ServeInProcess(const kiln::http::Router& router, std::string op, std::string body,
                                                   std::string auth, kiln::Context ctx) {
    kiln::http::InProcessRequest req;
    req.ctx = std::move(ctx);
    req.method = "POST";
    req.target = "/api/slot/internal/v1/spa/" + op;
    // An empty auth sends no header at all. That is a different case from "Bearer " with nothing
    // after it, where the header exists; both must give 401.
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    return kiln::http::ServeInProcess(router, req);
  }
};

// The outcome a case expects. With an empty code only the status and the presence of "data" are
// checked; with a code, an empty message leaves the message unchecked.
struct Want {
  int status;
  std::string code;     // empty: a success
  std::string message;
};

// Checks what each reply of this route must carry, refusals included: the no-store header, a
// request_id in the body and an X-Request-ID header. After that it checks either the data or the
// error code and message. The assertion on the object leaves only this helper, so a caller carries
// on with its own checks after a failure.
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
// Shares its status and code with kBadBody, so the message alone tells them apart. Operations with
// a smaller limit of their own, such as accounts-scan, answer kBadBody for a body that is too
// long.
const Want kTooLarge{400, "INVALID_BODY", "请求过大或格式无效"};
const Want kBadBody{400, "INVALID_BODY", "请求格式无效"};
// The answer of hotel-level operations. A room-level operation gives kRoomDenied even when the
// hotel is what is not admitted, as "load" for H3 and R5 shows. Both have the same code, so only
// the message differs.
const Want kHotelDenied{403, "SPA_ROOM_ACCESS_DENIED", "酒店不在温泉服务授权范围内"};
const Want kRoomDenied{403, "SPA_ROOM_ACCESS_DENIED", "房间不在温泉服务授权范围内"};

const std::string kLoadR1 = R"({"hotel_id":"H1","room_id":"R1"})";

// Pins the order of the gates: token configured, caller authenticated, directory ready, storage
// policy in place, operation known, and only then the body. Several cases fail two gates at once.
// For example, a wrong token with the operation "nope" must answer 401 and not 404, so moving a
// check up or down changes an answer here.
TEST(SpaGateOrder, FirstFailingGateAnswers) {
  struct Case {
    std::string name;
    // An assertion that fails inside a setup leaves only the lambda; the request is still sent and
    // its reply still checked.
    std::function<void(SpaSite&)> setup;
    std::string op, body, auth;
    Want want;
  };
  // Two MiB of blanks are over the size limit and not JSON either. Sent to an unknown operation,
  // they must still give 404, since the name is judged first.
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
         // One step is enough to lag: with Applied at 5, a Target of 6 closes the gate.
         st->Target = st->Applied + 1;
         ASSERT_FALSE(s.Site().Store().SetState(*st));
       },
       "room-context", kLoadR1, "Bearer " + kToken, kDirectory},
      {"directory table syncing",
       [](SpaSite& s) {
         auto st = s.Site().Store().ExistingState("qeva_app_catalog");
         ASSERT_TRUE(st.ok());
         // Applied and Target stay as they were, so the status alone must close the gate.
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
         // KIVO joins the members as well, so that the Readers entry names an app of the
         // namespace. Policies[3] is the one for the jobs.
         m.StorageNamespaces[0].Members.push_back("KIVO");
         m.StorageNamespaces[0].Policies[3].Readers = {"KIVO"};
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kPolicy},
      {"owner written in lower case",
       [](SpaSite& s) {
         auto m = SpaManifest();
         // The owner is compared with its case. The members are not: a later case lists
         // "spa_billing_web" as a member and passes.
         m.StorageNamespaces[0].Policies[0].OwnerApp = "spa_billing_web";
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kPolicy},
      {"core collection not granted",
       [](SpaSite& s) {
         auto m = SpaManifest();
         // Index 5 is the valve bindings policy. Its absence stops even "load", unlike that of the
         // grant and presence policies, which only their own operations need.
         m.StorageNamespaces[0].Policies.erase(m.StorageNamespaces[0].Policies.begin() + 5);
         s.Manifest(m);
       },
       "load", kLoadR1, "Bearer " + kToken, kPolicy},
      {"consumer app outside the namespace",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.ConsumerApps[0].AppCode = "OTHER";
         // The member list still holds SPA_BILLING_WEB, so it is the consumer entry under another
         // code that makes the gate refuse.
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
    // Each case gets a new site, since the setups damage states, manifest or token and do not
    // repair them.
    SpaSite s;
    if (c.setup) c.setup(s);
    auto r = s.Call(c.op, c.body, c.auth);
    ExpectReply(r, c.want);
    // The 404 must be given without reading the body, so a large body for an unknown operation
    // costs nothing.
    if (c.want.status == 404) {
      EXPECT_TRUE(r.body_unread);
    }
  }
}

// Spa commits leave the mirror's caches as they are, so each mirror change below is made right
// after a spa commit (and followed by another): the next request must still see it, and answer
// as the same request through a store without caches.
TEST(SpaGateOrder, MirrorChangesAfterSpaCommitsAreSeen) {
  // One site serves all the steps, so they form a sequence: a step that closes a gate is followed
  // by one that opens it again. A step added in between must keep to this.
  SpaSite s;
  const store::Store& st = s.Site().Store();
  // Reads the stored state, changes just what f changes and writes it back, so the other fields
  // keep their values.
  auto setState = [&](std::string_view table, const std::function<void(store::State&)>& f) {
    auto state = st.ExistingState(table);
    ASSERT_TRUE(state.ok());
    f(*state);
    ASSERT_FALSE(st.SetState(*state));
  };
  auto manifestWithout = [](size_t policy) {
    auto m = SpaManifest();
    m.StorageNamespaces[0].Policies.erase(m.StorageNamespaces[0].Policies.begin() + static_cast<long>(policy));
    return m;
  };
  // Writes the whole R1 row again with another status. The caller gives a version that rises with
  // each change: 2 for archived, 3 for active.
  auto room = [&](std::string_view status, int version) {
    ASSERT_FALSE(s.Site().Put("qeva_space_rooms", fmt::format(R"([{{"id":"R1","rooms_floor":"F1","rooms_no":"101",
        "rooms_room_type":"T1","rooms_status":"{}","sync_version":{}}}])", status, version)));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    Want want;
  };
  // The table reset must stay last. Nothing afterwards fills the rooms table again, so a later
  // step would meet a closed directory gate.
  const Step steps[] = {
      {"as synced", [] {}, kOK},
      {"rooms table lagging", [&] { setState("qeva_space_rooms", [](auto& x) { x.Target = x.Applied + 1; }); },
       kDirectory},
      {"rooms table caught up", [&] { setState("qeva_space_rooms", [](auto& x) { x.Target = x.Applied; }); }, kOK},
      {"catalog table syncing", [&] { setState("qeva_app_catalog", [](auto& x) { x.Status = "syncing"; }); },
       kDirectory},
      {"catalog table ready", [&] { setState("qeva_app_catalog", [](auto& x) { x.Status = "ready"; }); }, kOK},
      {"core policy withdrawn", [&] { s.Manifest(manifestWithout(5)); }, kPolicy},
      {"manifest restored", [&] { s.Manifest(SpaManifest()); }, kOK},
      {"hotel withdrawn from the app",
       [&] {
         // H2 stays admitted here. The spa commits go to R4 of H2, so they still succeed while R1
         // of H1 is refused.
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                      "catalog_hotel_restricted":true,"catalog_hotels":["H2"],"sync_version":2})");
       },
       kRoomDenied},
      {"hotel admitted again",
       [&] {
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                      "catalog_hotel_restricted":true,"catalog_hotels":["H1","H2"],"sync_version":3})");
       },
       kOK},
      {"room archived", [&] { room("archived", 2); }, kRoomDenied},
      {"room live again", [&] { room("active", 3); }, kOK},
      {"rooms table reset", [&] { ASSERT_FALSE(st.ResetTable("qeva_space_rooms")); }, kDirectory},
  };
  // Follows the account version of R4. It rises only when a commit answers 200, so a commit that a
  // closed gate refused is sent again later with the same key and the same expected version.
  int64_t version = 0;
  auto commit = [&] {
    // The next version written in 64 hex digits gives each accepted commit a new key: the first
    // one ends in 1, the eleventh in b.
    const std::string key = fmt::format("{:064x}", version + 1);
    auto r = s.Call("commit", fmt::format(R"({{"hotel_id":"H2","room_id":"R4","key":"{}","digest":"{}",)"
                                          R"("expected_version":{},"state":{{"n":{}}},"receipt":{{"n":{}}},)"
                                          R"("ledger":[{{"kind":"manual_recharge","seconds":60}}],"jobs":[]}})",
                                          key, key, version, version, version));
    if (r.status == 200) ++version;
    return r.status;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Only a closed directory or policy gate stops the commit. A refusal that concerns R1 leaves
    // it open, because the commit is for R4 of the other hotel.
    const bool spaOpen = step.want.code != kDirectory.code && step.want.code != kPolicy.code;
    (void)commit();
    // The commit just before may itself be refused, when the last step left a gate closed, so its
    // status is dropped. It puts the change directly after a spa write wherever the gates are
    // open.
    step.change();
    const int status = commit();
    if (spaOpen) {
      EXPECT_EQ(status, 200) << "the spa commit after the change went through";
    }
    for (const std::string op : {"load", "room-context"}) {
      SCOPED_TRACE(op);
      auto cached = s.Call(op, kLoadR1);
      auto fresh = s.CallFresh(op, kLoadR1);
      // Only "load" is held against the step's outcome. room-context answers 200 with "allowed"
      // false where "load" answers 403, so it is just compared with the uncached API.
      if (op == "load") ExpectReply(cached, step.want);
      EXPECT_EQ(cached.status, fresh.status);
      // The two replies have request ids of their own, so only the data or the error is compared
      // and not the whole body.
      EXPECT_EQ(cached.JSON().at(cached.status == 200 ? "data" : "error"),
                fresh.JSON().at(fresh.status == 200 ? "data" : "error"));
    }
  }
}

TEST(SpaBody, SizeStrictnessAndRequiredIDs) {
  struct Case {
    std::string name, op, body;
    Want want;
  };
  std::string exact = kLoadR1;
  // Blanks after the object are valid JSON, so the padding changes the size and nothing else:
  // 1048576 bytes pass, and one more is refused.
  exact.resize(1048576, ' ');
  std::string over = kLoadR1;
  over.resize(1048577, ' ');
  // These bodies are refused for their shape alone. A retry of 1.5 fails here as a malformed body,
  // while -1 and 86401 are whole numbers that get past decoding and are refused later with a
  // message of their own.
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
  // One site is enough: the accepted cases only load, and the one job-finish is refused for its
  // body, so no case changes what the next one sees.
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
  // Most rows expect a refusal, but room-context has none to give for a room outside the hotel: it
  // answers 200 with "allowed" false and leaves out the ids. An expected data text that is empty
  // means the data is not compared.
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
         // An empty list together with the restriction admits no hotel at all. It must not be read
         // as "no restriction".
         s.Catalog(R"({"id":"c1","catalog_code":"SPA_BILLING_WEB","catalog_status":"active",
                       "catalog_hotel_restricted":true,"catalog_hotels":[]})");
       },
       "load", kLoadR1, kRoomDenied, ""},
      {"catalog row archived",
       [](SpaSite& s) {
         // Without the restriction this row would admit every hotel, so the refusal can come only
         // from its status.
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
         // H3 is not in the site's usual hotel list, so this passes only because the restriction
         // is off.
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
    // A new site for each case undoes the catalog changes of the one before.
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
  // n marks every part of the commit, so a reply shows which commit it came from: CommitBody(1, 0)
  // has a key and a digest ending in 1, the state {"balance":1} and the receipt {"n":1}. expected
  // is the account version the commit builds on, 0 for a room without one. jobs is the text of a
  // JSON array and goes in as it stands.
  return R"({"hotel_id":"H1","room_id":")" + room + R"(","key":")" + Hex(n) + R"(","digest":")" + Hex(n, 'd') +
         R"(","expected_version":)" + std::to_string(expected) + R"(,"state":{"balance":)" + std::to_string(n) +
         R"(},"receipt":{"n":)" + std::to_string(n) + R"(},"ledger":[{"kind":"movement"}],"jobs":)" + jobs + "}";
}

TEST(SpaSingleCall, AccountJobsAndReceipts) {
  SpaSite s;
  const std::string job = R"([{"key":")" + Hex(7, 'b') + R"(","payload":{"action":"open"}}])";
  const std::string room = R"("hotel_id":"H1","room_id":"R1")";
  const std::string jobKey = R"("key":")" + Hex(7, 'b') + R"(")";
  // Filled by the step that claims the job and empty until then. The bodies are functions for this
  // reason: a finish step reads the token when it is sent, not when the list is built.
  std::string token;
  struct Step {
    std::string name, op;
    std::function<std::string()> body;
    Want want;
    std::string data;  // the expected data, when given
  };
  // The steps build on each other, so their order is fixed. The first commit takes the account
  // from version 0 to 1. Sent again, it still expects version 0 and yet succeeds as "replayed", so
  // a known key is recognised before the version is compared; a new key that expects 0 gets the
  // version conflict. The job has to be claimed before it can be finished, and the refused
  // finishes leave the lease intact for the good one.
  const std::vector<Step> steps = {
      {"load before any commit", "load", [&] { return "{" + room + "}"; }, kOK, R"({"version":0,"payload":{}})"},
      {"commit with a job", "commit", [&] { return CommitBody(1, 0, job); }, kOK, R"({"version":1,"receipt":{"n":1}})"},
      {"the same commit replayed", "commit", [&] { return CommitBody(1, 0, job); }, kOK,
       R"({"replayed":true,"version":1,"receipt":{"n":1}})"},
      {"a stale version", "commit", [&] { return CommitBody(2, 0); },
       {409, "SPA_VERSION_CONFLICT", "账本已更新，请重新读取"}, ""},
      {"the key with another digest", "commit",
       [&] {
         // The key stays that of the first commit and the expected version is the current 1, so
         // the changed digest alone can cause the conflict. Both digests are 64 characters long,
         // which keeps the body well formed.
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
    // Only the first claim gets here: the unknown job gives 404 and the second claim 409. The
    // attempt is 1 because no earlier claim of this job succeeded.
    if (st.op == "job-claim" && r.status == 200) {
      // The reply is kept in a variable because lease refers into it; a temporary would be gone
      // after the next line.
      const json::value reply = r.JSON();
      const json::value& lease = reply.at("data");
      token = std::string(lease.at("token").as_string());
      EXPECT_EQ(lease.at("attempt").as_int64(), 1);
      EXPECT_EQ(lease.at("payload"), json::parse(R"({"action":"open"})"));
    }
  }
}

// The key, the digest and the expected version 0 are fixed, so each body stands for the first
// settings commit of a site. Tests that need a second one must change all three.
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
  // t2 is written with an offset and is 2026-01-31T16:00:00Z, still later than t1. The cases for
  // order therefore need times compared as instants.
  const std::string t1 = R"("2026-01-01T00:00:00Z")", t2 = R"("2026-02-01T00:00:00+08:00")";
  // rooms and types are the inside of a JSON object, without its braces, so an empty text gives
  // {}.
  auto version = [](std::string at, std::string rooms, std::string types) {
    return R"({"effective_at":)" + at + R"(,"settings":{"rooms":{)" + rooms + R"(},"room_types":{)" + types + "}}}";
  };
  // R4 belongs to H2. Named in the first of two versions it passes, and named in the only version
  // it is refused, which shows that just the last version's ids are looked up. The times must rise
  // strictly: two versions at t1 are as invalid as t2 before t1. A room value must be a whole
  // number, and 0 is refused.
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
    // The body has a fixed key, so each case needs a site that has taken no settings commit yet.
    SpaSite s;
    ExpectReply(s.Call("settings-commit", SettingsBody(c.state)), c.want);
  }
}

TEST(SpaSingleCall, SettingsRoundTrip) {
  SpaSite s;
  const std::string state = R"({"versions":[{"effective_at":"2026-01-01T00:00:00Z","settings":{"rooms":{"R1":3}}}]})";
  ExpectReply(s.Call("settings-commit", SettingsBody(state)), kOK);
  // The room id is sent along but ignored, as settings belong to the hotel.
  auto r = s.Call("settings-load", R"({"hotel_id":"H1","room_id":"R1"})");
  ExpectReply(r, kOK);
  EXPECT_EQ(r.JSON().at("data").at("version").as_int64(), 1);
  EXPECT_EQ(r.JSON().at("data").at("payload"), json::parse(state));
  // The receipt is found by the key and digest of the commit above and repeats what that commit
  // carried, together with the version it reached.
  r = s.Call("settings-receipt", R"({"hotel_id":"H1","key":")" + Hex(3) + R"(","digest":")" + Hex(3, 'd') + "\"}");
  ExpectReply(r, kOK);
  EXPECT_EQ(r.JSON().at("data"), json::parse(R"({"version":1,"receipt":{"ok":1}})"));
}

TEST(SpaHistoryPages, CursorFilterAndRoomFacts) {
  SpaSite s;
  ExpectReply(s.Call("commit", CommitBody(1, 0)), kOK);
  // R2 has an account of its own, so this commit expects version 0 again, although R1 is at
  // version 1 by now.
  ExpectReply(s.Call("commit", CommitBody(2, 0, "[]", "R2")), kOK);
  const std::string state = R"({"versions":[{"effective_at":"2026-01-01T00:00:00Z","settings":{}}]})";
  // The settings entry belongs to no room. The hotel history shows it under the room id "_hotel",
  // without a number and as not available.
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
  // The three commits give the hotel page its order, newest first: settings, R2, R1. A filter by
  // room in hotel-history is no access check, so it still lists the archived R2, while "history"
  // for the same room is refused. A cursor must be a positive whole number: 1 is valid and has
  // nothing before it, 0 and -5 are refused.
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
    // The sizes must agree before the loop, which uses the same index for both lists.
    ASSERT_EQ(items.size(), c.facts.size()) << r.body;
    for (size_t i = 0; i < items.size(); ++i) {
      const json::object& it = items[i].as_object();
      EXPECT_EQ(it.at("room_id").as_string(), c.facts[i].room);
      EXPECT_EQ(it.at("room_available").as_bool(), c.facts[i].available);
      // An entry without a number must lack the field altogether; an empty text would not do.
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
  // The second account lies in H2, so withdrawing one hotel from the catalog must remove exactly
  // one of the two rooms from the scan.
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
  // All cases share the site, and a catalog change lasts: after "no hotel admitted" the later
  // cases run with no hotel admitted. A new case that expects rooms has to come earlier or restore
  // the catalog. The limits are tested on both sides for the cursor, 128 and 129 bytes, and from
  // above for the body, which has 2 + 1023 = 1025 bytes.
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
    // The scan names no hotel in its request, so the rooms found here are what the catalog filter
    // let through.
    for (const auto& it : reply.at("data").at("items").as_array()) rooms.emplace_back(it.at("room_id").as_string());
    // The store pages by record id, which says nothing of the room.
    std::sort(rooms.begin(), rooms.end());
    EXPECT_EQ(rooms, c.rooms) << r.body;
  }
}

// A binding commit for a room of H1: one relay target on the device, effective from the first hour
// of 2026.
std::string BindingBody(int n, const std::string& room, const std::string& device, int64_t expected = 0) {
  // n marks the key, the digest and the receipt. The binding has a version count of its own, so
  // the expected version is 0 even after account commits for the same room.
  return R"({"hotel_id":"H1","room_id":")" + room + R"(","key":")" + Hex(n) + R"(","digest":")" + Hex(n, 'd') +
         R"(","expected_version":)" + std::to_string(expected) +
         R"(,"state":{"revision":1,"effective_at":"2026-01-01T00:00:00Z","relay":{"device_id":")" + device +
         R"(","loop_id":"l1","transport":"udp","kind":"relay"}},"receipt":{"n":)" + std::to_string(n) +
         R"(},"ledger":[{"kind":"binding"}]})";
}

// Fits a binding made by BindingBody for "dev1": the same device, revision 1, and a time one hour
// after the binding takes effect. The hotel is fixed to H1, so a room of another hotel needs a
// body written out by hand.
std::string PresenceBody(const std::string& room, int sequence, const std::string& state = "online") {
  return R"({"hotel_id":"H1","room_id":")" + room + R"(","device_id":"dev1","binding_revision":1,"epoch":"e1",)" +
         R"("sequence":)" + std::to_string(sequence) + R"(,"state":")" + state + R"(","at":"2026-01-01T01:00:00Z"})";
}

// The manifest without the policy of one collection.
void WithoutPolicy(SpaSite& s, std::string_view collection) {
  // Starts from the full manifest each time, so a second call brings back the policy that the
  // first one removed. A name that matches no policy leaves the manifest complete.
  auto m = SpaManifest();
  auto& policies = m.StorageNamespaces[0].Policies;
  std::erase_if(policies, [&](const upstream::StoragePolicy& p) { return p.Collection == collection; });
  s.Manifest(m);
}

kiln::Context Cancelled() {
  // The context is cancelled before it is returned, so a request made with it begins with its
  // caller already gone.
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  cancel();
  return ctx;
}

TEST(SpaBindingsBatch, RoomsOfTheRoomType) {
  const Want kRoomsInvalid{400, "INVALID_BODY", "房间列表无效"};
  const Want kNotOfType{403, "SPA_ROOM_ACCESS_DENIED", "房间不属于指定酒店房型"};
  const Want kHotel{403, "SPA_ROOM_ACCESS_DENIED", "无权访问酒店"};
  // rooms is the text of a JSON array, so a case can also pass ids that are repeated or empty.
  auto body = [](std::string hotel, std::string type, std::string rooms) {
    return R"({"hotel_id":")" + hotel + R"(","room_type_id":")" + type + R"(","room_ids":)" + rooms + "}";
  };
  std::string many = "[";
  // Writes X0 to X100, 101 ids that name no room of the site. The answer is the one for a bad body
  // and not the one for a wrong room, so the count is judged before any id is looked up.
  for (int i = 0; i < 101; ++i) many += std::string(i > 0 ? "," : "") + "\"X" + std::to_string(i) + "\"";
  many += "]";
  struct Case {
    std::string name, body;
    Want want;
    std::string data;  // the expected data, when given
  };
  // Three layers answer in turn: the shape and limits of the body, then the hotel, then the ids
  // one by one. ["R2",""] is refused for R2, which has no room type, before the empty id is
  // reached. H3 with an empty id is refused for the hotel.
  const Case cases[] = {
      {"a bound room", body("H1", "T1", R"(["R1"])"), kOK,
       R"({"R1":{"version":1,"payload":{"revision":1,"effective_at":"2026-01-01T00:00:00Z",
           "relay":{"device_id":"dev1","loop_id":"l1","transport":"udp","kind":"relay"}}}})"},
      {"an empty list", body("H1", "T1", "[]"), kOK, "{}"},
      {"no list", R"({"hotel_id":"H1","room_type_id":"T1"})", kOK, "{}"},
      {"101 ids", body("H1", "T1", many), kBadBody, ""},
      {"empty room type", body("H1", "", "[]"), kBadBody, ""},
      {"room type of 129 bytes", body("H1", std::string(129, 't'), "[]"), kBadBody, ""},
      {"hotel of 129 bytes", body(std::string(129, 'h'), "T1", "[]"), kBadBody, ""},
      {"undeclared key", R"({"hotel_id":"H1","room_type_id":"T1","room_ids":[],"room_id":"R1"})", kBadBody, ""},
      {"over the size limit", body("H1", "T1", "[]") + std::string(16384, ' '), kBadBody, ""},
      {"repeated id", body("H1", "T1", R"(["R1","R1"])"), kRoomsInvalid, ""},
      {"empty id", body("H1", "T1", R"([""])"), kRoomsInvalid, ""},
      {"id of 129 bytes", body("H1", "T1", "[\"" + std::string(129, 'r') + "\"]"), kRoomsInvalid, ""},
      {"the first failing id decides", body("H1", "T1", R"(["R2",""])"), kNotOfType, ""},
      {"room without a room type", body("H1", "T1", R"(["R2"])"), kNotOfType, ""},
      {"room of another hotel", body("H1", "T1", R"(["R4"])"), kNotOfType, ""},
      {"hotel checked before any id", body("H3", "T1", R"([""])"), kHotel, ""},
  };
  SpaSite s;
  // The binding that the first case reads back. The other cases only read, so they can share it.
  ExpectReply(s.Call("binding-commit", BindingBody(1, "R1", "dev1")), kOK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Call("bindings-load", c.body);
    ExpectReply(r, c.want);
    if (!c.data.empty()) {
      EXPECT_EQ(r.JSON().at("data"), json::parse(c.data)) << r.body;
    }
  }
}

TEST(SpaPresence, PolicyScopeAndObservation) {
  const Want kTimeout{504, "SPA_STORAGE_TIMEOUT", "写入超时"};
  struct Case {
    std::string name;
    std::function<void(SpaSite&)> setup;
    std::string body;
    bool cancelled;
    Want want;
    std::string data;
  };
  // The body and scope are checked before storage, and a caller who has left gets the 504. A room
  // without a binding is no error: the reply is 200 with "recorded" false, so callers must look at
  // the data and not only at the status.
  const Case cases[] = {
      {"first observation", nullptr, PresenceBody("R1", 1), false, kOK, R"({"recorded":true})"},
      {"sequence 0", nullptr, PresenceBody("R1", 0), false, kBadBody, ""},
      {"unknown state", nullptr, PresenceBody("R1", 1, "asleep"), false, kBadBody, ""},
      {"undeclared key", nullptr, R"({"hotel_id":"H1","room_id":"R1","extra":1})", false, kBadBody, ""},
      {"room of another hotel", nullptr, R"({"hotel_id":"H1","room_id":"R4","device_id":"dev1","binding_revision":1,)"
       R"("epoch":"e1","sequence":1,"state":"online","at":"2026-01-01T01:00:00Z"})", false, kRoomDenied, ""},
      {"presence policy missing", [](SpaSite& s) { WithoutPolicy(s, "misc_spa_presence_observations"); },
       PresenceBody("R1", 1), false, kPolicy, ""},
      {"presence policy with a writer app",
       [](SpaSite& s) {
         auto m = SpaManifest();
         // KIVO is made a member and then a writer of policy 7, the presence observations. An app
         // other than the owner there is refused just like a missing policy.
         m.StorageNamespaces[0].Members.push_back("KIVO");
         m.StorageNamespaces[0].Policies[7].Writers = {"KIVO"};
         s.Manifest(m);
       },
       PresenceBody("R1", 1), false, kPolicy, ""},
      {"caller gone before storage", nullptr, PresenceBody("R1", 1), true, kTimeout, ""},
      {"room without a binding records nothing", nullptr, PresenceBody("R2", 1), false, kOK, R"({"recorded":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaSite s;
    // Done before the setup, while the manifest is still complete, so each case starts with R1
    // bound and no observation stored.
    ExpectReply(s.Call("binding-commit", BindingBody(1, "R1", "dev1")), kOK);
    if (c.setup) c.setup(s);
    auto r = s.Call("presence-observe", c.body, "Bearer " + kToken,
                    c.cancelled ? Cancelled() : kiln::Context::Background());
    ExpectReply(r, c.want);
    if (!c.data.empty()) {
      EXPECT_EQ(r.JSON().at("data"), json::parse(c.data)) << r.body;
    }
    // A policy that only this operation needs leaves the others working.
    if (c.want.code == kPolicy.code) ExpectReply(s.Call("load", kLoadR1), kOK);
  }
}

TEST(SpaProcessedEvents, FilterScopeAndFeed) {
  const Want kBodyInvalid{400, "INVALID_BODY", "查询格式无效"};
  const Want kFilter{400, "SPA_EVENT_FILTER_INVALID", "查询条件无效"};
  const Want kDenied{403, "SPA_ROOM_ACCESS_DENIED", "当前范围不可访问"};
  struct Case {
    std::string name, body;
    Want want;
    size_t items;
  };
  // The filter is judged before the hotel: H3 with an unknown kind gets the filter error, H3 alone
  // the refusal. The item count is read only for a 200, so the 0 in the other rows has no effect.
  const Case cases[] = {
      {"the hotel's feed", R"({"hotel_id":"H1"})", kOK, 1},
      {"one room", R"({"hotel_id":"H1","room_id":"R1","kind":"device_presence"})", kOK, 1},
      {"another room", R"({"hotel_id":"H1","room_id":"R2"})", kOK, 0},
      {"empty hotel", R"({"hotel_id":""})", kBodyInvalid, 0},
      {"hotel of 129 bytes", R"({"hotel_id":")" + std::string(129, 'h') + "\"}", kBodyInvalid, 0},
      {"undeclared key", R"({"hotel_id":"H1","actor":"x"})", kBodyInvalid, 0},
      {"over the size limit", R"({"hotel_id":"H1"})" + std::string(4096, ' '), kBodyInvalid, 0},
      {"unknown kind, before the hotel check", R"({"hotel_id":"H3","kind":"x"})", kFilter, 0},
      {"bad cursor", R"({"hotel_id":"H1","before":"abc"})", kFilter, 0},
      {"hotel not admitted", R"({"hotel_id":"H3"})", kDenied, 0},
      {"room of another hotel", R"({"hotel_id":"H1","room_id":"R4"})", kDenied, 0},
  };
  SpaSite s;
  ExpectReply(s.Call("binding-commit", BindingBody(1, "R1", "dev1")), kOK);
  // This observation is the one event in the feed. The binding commit before it adds none, which
  // is why the whole hotel also shows a single item.
  ExpectReply(s.Call("presence-observe", PresenceBody("R1", 1)), kOK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Call("processed-events", c.body);
    ExpectReply(r, c.want);
    if (r.status != 200) continue;
    const json::value reply = r.JSON();
    EXPECT_EQ(reply.at("data").at("hotel_id").as_string(), "H1");
    EXPECT_EQ(reply.at("data").at("items").as_array().size(), c.items) << r.body;
  }
}

// A daily-advance proposal for R1 of H1, keyed by its canonical text as the billing service keys it.
spastore::Commit GrantProposal() {
  spastore::Commit c;
  c.HotelID = "H1";
  c.RoomID = "R1";
  c.ExpectedVersion = 0;
  c.State = spastore::RawJson(R"({"day":1})");
  // stay_id and cycle_id are 64 characters long, like the keys.
  c.Ledger = {spastore::RawJson(R"({"kind":"daily_grant","stay_id":")" + std::string(64, '5') +
                                R"(","cycle_id":")" + std::string(64, 'a') + R"(","seconds":3600})")};
  // Taken after the state and the ledger are set, and while the key, the digest and the receipt
  // are still empty. The receipt comes last because it quotes the key. Changing a field above
  // gives another key.
  auto text = spastore::grantCanonicalText(c);
  EXPECT_TRUE(text.ok());
  c.Key = spastore::hash(*text);
  c.Digest = c.Key;
  c.Receipt = spastore::RawJson(R"({"kind":"daily_advance","id":")" + c.Key + "\"}");
  return c;
}

TEST(SpaGrantAttempts, PrepareListRetry) {
  const Want kNotFound{404, "SPA_GRANT_ATTEMPT_NOT_FOUND", "没有对应发放尝试"};
  const Want kFailed{503, "SPA_STORAGE_FAILED", "无法核验原发放尝试"};
  const Want kTimeout{504, "SPA_STORAGE_TIMEOUT", "读取超时"};
  const spastore::Commit proposal = GrantProposal();
  // The request body is the encoded commit itself, so the names of its fields come from the type
  // and not from a text in this test.
  const std::string prepare = *kiln::json::Encode(proposal);
  spastore::Commit other = proposal;
  // Keeps the key of the recorded proposal and changes only the digest. The two must be equal, so
  // this is refused.
  other.Digest = Hex(9, 'd');
  const std::string reused = *kiln::json::Encode(other);
  const std::string room = R"("hotel_id":"H1","room_id":"R1")";
  struct Step {
    std::string name, op, body;
    Want want;
    std::function<void(const json::value&)> check;
  };
  // The order of the steps matters. Preparing records the proposal, the list then shows it as
  // pending, and the retry applies it, after which the account stands at version 1. The proposal
  // expects version 0, so no other commit for R1 may come in between. A cursor "x" reaches storage
  // and gives 503, while one of 129 bytes is already refused as a bad body.
  const std::vector<Step> steps = {
      {"nothing recorded yet", "grant-attempt-list", "{" + room + "}", kOK,
       [](const json::value& d) { EXPECT_EQ(d, json::parse(R"({"items":[],"next":""})")); }},
      {"prepare", "grant-attempt-prepare", prepare, kOK,
       [&](const json::value& d) { EXPECT_EQ(d.at("proposal").at("key").as_string(), proposal.Key); }},
      {"prepared again: the first one stands", "grant-attempt-prepare", prepare, kOK,
       [&](const json::value& d) { EXPECT_EQ(d.at("proposal").at("state"), json::parse(R"({"day":1})")); }},
      {"a digest other than the key", "grant-attempt-prepare", reused, kFailed, nullptr},
      {"not a daily advance", "grant-attempt-prepare", CommitBody(1, 0), kFailed, nullptr},
      {"listed as pending", "grant-attempt-list", "{" + room + "}", kOK,
       [&](const json::value& d) {
         ASSERT_EQ(d.at("items").as_array().size(), 1u);
         EXPECT_EQ(d.at("items").at(0).at("status").as_string(), "pending");
         EXPECT_TRUE(d.at("items").at(0).at("can_retry").as_bool());
       }},
      {"retry of an unknown key", "grant-attempt-retry", "{" + room + R"(,"key":")" + Hex(5) + "\"}", kNotFound,
       nullptr},
      {"retry applies it", "grant-attempt-retry", "{" + room + R"(,"key":")" + proposal.Key + "\"}", kOK,
       [](const json::value& d) { EXPECT_EQ(d.at("status").as_string(), "applied"); }},
      {"the account moved", "load", "{" + room + "}", kOK,
       [](const json::value& d) { EXPECT_EQ(d.at("version").as_int64(), 1); }},
      {"a bad cursor keeps its service status", "grant-attempt-list", "{" + room + R"(,"before":"x"})", kFailed,
       nullptr},
      {"cursor of 129 bytes", "grant-attempt-list", "{" + room + R"(,"before":")" + std::string(129, '1') + "\"}",
       kBadBody, nullptr},
      {"no room", "grant-attempt-list", R"({"hotel_id":"H1"})", kBadBody, nullptr},
      {"undeclared key", "grant-attempt-list", "{" + room + R"(,"lease_token":"x"})", kBadBody, nullptr},
      {"room of another hotel", "grant-attempt-list", R"({"hotel_id":"H1","room_id":"R4"})", kRoomDenied, nullptr},
  };
  SpaSite s;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto r = s.Call(st.op, st.body);
    ExpectReply(r, st.want);
    // The checks look into "data", which a refusal does not have, so they run only on a 200.
    if (st.check && r.status == 200) st.check(r.JSON().at("data"));
  }

  struct Case {
    std::string name;
    std::function<void(SpaSite&)> setup;
    bool cancelled;
    Want want;
  };
  // The grant policy is needed by the grant operations alone: a missing one and one with another
  // schema version stop all three of them, while "load" goes on working at the end of each case.
  const Case cases[] = {
      {"grant policy missing", [](SpaSite& s) { WithoutPolicy(s, "misc_spa_grant_attempts"); }, false, kPolicy},
      {"grant policy of another schema version",
       [](SpaSite& s) {
         auto m = SpaManifest();
         m.StorageNamespaces[0].Policies[6].SchemaVersion = "2";
         s.Manifest(m);
       },
       false, kPolicy},
      {"caller gone before storage", nullptr, true, kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpaSite site;
    if (c.setup) c.setup(site);
    // The same proposal body goes to all three operations, so a difference in their answers can
    // come only from the operation.
    for (std::string op : {"grant-attempt-list", "grant-attempt-retry", "grant-attempt-prepare"}) {
      SCOPED_TRACE(op);
      ExpectReply(site.Call(op, prepare, "Bearer " + kToken, c.cancelled ? Cancelled() : kiln::Context::Background()),
                  c.want);
    }
    ExpectReply(site.Call("load", kLoadR1), kOK);
  }
}

// The recharge apps of H1 as the upstream writes them, at its own offset.
const std::string kRechargeAnswer =
    R"({"hotel_id":"H1","items":[{"app_code":"SPA_BILLING_WEB","app_name":"温泉","recharge_enabled":true,)"
    R"("reason":"allowed"}],"checked_at":"2026-12-17T16:00:00.25+08:00"})";

// A SpaSite whose API talks through a real client to a simulated upstream, which has recharge apps
// set for H1 only. Without the client, the upstream still runs but the API has no way to reach it.
class RechargeSite {
 public:
  explicit RechargeSite(bool withClient = true) {
    // The upstream is started before its address is read for the client's configuration below.
    EXPECT_FALSE(up_.Start());
    up_.SetSpaRechargeApps("H1", kRechargeAnswer);
    config::Config cfg;
    cfg.QEVABaseURL = up_.BaseURL();
    cfg.ClientID = up_.ClientID();
    cfg.ClientSecret = up_.ClientSecret();
    // Far longer than the 300 ms the API waits. In the slow case, with a reply after 3000 ms, it
    // is therefore the API's wait that ends the call and not the client's timeout.
    cfg.RequestTimeout = std::chrono::seconds(30);
    cfg.MaxResponseSize = 1 << 20;
    cfg.AllowInsecure = true;
    client_ = std::make_unique<upstream::Client>(cfg);
    site_ = std::make_unique<SpaSite>([&](APIDeps& d) {
      if (withClient) d.client = client_.get();
      d.spaRechargeWait = std::chrono::milliseconds(300);
    });
  }
  sim::Upstream& Up() { return up_; }
  SpaSite& Site() { return *site_; }
  // Counts by path, so requests the client sends elsewhere do not change the number.
  size_t RechargeCalls() const {
    size_t n = 0;
    for (const auto& r : up_.Requests()) n += r.path.find("/recharge-apps") != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  // The site uses the client, and the client calls the upstream, so this order destroys the site
  // first and the upstream last.
  sim::Upstream up_;
  std::unique_ptr<upstream::Client> client_;
  std::unique_ptr<SpaSite> site_;
};

TEST(SpaRechargeApps, UpstreamAnswersAndFaults) {
  const Want kHotel{403, "SPA_HOTEL_FORBIDDEN", "酒店未开通温泉平台"};
  const Want kUpstreamDenied{403, "SPA_HOTEL_FORBIDDEN", "酒店或终端无权查询"};
  const Want kUnavailable{503, "SPA_AUTHORIZATION_UNAVAILABLE", "充值授权目录暂不可用"};
  struct Case {
    std::string name;
    std::function<void(sim::Upstream&)> setup;
    std::string body;
    Want want;
    size_t calls;  // recharge calls the upstream received
  };
  // H2 is admitted by the local catalog but has no answer set upstream, so it costs one call and
  // gives the upstream's refusal. H3 is stopped by the local check, with another message and no
  // call. A reply that lacks "items" counts as no answer and gives the same 503 as a failure.
  const Case cases[] = {
      {"answered as sent, offset kept", nullptr, R"({"hotel_id":"H1"})", kOK, 1},
      {"upstream refuses the hotel", nullptr, R"({"hotel_id":"H2"})", kUpstreamDenied, 1},
      {"upstream fails",
       [](sim::Upstream& up) { up.Fail(sim::Endpoint::kSpaRechargeApps, 500, R"({"error":"down"})"); },
       R"({"hotel_id":"H1"})", kUnavailable, 1},
      // The delayed reply would be a success: the 503 shows the wait ended the call first.
      {"upstream slower than the wait",
       [](sim::Upstream& up) {
         sim::FaultRule rule;
         rule.endpoint = sim::Endpoint::kSpaRechargeApps;
         rule.fault.delay = std::chrono::milliseconds(3000);
         up.AddFault(rule);
       },
       R"({"hotel_id":"H1"})", kUnavailable, 1},
      {"reply without items",
       [](sim::Upstream& up) { up.SetSpaRechargeApps("H1", R"({"hotel_id":"H1","checked_at":"2026-12-17T08:00:00Z"})"); },
       R"({"hotel_id":"H1"})", kUnavailable, 1},
      {"hotel not admitted: no call", nullptr, R"({"hotel_id":"H3"})", kHotel, 0},
      {"empty hotel", nullptr, R"({"hotel_id":""})", kBadBody, 0},
      {"undeclared key", nullptr, R"({"hotel_id":"H1","room_id":"R1"})", kBadBody, 0},
      {"over the size limit", nullptr, R"({"hotel_id":"H1"})" + std::string(1024, ' '), kBadBody, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has an upstream of its own, so its count starts at 0 and a fault set for one case
    // does not reach the next.
    RechargeSite rs;
    if (c.setup) c.setup(rs.Up());
    auto r = rs.Site().Call("recharge-apps", c.body);
    ExpectReply(r, c.want);
    EXPECT_EQ(rs.RechargeCalls(), c.calls);
    if (r.status == 200) {
      EXPECT_EQ(r.JSON().at("data"), json::parse(kRechargeAnswer)) << r.body;
      EXPECT_NE(r.body.find("2026-12-17T16:00:00.25+08:00"), std::string::npos) << r.body;
    }
  }
  // A site without a client answers as if the directory were down, with the same 503.
  RechargeSite none(false);
  ExpectReply(none.Site().Call("recharge-apps", R"({"hotel_id":"H1"})"), kUnavailable);
}

TEST(SpaDailySummary, WindowScopeAndContext) {
  const Want kWindow{400, "SPA_INVALID_SUMMARY_WINDOW", "统计时间范围无效"};
  const Want kTimeout{504, "SPA_STORAGE_TIMEOUT", "统计读取超时"};
  auto body = [](std::string hotel, std::string from, std::string to) {
    return R"({"hotel_id":")" + hotel + R"(","from":")" + from + R"(","to":")" + to + "\"}";
  };
  // Exactly 24 hours apart. The case that is too long ends at 03:00 on the second day, which makes
  // 27 hours against a limit of 26.
  const std::string from = "2026-01-01T00:00:00+08:00", to = "2026-01-02T00:00:00+08:00";
  struct Case {
    std::string name, body;
    bool cancelled;
    Want want;
  };
  // The window is judged before the hotel: H3 with its ends swapped gets the window error, and H3
  // with a good window the refusal.
  const Case cases[] = {
      {"a day of H1", body("H1", from, to), false, kOK},
      {"window refused before the hotel check", body("H3", to, from), false, kWindow},
      {"window over 26 hours", body("H1", from, "2026-01-02T03:00:00+08:00"), false, kWindow},
      {"window not a time", body("H1", "yesterday", to), false, kWindow},
      {"hotel not admitted", body("H3", from, to), false, kHotelDenied},
      {"empty hotel", body("", from, to), false, kBadBody},
      {"undeclared key", R"({"hotel_id":"H1","room_id":"R1"})", false, kBadBody},
      {"over the size limit", body("H1", from, to) + std::string(2048, ' '), false, kBadBody},
      {"caller gone before storage", body("H1", from, to), true, kTimeout},
  };
  SpaSite s;
  ExpectReply(s.Call("commit", CommitBody(1, 0)), kOK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Call("daily-summary", c.body, "Bearer " + kToken, c.cancelled ? Cancelled() : kiln::Context::Background());
    ExpectReply(r, c.want);
    if (r.status == 200) {
      const json::value reply = r.JSON();
      EXPECT_EQ(reply.at("data").at("hotel_id").as_string(), "H1");
      // The start comes back with the offset it was sent with and is not turned into UTC.
      EXPECT_EQ(reply.at("data").at("from").as_string(), from);
    }
  }
}

// A caller that leaves while the store reads ends the read: the statement the hook names runs once
// more at most, and the answer is no page.
TEST(SpaCancellation, LeavingCallerInterruptsTheQuery) {
  SpaSite s;
  ExpectReply(s.Call("commit", CommitBody(1, 0)), kOK);
  // Entries the database reads as inside the window but the exact test drops (a blank instead of
  // "T"), so a history with a window reads every batch.
  const kiln::db::Db& app = s.Site().Store().App();
  // Written straight into the ledger. Each row gets its own key from "fill0" to "fill599", so none
  // replaces another.
  for (int i = 0; i < 600; ++i) {
    ASSERT_FALSE(spastore::save(app, spastore::kLedger, "H1", "R1", 1, spastore::hash("fill" + std::to_string(i)),
                                R"({"kind":"daily_grant","at":"2026-01-01 01:00:00","seconds":1})", ""));
  }
  struct Case {
    // marker is a piece of the SQL that the hook waits for; statements without it pass untouched.
    std::string name, op, body, marker;
    bool deadline;
    Want want;
  };
  const std::string day = R"("from":"2026-01-01T00:00:00Z","to":"2026-01-02T00:00:00Z")";
  const Case cases[] = {
      {"daily summary, caller gone", "daily-summary", R"({"hotel_id":"H1",)" + day + "}", "UNION ALL", false,
       {504, "SPA_STORAGE_TIMEOUT", "统计读取超时"}},
      {"daily summary, deadline passed", "daily-summary", R"({"hotel_id":"H1",)" + day + "}", "UNION ALL", true,
       {504, "SPA_STORAGE_TIMEOUT", "统计读取超时"}},
      {"history, caller gone", "history", R"({"hotel_id":"H1","room_id":"R1","from":"2026-01-01T00:00:00Z"})",
       "FROM misc_spa_ledger", false, {503, "SPA_STORAGE_FAILED", "无法读取温泉记录"}},
      {"hotel history, caller gone", "hotel-history", R"({"hotel_id":"H1","from":"2026-01-01T00:00:00Z"})",
       "FROM misc_spa_ledger", false, {503, "SPA_STORAGE_FAILED", "无法读取温泉记录"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [base, cancelBase] = kiln::Context::Background().WithCancel();
    // Both ways give a context and its stop function. In the deadline cases stop is not called by
    // the test; the context ends by itself after 200 ms, and cancelBase ends the parent at the end
    // of the case.
    auto [ctx, stop] = c.deadline ? base.WithTimeout(std::chrono::milliseconds(200)) : base.WithCancel();
    int seen = 0;
    // ctx and stop come from a structured binding and are copied into the hook under their own
    // names. The rest is taken by reference, which holds because the hook is removed before this
    // case ends.
    s.Site().Instance().SetStatementHook([&, ctx = ctx, stop = stop](std::string_view sql) {
      // Only statements with the marker raise the count, and only the first of them ends the
      // caller's context. A second one would make seen 2 and fail the check below.
      if (sql.find(c.marker) == std::string_view::npos || ++seen != 1) return;
      if (c.deadline) {
        // Blocks until the deadline has passed, so the read goes on with an expired context. In
        // the other branch the caller leaves at once.
        ctx.Wait();
      } else {
        stop();
      }
    });
    auto r = s.Call(c.op, c.body, "Bearer " + kToken, ctx);
    // The hook refers to locals of this iteration, so it must go before they do.
    s.Site().Instance().SetStatementHook({});
    cancelBase();
    EXPECT_EQ(seen, 1) << "the read went on after its caller left";
    ExpectReply(r, c.want);
  }
}

TEST(SpaStorageNotReady, IncompatibleLedger) {
  const Want kNotReady{503, "SPA_STORAGE_NOT_READY", "温泉存储未就绪"};
  const Want kEventsNotReady{503, "SPA_STORAGE_NOT_READY", "记录存储不可用"};
  // A plain SpaSite has no upstream client, and recharge-apps has to succeed below, so the site
  // comes from here.
  RechargeSite rs;
  SpaSite& s = rs.Site();
  kiln::db::Collection ledger = spastore::spaCollection(spastore::kLedger);
  // The ledger is saved without its indexes before the first spa call, so the route finds a table
  // that differs from the definition it expects.
  ledger.indexes.clear();
  ASSERT_FALSE(kiln::db::SaveCollection(s.Site().Store().App(), ledger));
  struct Case {
    std::string op, body;
    Want want;
  };
  // Every operation that needs the spa tables is refused, reads and writes alike, and the event
  // feed has a message of its own. room-context and recharge-apps still answer 200, so a broken
  // ledger does not stop them.
  const Case cases[] = {
      {"load", kLoadR1, kNotReady},
      {"commit", CommitBody(1, 0), kNotReady},
      {"settings-load", R"({"hotel_id":"H1"})", kNotReady},
      {"history", kLoadR1, kNotReady},
      {"hotel-history", R"({"hotel_id":"H1"})", kNotReady},
      {"accounts-scan", "{}", kNotReady},
      {"bindings-load", R"({"hotel_id":"H1","room_type_id":"T1","room_ids":["R1"]})", kNotReady},
      {"presence-observe", PresenceBody("R1", 1), kNotReady},
      {"processed-events", R"({"hotel_id":"H1"})", kEventsNotReady},
      {"grant-attempt-list", kLoadR1, kNotReady},
      {"daily-summary", R"({"hotel_id":"H1","from":"2026-01-01T00:00:00Z","to":"2026-01-02T00:00:00Z"})", kNotReady},
      {"room-context", kLoadR1, kOK},
      {"recharge-apps", R"({"hotel_id":"H1"})", kOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ExpectReply(s.Call(c.op, c.body), c.want);
  }
}

// Row counts of the spa tables that exist.
std::map<std::string, int64_t> SpaRowCounts(SpaSite& s) {
  std::map<std::string, int64_t> out;
  const kiln::db::Db& app = s.Site().Store().App();
  for (std::string_view table : spastore::kCollections) {
    auto rows = app.NewQuery("SELECT COUNT(*) AS n FROM \"" + std::string(table) + "\"").All();
    // A table whose query fails is left out of the map and not counted as 0. Comparing two maps
    // thus also shows a table that was created in between.
    if (rows.ok() && !rows->empty()) out[std::string(table)] = rows->front().Int("n");
  }
  return out;
}

TEST(SpaRefusals, WriteNothing) {
  SpaSite s;
  // Storage exists and holds a little of everything.
  ExpectReply(s.Call("commit", CommitBody(1, 0, R"([{"key":")" + Hex(7, 'b') + R"(","payload":{"action":"open"}}])")), kOK);
  ExpectReply(s.Call("binding-commit", BindingBody(2, "R1", "dev1")), kOK);
  // Used as it stands by two cases. A third cuts off the closing brace to append a "before"
  // member, which works because the text ends with that brace.
  const std::string proposal = *kiln::json::Encode(GrantProposal());
  struct Case {
    std::string name;
    std::function<void(SpaSite&)> setup;
    std::string op, body, auth;
  };
  const std::string bearer = "Bearer " + kToken;
  // CommitBody(2, 1) follows correctly on the first commit, so it would be accepted if the named
  // obstacle did not stop it. The same holds for the job key, which belongs to a job that exists.
  // The cases share one site, since a refusal that writes nothing leaves the same rows for the
  // next.
  const Case cases[] = {
      {"bad token", nullptr, "commit", CommitBody(2, 1), "Bearer wrong"},
      {"policy withdrawn", [](SpaSite& s) { WithoutPolicy(s, "misc_spa_jobs"); }, "commit", CommitBody(2, 1), bearer},
      {"unknown operation", nullptr, "Commit", CommitBody(2, 1), bearer},
      {"body with an undeclared key", nullptr, "commit", CommitBody(2, 1).insert(1, R"("x":1,)"), bearer},
      {"room of another hotel", nullptr, "commit", CommitBody(2, 1, "[]", "R4"), bearer},
      {"settings naming a foreign room", nullptr, "settings-commit",
       SettingsBody(R"({"versions":[{"effective_at":"2026-01-01T00:00:00Z","settings":{"rooms":{"R4":1}}}]})"), bearer},
      {"binding of a foreign room", nullptr, "binding-commit", BindingBody(3, "R4", "dev9"), bearer},
      {"finish with a bad retry", nullptr, "job-finish",
       R"({"hotel_id":"H1","room_id":"R1","key":")" + Hex(7, 'b') + R"(","retry_seconds":-1})", bearer},
      {"claim in another room", nullptr, "job-claim",
       R"({"hotel_id":"H1","room_id":"R4","key":")" + Hex(7, 'b') + "\"}", bearer},
      {"presence without its policy",
       [](SpaSite& s) { WithoutPolicy(s, "misc_spa_presence_observations"); }, "presence-observe",
       PresenceBody("R1", 1), bearer},
      {"presence of a foreign room", nullptr, "presence-observe",
       R"({"hotel_id":"H1","room_id":"R4","device_id":"dev1","binding_revision":1,"epoch":"e1","sequence":1,)"
       R"("state":"online","at":"2026-01-01T01:00:00Z"})", bearer},
      {"grant without its policy", [](SpaSite& s) { WithoutPolicy(s, "misc_spa_grant_attempts"); },
       "grant-attempt-prepare", proposal, bearer},
      {"grant with the caller gone", nullptr, "grant-attempt-retry", proposal, bearer},
      {"grant cursor of 129 bytes", nullptr, "grant-attempt-prepare",
       proposal.substr(0, proposal.size() - 1) + R"(,"before":")" + std::string(129, '1') + "\"}", bearer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings back any policy that the previous case withdrew, before this case's own setup runs.
    s.Manifest(SpaManifest());
    if (c.setup) c.setup(s);
    // Counted after the setup, so that only the request itself can make a difference.
    const auto before = SpaRowCounts(s);
    // The cancelled context is chosen by the name of the case; renaming that case without this
    // text would send it as an ordinary call.
    auto r = s.Call(c.op, c.body, c.auth, c.name == "grant with the caller gone" ? Cancelled() : kiln::Context::Background());
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_EQ(SpaRowCounts(s), before);
  }
}

// A storage failure whose text carries a marker: the answer is the operation's last row, the
// marker reaches no caller, and the log names the operation without the body or the token.
TEST(SpaNoLeak, StorageFailureTextStaysInside) {
  const std::string marker = "MARKER-7f3c-internal";
  SpaSite s;
  // The commit, the binding and the claim must come before the triggers below, which would make
  // them fail too. The lease token from the claim lets job-finish get as far as storage.
  ExpectReply(s.Call("commit", CommitBody(1, 0, R"([{"key":")" + Hex(7, 'b') + R"(","payload":{"action":"open"}}])")), kOK);
  ExpectReply(s.Call("binding-commit", BindingBody(2, "R1", "dev1")), kOK);
  auto claim = s.Call("job-claim", R"({"hotel_id":"H1","room_id":"R1","key":")" + Hex(7, 'b') + "\"}");
  ExpectReply(claim, kOK);
  const std::string token = std::string(claim.JSON().at("data").at("token").as_string());
  const kiln::db::Db& app = s.Site().Store().App();
  // Puts a trigger before each insert and each update on every spa table, which aborts the
  // statement with the marker as its error text. Reading still works, so each operation passes its
  // checks and fails when it first writes.
  for (std::string_view table : spastore::kCollections) {
    for (std::string_view event : {"INSERT", "UPDATE"}) {
      const std::string name = "fail_" + std::string(table) + "_" + std::string(event);
      ASSERT_TRUE(app.NewQuery("CREATE TRIGGER \"" + name + "\" BEFORE " + std::string(event) + " ON \"" +
                               std::string(table) + "\" BEGIN SELECT RAISE(ABORT, '" + marker + "'); END")
                      .Execute()
                      .ok());
    }
  }
  std::vector<std::string> lines;
  std::mutex mu;
  // Collects the log lines in place of the usual sink, which is kept to be put back. The lock
  // covers lines logged from another thread.
  kiln::log::Sink previous = kiln::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const std::string secret = "BODY-SECRET-31";
  struct Case {
    std::string op, body;
    Want want;
  };
  std::string commit = CommitBody(3, 1);
  // Replaces the 11 characters "balance":3 with a text value, so the secret is part of the account
  // state. The body stays valid and expects the current version 1, so only storage can refuse it.
  commit.replace(commit.find(R"("balance":3)"), 11, R"("balance":")" + secret + "\"");
  // Each operation answers with its own fixed message, whatever the database said. The first three
  // bodies carry the secret in the place where their operation stores free JSON.
  const Case cases[] = {
      {"commit", commit, {503, "SPA_COMMIT_FAILED", "温泉账本提交失败"}},
      {"settings-commit",
       SettingsBody(R"({"versions":[{"effective_at":"2026-01-01T00:00:00Z","settings":{}}],"n":")" + secret + "\"}"),
       {503, "SPA_COMMIT_FAILED", "温泉账本提交失败"}},
      {"job-finish",
       R"({"hotel_id":"H1","room_id":"R1","key":")" + Hex(7, 'b') + R"(","lease_token":")" + token +
           R"(","result":{"note":")" + secret + R"("},"retry_seconds":0})",
       {503, "SPA_STORAGE_FAILED", "无法保存任务结果"}},
      {"presence-observe", PresenceBody("R1", 1), {503, "SPA_STORAGE_FAILED", "设备连接观测未保存"}},
      {"grant-attempt-prepare", *kiln::json::Encode(GrantProposal()), {503, "SPA_STORAGE_FAILED", "无法核验原发放尝试"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = s.Call(c.op, c.body);
    ExpectReply(r, c.want);
    EXPECT_EQ(r.body.find(marker), std::string::npos) << r.body;
  }
  // Put back before lines is read and before it goes out of scope, since the sink holds a
  // reference to it.
  kiln::log::SetSink(previous);
  // The failure the route met does carry the marker.
  auto direct = spastore::Store::New(app).Load("H1", "R1");
  // Loading succeeds, so the triggers block writes and not the store as a whole.
  ASSERT_TRUE(direct.ok());
  spastore::Commit c;
  // The same body that the route received goes to the store directly. Finding the marker in this
  // error gives the checks above their meaning: the text was there to leak, and the route kept it
  // back.
  ASSERT_FALSE(kiln::json::DecodeInto(commit, c));
  auto failed = spastore::Store::New(app).Commit(c);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Text().find(marker), std::string::npos) << failed.error().Text();
  bool named = false;
  for (const auto& line : lines) {
    // One line that names the operation is enough, while the three checks below hold for every
    // line caught: neither the body's secret, the service token nor the lease token may appear.
    named = named || (line.find("operation=commit") != std::string::npos);
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  EXPECT_TRUE(named) << "no warning names the failed commit";
}

}  // namespace
}  // namespace slot::localapi
