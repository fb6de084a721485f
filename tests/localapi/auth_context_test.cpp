/*
 * Checks the authorization context a user receives: the app verdict, the scopes of the role
 * bindings, and the hotel groups and hotels with a level per domain. Each test changes rows in a
 * FakeMirror filled with a small site, calls Context(), which builds a fresh resolver and builder,
 * and compares the JSON. The last test asks for the same data through the HTTP routes. Effective
 * levels take the lowest of the bindings that reach a place, so an expected level can be below the
 * one a binding names.
 */
#include "localapi/auth_context.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kiln/http/in_process.h"
#include "mini_site.h"
#include "mirror_api.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;
using testing::Binding;
using testing::FakeMirror;
using testing::Perm;
using testing::With;

const kiln::ManualClock& Clock() {
  // Fixed at 2026-01-01T00:00:00Z, so a binding that ends on 2025-01-01 has expired on whatever
  // day the tests run.
  static const kiln::ManualClock clock(kiln::Time::FromUnix(1767225600));
  return clock;
}

// What the roles "rwc" and "reader" give per domain. The reader has nothing on device_domain and
// user_domain, so where both roles meet, the lower level in each domain gives exactly kReader.
constexpr std::string_view kRWC = R"({"config_domain":"read_write_control","device_domain":"read_write_control",)"
                                  R"("project_domain":"read_write_control","user_domain":"read_write_control"})";
constexpr std::string_view kReader =
    R"({"config_domain":"read","device_domain":"none","project_domain":"read","user_domain":"none"})";

// Puts the level objects into expected JSON. Each search starts again from the beginning, which
// ends because neither value contains a "$" and so cannot bring a key back.
std::string Fill(std::string text) {
  for (auto [key, value] : {std::pair{std::string("$RWC"), kRWC}, std::pair{std::string("$READER"), kReader}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

class AuthContextTest : public ::testing::Test {
 protected:
  // The app is known and unrestricted, so a test that says nothing of the catalog sees every hotel
  // permitted by it. The archived hotel joins group gA to show where archived places are kept and
  // where they are dropped.
  void SetUp() override {
    testing::FillMiniSite(m_);
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}, {"catalog_hotel_restricted", false}}});
    m_.Add("qeva_space_hotels", {{"id", "h_arch"}, {"hotels_code", "400"}, {"hotels_name", "旧酒店"},
                                 {"hotels_group", "gA"}, {"hotels_status", "archived"}});
  }
  // Always asks for user u1. Resolver and builder are new on each call, so rows set just before
  // are seen, and the returned value owns its data after both are gone.
  json::value Context(std::string_view locale = "zh-CN", std::string_view app = "kivo") {
    TermResolver resolver(&m_, std::string(locale));
    AuthorizationContextBuilder b(m_, Clock());
    return b.authorizationContext("u1", app, resolver);
  }
  FakeMirror m_;
};

// h3 lies outside gA, yet "hotels" is empty: once a hotel group is in the answer, single hotels
// appear among the scopes and not in that list. Scopes are ordered by text, and "hotel300" comes
// before "hotel_groupGA" because "3" sorts before "_".
TEST_F(AuthContextTest, GroupAndOutsideHotel) {
  m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel_group", "gA", true), Binding("b2", "rwc", "hotel", "h3")});
  EXPECT_EQ(Context(), json::parse(Fill(R"({
    "app":{"allowed":true,"code":"kivo"},
    "scopes":[
      {"children":false,"code":"300","name":"三号酒店","permissions":$RWC,"role_code":"HOTEL_ADMIN",
       "role_name":"酒店管理员","scope":"hotel"},
      {"children":true,"code":"GA","name":"集团A","permissions":$READER,"role_code":"VIEWER",
       "role_name":"查看者","scope":"hotel_group"}],
    "hotel_groups":[{"code":"GA","name":"集团A","permissions":$READER,"hotel_exceptions":[]}],
    "hotels":[]})")));
}

// Five bindings, two hotels: h_arch is archived, the role "off" of b4 is not active, and b5 ended
// before the fixed time. With no group in the answer the hotels are listed, h1 before h2 although
// h2 has the first binding.
TEST_F(AuthContextTest, HotelBindingsOnly) {
  m_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel", "h2"), Binding("b2", "reader", "hotel", "h1"),
                                 Binding("b3", "rwc", "hotel", "h_arch"), Binding("b4", "off", "hotel", "h3"),
                                 With(Binding("b5", "rwc", "hotel", "h3"), "user_roles_valid_to", "2025-01-01T00:00:00Z")});
  const json::value got = Context();
  EXPECT_EQ(got.at("hotel_groups"), json::array());
  EXPECT_EQ(got.at("hotels"), json::parse(Fill(R"([
      {"code":"100","name":"一号酒店","permissions":$READER},
      {"code":"200","name":"二号酒店","permissions":$RWC}])")));
  EXPECT_EQ(got.at("scopes").as_array().size(), 3u);  // the archived hotel keeps its scope entry
}

TEST_F(AuthContextTest, ArchivedHotelInExceptions) {
  // The hotel bindings say rwc, but the group binding reaches the same hotels with reader. The
  // lower level wins, so both exceptions are expected with $READER.
  m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel_group", "gA", true), Binding("b2", "rwc", "hotel", "h_arch"),
                                 Binding("b3", "rwc", "hotel", "h2")});
  const json::value got = Context();
  const json::array& groups = got.at("hotel_groups").as_array();
  ASSERT_EQ(groups.size(), 1u);
  // Bound hotels in the group, archived ones included, in id order: "h2" < "h_arch".
  EXPECT_EQ(groups[0].at("hotel_exceptions"), json::parse(Fill(R"([
      {"code":"200","name":"二号酒店","permissions":$READER},
      {"code":"400","name":"旧酒店","permissions":$READER}])")));
  EXPECT_EQ(got.at("hotels"), json::array());
}

// One binding names an archived group and one a group with no record. Neither reaches
// "hotel_groups", and because that list ends up empty, h1 is shown under "hotels".
TEST_F(AuthContextTest, MissingAndArchivedGroupsAreLeftOut) {
  m_.Add("qeva_space_hotel_groups", {{"id", "g_old"}, {"hotel_groups_code", "OLD"}, {"hotel_groups_status", "archived"}});
  m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel_group", "g_old", true),
                                 Binding("b2", "reader", "hotel_group", "g_none", true), Binding("b3", "reader", "hotel", "h1")});
  const json::value got = Context();
  EXPECT_EQ(got.at("hotel_groups"), json::array());
  EXPECT_EQ(got.at("hotels").as_array().size(), 1u);
}

// The levels of a group are the lowest found over its hotels, not those of its own binding.
TEST_F(AuthContextTest, GroupWithoutMembersAndMixedLevels) {
  m_.Add("qeva_space_hotel_groups", {{"id", "g_empty"}, {"hotel_groups_code", "E"}, {"hotel_groups_name", "空"}});
  m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel_group", "g_empty"), Binding("b2", "rwc", "hotel_group", "gA", true),
                                 Binding("b3", "reader", "hotel", "h2")});
  const json::value got = Context();
  const json::array& groups = got.at("hotel_groups").as_array();
  ASSERT_EQ(groups.size(), 2u);
  // h1 is rwc; h2 is lowered to read by its own reader binding.
  EXPECT_EQ(groups[0].at("code"), "GA");
  EXPECT_EQ(groups[0].at("permissions"), json::parse(kReader));
  // Without a hotel there is no level to take, so the group shows "none" throughout despite its
  // reader binding. GA precedes E although E has the earlier binding and the smaller code, which
  // fits the order of the ids: "gA" < "g_empty".
  EXPECT_EQ(groups[1].at("code"), "E");
  EXPECT_EQ(groups[1].at("permissions"),
            json::parse(R"({"config_domain":"none","device_domain":"none","project_domain":"none","user_domain":"none"})"));
}

// Under a restricted app the scopes and groups stay empty although the bindings are live. Of the
// three permitted hotels h1 alone is listed: the binding on gA has no children and so does not
// reach hotels, and a building binding does not extend up to its hotel.
TEST_F(AuthContextTest, RestrictedApp) {
  m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}, {"catalog_hotel_restricted", true},
                               {"catalog_hotels", Value(std::vector<std::string>{"h1", "h2", "h3"})}}});
  m_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel_group", "gA"), Binding("b2", "reader", "hotel", "h1"),
                                 Binding("b3", "rwc", "building", "b2", true)});
  EXPECT_EQ(Context(), json::parse(Fill(R"({
    "app":{"allowed":true,"code":"kivo"},"scopes":[],"hotel_groups":[],
    "hotels":[{"code":"100","name":"一号酒店","permissions":$READER}]})")));
}

TEST_F(AuthContextTest, ScopeIdentities) {
  m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "room", "r1"), Binding("b2", "reader", "room", "r2"),
                                 Binding("b3", "reader", "room_type", "rt1"), Binding("b4", "reader", "area", "a_gone")});
  // Copied into a local array, because the value returned by Context() is gone at the end of this
  // statement.
  const json::array scopes = Context().at("scopes").as_array();
  ASSERT_EQ(scopes.size(), 4u);
  std::vector<std::string> got;
  for (const auto& s : scopes) {
    // Serializing keeps the quotes, so an empty text shows as "" and could not be mistaken for
    // null. Both the room type and the area without a record are expected with empty code and
    // name.
    got.push_back(json::serialize(s.at("scope")) + json::serialize(s.at("code")) + json::serialize(s.at("name")));
  }
  // Sorted by scope + code + role code: "area" < "room1001" < "room2001" < "room_type".
  EXPECT_EQ(got, (std::vector<std::string>{R"("area""""")", R"("room""1001""大床房1001")", R"("room""2001""2001")",
                                           R"("room_type""""")"}));
}

// The levels shown for a role follow another rule than access checks. p20 and p21 are both active
// for project_domain and the display gives p21's read_write_control, whereas the authorizer goes
// by the first row. A disabled module (p22) or a disabled row (p23) leaves "none", and a domain
// beyond the usual four is added when it has an active row.
TEST_F(AuthContextTest, RolePermissionsDisplayRule) {
  m_.Add("sys_auth_permission_modules",
         {{"id", "mc_off"}, {"permission_modules_code", "config_domain"}, {"permission_modules_status", "disabled"}});
  m_.Add("sys_auth_permission_modules",
         {{"id", "mx"}, {"permission_modules_code", "extra_domain"}, {"permission_modules_status", "active"}});
  auto& rows = m_.Table("sys_auth_role_permissions");
  rows.push_back(Perm("p20", "dup", "mp", "read"));
  rows.push_back(Perm("p21", "dup", "mp", "read_write_control"));
  rows.push_back(Perm("p22", "dup", "mc_off", "read_write_control"));
  rows.push_back(Perm("p23", "dup", "md", "read", "disabled"));
  rows.push_back(Perm("p24", "dup", "mx", "read"));
  AuthorizationContextBuilder b(m_, Clock());
  EXPECT_EQ(json::value(b.rolePermissions("dup")),
            json::parse(R"({"config_domain":"none","device_domain":"none","project_domain":"read_write_control",)"
                        R"("user_domain":"none","extra_domain":"read"})"));
}

// A term replaces the name kept in the record. t_h1 has no English text, so the name falls back to
// the term's Chinese "一号", not to the record's "一号酒店".
TEST_F(AuthContextTest, EnglishNamesFromTerms) {
  m_.Set("qeva_i18n_terms", {{{"id", "t_gA"}, {"terms_zh_cn", "集团甲"}, {"terms_en_us", "Group A"}},
                             {{"id", "t_h1"}, {"terms_zh_cn", "一号"}, {"terms_en_us", ""}},
                             {{"id", "t_h2"}, {"terms_zh_cn", "二号"}, {"terms_en_us", "Hotel Two"}}});
  m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel_group", "gA", true), Binding("b2", "reader", "hotel", "h1"),
                                 Binding("b3", "reader", "hotel", "h2")});
  const json::value got = Context("en-US");
  const json::value& group = got.at("hotel_groups").at(0);
  EXPECT_EQ(group.at("name"), "Group A");
  EXPECT_EQ(group.at("hotel_exceptions").at(0).at("name"), "一号");
  EXPECT_EQ(group.at("hotel_exceptions").at(1).at("name"), "Hotel Two");
}

TEST(AuthContextHotelInGroup, Table) {
  FakeMirror m;
  testing::FillMiniSite(m);
  // gC1 and gC2 are each other's parent, so a walk up the tree must stop by itself. Asking for gC1
  // in gA has to end with false, while gC1 in gC2 is found before the circle closes.
  m.Add("qeva_space_hotel_groups", {{"id", "gC1"}, {"hotel_groups_parent", "gC2"}});
  m.Add("qeva_space_hotel_groups", {{"id", "gC2"}, {"hotel_groups_parent", "gC1"}});
  m.Add("qeva_space_hotel_groups", {{"id", "gArch"}, {"hotel_groups_parent", "gA"}, {"hotel_groups_status", "archived"}});
  const std::vector<RecordMap> groups = m.Table("qeva_space_hotel_groups");
  const auto index = byID(groups);
  struct Case {
    std::string_view hotelGroup, group;
    bool want;
  };
  // A group contains itself and the groups below it, never its parent. An archived group still
  // counts as part of gA. An empty group id matches nothing, not even another empty one.
  const Case cases[] = {{"gA", "gA", true},      {"gA2", "gA", true},   {"gA", "gA2", false}, {"gArch", "gA", true},
                        {"gC1", "gA", false},    {"gX", "gA", false},   {"", "", false},      {"gC1", "gC2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hotelGroup) + " in " + std::string(c.group));
    EXPECT_EQ(hotelInGroup(RecordMap{{"id", "h"}, {"hotels_group", std::string(c.hotelGroup)}}, c.group, index), c.want);
  }
}

// The bearer token doubles as the user id here: "u1" is answered as alice, and "ghost" as a caller
// who is signed in but has no user record.
kiln::http::InProcessReply Get(const kiln::http::Router& r, std::string target, std::string token) {
  kiln::http::InProcessRequest req;
  req.target = std::move(target);
  req.headers = {{"Authorization", "Bearer " + token}};
  return kiln::http::ServeInProcess(r, req);
}

TEST_F(AuthContextTest, Routes) {
  testing::MirrorAPI api(m_, Clock());
  const kiln::http::Router& router = api.router;

  auto me = Get(router, "/api/qeva/v1/users/me", "u1");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.JSON().at("data"), json::parse(R"({"display_name":"Alice","status":"active","username":"alice"})"));

  auto missing = Get(router, "/api/qeva/v1/users/me", "ghost");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JSON().at("error"), json::parse(R"({"code":"USER_NOT_FOUND","message":"用户不存在"})"));

  // Unlike /users/me, the context route answers 200 for a user without a record: the user fields
  // are null and the app verdict is still given.
  auto ctx = Get(router, "/api/qeva/v1/users/me/context", "ghost");
  EXPECT_EQ(ctx.status, 200);
  const json::value data = ctx.JSON().at("data");
  EXPECT_EQ(data.at("user"), json::parse(R"({"display_name":null,"status":null,"username":null})"));
  EXPECT_EQ(data.at("reset_required"), false);
  EXPECT_EQ(data.at("authorization").at("app"), json::parse(R"({"allowed":true,"code":"kivo"})"));

  auto reset = Get(router, "/api/qeva/v1/users/me/context", "u2");
  EXPECT_EQ(reset.JSON().at("data").at("reset_required"), true);

  // Sent without an Authorization header, which Get would add. The refusal is 401, distinct from
  // the 404 for a caller who is signed in but unknown.
  kiln::http::InProcessRequest anonymous;
  anonymous.target = "/api/qeva/v1/users/me/context";
  auto refused = kiln::http::ServeInProcess(router, anonymous);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.JSON().at("error").at("code"), "AUTH_REQUIRED");
}

}  // namespace
}  // namespace slot::localapi
