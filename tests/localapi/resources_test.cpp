// The catalogue resource reads over a real mirror store: refusal order, candidate selection through
// relation paths and deployments, ordering, localization, cancellation and the slow devices line.
#include "localapi/resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kiln/core/log.h"
#include "kiln/http/in_process.h"
#include "localapi/store_mirror.h"
#include "mirror_api.h"
#include "store_site.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;

// ASSERT_FALSE returns from this function only, so SetUp goes on to its next step after a failure.
// GoogleTest still skips the test body, because the fatal failure is recorded for the test.
void Must(const kiln::Error& e) { ASSERT_FALSE(e) << e.Text(); }

// Pins the table sizes, so adding or removing a resource has to be repeated here. The two loops
// then check that names in the machine-only and hotel-scoped tables also exist in the catalogue.
TEST(ResourceTables, Sizes) {
  EXPECT_EQ(resourceCatalog().size(), 27u);
  EXPECT_EQ(qevaMachineOnlyResource().size(), 11u);
  EXPECT_EQ(resourceHotelPaths().size(), 11u);
  EXPECT_EQ(hotelScopedResources().size(), 14u);
  // A set, because a resource with several filter fields has several rows in the alias table and
  // must count once.
  std::set<std::string_view> filtered;
  for (const FilterAlias& f : resourceFilterFields()) filtered.insert(f.resource);
  EXPECT_EQ(filtered.size(), 19u);
  EXPECT_EQ(iotDisplayResources().size(), 4u);
  for (std::string_view m : qevaMachineOnlyResource()) EXPECT_NE(findResource(resourceCatalog(), m), nullptr) << m;
  for (std::string_view h : hotelScopedResources()) EXPECT_NE(findResource(resourceCatalog(), h), nullptr) << h;
}

TEST(ParseLocalIDList, Table) {
  std::string thousand, thousandOne;
  // Builds f0 to f999 with a trailing comma, so appending f1000 gives 1001 distinct ids, one over
  // the limit passed below.
  for (int i = 0; i < 1000; ++i) thousand += "f" + std::to_string(i) + ",";
  thousandOne = thousand + "f1000";
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
    std::string err;
  };
  // The limit applies to distinct ids, not to pieces: the passing case has 1002 non-empty pieces,
  // but its final f0 and f1 are repeats, which leaves 1000.
  const Case cases[] = {
      {"blank", "  ", {}, ""},
      {"trimmed, repeats and empty pieces dropped", " a , b,a,,", {"a", "b"}, ""},
      {"first-seen order", "c,a,c,b", {"c", "a", "b"}, ""},
      {"only commas", ",,,", {}, ""},
      {"1000 distinct ids pass", thousand + "f0,f1", {}, ""},
      {"1001 distinct ids", thousandOne, {}, "筛选ID数量不能超过1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLocalIDList(c.text, 1000);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      // This case leaves want empty and checks the size instead of listing a thousand ids.
      EXPECT_EQ(got.error().Text(), c.err);
    } else if (c.name == "1000 distinct ids pass") {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->size(), 1000u);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Hotels h1 and h2 (h3 exists without any binding); u1 reads h1 with children in project and
// device domain. Rooms r1..r6 (r5 archived, r4 in h2); devices dA..dD with deployments.
class ResourcesTest : public ::testing::Test {
 protected:
  // Tables are defined and applied before rows are put into them. No table is defined here for
  // areas or iot types, and the TABLE_NOT_SYNCED cases rely on that.
  void SetUp() override {
    site_.Define("sys_auth_roles", {{"roles_code", "text"}, {"roles_status", "text"}});
    site_.Define("sys_auth_permission_modules", {{"permission_modules_code", "text"}, {"permission_modules_status", "text"}});
    site_.Define("sys_auth_role_permissions", {{"role_permissions_role", "text"},
                                               {"role_permissions_module", "text"},
                                               {"role_permissions_level", "text"},
                                               {"role_permissions_status", "text"}});
    site_.Define("sys_auth_user_roles", {{"user_roles_user", "text"}, {"user_roles_role", "text"},
                                         {"user_roles_status", "text"}, {"user_roles_scope", "text"},
                                         {"user_roles_children", "bool"}, {"user_roles_hotel", "text"}});
    // Gets no rows, which is why users/me answers USER_NOT_FOUND for u1.
    site_.Define("sys_auth_users", {{"users_username", "text"}, {"users_status", "text"}});
    site_.Define("qeva_app_catalog", {{"catalog_code", "text"}});
    site_.Define("qeva_i18n_terms", {{"terms_zh_cn", "text"}, {"terms_en_us", "text"}, {"terms_zh_tw", "text"}});
    site_.Define("qeva_space_hotel_groups", {{"hotel_groups_parent", "text"}, {"hotel_groups_code", "text"}});
    site_.Define("qeva_space_hotels", {{"hotels_group", "text"}, {"hotels_code", "text"}, {"hotels_sort", "number"}});
    // The relation fields form the path from room to floor to building to hotel. A room has no
    // hotel field of its own, so restricting rooms to a hotel depends on this whole chain.
    site_.Define("qeva_space_buildings", {{"buildings_hotel", "relation", "qeva_space_hotels"}});
    site_.Define("qeva_space_floors", {{"floors_building", "relation", "qeva_space_buildings"}});
    site_.Define("qeva_space_rooms", {{"rooms_floor", "relation", "qeva_space_floors"},
                                      {"rooms_no", "text"},
                                      {"rooms_sort", "number"},
                                      {"rooms_name", "text"},
                                      {"rooms_name_term", "text"},
                                      {"rooms_alias", "text"},
                                      {"rooms_alias_term", "text"},
                                      {"rooms_status", "text"}});
    // The device is a plain text id, while the room is a relation. A device therefore gets its
    // hotel through a deployment row, then through the room path.
    site_.Define("qeva_device_deployments", {{"deployments_device", "text"},
                                             {"deployments_status", "text"},
                                             {"deployments_room", "relation", "qeva_space_rooms"},
                                             {"deployments_deployed_at", "text"}});
    site_.Define("qeva_device_network_devices", {{"network_devices_device_id_int", "number"},
                                                 {"network_devices_host_number", "number"},
                                                 {"network_devices_type", "text"},
                                                 {"network_devices_status", "text"}});
    // The Define calls are not checked one by one; Err is read once for them, before Apply.
    Must(site_.Err());
    Must(site_.Apply());
    Must(site_.PutReaderRole({"project_domain", "device_domain"}));
    // The binding names h1 alone. The 403 for h3 and the absence of r4 from room lists both follow
    // from it.
    Must(site_.Put("sys_auth_user_roles",
                   R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                        "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true}])"));
    Must(site_.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])"));
    Must(site_.Put("qeva_space_hotels", R"([{"id":"h1","hotels_group":"g1","hotels_code":"H1","hotels_sort":1},
                                            {"id":"h2","hotels_group":"g1","hotels_code":"H2","hotels_sort":2},
                                            {"id":"h3","hotels_group":"g1","hotels_code":"H3","hotels_sort":3}])"));
    Must(site_.Put("qeva_space_buildings", R"([{"id":"b1","buildings_hotel":"h1"},{"id":"b2","buildings_hotel":"h2"}])"));
    // f1 and f3 belong to h1 and f2 to h2, so a floor filter naming f2 must add no rooms for u1.
    Must(site_.Put("qeva_space_floors", R"([{"id":"f1","floors_building":"b1"},{"id":"f2","floors_building":"b2"},
                                            {"id":"f3","floors_building":"b1"}])"));
    // The sort values contain ties on purpose of ordering: r2 and r3 share 1 and are split by 102
    // before 301, r1 and r6 share 2 and are split by 101 before 106. The archived r5 has 0, so it
    // would head the list if it were not left out.
    Must(site_.Put("qeva_space_rooms", R"([
      {"id":"r1","rooms_floor":"f1","rooms_no":"101","rooms_sort":2,"rooms_name":"一零一","rooms_name_term":"t1",
       "rooms_alias":"东","rooms_alias_term":"","rooms_status":"active"},
      {"id":"r2","rooms_floor":"f1","rooms_no":"102","rooms_sort":1,"rooms_name":"一零二","rooms_name_term":"",
       "rooms_alias":"","rooms_alias_term":"t2","rooms_status":"active"},
      {"id":"r3","rooms_floor":"f3","rooms_no":"301","rooms_sort":1,"rooms_name":"三零一","rooms_status":"active"},
      {"id":"r4","rooms_floor":"f2","rooms_no":"201","rooms_sort":1,"rooms_name":"二零一","rooms_status":"active"},
      {"id":"r5","rooms_floor":"f1","rooms_no":"105","rooms_sort":0,"rooms_name":"一零五","rooms_status":"archived"},
      {"id":"r6","rooms_floor":"f1","rooms_no":"106","rooms_sort":2,"rooms_name":"一零六","rooms_status":"active"}])"));
    // t1 has an English text but an empty zh_tw, and t2 has only zh_tw. The localization test uses
    // r1's name through t1 and r2's alias through t2.
    Must(site_.Put("qeva_i18n_terms", R"([{"id":"t1","terms_zh_cn":"壹零壹","terms_en_us":"One-O-One","terms_zh_tw":""},
                                          {"id":"t2","terms_zh_cn":"","terms_en_us":"","terms_zh_tw":"別名"}])"));
    // dA and dC share a device number; dB's active deployment lies in h2, its retired one in h1;
    // dD has none.
    Must(site_.Put("qeva_device_network_devices", R"([
      {"id":"dA","network_devices_device_id_int":5,"network_devices_host_number":1234567,"network_devices_type":"gw",
       "network_devices_status":"active"},
      {"id":"dB","network_devices_device_id_int":1,"network_devices_host_number":7,"network_devices_type":"gw",
       "network_devices_status":"active"},
      {"id":"dC","network_devices_device_id_int":5,"network_devices_host_number":8,"network_devices_type":"sensor",
       "network_devices_status":"active"},
      {"id":"dD","network_devices_device_id_int":0,"network_devices_host_number":9,"network_devices_type":"gw",
       "network_devices_status":"active"}])"));
    // Newest first, the deployments in h1 are p1, p3, p2, which differs from id order. The dates
    // also put dC before dA, so a device list giving dA first cannot be following deployment
    // dates.
    Must(site_.Put("qeva_device_deployments", R"([
      {"id":"p1","deployments_device":"dC","deployments_status":"active","deployments_room":"r2",
       "deployments_deployed_at":"2026-01-03"},
      {"id":"p2","deployments_device":"dB","deployments_status":"retired","deployments_room":"r1",
       "deployments_deployed_at":"2026-01-01"},
      {"id":"p3","deployments_device":"dA","deployments_status":"active","deployments_room":"r1",
       "deployments_deployed_at":"2026-01-02"},
      {"id":"p4","deployments_device":"dB","deployments_status":"active","deployments_room":"r4",
       "deployments_deployed_at":"2026-01-04"}])"));
    Must(site_.Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"kivo"}])"));
    Must(site_.SetManifestAppCode(""));
  }

  // The user id itself serves as the bearer token. An empty user sends no Authorization header,
  // which is how the 401 case is made.
  kiln::http::InProcessReply Do(std::string target, std::string user = "u1",
                                kiln::Context ctx = kiln::Context::Background()) {
    kiln::http::InProcessRequest req;
    req.target = std::move(target);
    req.ctx = std::move(ctx);
    if (!user.empty()) req.headers = {{"Authorization", "Bearer " + user}};
    return kiln::http::ServeInProcess(api_.router, req);
  }
  // Keeps the order of the reply, so comparing the result checks sorting as well as selection.
  // at() throws if the body has no data, so check the status first.
  static std::vector<std::string> IDs(const json::value& body) {
    std::vector<std::string> out;
    for (const auto& r : body.at("data").as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  }

  // Declaration order matters: mirror_ is built from the store of site_, and api_ from mirror_ and
  // clock_. Destruction runs in reverse, so api_ goes before the objects it was given.
  testing::StoreSite site_;
  StoreMirror mirror_{site_.Store()};
  // Time moves when a test calls Advance, which lets the slow-list test expect an exact
  // elapsed=2s.
  kiln::ManualClock clock_;
  testing::MirrorAPI api_{mirror_, clock_};
};

// Several targets break more than one rule at once, and the expected code shows which check comes
// first. An unknown resource without a user gives 401, a bad filter on an unsynced table gives
// TABLE_NOT_SYNCED, and an unreadable hotel with too many floors gives 403.
TEST_F(ResourcesTest, RefusalOrder) {
  std::string floors1001;
  // The bound is inclusive, so the list holds f0 to f1000, which is 1001 ids and one too many.
  for (int i = 0; i <= 1000; ++i) floors1001 += "f" + std::to_string(i) + ",";
  struct Case {
    std::string target;
    std::string user;
    int status;
    std::string code, message;
  };
  // An existing hotel without a binding (h3), an unknown one (h9) and an id with a stray quote get
  // the same 403. For hotels, the floor count is checked before the rule that only rooms take
  // floor_ids: 1001 ids report the count, while a single f1 reports the rule.
  const Case cases[] = {
      {"/api/qeva/v1/nothing?filter=bogus", "", 401, "AUTH_REQUIRED", ""},
      {"/api/qeva/v1/nothing", "u1", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"/api/qeva/v1/configuration", "u1", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"/api/qeva/v1/users", "u1", 403, "FORBIDDEN", "该QEVA查询仅允许机器客户端；应用用户请使用users/me及业务查询"},
      {"/api/qeva/v1/apps/c1", "u1", 403, "FORBIDDEN", "该QEVA查询仅允许机器客户端；应用用户请使用users/me及业务查询"},
      {"/api/qeva/v1/areas?filter=bogus", "u1", 404, "TABLE_NOT_SYNCED", "资源表未同步到本地"},
      {"/api/qeva/v1/areas/a1", "u1", 404, "TABLE_NOT_SYNCED", "资源表未同步到本地"},
      {"/api/qeva/v1/rooms?filter=no", "u1", 400, "INVALID_FILTER", "筛选字段或筛选值无效"},
      {"/api/qeva/v1/rooms?filter_value=101", "u1", 400, "INVALID_FILTER", "筛选字段或筛选值无效"},
      {"/api/qeva/v1/rooms?filter=hotel&filter_value=h1", "u1", 400, "INVALID_FILTER", "筛选字段或筛选值无效"},
      {"/api/qeva/v1/hotel-groups?filter=group&filter_value=g1", "u1", 400, "INVALID_FILTER", "筛选字段或筛选值无效"},
      {"/api/qeva/v1/hotel-groups?hotel_id=h1", "u1", 400, "INVALID_HOTEL_SCOPE", "该资源不支持酒店范围筛选"},
      {"/api/qeva/v1/rooms?hotel_id=h9&floor_ids=" + floors1001, "u1", 403, "FORBIDDEN", "没有酒店读取权限"},
      {"/api/qeva/v1/rooms?hotel_id=h3", "u1", 403, "FORBIDDEN", "没有酒店读取权限"},
      {"/api/qeva/v1/rooms?hotel_id=h1'", "u1", 403, "FORBIDDEN", "没有酒店读取权限"},
      {"/api/qeva/v1/rooms?floor_ids=" + floors1001, "u1", 400, "INVALID_FLOOR_FILTER", "筛选ID数量不能超过1000"},
      {"/api/qeva/v1/hotels?floor_ids=" + floors1001, "u1", 400, "INVALID_FLOOR_FILTER", "筛选ID数量不能超过1000"},
      {"/api/qeva/v1/hotels?floor_ids=f1", "u1", 400, "INVALID_FLOOR_FILTER", "只有房间列表支持多楼层筛选"},
  };
  std::atomic<int> candidateReads{0};
  // Counts statements that mention the rooms table. The count must stay 0 for each refused
  // request, so a refusal has to be decided before any room is read.
  site_.Instance().SetStatementHook([&](std::string_view sql) {
    if (sql.find("qeva_space_rooms") != std::string_view::npos) ++candidateReads;
  });
  for (const auto& c : cases) {
    // Shortened because the targets with 1001 floor ids run to thousands of characters.
    SCOPED_TRACE(c.target.substr(0, 80));
    candidateReads = 0;
    auto r = Do(c.target, c.user);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json::value body = r.JSON();
    EXPECT_EQ(body.at("error").at("code"), json::value(c.code));
    // An empty message means the text is not compared, as in the 401 case.
    if (!c.message.empty()) {
      EXPECT_EQ(body.at("error").at("message"), json::value(c.message));
    }
    EXPECT_EQ(candidateReads, 0);
  }
  // The hook refers to a local counter, so it is removed before that counter goes out of scope.
  site_.Instance().SetStatementHook(nullptr);
  // An empty floor list is ignored on any resource.
  EXPECT_EQ(Do("/api/qeva/v1/hotels?floor_ids=").status, 200);
}

// Shows which route wins where paths overlap. A bare iot is looked up as a resource name and not
// found, while iot/types reaches the table check, so it is not read as record "types" of a
// resource "iot". A path with one segment too many matches no resource route.
TEST_F(ResourcesTest, RouterPrecedence) {
  struct Case {
    std::string target;
    int status;
    std::string code;  // empty: the framework's own reply, no envelope
  };
  const Case cases[] = {
      {"/api/qeva/v1/users", 403, "FORBIDDEN"},
      {"/api/qeva/v1/users/me", 404, "USER_NOT_FOUND"},  // the current-user route; u1 has no user record
      {"/api/qeva/v1/iot/types", 404, "TABLE_NOT_SYNCED"},
      {"/api/qeva/v1/iot/types/x", 404, "TABLE_NOT_SYNCED"},
      {"/api/qeva/v1/iot", 404, "RESOURCE_NOT_FOUND"},
      {"/api/qeva/v1/rooms/x/y", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json::value body = r.JSON();
    // The framework's reply is still JSON, so the missing error key is what tells it from the
    // API's own envelope.
    if (c.code.empty()) {
      EXPECT_FALSE(body.as_object().contains("error")) << r.body;
    } else {
      EXPECT_EQ(body.at("error").at("code"), json::value(c.code)) << r.body;
    }
  }
  // The display says which table is missing in its own words.
  EXPECT_EQ(Do("/api/qeva/v1/iot/types").JSON().at("error").at("message"), "资源表未同步到本地");
}

TEST_F(ResourcesTest, Candidates) {
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  };
  // The encoded filter value decodes to x' || '1'='1 and must match nothing, which shows it is
  // compared as a value and not read as filter text. The floor list decodes to f3, f2 and a
  // repeated f3 with blanks and empty pieces; f2 is in h2, so r3 alone remains. 1234567.0 must
  // find the host number 1234567 with and without a hotel. Filtering deployments by dB gives the
  // retired p2, since its active p4 is in h2.
  const Case cases[] = {
      // Rooms sort by rooms_sort then rooms_no; r4 lies in h2, r5 is archived.
      {"/api/qeva/v1/rooms", {"r2", "r3", "r1", "r6"}},
      {"/api/qeva/v1/rooms?filter=no&filter_value=101", {"r1"}},
      {"/api/qeva/v1/rooms?filter=no&filter_value=x'%20||%20'1'='1", {}},
      {"/api/qeva/v1/rooms?hotel_id=h1", {"r2", "r3", "r1", "r6"}},
      {"/api/qeva/v1/rooms?hotel_id=h1&filter=floor&filter_value=f3", {"r3"}},
      {"/api/qeva/v1/rooms?floor_ids=%20f3%20,%20f2,f3,,", {"r3"}},
      {"/api/qeva/v1/rooms?q=rooms_no:106", {"r6"}},
      {"/api/qeva/v1/rooms?q=One-O-One", {}},  // searches stored records, not translations
      {"/api/qeva/v1/hotels?hotel_id=h1", {"h1"}},
      {"/api/qeva/v1/floors?hotel_id=h1", {"f1", "f3"}},
      // Devices: equal device numbers in id order; dB's active deployment is in h2; dD has none.
      {"/api/qeva/v1/devices", {"dD", "dA", "dC"}},  // dD has no place: the first readable hotel decides
      {"/api/qeva/v1/devices?hotel_id=h1", {"dA", "dC"}},
      {"/api/qeva/v1/devices?hotel_id=h1&filter=kind&filter_value=sensor", {"dC"}},
      {"/api/qeva/v1/devices?filter=host_number&filter_value=1234567", {"dA"}},
      {"/api/qeva/v1/devices?filter=host_number&filter_value=1234567.0", {"dA"}},
      {"/api/qeva/v1/devices?hotel_id=h1&filter=host_number&filter_value=1234567.0", {"dA"}},
      // Deployments newest first; only those in readable rooms.
      {"/api/qeva/v1/deployments", {"p1", "p3", "p2"}},
      {"/api/qeva/v1/deployments?filter=device&filter_value=dB", {"p2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Do(c.target);
    // Stops at a wrong status, because IDs would throw on an error body that has no data.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(IDs(r.JSON()), c.ids);
  }
  // The single read: readable, archived, outside the caller's hotels, missing.
  EXPECT_EQ(Do("/api/qeva/v1/rooms/r1").status, 200);
  // The three cases must be indistinguishable: same status, code and message. A caller cannot
  // learn from the reply that r4 exists in another hotel.
  for (std::string id : {"r5", "r4", "zz"}) {
    auto r = Do("/api/qeva/v1/rooms/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.JSON().at("error"), (json::object{{"code", "RECORD_NOT_FOUND"}, {"message", "记录不存在"}}));
  }
}

TEST_F(ResourcesTest, LocalizedPage) {
  // The full order is r2, r3, r1, r6, so page 3 with one row per page holds r1. count is the rows
  // on this page and total is all four matches, so one more page follows.
  auto r = Do("/api/qeva/v1/rooms?per_page=1&page=3&locale=en-US");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value body = r.JSON();
  EXPECT_EQ(body.at("meta"),
            json::parse(R"({"page":3,"per_page":1,"count":1,"total":4,"total_pages":4,"has_more":true})"));
  // Comparing serialized text fixes the key order as well as the values. The name resolves through
  // t1 to its English text without fallback. The alias has no term, so the stored text is
  // returned, marked as zh-CN with fallback used.
  EXPECT_EQ(json::serialize(body.at("data")),
            R"([{"alias":"东","alias_fallback_used":true,"alias_requested_locale":"en-US","alias_resolved_locale":"zh-CN",)"
            R"("alias_term":"","floor":"f1","id":"r1","mirror_sync_ver":1,"name":"One-O-One","name_fallback_used":false,)"
            R"("name_requested_locale":"en-US","name_resolved_locale":"en-US","name_term":"t1","no":"101",)"
            R"("sort":2,"status":"active"}])");
  // The single read has the same form and no meta.
  auto one = Do("/api/qeva/v1/rooms/r2?locale=zh-TW");
  ASSERT_EQ(one.status, 200);
  // The stored alias of r2 is empty, so this text can come only from term t2.
  EXPECT_EQ(one.JSON().at("data").at("alias"), "別名");
  EXPECT_FALSE(one.JSON().as_object().contains("meta"));
  // A page past the end: empty data, true total.
  auto past = Do("/api/qeva/v1/rooms?page=9");
  EXPECT_EQ(past.JSON().at("data"), json::array());
  EXPECT_EQ(past.JSON().at("meta").at("total"), 4);
}

TEST_F(ResourcesTest, CancelledListWritesNothing) {
  auto cancelled = kiln::Context::Background().WithCancel();
  // Cancelled before the request is served, so even the first read must not lead to a reply. The
  // harness reports that as abandoned, with status 0 and no body.
  cancelled.cancel();
  // Covers a plain list and the device list limited to a hotel, which is selected through
  // deployments.
  for (std::string target : {"/api/qeva/v1/rooms", "/api/qeva/v1/devices?hotel_id=h1"}) {
    SCOPED_TRACE(target);
    auto r = Do(target, "u1", cancelled.ctx);
    EXPECT_TRUE(r.abandoned);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ResourcesTest, SlowDeviceListLine) {
  // The first statement on the deployments or rooms table of each request takes two seconds of
  // the API's clock.
  bool slowed = false;
  // The slowed flag allows one two-second step until it is reset, so a request with several
  // matching statements still takes exactly 2s.
  site_.Instance().SetStatementHook([&](std::string_view sql) {
    if (!slowed && (sql.find("qeva_device_deployments") != std::string_view::npos ||
                    sql.find("qeva_space_rooms") != std::string_view::npos)) {
      slowed = true;
      clock_.Advance(std::chrono::seconds(2));
    }
  });
  std::vector<std::string> lines;
  // The sink writes into a local vector, so the previous sink is put back before the test ends.
  auto previous = kiln::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto devices = Do("/api/qeva/v1/devices?hotel_id=h1");
  // Resetting the flag makes the rooms request slow as well. It must add no line, which shows that
  // slowness alone is not enough and the line belongs to device lists.
  slowed = false;
  auto rooms = Do("/api/qeva/v1/rooms");
  auto fast = Do("/api/qeva/v1/devices?hotel_id=h1");  // no statement slowed: within a second
  // Cancelled while its deployments are read: no reply, and the line says so.
  auto cancelled = kiln::Context::Background().WithCancel();
  // This hook has no slowed flag, so each statement on deployments adds two seconds. The expected
  // elapsed=2s therefore also shows that the request reads that table once and stops after the
  // cancellation.
  site_.Instance().SetStatementHook([&](std::string_view sql) {
    if (sql.find("qeva_device_deployments") != std::string_view::npos) {
      clock_.Advance(std::chrono::seconds(2));
      cancelled.cancel();
    }
  });
  auto gone = Do("/api/qeva/v1/devices?hotel_id=h1", "u1", cancelled.ctx);
  kiln::log::SetSink(previous);
  site_.Instance().SetStatementHook(nullptr);
  EXPECT_TRUE(gone.abandoned);
  // Two lines from four requests: the slow device list and the cancelled one. The slow rooms list
  // and the fast device list leave none. The assertion also guards the access to lines[1].
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" device_list stage=candidate_query candidates=0 elapsed=2s canceled=true"),
            std::string::npos)
      << lines[1];
  // Removes the line of the cancelled request, so the checks below deal with the first request's
  // line alone.
  lines.pop_back();
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(rooms.status, 200);
  EXPECT_EQ(fast.status, 200);
  ASSERT_EQ(lines.size(), 1u);
  const std::string_view line = lines[0];
  // The candidate count is not the number of devices returned. This request lists dA and dC, while
  // the rooms of h1 hold three deployments, the retired p2 of dB included.
  EXPECT_NE(line.find(" device_list stage=response candidates=3 elapsed=2s canceled=false"), std::string_view::npos)
      << line;
}

TEST_F(ResourcesTest, ListsWhilePagesAreApplied) {
  // Atomic because the main thread sets it while the writer thread reads it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Rewrites r1 until told to stop, at most 200 times. Its floor and active status stay the
    // same, so r1 counts as a match in whichever version a request reads, and the total must stay
    // 4.
    for (int i = 0; !stop && i < 200; ++i) {
      // Runs from 0 to 6, which gives room numbers 100 to 106. The sort value stays 2, so r1
      // remains behind r2 and r3 and off the first page of two.
      const std::string n = std::to_string(i % 7);
      (void)site_.Put("qeva_space_rooms", R"([{"id":"r1","rooms_floor":"f1","rooms_no":"10)" + n +
                                              R"(","rooms_sort":2,"rooms_status":"active"}])");
    }
  });
  for (int i = 0; i < 30; ++i) {
    auto r = Do("/api/qeva/v1/rooms?per_page=2");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value body = r.JSON();
    // A total other than 4 would mean that a list had seen a room missing or doubled in the middle
    // of a write.
    EXPECT_EQ(body.at("meta").at("total"), 4);
    EXPECT_EQ(body.at("data").as_array().size(), 2u);
  }
  // Ends the writer's loop early; without it, join would wait for the rest of the 200 writes.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace slot::localapi
