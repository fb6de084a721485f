/*
 * Checks the rules by which a user, acting through an app, may read, review or match mirrored
 * records. The fixture fills a fake mirror with a small site in which the user holds a different
 * role on each of three hotels. The tests hand records to a RequestReadAuthorizer and compare its
 * answers. Behind many of them lies a walk from the record over its scene, template, device or
 * room up to a hotel, then a look at the user's level there. An authorizer keeps some of what it
 * looks up, so tests that replace records or bindings build a new one afterwards.
 */
#include <gtest/gtest.h>

#include "localapi/authorizer.h"
#include "mini_site.h"

namespace slot::localapi {
namespace {

using testing::Binding;
using testing::FakeMirror;
using testing::Perm;
using testing::With;

// A fixed clock, so that the results do not depend on the day the tests run. The static keeps it
// alive for the authorizers that are given the reference.
const kiln::ManualClock& Clock() {
  static const kiln::ManualClock clock(kiln::Time::FromUnix(1767225600));
  return clock;
}

// MiniSite plus the records the read rules look at. u1 holds "rwc" on h1 and "reader" on h2, both
// reaching everything below, and "cfgonly" (config domain only) on h3. The app is "kivo" (c1).
class ReadRulesTest : public ::testing::Test {
 protected:
  // The mini site comes first because the rest builds on it: Add puts a row beside those already
  // there, while Set replaces the whole table. The bindings give u1 three kinds of hotel: h1 with
  // project, device and config levels, h2 with project and config but no device level, and h3 with
  // config alone.
  void SetUp() override {
    testing::FillMiniSite(m_);
    m_.Add("sys_auth_roles", {{"id", "cfgonly"}, {"roles_code", "CFG"}, {"roles_status", "active"}});
    m_.Add("sys_auth_role_permissions", Perm("p30", "cfgonly", "mc", "read_write_control"));
    m_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel", "h1", true), Binding("b2", "reader", "hotel", "h2", true),
                                   Binding("b3", "cfgonly", "hotel", "h3", true)});
    // The code is stored in upper case while the app asks as kivo, so the cases that rely on c1
    // also need a comparison that ignores case.
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "KIVO"}}, {{"id", "c2"}, {"catalog_code", "other"}},
                                {{"id", "c3"}, {"catalog_code", "zanto"}}});
    // A dictionary counts as deleted when its deletion field holds a time. An empty field (d_pub)
    // and a missing one (d_mine) both mean that it is still there.
    m_.Set("qeva_dictionaries",
           {{{"id", "d_pub"}, {"dictionaries_scope", "public"}, {"dictionaries_deleted_at", ""}},
            {{"id", "d_mine"}, {"dictionaries_scope", "app"}, {"dictionaries_app", "c1"}},
            {{"id", "d_theirs"}, {"dictionaries_scope", "app"}, {"dictionaries_app", "c2"}},
            {{"id", "d_gone"}, {"dictionaries_scope", "public"}, {"dictionaries_deleted_at", "2025-01-01 00:00:00.000Z"}},
            {{"id", "d_odd"}, {"dictionaries_scope", "private"}}});
    m_.Set("qeva_config_templates", {{{"id", "tpl1"}, {"templates_hotel", "h1"}},
                                     {{"id", "tpl2"}, {"templates_hotel", "h2"}},
                                     {{"id", "tpl3"}, {"templates_hotel", "h3"}},
                                     {{"id", "tpl_any"}, {"templates_hotel", ""}}});
    m_.Set("qeva_config_scenes", {{{"id", "sc1"}, {"scenes_hotel", "h1"}}, {{"id", "sc3"}, {"scenes_hotel", "h3"}}});
    // art_h1 and art_h3 lead from a resource to a readable and an unreadable hotel. The other
    // three have no hotel, written as an empty string or as null, so that only scope rows can
    // place them.
    m_.Set("qeva_device_artifacts",
           {{{"id", "art_h1"}, {"artifacts_hotel", "h1"}, {"artifacts_resource", "res_up"}},
            {{"id", "art_h3"}, {"artifacts_hotel", "h3"}, {"artifacts_resource", "res_up3"}},
            {{"id", "art_scoped"}, {"artifacts_hotel", ""}},
            {{"id", "art_bare"}, {"artifacts_hotel", Value()}},
            {{"id", "art_off"}, {"artifacts_hotel", ""}}});
    // as1 leads art_scoped over tpl2 to h2. as2 names h1, which u1 may read, but is disabled: if
    // the status were ignored, art_off would become readable.
    m_.Set("qeva_config_artifact_scopes",
           {{{"id", "as1"}, {"artifact_scopes_artifact", "art_scoped"}, {"artifact_scopes_status", "active"},
             {"artifact_scopes_kind", "template"}, {"artifact_scopes_template", "tpl2"}},
            {{"id", "as2"}, {"artifact_scopes_artifact", "art_off"}, {"artifact_scopes_status", "disabled"},
             {"artifact_scopes_kind", "hotel"}, {"artifact_scopes_hotel", "h1"}}});
    // dev_noroom has an active deployment that lacks a room, which makes the device unreadable.
    // dev_old has only a retired deployment and is treated like a device that was never deployed:
    // both go by the user's first hotel.
    m_.Set("qeva_device_deployments",
           {{{"id", "dp1"}, {"deployments_device", "dev_r1"}, {"deployments_status", "active"}, {"deployments_room", "r1"}},
            {{"id", "dp2"}, {"deployments_device", "dev_r2"}, {"deployments_status", "active"}, {"deployments_room", "r2"}},
            {{"id", "dp3"}, {"deployments_device", "dev_noroom"}, {"deployments_status", "active"}},
            {{"id", "dp4"}, {"deployments_device", "dev_old"}, {"deployments_status", "retired"},
             {"deployments_room", "r1"}}});
  }
  // Returns a new authorizer on each call. It caches lookups such as a device's active scope, so
  // one shared between cases could answer from records that a test has since replaced.
  RequestReadAuthorizer Authorizer(std::string_view app = "kivo", std::string user = "u1") {
    return RequestReadAuthorizer(m_, std::move(user), app, Clock());
  }
  FakeMirror m_;
};

// An empty module leaves the level to be chosen by the table, and a module given overrides that.
// Room r2 lies in h2, so it is readable by the table's own rule but not under device_domain, where
// u1 has no level at h2.
TEST_F(ReadRulesTest, CanRead) {
  struct Case {
    std::string_view name, table, module;
    RecordMap rec;
    bool want;
  };
  // The upgrade rows show the longest chain. res_up is named by art_h1 at h1 and is readable;
  // res_up3 is named by art_h3 at h3, where config alone is not enough. A temporary upgrade goes
  // by its owner instead. The upgrade flag counts as set for true, "1" and "true" but not for
  // "yes", which leaves res_plain an ordinary resource decided by the first hotel.
  const Case cases[] = {
      // The user's own authorization records, never another user's or the role tables.
      {"own user", "sys_auth_users", "", {{"id", "u1"}}, true},
      {"other user", "sys_auth_users", "", {{"id", "u2"}}, false},
      {"own binding", "sys_auth_user_roles", "", Binding("x", "rwc", "hotel", "h1"), true},
      {"other's binding", "sys_auth_user_roles", "", With(Binding("x", "rwc", "hotel", "h1"), "user_roles_user", "u2"),
       false},
      {"own app grant", "sys_auth_user_apps", "", {{"id", "ua"}, {"user_apps_user", "u1"}}, true},
      {"own login id", "sys_auth_login_ids", "", {{"id", "li"}, {"login_ids_user", "u1"}}, true},
      {"role", "sys_auth_roles", "", {{"id", "rwc"}}, false},
      {"permission module", "sys_auth_permission_modules", "", {{"id", "mp"}}, false},
      {"role permission", "sys_auth_role_permissions", "", {{"id", "p01"}}, false},
      // App catalogue: the current app's row only.
      {"own catalog row", "qeva_app_catalog", "", {{"id", "c1"}, {"catalog_code", "KIVO"}}, true},
      {"other catalog row", "qeva_app_catalog", "", {{"id", "c2"}, {"catalog_code", "other"}}, false},
      // Dictionaries and values.
      {"public dictionary", "qeva_dictionaries", "", {{"id", "d_pub"}, {"dictionaries_scope", "public"}}, true},
      {"own app dictionary", "qeva_dictionaries", "", {{"id", "d"}, {"dictionaries_scope", "app"}, {"dictionaries_app", "c1"}},
       true},
      {"other app dictionary", "qeva_dictionaries", "",
       {{"id", "d"}, {"dictionaries_scope", "app"}, {"dictionaries_app", "c2"}}, false},
      {"deleted dictionary", "qeva_dictionaries", "",
       {{"id", "d"}, {"dictionaries_scope", "public"}, {"dictionaries_deleted_at", "2025-01-01 00:00:00.000Z"}}, false},
      {"dictionary of another scope", "qeva_dictionaries", "", {{"id", "d"}, {"dictionaries_scope", "private"}}, false},
      {"value of public", "qeva_dictionary_values", "", {{"id", "v"}, {"dictionary_values_dictionary", "d_pub"}}, true},
      {"value of own app", "qeva_dictionary_values", "", {{"id", "v"}, {"dictionary_values_dictionary", "d_mine"}}, true},
      {"deleted value of public", "qeva_dictionary_values", "",
       {{"id", "v"}, {"dictionary_values_dictionary", "d_pub"}, {"dictionary_values_deleted_at", "2025-01-01"}}, false},
      {"value of other app", "qeva_dictionary_values", "", {{"id", "v"}, {"dictionary_values_dictionary", "d_theirs"}},
       false},
      {"value of deleted", "qeva_dictionary_values", "", {{"id", "v"}, {"dictionary_values_dictionary", "d_gone"}}, false},
      {"value of missing", "qeva_dictionary_values", "", {{"id", "v"}, {"dictionary_values_dictionary", "d_none"}}, false},
      {"term", "qeva_i18n_terms", "", {{"id", "t"}}, true},
      // Upgrade resources.
      {"temporary upgrade, owner", "qeva_resource_library", "",
       {{"id", "r"}, {"resources_upgrade", true}, {"resources_temporary", "1"}, {"resources_owner", "u1"}}, true},
      {"temporary upgrade, not owner", "qeva_resource_library", "",
       {{"id", "r"}, {"resources_upgrade", "1"}, {"resources_temporary", true}, {"resources_owner", "u2"}}, false},
      {"upgrade via readable artifact", "qeva_resource_library", "", {{"id", "res_up"}, {"resources_upgrade", true}},
       true},
      {"upgrade via unreadable artifact", "qeva_resource_library", "", {{"id", "res_up3"}, {"resources_upgrade", true}},
       false},
      {"upgrade without artifacts", "qeva_resource_library", "", {{"id", "res_lone"}, {"resources_upgrade", "true"}},
       false},
      {"plain resource: first hotel", "qeva_resource_library", "", {{"id", "res_plain"}, {"resources_upgrade", "yes"}},
       true},
      // Artifacts.
      {"artifact at h1", "qeva_device_artifacts", "", {{"id", "art_h1"}, {"artifacts_hotel", "h1"}}, true},
      {"artifact at h2, read in both modules", "qeva_device_artifacts", "", {{"id", "a"}, {"artifacts_hotel", "h2"}},
       true},
      {"artifact at h3, config only", "qeva_device_artifacts", "", {{"id", "a"}, {"artifacts_hotel", "h3"}}, false},
      {"artifact via active scope", "qeva_device_artifacts", "", {{"id", "art_scoped"}, {"artifacts_hotel", ""}}, true},
      {"artifact without scopes", "qeva_device_artifacts", "", {{"id", "art_bare"}, {"artifacts_hotel", Value()}}, false},
      {"artifact with an inactive scope", "qeva_device_artifacts", "", {{"id", "art_off"}}, false},
      // Configuration through their templates and scenes.
      {"scene action at h1", "qeva_config_scene_actions", "", {{"id", "x"}, {"scene_actions_scene", "sc1"}}, true},
      {"scene action at h3: no project level", "qeva_config_scene_actions", "",
       {{"id", "x"}, {"scene_actions_scene", "sc3"}}, false},
      {"scene action with missing scene: first hotel", "qeva_config_scene_actions", "",
       {{"id", "x"}, {"scene_actions_scene", "sc_gone"}}, true},
      {"channel of tpl2 (read)", "qeva_config_channels", "", {{"id", "x"}, {"channels_template", "tpl2"}}, true},
      {"template at h3", "qeva_config_templates", "", {{"id", "tpl3"}, {"templates_hotel", "h3"}}, false},
      // Devices by their active deployment.
      {"tree binding in r1", "qeva_device_tree_bindings", "", {{"id", "x"}, {"tree_bindings_device", "dev_r1"}}, true},
      {"tree binding in r2: no device level", "qeva_device_tree_bindings", "",
       {{"id", "x"}, {"tree_bindings_device", "dev_r2"}}, false},
      {"device deployed without a room", "qeva_device_network_devices", "", {{"id", "dev_noroom"}}, false},
      {"device never deployed: first hotel", "qeva_device_network_devices", "", {{"id", "dev_new"}}, true},
      {"device whose deployment ended: first hotel", "qeva_device_lifecycle_events", "",
       {{"id", "x"}, {"lifecycle_events_device", "dev_old"}}, true},
      // Space tables.
      {"room r2", "qeva_space_rooms", "", {{"id", "r2"}}, true},
      {"room r2 under device domain", "qeva_space_rooms", "device_domain", {{"id", "r2"}}, false},
      {"room type at h1", "qeva_space_room_types", "", {{"id", "rt1"}, {"room_types_hotel", "h1"}}, true},
      {"room type at h3", "qeva_space_room_types", "", {{"id", "rtx"}, {"room_types_hotel", "h3"}}, false},
      {"hotel h3", "qeva_space_hotels", "", {{"id", "h3"}}, false},
      {"room whose floor is missing", "qeva_space_rooms", "", {{"id", "r_lost"}}, false},
      // Records without a place.
      {"unscoped user-domain record", "qeva_misc", "user_domain", {{"id", "x"}}, false},
      {"unscoped sys record", "sys_ops_logs", "", {{"id", "x"}}, false},
      {"unscoped project record", "qeva_misc", "", {{"id", "x"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authz = Authorizer();
    EXPECT_EQ(authz.canRead(c.table, c.module, c.rec), c.want);
  }
}

// Only the field that names the owner decides; any other field ending in "_user" is ignored, and
// a record without the owner field is unreadable.
TEST_F(ReadRulesTest, OwnershipByOwnerFieldOnly) {
  struct Case {
    std::string_view name, table;
    RecordMap rec;
    bool want;
  };
  // In the rows with two such fields, the other name sorts before the owner field. Taking the
  // first name that ends in "_user" would therefore give the opposite answer in each of them.
  const Case cases[] = {
      {"binding of u2 approved by u1", "sys_auth_user_roles",
       With(With(Binding("x", "rwc", "hotel", "h1"), "user_roles_user", "u2"), "approved_by_user", "u1"), false},
      {"app grant of u2 created by u1", "sys_auth_user_apps",
       {{"id", "x"}, {"aaa_user", "u1"}, {"user_apps_user", "u2"}}, false},
      {"login id without owner field", "sys_auth_login_ids", {{"id", "x"}, {"creator_user", "u1"}}, false},
      {"login id of u1 with another _user field", "sys_auth_login_ids",
       {{"id", "x"}, {"a_user", "u2"}, {"login_ids_user", "u1"}}, true},
      {"app grant with null owner", "sys_auth_user_apps", {{"id", "x"}, {"user_apps_user", Value()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authz = Authorizer();
    EXPECT_EQ(authz.canRead(c.table, "", c.rec), c.want);
  }
}

// With no place to go by, a record is judged at one hotel, the first at which the user has a
// project level. The level needed there comes from the module or, when that is empty, from the
// table, which for qeva_device_things means the device level.
TEST_F(ReadRulesTest, UnscopedRecordsGoByTheFirstProjectHotel) {
  const RecordMap rec{{"id", "x"}};
  m_.Add("sys_auth_roles", {{"id", "devonly"}, {"roles_code", "DEV"}, {"roles_status", "active"}});
  m_.Add("sys_auth_role_permissions", Perm("p40", "devonly", "md", "read"));
  {
    SCOPED_TRACE("project at h1 and h2, device at h2 only");
    m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel", "h1"), Binding("b2", "rwc", "hotel", "h2")});
    auto authz = Authorizer();
    // h1 is the first project hotel, and reader has no device level there. The device level at h2
    // does not help, since the rule does not move on to a second hotel.
    EXPECT_FALSE(authz.canRead("qeva_device_things", "", rec));
    EXPECT_TRUE(authz.canRead("qeva_device_things", "project_domain", rec));
  }
  {
    SCOPED_TRACE("device at h1 as well");
    m_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel", "h1"), Binding("b2", "rwc", "hotel", "h2")});
    auto authz = Authorizer();
    EXPECT_TRUE(authz.canRead("qeva_device_things", "", rec));
  }
  {
    SCOPED_TRACE("device level without project level decides nothing");
    m_.Set("sys_auth_user_roles", {Binding("b1", "devonly", "hotel", "h1")});
    auto authz = Authorizer();
    // Without a project level there is no first hotel to judge at, so the device level at h1
    // cannot help.
    EXPECT_FALSE(authz.canRead("qeva_device_things", "", rec));
  }
}

// Two answers are not a hotel. An empty string means that the record has no place, as for a
// template without hotel. The text "<nil>" means that the chain ends early, as when a floor or
// building is missing. They must stay apart, because a record with no place may still be readable
// through the user's first hotel.
TEST_F(ReadRulesTest, HotelFor) {
  m_.Add("qeva_space_rooms", {{"id", "r_lost"}, {"rooms_floor", "f_gone"}});
  m_.Add("qeva_space_floors", {{"id", "f_nob"}, {"floors_building", "b_gone"}});
  struct Case {
    std::string_view name, table;
    RecordMap rec;
    std::string_view want;
  };
  // The walk takes as many steps as the table needs. The tree binding names dev_r1, whose active
  // deployment dp1 gives room r1, which lies in h1. The loop template goes to tpl2 and from there
  // to h2.
  const Case cases[] = {
      {"hotel", "qeva_space_hotels", {{"id", "h2"}}, "h2"},
      {"floor", "qeva_space_floors", {{"id", "f1"}, {"floors_building", "b1"}}, "h1"},
      {"floor without building", "qeva_space_floors", {{"id", "f_nob"}, {"floors_building", "b_gone"}}, "<nil>"},
      {"room", "qeva_space_rooms", {{"id", "r2"}, {"rooms_floor", "f2"}}, "h2"},
      {"room whose floor is missing", "qeva_space_rooms", {{"id", "r_lost"}, {"rooms_floor", "f_gone"}}, "<nil>"},
      {"area", "qeva_space_areas", {{"id", "a1"}, {"areas_room", "r1"}}, "h1"},
      {"deployment", "qeva_device_deployments", {{"id", "dp"}, {"deployments_room", "r1"}}, "h1"},
      {"deployment without room", "qeva_device_deployments", {{"id", "dp"}}, "<nil>"},
      {"building", "qeva_space_buildings", {{"id", "b2"}, {"buildings_hotel", "h2"}}, "h2"},
      {"template without hotel", "qeva_config_templates", {{"id", "t"}, {"templates_hotel", ""}}, ""},
      {"loop template via template", "qeva_config_loop_templates", {{"id", "lt"}, {"loop_templates_template", "tpl2"}},
       "h2"},
      {"tree binding via device room", "qeva_device_tree_bindings", {{"id", "tb"}, {"tree_bindings_device", "dev_r1"}},
       "h1"},
      {"artifact scope via template", "qeva_config_artifact_scopes",
       {{"id", "s"}, {"artifact_scopes_kind", "template"}, {"artifact_scopes_template", "tpl1"}}, "h1"},
      {"table without a place", "qeva_misc", {{"id", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authz = Authorizer();
    EXPECT_EQ(authz.hotelFor(c.table, &c.rec), c.want);
  }
  auto authz = Authorizer();
  // A null record is allowed and gives the empty answer, even for the hotels table, where the
  // record's own id would be the hotel.
  EXPECT_EQ(authz.hotelFor("qeva_space_hotels", nullptr), "");
}

// This asks only whether a record belongs at a hotel. A template with an empty or missing hotel
// belongs at every one tried. An artifact is stricter: with a disabled scope alone it does not
// match even the hotel that the scope names.
TEST_F(ReadRulesTest, ConfigurationMatchesHotel) {
  struct Case {
    std::string_view name, resource;
    RecordMap rec;
    std::string_view hotel;
    bool want;
  };
  // art_scoped is given by its id alone, so its match at h2 comes from the stored scope as1 over
  // tpl2. In the last row the record names h1 and is asked about h2: an unknown resource name
  // matches regardless.
  const Case cases[] = {
      {"resources match every hotel", "resources", {{"id", "x"}}, "h3", true},
      {"template of h1 at h1", "templates", {{"id", "tpl1"}, {"templates_hotel", "h1"}}, "h1", true},
      {"template of h1 at h2", "templates", {{"id", "tpl1"}, {"templates_hotel", "h1"}}, "h2", false},
      {"template without hotel at h1", "templates", {{"id", "t"}, {"templates_hotel", ""}}, "h1", true},
      {"template without hotel at h3", "templates", {{"id", "t"}}, "h3", true},
      {"channel via template", "channels", {{"id", "c"}, {"channels_template", "tpl2"}}, "h2", true},
      {"artifact through its active scope", "artifacts", {{"id", "art_scoped"}}, "h2", true},
      {"artifact, another hotel", "artifacts", {{"id", "art_scoped"}}, "h1", false},
      {"artifact with an inactive scope only", "artifacts", {{"id", "art_off"}}, "h1", false},
      {"unknown resource", "planets", {{"id", "x"}, {"templates_hotel", "h1"}}, "h2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authz = Authorizer();
    EXPECT_EQ(authz.configurationMatchesHotel(c.resource, c.rec, c.hotel), c.want);
  }
}

TEST_F(ReadRulesTest, DeviceScopesAreCachedWhenFound) {
  auto authz = Authorizer();
  m_.ResetCounters();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(authz.activeDeviceScope("dev_r1").id, "r1");
    EXPECT_TRUE(authz.activeDeviceScope("dev_new").empty());
  }
  // An active deployment without a room is a found scope whose id is "<nil>". If it came back
  // empty, the device would pass for one that was never deployed and become readable through the
  // first hotel.
  EXPECT_EQ(authz.activeDeviceScope("dev_noroom").id, "<nil>");
  // dev_r1 once, dev_new on every call (nothing found is not cached), dev_noroom once.
  EXPECT_EQ(m_.lists["qeva_device_deployments"], 5);
}

// The code is matched without regard to case, so kivo finds the row stored as KIVO. A code that
// has no row gives an empty id, not an error.
TEST_F(ReadRulesTest, AppID) {
  EXPECT_EQ(Authorizer("kivo").appID(), "c1");
  EXPECT_EQ(Authorizer("nobody").appID(), "");
  // The app code is not settled from the manifest here.
  m_.SetManifestAppCode("kivo");
  EXPECT_EQ(Authorizer("").appID(), "");
}

// The bindings that cover a place must all be admin ones, so a reader binding beside the admin one
// at h1 takes the right away. A root group request has no place to cover, and there an admin
// binding elsewhere, such as on room r2, is enough.
TEST_F(ReadRulesTest, ReviewPredicates) {
  struct Case {
    std::string_view name;
    std::vector<RecordMap> bindings;
    std::string_view kind, id;
    bool want;
  };
  // The last argument of Binding extends it below its own place: admin at h1 then covers room r1,
  // and admin on gA covers the nested gA2. The row with admin at h2 and rwc at h1 shows that the
  // role must be held at the place asked about.
  const Case cases[] = {
      {"admin at h1 reviews h1", {Binding("b1", "admin", "hotel", "h1", true)}, "hotel", "h1", true},
      {"admin at h1 reviews its room", {Binding("b1", "admin", "hotel", "h1", true)}, "room", "r1", true},
      {"admin at h1 not h2", {Binding("b1", "admin", "hotel", "h1", true)}, "hotel", "h2", false},
      {"rwc without admin role", {Binding("b1", "rwc", "hotel", "h1", true)}, "hotel", "h1", false},
      {"admin and a reader both covering",
       {Binding("b1", "admin", "hotel", "h1", true), Binding("b2", "reader", "hotel", "h1")}, "hotel", "h1", false},
      {"admin elsewhere, rwc here",
       {Binding("b1", "admin", "hotel", "h2"), Binding("b2", "rwc", "hotel", "h1")}, "hotel", "h1", false},
      {"root group request with admin anywhere", {Binding("b1", "admin", "room", "r2")}, "root_group_request", "", true},
      {"root group request without admin", {Binding("b1", "rwc", "hotel", "h1")}, "root_group_request", "", false},
      {"admin group binding reviews the nested group",
       {Binding("b1", "admin", "hotel_group", "gA", true)}, "hotel_group", "gA2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_.Set("sys_auth_user_roles", c.bindings);
    auto authz = Authorizer("zanto");
    EXPECT_EQ(authz.canReviewSpace(c.kind, c.id), c.want);
  }
}

// A space result has a rule of its own, since a user-domain record without a place is otherwise
// refused. It must name the calling app; then either the user's level at its hotel or the root
// group rule decides.
TEST_F(ReadRulesTest, SpaceResults) {
  // The kind, action and actor already fit the root group rule. A case can break one of them with
  // With and know that this field caused the refusal.
  auto result = [](std::string app, std::string scope, std::string target) {
    return RecordMap{{"id", "sr"},
                     {"space_results_app", app},
                     {"space_results_scope", scope},
                     {"space_results_scope_target", target},
                     {"space_results_kind", "hotel-groups"},
                     {"space_results_action", "create"},
                     {"space_results_actor", "u1"}};
  };
  struct Case {
    std::string_view name, app;
    std::vector<RecordMap> bindings;
    RecordMap rec;
    bool want;
  };
  // Case is ignored for the caller, so ZANTO reads a result of zanto, but the stored app must
  // match exactly and Zanto is refused. A root group creation has no hotel to check: u1 must be
  // the actor and hold an admin binding somewhere, here at h3, and the result needs a target and
  // the kind hotel-groups.
  const Case cases[] = {
      {"hotel result with project level", "ZANTO", {Binding("b1", "reader", "hotel", "h1")},
       result("zanto", "hotel", "h1"), true},
      {"hotel result without level", "zanto", {Binding("b1", "reader", "hotel", "h1")}, result("zanto", "hotel", "h2"),
       false},
      {"another app's result", "zanto", {Binding("b1", "rwc", "hotel", "h1")}, result("kivo", "hotel", "h1"), false},
      {"result app in other case", "zanto", {Binding("b1", "rwc", "hotel", "h1")}, result("Zanto", "hotel", "h1"),
       false},
      {"caller is not the partner", "kivo", {Binding("b1", "rwc", "hotel", "h1")}, result("zanto", "hotel", "h1"),
       false},
      {"root group creation by the admin actor", "zanto", {Binding("b1", "admin", "hotel", "h3")},
       result("zanto", "root_group_creation", "req1"), true},
      {"root group creation, actor without admin", "zanto", {Binding("b1", "rwc", "hotel", "h1")},
       result("zanto", "root_group_creation", "req1"), false},
      {"root group creation of another actor", "zanto", {Binding("b1", "admin", "hotel", "h3")},
       With(result("zanto", "root_group_creation", "req1"), "space_results_actor", "u2"), false},
      {"root group creation without target", "zanto", {Binding("b1", "admin", "hotel", "h3")},
       result("zanto", "root_group_creation", ""), false},
      {"root group creation of another kind", "zanto", {Binding("b1", "admin", "hotel", "h3")},
       With(result("zanto", "root_group_creation", "req1"), "space_results_kind", "hotels"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_.Set("sys_auth_user_roles", c.bindings);
    auto authz = Authorizer(c.app);
    EXPECT_EQ(authz.canRead("sys_ops_space_results", "user_domain", c.rec), c.want);
  }
}

// With no manifest and no app given, the app's code and the row's code are both empty. They must
// not count as equal, or an app without a known code could read row c0.
TEST_F(ReadRulesTest, CatalogRowWithUnreadableManifest) {
  m_.SetManifestAppCode(std::nullopt);
  auto authz = Authorizer("");
  EXPECT_FALSE(authz.canRead("qeva_app_catalog", "", {{"id", "c0"}, {"catalog_code", ""}}));
  m_.SetManifestAppCode("kivo");
  // A new authorizer starts without anything the first one settled. It takes kivo from the
  // manifest, although the app passed in is still empty.
  auto settled = Authorizer("");
  EXPECT_TRUE(settled.canRead("qeva_app_catalog", "", {{"id", "c1"}, {"catalog_code", "KIVO"}}));
}

}  // namespace
}  // namespace slot::localapi
