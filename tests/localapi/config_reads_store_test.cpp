// The configuration routes over a real mirror store: candidate filters as SQL runs them, hotel
// levels, sort orders, published configurations and effective rooms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>

#include "kiln/http/in_process.h"
#include "localapi/configuration.h"
#include "localapi/store_mirror.h"
#include "mirror_api.h"
#include "store_site.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;

// A failed ASSERT returns from this helper and not from its caller, so the steps after a failed
// one in the same function still run. The failure is still fatal for the test: googletest skips
// the test body when SetUp records one here.
void Must(const kiln::Error& e) { ASSERT_FALSE(e) << e.Text(); }

// Keeps the order of the reply, so comparing the result with a list checks the sort order as well
// as the membership. It reads the member "data" and throws when that is missing or no array, so an
// error reply has to be ruled out first. Callers with a bare array wrap it in an object under
// "data".
std::vector<std::string> IDs(const json::value& body) {
  std::vector<std::string> out;
  for (const auto& o : body.at("data").as_array()) out.emplace_back(o.at("id").as_string());
  return out;
}

// Hotels h1 and h2. u1 reads h1 under project and config domain; u2 only under project domain.
// Room type rt1 of h1 has published template tp1; rt2 of h1 has none.
class ConfigReadsStoreTest : public ::testing::Test {
 protected:
  // Definitions come first, then Apply, then the rows, since rows can go only into tables that
  // exist. The rows here are the ones several tests share; templates, loops, scenes and artifacts
  // are put by the tests themselves.
  void SetUp() override {
    // Which columns are defined here shows in the replies. room_types_ver is defined but left
    // unset by the rows below, so a room type's version reads 0; the templates table has no such
    // column and its version reads null. Adding a column can therefore change the bytes that
    // PublishedConfigurationReplyBytes expects.
    site_.Define("qeva_space_room_types", {{"room_types_hotel", "text"}, {"room_types_code", "text"},
                                           {"room_types_name", "text"}, {"room_types_name_term", "text"},
                                           {"room_types_note", "text"}, {"room_types_status", "text"},
                                           {"room_types_ver", "number"}});
    site_.Define("qeva_config_templates", {{"templates_hotel", "text"}, {"templates_room_type", "text"},
                                           {"templates_code", "text"}, {"templates_name", "text"},
                                           {"templates_name_term", "text"}, {"templates_revision", "number"},
                                           {"templates_status", "text"}});
    // The sys_auth tables and the hotel, building, floor and room tables get rows below without a
    // Define in this method, so they have to exist through this helper or the site itself. The
    // three tables passed along here are extra ones for the configuration routes.
    testing::DefineAuthorizationTables(
        site_, {{"qeva_device_artifacts", {{"artifacts_hotel", "text"}, {"artifacts_resource", "text"},
                                           {"artifacts_status", "text"}, {"artifacts_name", "text"},
                                           {"artifacts_published_at", "text"}}},
                {"qeva_config_artifact_scopes",
                 {{"artifact_scopes_artifact", "relation", "qeva_device_artifacts"},
                  {"artifact_scopes_status", "text"},
                  {"artifact_scopes_kind", "text"},
                  {"artifact_scopes_hotel", "text"},
                  {"artifact_scopes_room_type", "relation", "qeva_space_room_types"},
                  {"artifact_scopes_template", "relation", "qeva_config_templates"}}},
                {"qeva_resource_library", {{"resources_upgrade", "bool"}, {"resources_temporary", "bool"},
                                           {"resources_owner", "text"}, {"resources_code", "text"},
                                           {"resources_status", "text"}, {"resources_size", "number"}}}});
    site_.Define("qeva_config_loop_types", {{"loop_types_hotel", "text"}, {"loop_types_code", "text"},
                                            {"loop_types_sort", "number"}, {"loop_types_status", "text"}});
    site_.Define("qeva_config_loop_templates", {{"loop_templates_template", "relation", "qeva_config_templates"},
                                                {"loop_templates_key", "text"}, {"loop_templates_name", "text"},
                                                {"loop_templates_name_term", "text"},
                                                {"loop_templates_en_name", "text"},
                                                {"loop_templates_sort", "number"}, {"loop_templates_status", "text"}});
    // Channels, like loops and air definitions, have no hotel column. Their rows are tied to a
    // hotel through the template they point at, so a test about a readable channel puts a template
    // of h1 as well.
    site_.Define("qeva_config_channels", {{"channels_template", "relation", "qeva_config_templates"},
                                          {"channels_code", "text"}, {"channels_sort", "number"},
                                          {"channels_status", "text"}});
    site_.Define("qeva_config_air_definitions", {{"air_definitions_template", "relation", "qeva_config_templates"},
                                                 {"air_definitions_sort", "number"},
                                                 {"air_definitions_status", "text"}});
    site_.Define("qeva_config_scenes", {{"scenes_template", "relation", "qeva_config_templates"},
                                        {"scenes_hotel", "text"}, {"scenes_room_type", "text"},
                                        {"scenes_sort", "number"}, {"scenes_status", "text"}});
    site_.Define("qeva_config_scene_actions", {{"scene_actions_scene", "relation", "qeva_config_scenes"},
                                               {"scene_actions_loop", "text"}, {"scene_actions_sort", "number"},
                                               {"scene_actions_status", "text"}});
    // The trailing true goes with the one relation here whose rows hold an array of ids:
    // EffectiveRoom puts member lists such as ["r1","r2"] in it.
    site_.Define("qeva_space_room_virtuals", {{"room_virtuals_status", "text"},
                                              {"room_virtuals_members", "relation", "qeva_space_rooms", true},
                                              {"room_virtuals_room", "text"},
                                              {"room_virtuals_primary_room", "text"}});
    // The Define calls return nothing that is looked at, so a bad definition shows up here, before
    // Apply works from the definitions.
    Must(site_.Err());
    Must(site_.Apply());
    Must(site_.Put("sys_auth_roles", R"([{"id":"reader","roles_code":"VIEWER","roles_status":"active"},
                                         {"id":"spacer","roles_code":"SPACE","roles_status":"active"}])"));
    Must(site_.Put("sys_auth_permission_modules",
                   R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"},
                       {"id":"mc","permission_modules_code":"config_domain","permission_modules_status":"active"}])"));
    // The grant of a user runs from the user role over the role to these rows and on to a module.
    // The reader role reaches both modules, the spacer role only mp, so the difference between u1
    // and u2 rests on the single row p2.
    Must(site_.Put("sys_auth_role_permissions",
                   R"([{"id":"p1","role_permissions_role":"reader","role_permissions_module":"mp",
                        "role_permissions_level":"read","role_permissions_status":"active"},
                       {"id":"p2","role_permissions_role":"reader","role_permissions_module":"mc",
                        "role_permissions_level":"read","role_permissions_status":"active"},
                       {"id":"p3","role_permissions_role":"spacer","role_permissions_module":"mp",
                        "role_permissions_level":"read","role_permissions_status":"active"}])"));
    // Both users are bound to h1 and to nothing else. h2 shares the group g1 with h1, yet it stays
    // unreadable to them, which is what the 403 and 404 cases for h2, rt9 and t2 depend on.
    Must(site_.Put("sys_auth_user_roles",
                   R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                        "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true},
                       {"id":"b2","user_roles_user":"u2","user_roles_role":"spacer","user_roles_status":"active",
                        "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true}])"));
    Must(site_.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])"));
    Must(site_.Put("qeva_space_hotels", R"([{"id":"h1","hotels_group":"g1"},{"id":"h2","hotels_group":"g1"}])"));
    Must(site_.Put("qeva_space_buildings", R"([{"id":"b1","buildings_hotel":"h1"}])"));
    Must(site_.Put("qeva_space_floors", R"([{"id":"f1","floors_building":"b1"}])"));
    // A room row names no hotel. It belongs to h1 by way of floor f1 and building b1, so dropping
    // a link of that chain would leave the rooms without a hotel.
    Must(site_.Put("qeva_space_rooms", R"([{"id":"r1","rooms_floor":"f1","rooms_no":"101"},
                                           {"id":"r2","rooms_floor":"f1","rooms_no":"102"},
                                           {"id":"r3","rooms_floor":"f1","rooms_no":"103"}])"));
    Must(site_.Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"kivo"}])"));
    // Records that carry the term id "tn" take their displayed name from this row, in the language
    // of the locale parameter.
    Must(site_.Put("qeva_i18n_terms", R"([{"id":"tn","terms_zh_cn":"主灯","terms_en_us":"Main light"}])"));
    // rt1 has a code but no name, so its name comes out as an empty string. rt3 is archived and
    // rt9 lies in h2; the published configuration route answers both as if the room type did not
    // exist.
    Must(site_.Put("qeva_space_room_types",
                   R"([{"id":"rt1","room_types_hotel":"h1","room_types_code":"K","room_types_status":"active"},
                       {"id":"rt2","room_types_hotel":"h1","room_types_name":"双床","room_types_status":"active"},
                       {"id":"rt3","room_types_hotel":"h1","room_types_status":"archived"},
                       {"id":"rt9","room_types_hotel":"h2","room_types_status":"active"}])"));
    Must(site_.SetManifestAppCode(""));
  }

  // The bearer token is simply the user id, so a test picks its rights by passing "u1" or "u2".
  // The request goes to the router inside this process, and the body is parsed as JSON, which
  // loses the exact bytes; the test that compares bytes builds its own request for that reason.
  // Reader threads call this at the same time, so it keeps its request and reply local.
  std::pair<int, json::value> Get(std::string target, std::string user = "u1") {
    kiln::http::InProcessRequest req;
    req.target = std::move(target);
    req.headers = {{"Authorization", "Bearer " + user}};
    auto reply = kiln::http::ServeInProcess(api_.router, req);
    return {reply.status, reply.JSON()};
  }

  // Takes one table out of the mirror by reconciling with a manifest that lists every other table
  // currently there. The list has to be complete, because a table left out of it is retired too. A
  // name the store doesn't hold changes nothing in the list, so it would retire nothing.
  kiln::Error Retire(std::string_view table) {
    auto states = site_.Store().Tables();
    if (!states.ok()) return states.error();
    std::vector<std::string> keep;
    for (const auto& s : *states) {
      if (s.Table != table) keep.push_back(s.Table);
    }
    return site_.Store().ReconcileManifest(keep);
  }

  // The order of these three members matters: mirror_ is built from the store of site_, and api_
  // from mirror_. C++ initializes members in the order of declaration and destroys them in
  // reverse, so each one outlives what refers to it. They exist before SetUp runs, so the store is
  // still without the tables at that point.
  testing::StoreSite site_;
  StoreMirror mirror_{site_.Store()};
  testing::MirrorAPI api_{mirror_, kiln::SystemClock()};
};

TEST_F(ConfigReadsStoreTest, ListTable) {
  // The rows leave out the code, so equal revisions fall through to the id: t2 and t4 have
  // revision 10, t1 and t3 have 9, giving t2, t4, t1, t3. Compared as text, "9" would come before
  // "10" in descending order and the list would start with t1. t3 has no hotel, t5 is in the
  // unreadable h2, and t6 is archived.
  Must(site_.Put("qeva_config_templates",
                 R"([{"id":"t1","templates_hotel":"h1","templates_room_type":"rt1","templates_revision":9,"templates_status":"draft"},
                     {"id":"t2","templates_hotel":"h1","templates_room_type":"rt1","templates_revision":10,"templates_status":"draft"},
                     {"id":"t3","templates_hotel":"","templates_room_type":"rt2","templates_revision":9,"templates_status":"draft"},
                     {"id":"t4","templates_hotel":"h1","templates_room_type":"rt2","templates_revision":10,"templates_status":"draft"},
                     {"id":"t5","templates_hotel":"h2","templates_room_type":"rt9","templates_revision":1,"templates_status":"draft"},
                     {"id":"t6","templates_hotel":"h1","templates_room_type":"rt1","templates_revision":1,"templates_status":"archived"}])"));
  Must(site_.Put("qeva_resource_library", R"([{"id":"res1","resources_code":"A","resources_size":1234567},
                                              {"id":"res2","resources_code":"B","resources_size":5}])"));
  Must(site_.Put("qeva_config_scenes", R"([{"id":"s1","scenes_template":"t1","scenes_hotel":"h1","scenes_sort":1}])"));
  struct Case {
    std::string target;
    std::string user;
    int status;
    std::vector<std::string> ids;  // when 200
    std::string code;              // otherwise
  };
  // Some parameters are expected to do nothing: template_id on templates is ignored, and an empty
  // room_type_id counts as no filter. A status is trimmed before it is compared, so " draft "
  // finds the drafts. Archived records stay hidden even when status=archived asks for them, which
  // is why t6 is in none of the lists. A page past the end is an empty 200, while a hotel that
  // doesn't exist is refused with 403 just like h2.
  const Case cases[] = {
      // revisions descend as numbers (10 before 9); equal revisions by code, then id
      {"/api/qeva/v1/configuration/templates?room_type_id=rt1", "u1", 200, {"t2", "t1"}, ""},
      {"/api/qeva/v1/configuration/templates?room_type_id=rt2", "u1", 200, {"t4", "t3"}, ""},
      // records without a hotel are shared by every hotel; another hotel's are left out
      {"/api/qeva/v1/configuration/templates?hotel_id=h1&room_type_id=rt2", "u1", 200, {"t4", "t3"}, ""},
      {"/api/qeva/v1/configuration/templates?hotel_id=h1", "u1", 200, {"t2", "t4", "t1", "t3"}, ""},
      {"/api/qeva/v1/configuration/templates?status=archived", "u1", 200, {}, ""},
      {"/api/qeva/v1/configuration/templates?status=%20draft%20&template_id=zzz", "u1", 200, {"t2", "t4", "t1", "t3"}, ""},
      {"/api/qeva/v1/configuration/templates?room_type_id=", "u1", 200, {"t2", "t4", "t1", "t3"}, ""},
      {"/api/qeva/v1/configuration/scenes?template_id=t1", "u1", 200, {"s1"}, ""},
      // hotel_id on resources filters nothing but asks for both levels
      {"/api/qeva/v1/configuration/resources?hotel_id=h1", "u1", 200, {"res1", "res2"}, ""},
      {"/api/qeva/v1/configuration/resources?hotel_id=h1", "u2", 403, {}, "FORBIDDEN"},
      {"/api/qeva/v1/configuration/resources?hotel_id=nowhere", "u1", 403, {}, "FORBIDDEN"},
      {"/api/qeva/v1/configuration/templates?hotel_id=h2", "u1", 403, {}, "FORBIDDEN"},
      {"/api/qeva/v1/configuration/nothing", "u1", 404, {}, "RESOURCE_NOT_FOUND"},
      {"/api/qeva/v1/configuration/loop-types", "u1", 200, {}, ""},
      {"/api/qeva/v1/configuration/templates?q=zzz", "u1", 200, {}, ""},
      {"/api/qeva/v1/configuration/templates?page=9", "u1", 200, {}, ""},
      // quoted values reach SQL only as bound parameters
      {"/api/qeva/v1/configuration/scenes?template_id=x'%20||%20'1'='1", "u1", 200, {}, ""},
      {"/api/qeva/v1/configuration/templates?hotel_id=x'%20||%20'1'='1", "u1", 403, {}, "FORBIDDEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " as " + c.user);
    auto [status, body] = Get(c.target, c.user);
    // ASSERT ends the whole test here, cases still to come included. It has to stop, since the
    // lines below read "data" or "error" and would throw on a reply of the other kind.
    ASSERT_EQ(status, c.status) << json::serialize(body);
    if (status == 200) {
      EXPECT_EQ(IDs(body), c.ids);
      // The count is that of the rows in this reply and not of all matches: page=9 gives 0
      // although four templates match.
      EXPECT_EQ(body.at("meta").at("count"), static_cast<int64_t>(c.ids.size()));
    } else {
      EXPECT_EQ(body.at("error").at("code").as_string(), c.code);
    }
  }
  // The table checks just the code, and FORBIDDEN is also the answer for an unreadable hotel. The
  // message shows that u2, who does read h1 under the project domain, is refused for the missing
  // configuration level.
  auto [status, body] = Get("/api/qeva/v1/configuration/resources?hotel_id=h1", "u2");
  EXPECT_EQ(body.at("error").at("message"), "没有酒店配置读取权限");
}

TEST_F(ConfigReadsStoreTest, NumericFilterValueMatchesANumberField) {
  // The row holds 1234567 twice, as a number in the sort column and as text in the status column.
  // The filter works on the status, so a query value made of digits has to find the text
  // "1234567".
  Must(site_.Put("qeva_config_loop_types", R"([{"id":"lt1","loop_types_hotel":"h1","loop_types_sort":1234567,
                                               "loop_types_status":"1234567"}])"));
  EXPECT_EQ(IDs(Get("/api/qeva/v1/configuration/loop-types?status=1234567").second), std::vector<std::string>{"lt1"});
  // The channel has no hotel of its own; template t1 places it in h1, where u1 may read it.
  Must(site_.Put("qeva_config_templates", R"([{"id":"t1","templates_hotel":"h1","templates_room_type":"rt1"}])"));
  Must(site_.Put("qeva_config_channels", R"([{"id":"c1","channels_template":"t1","channels_status":"active"}])"));
  EXPECT_EQ(IDs(Get("/api/qeva/v1/configuration/channels?template_id=t1&status=active").second),
            std::vector<std::string>{"c1"});
}

// Tests the two hotel terms first directly against the store and then through the routes. The
// terms are a wide first selection: they may let through records that the route drops afterwards,
// but must not lose one that it would list. a4 shows the difference, as it is in the result of the
// term for h1 and not in the route's answer.
TEST_F(ConfigReadsStoreTest, ArtifactHotelTerms) {
  Must(site_.Put("qeva_config_templates", R"([{"id":"tp1","templates_hotel":"h1"},{"id":"tp2","templates_hotel":"h2"},
                                              {"id":"tp0","templates_hotel":""}])"));
  Must(site_.Put("qeva_device_artifacts", R"([{"id":"a1","artifacts_status":"active"},{"id":"a2","artifacts_status":"active"},
                                              {"id":"a3","artifacts_status":"active"},{"id":"a4","artifacts_status":"active"},
                                              {"id":"a5","artifacts_status":"active"}])"));
  // a1: active scopes in h1 and h2; a2: a room type of h1; a3: a template of h2; a4: only an
  // inactive scope in h1; a5: none.
  Must(site_.Put("qeva_config_artifact_scopes",
                 R"([{"id":"s1","artifact_scopes_artifact":"a1","artifact_scopes_status":"active","artifact_scopes_kind":"hotel","artifact_scopes_hotel":"h1"},
                     {"id":"s2","artifact_scopes_artifact":"a1","artifact_scopes_status":"active","artifact_scopes_kind":"hotel","artifact_scopes_hotel":"h2"},
                     {"id":"s3","artifact_scopes_artifact":"a2","artifact_scopes_status":"active","artifact_scopes_kind":"room_type","artifact_scopes_room_type":"rt1"},
                     {"id":"s4","artifact_scopes_artifact":"a3","artifact_scopes_status":"active","artifact_scopes_kind":"template","artifact_scopes_template":"tp2"},
                     {"id":"s5","artifact_scopes_artifact":"a4","artifact_scopes_status":"inactive","artifact_scopes_kind":"hotel","artifact_scopes_hotel":"h1"},
                     {"id":"s6","artifact_scopes_artifact":"a5","artifact_scopes_status":"active","artifact_scopes_kind":"hotel","artifact_scopes_hotel":""},
                     {"id":"s7","artifact_scopes_artifact":"a5","artifact_scopes_status":"active","artifact_scopes_kind":"template","artifact_scopes_template":"tp0"},
                     {"id":"s8","artifact_scopes_artifact":"a5","artifact_scopes_status":"active","artifact_scopes_kind":"room_type","artifact_scopes_room_type":"nothing"},
                     {"id":"s9","artifact_scopes_artifact":"a5","artifact_scopes_status":"active","artifact_scopes_kind":"device"},
                     {"id":"s10","artifact_scopes_artifact":"a5","artifact_scopes_status":"active","artifact_scopes_kind":"template","artifact_scopes_template":"tp1"}])"));
  struct Case {
    std::string filter;
    std::string hotel;
    std::vector<std::string> ids;
  };
  // The artifact term doesn't look at the scope's status, so a4 is kept for h1 by its inactive
  // scope s5. a5 is kept for h1 through s10, whose template tp1 belongs to h1; its other scopes s6
  // to s9 lead to no hotel, and so a5 is absent for h2. The scope term treats the same s6 to s9
  // the other way round and keeps them for both hotels.
  const Case cases[] = {
      {std::string(kArtifactsHotelTerm), "h1", {"a1", "a2", "a4", "a5"}},
      {std::string(kArtifactsHotelTerm), "h2", {"a1", "a3"}},
      // kinds whose place is empty or unreachable, and other kinds, are kept for every hotel
      {std::string(kArtifactScopesHotelTerm), "h1", {"s1", "s10", "s3", "s5", "s6", "s7", "s8", "s9"}},
      {std::string(kArtifactScopesHotelTerm), "h2", {"s2", "s4", "s6", "s7", "s8", "s9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.substr(0, 20) + " " + c.hotel);
    // The term is written against the columns of one table, so the table has to be picked to match
    // it.
    const std::string_view table =
        c.filter == kArtifactsHotelTerm ? "qeva_device_artifacts" : "qeva_config_artifact_scopes";
    // The hotel id is bound to the parameter named "hotel" that the term refers to, and is not
    // pasted into the filter text.
    auto got = site_.Store().ListFiltered(table, c.filter, "+id", {{"hotel", kiln::db::SqlValue(c.hotel)}});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> ids;
    for (const auto& r : *got) ids.push_back(printed(r, "id"));
    // The expected lists are in plain byte order, in which "s10" comes before "s3". Sorting again
    // here makes the comparison independent of how the store orders ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
  // Only artifacts with an active scope in the hotel are listed, the one in two hotels for both.
  EXPECT_EQ(IDs(Get("/api/qeva/v1/configuration/artifacts?hotel_id=h1").second),
            (std::vector<std::string>{"a1", "a2", "a5"}));
  // Both filters apply together: a1 also has the scope s2, but that one is in h2, and the scopes
  // of other artifacts in h1 fall to artifact_id.
  EXPECT_EQ(IDs(Get("/api/qeva/v1/configuration/artifact-scopes?hotel_id=h1&artifact_id=a1").second),
            std::vector<std::string>{"s1"});
}

TEST_F(ConfigReadsStoreTest, SingleRead) {
  // The loop has three candidates for its name. With locale=en-US the term wins and gives "Main
  // light", while "Ceiling" is still returned under english_name. The row names no template, and
  // so no hotel, and is readable all the same.
  Must(site_.Put("qeva_config_loop_templates",
                 R"([{"id":"l1","loop_templates_name":"主灯","loop_templates_name_term":"tn","loop_templates_en_name":"Ceiling"}])"));
  Must(site_.Put("qeva_config_templates", R"([{"id":"t1","templates_hotel":"h1"},{"id":"t2","templates_hotel":"h2"},
                                              {"id":"t3","templates_hotel":"h1","templates_status":"archived"}])"));
  auto [status, body] = Get("/api/qeva/v1/configuration/loop-templates/l1?locale=en-US");
  ASSERT_EQ(status, 200) << json::serialize(body);
  EXPECT_EQ(body.at("data").at("name"), "Main light");
  EXPECT_EQ(body.at("data").at("english_name"), "Ceiling");
  EXPECT_EQ(body.at("data").at("name_term_id"), "tn");
  // The loop table defines no version column, so the member is present with null instead of being
  // left out.
  EXPECT_TRUE(body.at("data").at("version").is_null());
  EXPECT_FALSE(body.as_object().contains("meta"));
  struct Case {
    std::string target;
    int status;
    std::string code;
  };
  // A single read takes the hotel from the record, not from the query: t1 is in h1 and is found
  // even with hotel_id=h2, which the list route would refuse, and a status that doesn't match is
  // ignored too. The search text q still counts. A record of another hotel, an archived one and
  // one that doesn't exist get the same answer, so the caller can't tell them apart. An unknown
  // resource name has its own code.
  const Case cases[] = {
      {"/api/qeva/v1/configuration/templates/t1?hotel_id=h2&status=zzz", 200, ""},
      {"/api/qeva/v1/configuration/templates/t1?q=nothing-like-it", 404, "RECORD_NOT_FOUND"},
      {"/api/qeva/v1/configuration/templates/t2", 404, "RECORD_NOT_FOUND"},
      {"/api/qeva/v1/configuration/templates/t3", 404, "RECORD_NOT_FOUND"},
      {"/api/qeva/v1/configuration/templates/none", 404, "RECORD_NOT_FOUND"},
      {"/api/qeva/v1/configuration/nothing/t1", 404, "RESOURCE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [s, b] = Get(c.target);
    EXPECT_EQ(s, c.status) << json::serialize(b);
    if (s != 200) {
      EXPECT_EQ(b.at("error").at("code").as_string(), c.code);
    }
  }
}

// The row is put before the table is retired, so the 404 comes from the missing table and not from
// missing data. The two routes report it differently: the list says that the table isn't synced,
// while the single read answers as for an unknown id.
TEST_F(ConfigReadsStoreTest, RetiredTable) {
  Must(site_.Put("qeva_config_templates", R"([{"id":"t1","templates_hotel":"h1"}])"));
  Must(Retire("qeva_config_templates"));
  auto [listStatus, list] = Get("/api/qeva/v1/configuration/templates");
  EXPECT_EQ(listStatus, 404);
  EXPECT_EQ(list.at("error").at("code"), "TABLE_NOT_SYNCED");
  EXPECT_EQ(list.at("error").at("message"), "配置表未同步到本地");
  auto [oneStatus, one] = Get("/api/qeva/v1/configuration/templates/t1");
  EXPECT_EQ(oneStatus, 404);
  EXPECT_EQ(one.at("error").at("code"), "RECORD_NOT_FOUND");
}

// The published template tp1 of rt1 with two active loops, a channel, an air definition and
// two scenes with their actions; inactive children of every kind beside them.
void PutPublished(testing::StoreSite& site) {
  // tp2 is a draft beside tp1 for the same room type, so rt1 has exactly one published template.
  // tp4 is published for rt2 but sits in h2, while rt2 is a room type of h1; it must not be taken
  // as the configuration of rt2.
  Must(site.Put("qeva_config_templates",
                R"([{"id":"tp1","templates_hotel":"h1","templates_room_type":"rt1","templates_status":"published"},
                    {"id":"tp2","templates_hotel":"h1","templates_room_type":"rt1","templates_status":"draft"},
                    {"id":"tp3","templates_hotel":"h2","templates_room_type":"rt9","templates_status":"draft"},
                    {"id":"tp4","templates_hotel":"h2","templates_room_type":"rt2","templates_status":"published"}])"));
  // l3 and l4 have the lowest sort and would head the list if they slipped in, l3 being inactive
  // and l4 belonging to the draft tp2. What remains is l2 with sort 1 before l1 with sort 2, the
  // reverse of the order in which they are put.
  Must(site.Put("qeva_config_loop_templates",
                R"([{"id":"l1","loop_templates_template":"tp1","loop_templates_sort":2,"loop_templates_status":"active",
                     "loop_templates_name":"主灯","loop_templates_name_term":"tn"},
                    {"id":"l2","loop_templates_template":"tp1","loop_templates_sort":1,"loop_templates_status":"active"},
                    {"id":"l3","loop_templates_template":"tp1","loop_templates_sort":0,"loop_templates_status":"inactive"},
                    {"id":"l4","loop_templates_template":"tp2","loop_templates_sort":0,"loop_templates_status":"active"}])"));
  Must(site.Put("qeva_config_channels", R"([{"id":"c1","channels_template":"tp1","channels_status":"active"},
                                            {"id":"c2","channels_template":"tp1","channels_status":"inactive"}])"));
  // The single air definition is inactive, so the reply has to show an empty array for a table
  // that does hold a row.
  Must(site.Put("qeva_config_air_definitions",
                R"([{"id":"ad1","air_definitions_template":"tp1","air_definitions_status":"inactive"}])"));
  // s2 and s10 share the sort value, so their order rests on the id alone. s3 names another hotel
  // than its template, which is an error for an active scene; being inactive it must be left out
  // before that check.
  Must(site.Put("qeva_config_scenes",
                R"([{"id":"s2","scenes_template":"tp1","scenes_hotel":"h1","scenes_room_type":"rt1","scenes_sort":1,"scenes_status":"active"},
                    {"id":"s10","scenes_template":"tp1","scenes_hotel":"h1","scenes_room_type":"rt1","scenes_sort":1,"scenes_status":"active"},
                    {"id":"s3","scenes_template":"tp1","scenes_hotel":"h2","scenes_room_type":"rt1","scenes_sort":0,"scenes_status":"inactive"}])"));
  // a4 and a5 both point at the inactive loop l3. a4 is inactive itself and a5 belongs to the
  // inactive scene s3, so neither may cause a refusal. Of the others, a2 and a3 tie on sort 1 and
  // are ordered by id, and a1 follows with sort 2.
  Must(site.Put("qeva_config_scene_actions",
                R"([{"id":"a1","scene_actions_scene":"s2","scene_actions_loop":"l1","scene_actions_sort":2,"scene_actions_status":"active"},
                    {"id":"a3","scene_actions_scene":"s2","scene_actions_loop":"l2","scene_actions_sort":1,"scene_actions_status":"active"},
                    {"id":"a2","scene_actions_scene":"s2","scene_actions_loop":"l1","scene_actions_sort":1,"scene_actions_status":"active"},
                    {"id":"a4","scene_actions_scene":"s2","scene_actions_loop":"l3","scene_actions_sort":1,"scene_actions_status":"inactive"},
                    {"id":"a5","scene_actions_scene":"s3","scene_actions_loop":"l3","scene_actions_sort":1,"scene_actions_status":"active"}])"));
}

TEST_F(ConfigReadsStoreTest, PublishedConfiguration) {
  PutPublished(site_);
  auto [status, body] = Get("/api/qeva/v1/room-types/rt1/published-configuration?locale=en-US");
  ASSERT_EQ(status, 200) << json::serialize(body);
  const json::object& d = body.at("data").as_object();
  EXPECT_FALSE(body.as_object().contains("meta"));
  // The row of rt1 sets only hotel, code and status. The unset text members come out as empty
  // strings and the version as 0. Comparing parsed objects ignores the order of the keys.
  EXPECT_EQ(d.at("room_type"), json::parse(R"({"id":"rt1","hotel_id":"h1","code":"K","name":"","name_term_id":"",
                                               "description":"","status":"active","version":0})"));
  EXPECT_EQ(d.at("template").at("id"), "tp1");
  // IDs reads its list from the member "data", so the inner array is wrapped in an object of that
  // shape.
  EXPECT_EQ(IDs(json::object{{"data", d.at("loops")}}), (std::vector<std::string>{"l2", "l1"}));
  EXPECT_EQ(IDs(json::object{{"data", d.at("channels")}}), std::vector<std::string>{"c1"});
  EXPECT_TRUE(d.at("air_definitions").is_array());
  EXPECT_TRUE(d.at("air_definitions").as_array().empty());
  // equal scene sorts by printed id: "s10" before "s2"
  EXPECT_EQ(IDs(json::object{{"data", d.at("scenes")}}), (std::vector<std::string>{"s10", "s2"}));
  // A scene without actions carries an empty array; at this point s10 has none, and those of s2
  // must not end up under it.
  EXPECT_TRUE(d.at("scenes").at(0).at("actions").as_array().empty());
  const json::array& actions = d.at("scenes").at(1).at("actions").as_array();
  EXPECT_EQ(IDs(json::object{{"data", actions}}), (std::vector<std::string>{"a2", "a3", "a1"}));
  // Each action carries a copy of its loop's main members, and the locale applies there as well.
  // The first action is a2, which points at l1 with the term "tn".
  EXPECT_EQ(actions.at(0).at("loop").at("name"), "Main light");
  EXPECT_EQ(actions.at(0).at("loop").at("name_term_id"), "tn");
  EXPECT_EQ(d.at("loops").at(1).at("name"), "Main light");
}

// The cases run against one store that is not reset in between, so their order is part of the
// test. The unchanged data serves the first five; the last three each put one more fault on top of
// the earlier ones.
TEST_F(ConfigReadsStoreTest, PublishedConfigurationRefusals) {
  PutPublished(site_);
  struct Case {
    std::string name;
    // Runs just before the request of its case and not when the table is built. Otherwise the
    // faults of the later cases would already be in the store for the first one.
    std::function<void()> change;
    std::string roomType;
    int status;
    // An empty message means that the text isn't compared for this case, only the code.
    std::string code, message;
  };
  // Returns a function that does the Put later. The string views are copied into it, not the text
  // behind them; that holds because every caller passes string literals, which live as long as the
  // program. A view of a temporary string would dangle by the time the function runs.
  auto put = [this](std::string_view table, std::string_view rows) { return [=, this] { Must(site_.Put(table, rows)); }; };
  const Case cases[] = {
      {"no published template", [] {}, "rt2", 404, "PUBLISHED_CONFIGURATION_NOT_FOUND", "房型没有已发布配置"},
      {"another hotel's template", [] {}, "rt2", 404, "PUBLISHED_CONFIGURATION_NOT_FOUND", ""},
      {"archived room type", [] {}, "rt3", 404, "ROOM_TYPE_NOT_FOUND", "房型不存在"},
      {"unreadable room type", [] {}, "rt9", 404, "ROOM_TYPE_NOT_FOUND", ""},
      {"no room type", [] {}, "zzz", 404, "ROOM_TYPE_NOT_FOUND", ""},
      {"active action on an inactive loop",
       put("qeva_config_scene_actions",
           R"([{"id":"a4","scene_actions_scene":"s2","scene_actions_loop":"l3","scene_actions_sort":1,"scene_actions_status":"active"}])"),
       "rt1", 409, "CONFIGURATION_RELATION_INVALID", "场景动作引用了其他配置修订的回路"},
      {"scene of another room type",
       put("qeva_config_scenes",
           R"([{"id":"s3","scenes_template":"tp1","scenes_hotel":"h1","scenes_room_type":"rt2","scenes_sort":0,"scenes_status":"active"}])"),
       "rt1", 409, "CONFIGURATION_RELATION_INVALID", "场景与模板的酒店或房型不一致"},
      {"two published templates",
       put("qeva_config_templates",
           R"([{"id":"tp2","templates_hotel":"h1","templates_room_type":"rt1","templates_status":"published"}])"),
       "rt1", 409, "PUBLISHED_CONFIGURATION_AMBIGUOUS", "房型存在多个当前已发布配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row with a known id replaces the stored one and the others stay, so faults add up and the
    // answers also fix the order of the checks. When s3 turns up with room type rt2, a4 is still
    // active on the inactive loop l3, yet the scene's message is expected, so scenes are checked
    // before actions. With tp2 published as well both faults are still there, and the ambiguous
    // template is reported first.
    c.change();
    auto [status, body] = Get("/api/qeva/v1/room-types/" + c.roomType + "/published-configuration");
    EXPECT_EQ(status, c.status) << json::serialize(body);
    // a refusal is the whole answer
    EXPECT_FALSE(body.as_object().contains("data"));
    EXPECT_EQ(body.at("error").at("code").as_string(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(body.at("error").at("message").as_string(), c.message);
    }
  }
}

// 250 scenes need chunks of 100, 100 and 50, hence three statements on the actions table. One
// query per scene would give 250, and a single query for all of them just 1. There are no actions
// at all, so the count comes from the scenes alone.
TEST_F(ConfigReadsStoreTest, SceneActionsAreReadInChunksOfAHundredScenes) {
  Must(site_.Put("qeva_config_templates",
                 R"([{"id":"tp1","templates_hotel":"h1","templates_room_type":"rt1","templates_status":"published"}])"));
  std::vector<json::object> scenes, actions;
  for (int i = 0; i < 250; ++i) {
    // Starting at 1000 gives ids of equal length, s1000 to s1249, so that order by id and order by
    // sort agree.
    const std::string id = "s" + std::to_string(1000 + i);
    scenes.push_back({{"id", id}, {"scenes_template", "tp1"}, {"scenes_hotel", "h1"}, {"scenes_room_type", "rt1"},
                      {"scenes_sort", i}, {"scenes_status", "active"}, {"sync_version", 1}});
  }
  Must(site_.Put("qeva_config_scenes", scenes));
  std::vector<std::string> statements;
  // Set after the rows are put, so only statements of the request are collected, and of these just
  // the ones that mention the actions table.
  site_.Instance().SetStatementHook([&](std::string_view sql) {
    if (sql.find("qeva_config_scene_actions") != std::string_view::npos) statements.emplace_back(sql);
  });
  auto [status, body] = Get("/api/qeva/v1/room-types/rt1/published-configuration");
  // The hook refers to the local vector, so it is removed before the ASSERT below, which may leave
  // the test early. Left in place, it would write to a vector that is gone.
  site_.Instance().SetStatementHook(nullptr);
  ASSERT_EQ(status, 200) << json::serialize(body);
  EXPECT_EQ(body.at("data").at("scenes").as_array().size(), 250u);
  EXPECT_EQ(statements.size(), 3u);
}

// The whole reply, byte for byte: key order, localized names, term ids, null and missing values,
// escapes, the loop inside each action, actions by sort then id ("a10" before "a9"), and the
// envelope, also with `fields` naming every member.
TEST_F(ConfigReadsStoreTest, PublishedConfigurationReplyBytes) {
  PutPublished(site_);
  // Three more actions for s10, which had none. a11 comes first with the negative sort -1.5, which
  // also shows that a fraction survives into the reply. a10 and a9 tie on 0, and as text "a10"
  // precedes "a9".
  Must(site_.Put("qeva_config_scene_actions",
                 R"([{"id":"a9","scene_actions_scene":"s10","scene_actions_loop":"l2","scene_actions_sort":0,"scene_actions_status":"active"},
                     {"id":"a10","scene_actions_scene":"s10","scene_actions_loop":"l1","scene_actions_sort":0,"scene_actions_status":"active"},
                     {"id":"a11","scene_actions_scene":"s10","scene_actions_loop":"l2","scene_actions_sort":-1.5,"scene_actions_status":"active"}])"));
  Must(site_.Put("qeva_config_loop_templates",
                 R"([{"id":"l2","loop_templates_template":"tp1","loop_templates_sort":1,"loop_templates_status":"active",
                      "loop_templates_name":"筒灯 <&>","loop_templates_en_name":"Down \"light\"","loop_templates_key":"k\u0001"}])"));
  // Returns the reply unparsed, since key order and escapes are gone once the body is read as
  // JSON. The request id is given in a header so that the envelope, which repeats it, has a known
  // value.
  auto reply = [this](const std::string& query) {
    kiln::http::InProcessRequest req;
    req.target = "/api/qeva/v1/room-types/rt1/published-configuration" + query;
    req.headers = {{"Authorization", "Bearer u1"}, {"X-Request-ID", "request-0001"}};
    return kiln::http::ServeInProcess(api_.router, req);
  };
  const std::string zhCN =
      R"({"data":{"air_definitions":[],"channels":[{"code":"","id":"c1","name":"","name_term_id":null,"sort":0,)"
      R"("status":"active","template_id":"tp1","version":null}],"loops":[{"abnormal":null,"address":null,)"
      R"("alarm_upload":null,"alias":"","alias_term_id":null,"app_visible":null,"beep":null,"color":null,)"
      R"("default":null,"english_name":"Down \"light\"","id":"l2","key":"k\u0001","loop_type_id":null,"low_power":null,)"
      R"("low_power_display":null,"multiple_group_id":null,"multiple_tcl_name":null,"name":"筒灯 \u003c\u0026\u003e",)"
      R"("name_term_id":"","node_kind":null,"offline_display":null,"outlet":null,"parent_id":null,"power":null,)"
      R"("sort":1,"source_type_raw":null,"status":"active","subtype_raw":null,"tcl_device_name":null,"template_id":"tp1",)"
      R"("traditional_name":null,"type_raw":null,"version":null,"wechat_visible":null},{"abnormal":null,"address":null,)"
      R"("alarm_upload":null,"alias":"","alias_term_id":null,"app_visible":null,"beep":null,"color":null,)"
      R"("default":null,"english_name":"","id":"l1","key":"","loop_type_id":null,"low_power":null,"low_power_display":null,)"
      R"("multiple_group_id":null,"multiple_tcl_name":null,"name":"主灯","name_term_id":"tn","node_kind":null,)"
      R"("offline_display":null,"outlet":null,"parent_id":null,"power":null,"sort":2,"source_type_raw":null,)"
      R"("status":"active","subtype_raw":null,"tcl_device_name":null,"template_id":"tp1","traditional_name":null,)"
      R"("type_raw":null,"version":null,"wechat_visible":null}],"room_type":{"code":"K","description":"",)"
      R"("hotel_id":"h1","id":"rt1","name":"","name_term_id":"","status":"active","version":0},"scenes":[{"actions":[{"brightness":null,)"
      R"("current_temperature":null,"fan_speed_raw":null,"id":"a11","loop":{"address":null,"id":"l2","key":"k\u0001",)"
      R"("name":"筒灯 \u003c\u0026\u003e","name_term_id":"","type_raw":null},"loop_id":"l2","mode_raw":null,)"
      R"("scene_id":"s10","setting_temperature":null,"sort":-1.5,"status":"active","status_raw":null,"valve_raw":null,)"
      R"("version":null},{"brightness":null,"current_temperature":null,"fan_speed_raw":null,"id":"a10","loop":{"address":null,)"
      R"("id":"l1","key":"","name":"主灯","name_term_id":"tn","type_raw":null},"loop_id":"l1","mode_raw":null,)"
      R"("scene_id":"s10","setting_temperature":null,"sort":0,"status":"active","status_raw":null,"valve_raw":null,)"
      R"("version":null},{"brightness":null,"current_temperature":null,"fan_speed_raw":null,"id":"a9","loop":{"address":null,)"
      R"("id":"l2","key":"k\u0001","name":"筒灯 \u003c\u0026\u003e","name_term_id":"","type_raw":null},"loop_id":"l2",)"
      R"("mode_raw":null,"scene_id":"s10","setting_temperature":null,"sort":0,"status":"active","status_raw":null,)"
      R"("valve_raw":null,"version":null}],"alias":"","alias_term_id":null,"app_visible":null,"english_name":null,)"
      R"("group_address":null,"hotel_id":"h1","icon_resource_id":null,"id":"s10","kind":"unknown","name":"",)"
      R"("name_term_id":null,"room_type_id":"rt1","sort":1,"status":"active","take_inverse":null,"template_id":"tp1",)"
      R"("traditional_name":null,"type_raw":null,"version":null},{"actions":[{"brightness":null,"current_temperature":null,)"
      R"("fan_speed_raw":null,"id":"a2","loop":{"address":null,"id":"l1","key":"","name":"主灯","name_term_id":"tn",)"
      R"("type_raw":null},"loop_id":"l1","mode_raw":null,"scene_id":"s2","setting_temperature":null,"sort":1,)"
      R"("status":"active","status_raw":null,"valve_raw":null,"version":null},{"brightness":null,"current_temperature":null,)"
      R"("fan_speed_raw":null,"id":"a3","loop":{"address":null,"id":"l2","key":"k\u0001","name":"筒灯 \u003c\u0026\u003e",)"
      R"("name_term_id":"","type_raw":null},"loop_id":"l2","mode_raw":null,"scene_id":"s2","setting_temperature":null,)"
      R"("sort":1,"status":"active","status_raw":null,"valve_raw":null,"version":null},{"brightness":null,)"
      R"("current_temperature":null,"fan_speed_raw":null,"id":"a1","loop":{"address":null,"id":"l1","key":"",)"
      R"("name":"主灯","name_term_id":"tn","type_raw":null},"loop_id":"l1","mode_raw":null,"scene_id":"s2",)"
      R"("setting_temperature":null,"sort":2,"status":"active","status_raw":null,"valve_raw":null,"version":null}],)"
      R"("alias":"","alias_term_id":null,"app_visible":null,"english_name":null,"group_address":null,"hotel_id":"h1",)"
      R"("icon_resource_id":null,"id":"s2","kind":"unknown","name":"","name_term_id":null,"room_type_id":"rt1",)"
      R"("sort":1,"status":"active","take_inverse":null,"template_id":"tp1","traditional_name":null,"type_raw":null,)"
      R"("version":null}],"template":{"code":"","hotel_id":"h1","id":"tp1","name":"","name_term_id":"","note":null,)"
      R"("revision":0,"room_type_id":"rt1","source":null,"status":"published","version":null}},"request_id":"request-0001"})" "\n";
  // Differs from the Chinese reply only in the loop names, both in the list of loops and inside
  // the actions. l1 has a term and takes "Main light" from it; l2 has none and falls back to its
  // own English name. Ids and name_term_id stay the same.
  const std::string enUS =
      R"({"data":{"air_definitions":[],"channels":[{"code":"","id":"c1","name":"","name_term_id":null,"sort":0,)"
      R"("status":"active","template_id":"tp1","version":null}],"loops":[{"abnormal":null,"address":null,)"
      R"("alarm_upload":null,"alias":"","alias_term_id":null,"app_visible":null,"beep":null,"color":null,)"
      R"("default":null,"english_name":"Down \"light\"","id":"l2","key":"k\u0001","loop_type_id":null,"low_power":null,)"
      R"("low_power_display":null,"multiple_group_id":null,"multiple_tcl_name":null,"name":"Down \"light\"",)"
      R"("name_term_id":"","node_kind":null,"offline_display":null,"outlet":null,"parent_id":null,"power":null,)"
      R"("sort":1,"source_type_raw":null,"status":"active","subtype_raw":null,"tcl_device_name":null,"template_id":"tp1",)"
      R"("traditional_name":null,"type_raw":null,"version":null,"wechat_visible":null},{"abnormal":null,"address":null,)"
      R"("alarm_upload":null,"alias":"","alias_term_id":null,"app_visible":null,"beep":null,"color":null,)"
      R"("default":null,"english_name":"","id":"l1","key":"","loop_type_id":null,"low_power":null,"low_power_display":null,)"
      R"("multiple_group_id":null,"multiple_tcl_name":null,"name":"Main light","name_term_id":"tn","node_kind":null,)"
      R"("offline_display":null,"outlet":null,"parent_id":null,"power":null,"sort":2,"source_type_raw":null,)"
      R"("status":"active","subtype_raw":null,"tcl_device_name":null,"template_id":"tp1","traditional_name":null,)"
      R"("type_raw":null,"version":null,"wechat_visible":null}],"room_type":{"code":"K","description":"",)"
      R"("hotel_id":"h1","id":"rt1","name":"","name_term_id":"","status":"active","version":0},"scenes":[{"actions":[{"brightness":null,)"
      R"("current_temperature":null,"fan_speed_raw":null,"id":"a11","loop":{"address":null,"id":"l2","key":"k\u0001",)"
      R"("name":"Down \"light\"","name_term_id":"","type_raw":null},"loop_id":"l2","mode_raw":null,"scene_id":"s10",)"
      R"("setting_temperature":null,"sort":-1.5,"status":"active","status_raw":null,"valve_raw":null,"version":null},)"
      R"({"brightness":null,"current_temperature":null,"fan_speed_raw":null,"id":"a10","loop":{"address":null,)"
      R"("id":"l1","key":"","name":"Main light","name_term_id":"tn","type_raw":null},"loop_id":"l1","mode_raw":null,)"
      R"("scene_id":"s10","setting_temperature":null,"sort":0,"status":"active","status_raw":null,"valve_raw":null,)"
      R"("version":null},{"brightness":null,"current_temperature":null,"fan_speed_raw":null,"id":"a9","loop":{"address":null,)"
      R"("id":"l2","key":"k\u0001","name":"Down \"light\"","name_term_id":"","type_raw":null},"loop_id":"l2",)"
      R"("mode_raw":null,"scene_id":"s10","setting_temperature":null,"sort":0,"status":"active","status_raw":null,)"
      R"("valve_raw":null,"version":null}],"alias":"","alias_term_id":null,"app_visible":null,"english_name":null,)"
      R"("group_address":null,"hotel_id":"h1","icon_resource_id":null,"id":"s10","kind":"unknown","name":"",)"
      R"("name_term_id":null,"room_type_id":"rt1","sort":1,"status":"active","take_inverse":null,"template_id":"tp1",)"
      R"("traditional_name":null,"type_raw":null,"version":null},{"actions":[{"brightness":null,"current_temperature":null,)"
      R"("fan_speed_raw":null,"id":"a2","loop":{"address":null,"id":"l1","key":"","name":"Main light","name_term_id":"tn",)"
      R"("type_raw":null},"loop_id":"l1","mode_raw":null,"scene_id":"s2","setting_temperature":null,"sort":1,)"
      R"("status":"active","status_raw":null,"valve_raw":null,"version":null},{"brightness":null,"current_temperature":null,)"
      R"("fan_speed_raw":null,"id":"a3","loop":{"address":null,"id":"l2","key":"k\u0001","name":"Down \"light\"",)"
      R"("name_term_id":"","type_raw":null},"loop_id":"l2","mode_raw":null,"scene_id":"s2","setting_temperature":null,)"
      R"("sort":1,"status":"active","status_raw":null,"valve_raw":null,"version":null},{"brightness":null,)"
      R"("current_temperature":null,"fan_speed_raw":null,"id":"a1","loop":{"address":null,"id":"l1","key":"",)"
      R"("name":"Main light","name_term_id":"tn","type_raw":null},"loop_id":"l1","mode_raw":null,"scene_id":"s2",)"
      R"("setting_temperature":null,"sort":2,"status":"active","status_raw":null,"valve_raw":null,"version":null}],)"
      R"("alias":"","alias_term_id":null,"app_visible":null,"english_name":null,"group_address":null,"hotel_id":"h1",)"
      R"("icon_resource_id":null,"id":"s2","kind":"unknown","name":"","name_term_id":null,"room_type_id":"rt1",)"
      R"("sort":1,"status":"active","take_inverse":null,"template_id":"tp1","traditional_name":null,"type_raw":null,)"
      R"("version":null}],"template":{"code":"","hotel_id":"h1","id":"tp1","name":"","name_term_id":"","note":null,)"
      R"("revision":0,"room_type_id":"rt1","source":null,"status":"published","version":null}},"request_id":"request-0001"})" "\n";
  // The last query lists request_id before data and expects the same bytes as without the
  // parameter, so `fields` picks members but doesn't reorder them.
  for (const auto& [query, want] : {std::pair{"", zhCN}, {"?locale=en-US", enUS},
                                    {"?locale=en-US&fields=request_id,data", enUS}}) {
    SCOPED_TRACE(query);
    auto got = reply(query);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, want);
  }
}

// The virtual rooms put by one case stay for the following ones, so the order of the table
// matters. The last step retires the table itself and therefore has to come at the end.
TEST_F(ConfigReadsStoreTest, EffectiveRoom) {
  struct Case {
    std::string name;
    // Rows added before the request of this case. "[]" adds nothing and leaves what earlier cases
    // put: "another room's" relies on v1 from the case "one".
    std::string virtuals;
    // Either a room id, to which the loop appends "/effective", or a full path with a query,
    // recognized by its slash.
    std::string target;
    int status;
    std::string want;  // data, or the error code
  };
  // In the case "one" the effective room r2 comes from room_virtuals_room and the anchor r1 from
  // room_virtuals_primary_room. In the next case r1 is a member of v1, v2 and v3: v3 has the
  // latest id but is disabled, so v2 wins over v1 and both rooms become r3. r2 is a member of v1
  // alone and still gets v1 afterwards.
  const Case cases[] = {
      {"no virtual room", "[]", "r1", 200,
       R"({"room_id":"r1","effective_room_id":"r1","anchor_room_id":"r1","virtual_room_id":"","virtual":false,"member_room_ids":["r1"]})"},
      {"one", R"([{"id":"v1","room_virtuals_status":"enabled","room_virtuals_members":["r1","r2"],"room_virtuals_room":"r2","room_virtuals_primary_room":"r1"}])",
       "r1", 200,
       R"({"room_id":"r1","effective_room_id":"r2","anchor_room_id":"r1","virtual_room_id":"v1","virtual":true,"member_room_ids":["r1","r2"]})"},
      {"two, the later id wins",
       R"([{"id":"v2","room_virtuals_status":"enabled","room_virtuals_members":["r1","r3"],"room_virtuals_room":"r3","room_virtuals_primary_room":"r3"},
           {"id":"v3","room_virtuals_status":"disabled","room_virtuals_members":["r1"],"room_virtuals_room":"r2","room_virtuals_primary_room":"r2"}])",
       "r1", 200,
       R"({"room_id":"r1","effective_room_id":"r3","anchor_room_id":"r3","virtual_room_id":"v2","virtual":true,"member_room_ids":["r1","r3"]})"},
      {"another room's", "[]", "r2", 200,
       R"({"room_id":"r2","effective_room_id":"r2","anchor_room_id":"r1","virtual_room_id":"v1","virtual":true,"member_room_ids":["r1","r2"]})"},
      {"q misses", "[]", "r1/effective?q=nothing-like-it", 404, "ROOM_NOT_FOUND"},
      {"no room", "[]", "r9", 404, "ROOM_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Must(site_.Put("qeva_space_room_virtuals", c.virtuals));
    const std::string path = c.target.find('/') == std::string::npos ? c.target + "/effective" : c.target;
    auto [status, body] = Get("/api/qeva/v1/rooms/" + path);
    ASSERT_EQ(status, c.status) << json::serialize(body);
    // For a refusal `want` holds a bare error code, which isn't JSON, so it may be parsed only for
    // a 200.
    if (status == 200) {
      EXPECT_EQ(body.at("data"), json::parse(c.want));
    } else {
      EXPECT_EQ(body.at("error").at("code").as_string(), c.want);
    }
  }
  // Without the table the route can't know whether r1 belongs to a virtual room. It has to report
  // the failed read and must not answer as in the case without virtual rooms, where r1 stands for
  // itself.
  Must(Retire("qeva_space_room_virtuals"));
  auto [status, body] = Get("/api/qeva/v1/rooms/r1/effective");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body.at("error").at("code").as_string(), "QUERY_FAILED");
  EXPECT_EQ(body.at("error").at("message").as_string(), "读取虚拟房间关系失败");
}

// Six readers query while a writer keeps changing the loops of the same template. The test doesn't
// expect particular loops or totals, since these depend on timing; it checks what has to hold
// within a single reply at any moment.
TEST_F(ConfigReadsStoreTest, ReadsWhilePagesAreApplied) {
  PutPublished(site_);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The loop ends when the main thread sets `stop`, which is atomic because two threads use it.
    for (int round = 0; !stop; ++round) {
      std::vector<json::object> page;
      for (int i = 0; i < 20; ++i) {
        // The ids run from x0 to x299 and then repeat: round 14 writes x280 to x299, and round 15
        // starts again at x0. The first rounds thus add rows and the later ones rewrite them, so
        // both kinds of change happen under the readers while the table stays bounded.
        page.push_back({{"id", "x" + std::to_string((round * 20 + i) % 300)}, {"loop_templates_template", "tp1"},
                        {"loop_templates_sort", i}, {"loop_templates_status", "active"}, {"sync_version", 1}});
      }
      if (site_.Put("qeva_config_loop_templates", page)) break;
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; n < 10; ++n) {
        // Even readers take the paged list and odd ones the published configuration, three threads
        // of each kind with ten requests apiece.
        auto [status, body] = t % 2 == 0 ? Get("/api/qeva/v1/configuration/loop-templates?template_id=tp1&per_page=7")
                                         : Get("/api/qeva/v1/room-types/rt1/published-configuration");
        if (status != 200) {
          ADD_FAILURE() << json::serialize(body);
          ++failures;
          // An error reply has no "data", and reading it would throw. An exception that leaves a
          // thread function ends the whole program, so the reader skips the checks and goes on.
          continue;
        }
        if (t % 2 == 0) {
          const auto& meta = body.at("meta");
          // The total changes between replies, but within one reply the numbers must fit together.
          // The pages are the total divided by 7 and rounded up: 14 gives (14+6)/7 = 2 and 15
          // gives 21/7 = 3. A total and a row list taken from different states of the table could
          // break the count.
          if (meta.at("count").as_int64() != static_cast<int64_t>(body.at("data").as_array().size()) ||
              meta.at("total_pages").as_int64() != (meta.at("total").as_int64() + 6) / 7) {
            ADD_FAILURE() << json::serialize(meta) << " " << body.at("data").as_array().size();
            ++failures;
          }
        } else if (body.at("data").at("scenes").as_array().size() != 2) {
          ADD_FAILURE() << json::serialize(body).substr(0, 300);
          ++failures;
        }
      }
    });
  }
  // The readers are joined before `stop` is set, so the writer keeps working for as long as they
  // read. Both joins have to happen before the test returns, because the threads use its local
  // variables by reference.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace slot::localapi
