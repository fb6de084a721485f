/*
 * Pins down how RequestReadAuthorizer works out a user's level for a module at a place. The plain
 * functions come first: ranks, the module of a table, truth values, archived records and the
 * validity of a binding. The fixture tests then combine them over a FakeMirror: bindings are
 * matched against the path of a place, the role gives the level, and the app's hotel restriction
 * can cancel it. An authorizer remembers what it has read for one request, so tests put their rows
 * in place first or build a new one after a change.
 */
#include "localapi/authorizer.h"

#include <gtest/gtest.h>

#include "kiln/db/value.h"
#include "mini_site.h"

namespace slot::localapi {
namespace {

using testing::Binding;
using testing::FakeMirror;
using testing::Perm;
using testing::With;

// 2026-01-01T00:00:00Z
const kiln::ManualClock& Clock() {
  static const kiln::ManualClock clock(kiln::Time::FromUnix(1767225600));
  return clock;
}

class AuthorizerTest : public ::testing::Test {
 protected:
  // Each test starts from the same small site: hotel h1 in group gA, h2 in its nested group gA2,
  // h3 outside both, and h9 with a group that has no record.
  void SetUp() override { testing::FillMiniSite(mirror_); }
  // Returns a fresh authorizer for u1 with nothing read yet. With an empty app argument the app
  // code comes from the manifest instead.
  RequestReadAuthorizer Authorizer(std::string_view app = "") { return RequestReadAuthorizer(mirror_, "u1", app, Clock()); }
  FakeMirror mirror_;
};

TEST(AuthorizerRank, Table) {
  struct Case {
    std::string_view level;
    int want;
  };
  // Levels match exactly, and an unknown text ranks 0 like "none". A misspelt or differently cased
  // level such as "READ" therefore gives no access.
  const Case cases[] = {{"none", 0}, {"read", 1}, {"read_control", 2}, {"read_write_control", 3},
                        {"", 0},     {"READ", 0}, {"admin", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(rank(c.level), c.want);
  }
}

TEST(AuthorizerModuleFor, Table) {
  struct Case {
    std::string_view table, want;
  };
  // The table prefix decides, with "qeva_device_artifacts" as an exception: it belongs to
  // config_domain, not device_domain. "qeva_device" lacks the underscore that ends the prefix and
  // falls to project_domain, as other unmatched names do.
  const Case cases[] = {
      {"qeva_device_network_devices", "device_domain"}, {"qeva_device_artifacts", "config_domain"},
      {"qeva_config_scenes", "config_domain"},          {"qeva_resource_library", "config_domain"},
      {"sys_auth_roles", "user_domain"},                {"sys_ops_space_results", "project_domain"},
      {"qeva_space_rooms", "project_domain"},           {"qeva_device", "project_domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(moduleFor(c.table), c.want);
  }
}

TEST(AuthorizerTruth, Table) {
  struct Case {
    std::optional<Value> v;
    bool want;
  };
  // Texts "1" and "true" in upper or lower case, the integer 1 and a real true count. Anything
  // else is false, including "yes" and a number such as 2.5.
  const Case cases[] = {{Value("1"), true},   {Value("true"), true},  {Value("TRUE"), true}, {Value(int64_t{1}), true},
                        {Value(true), true},  {Value("yes"), false},  {Value("0"), false},   {Value(false), false},
                        {Value(2.5), false},  {Value(), false},       {std::nullopt, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // An absent field is passed as nullptr and a null field as a pointer to an empty Value. Both
    // must be accepted and give false.
    EXPECT_EQ(truth(cases[i].v ? &*cases[i].v : nullptr), cases[i].want);
  }
}

TEST(AuthorizerStoreArchived, Table) {
  struct Case {
    std::string_view name;
    RecordMap rec;
    bool want;
  };
  // A deletion time can be unset in several forms: null, empty text, the year 0001 as text or a
  // default DateTime. None of them may count as deleted; a real date does.
  const Case cases[] = {
      {"plain", {{"id", "x"}, {"hotels_status", "active"}}, false},
      {"archived status", {{"id", "x"}, {"hotels_status", "archived"}}, true},
      {"null deleted_at", {{"id", "x"}, {"values_deleted_at", Value()}}, false},
      {"empty deleted_at", {{"id", "x"}, {"values_deleted_at", ""}}, false},
      {"zero deleted_at", {{"id", "x"}, {"values_deleted_at", "0001-01-01 00:00:00.000Z"}}, false},
      {"unset date", {{"id", "x"}, {"values_deleted_at", kiln::db::DateTime{}}}, false},
      {"deleted", {{"id", "x"}, {"values_deleted_at", "2025-01-01 00:00:00.000Z"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storeArchived(c.rec), c.want);
  }
}

TEST(AuthorizerBindingActive, Table) {
  // The bounds below are set around this moment, 2026-01-01T00:00:00Z, down to one millisecond on
  // either side.
  const kiln::Time now = Clock().Now();
  struct Case {
    std::string_view name;
    Value from, to;
    bool want;
  };
  // An unset bound does not limit, and both bounds are inclusive, so a time equal to "now" is
  // still active. A bound that cannot be read as a time, such as "tomorrow" or a bare date, makes
  // the binding inactive instead of unlimited. 1767225599 is one second before now and has
  // expired.
  const Case cases[] = {
      {"unset", "", "", true},
      {"nil", Value(), Value(), true},
      {"zero dates", "0001-01-01 00:00:00.000Z", "0001-01-01 00:00:00.000Z", true},
      {"to in the past", "", "2025-12-31T23:59:59Z", false},
      {"from in the future", "2026-01-01T00:00:01Z", "", false},
      {"inside", "2025-01-01T00:00:00Z", "2026-06-01T00:00:00.5+08:00", true},
      {"exactly at to", "", "2026-01-01T00:00:00Z", true},
      {"exactly at from", "2026-01-01T00:00:00Z", "", true},
      {"framework form past", "", "2025-12-31 23:59:59.999Z", false},
      {"framework form future", "", "2026-01-01 00:00:00.001Z", true},
      {"date value", "", kiln::db::DateTime::From(kiln::Time::FromUnix(1767225599)), false},
      {"unset date value", kiln::db::DateTime{}, kiln::db::DateTime{}, true},
      {"garbage", "", "tomorrow", false},
      {"date only", "", "2027-01-01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordMap b = Binding("x", "rwc", "hotel", "h1");
    // insert_or_assign makes the case's value win whether or not Binding has already set the key;
    // a plain insert would keep the old one.
    b.insert_or_assign("user_roles_valid_from", c.from);
    b.insert_or_assign("user_roles_valid_to", c.to);
    EXPECT_EQ(bindingActive(b, now), c.want);
  }
}

// Gives the level that u1 holds for one module at one place. Of the bindings that reach the place
// the lowest level counts, so an extra binding can take rights away: read_write_control and read
// at h1 give read.
TEST_F(AuthorizerTest, EffectiveLevels) {
  struct Case {
    std::string_view name;
    std::vector<RecordMap> bindings;
    std::string_view kind, id, module, want;
  };
  // A binding covers its own place, and with children also what lies below it: gA reaches the
  // nested gA2, its hotel h2 and room r2. Nothing passes upwards, so a building never gives its
  // hotel and a room never its floor. Inactive, expired, foreign or roleless bindings count as if
  // they were not there, and an unknown kind of scope or place gives "none".
  const Case cases[] = {
      {"two bindings at a hotel: the lower wins",
       {Binding("b1", "rwc", "hotel", "h1"), Binding("b2", "reader", "hotel", "h1")}, "hotel", "h1", "project_domain",
       "read"},
      {"role without a row for the module", {Binding("b1", "reader", "hotel", "h1")}, "hotel", "h1", "device_domain",
       "none"},
      {"building without children: the building", {Binding("b1", "rwc", "building", "b1")}, "building", "b1",
       "project_domain", "read_write_control"},
      {"building without children: no floor", {Binding("b1", "rwc", "building", "b1")}, "floor", "f1",
       "project_domain", "none"},
      {"building with children: floor", {Binding("b1", "rwc", "building", "b1", true)}, "floor", "f1",
       "project_domain", "read_write_control"},
      {"building with children: area", {Binding("b1", "rwc", "building", "b1", true)}, "area", "a1", "config_domain",
       "read_write_control"},
      {"building with children: never its hotel", {Binding("b1", "rwc", "building", "b1", true)}, "hotel", "h1",
       "project_domain", "none"},
      {"group with children: nested group's hotel", {Binding("b1", "reader", "hotel_group", "gA", true)}, "hotel", "h2",
       "project_domain", "read"},
      {"group with children: nested group's room", {Binding("b1", "reader", "hotel_group", "gA", true)}, "room", "r2",
       "project_domain", "read"},
      {"group with children: nested group", {Binding("b1", "reader", "hotel_group", "gA", true)}, "hotel_group", "gA2",
       "project_domain", "read"},
      {"group with children: not another group", {Binding("b1", "reader", "hotel_group", "gA", true)}, "hotel", "h3",
       "project_domain", "none"},
      {"group without children: the group itself", {Binding("b1", "reader", "hotel_group", "gA")}, "hotel_group", "gA",
       "project_domain", "read"},
      {"group without children: not its hotels", {Binding("b1", "reader", "hotel_group", "gA")}, "hotel", "h1",
       "project_domain", "none"},
      {"nested group binding never reaches up", {Binding("b1", "rwc", "hotel_group", "gA2", true)}, "hotel_group", "gA",
       "project_domain", "none"},
      {"room binding never reaches its floor", {Binding("b1", "rwc", "room", "r1", true)}, "floor", "f1",
       "project_domain", "none"},
      {"room type binding: the room type", {Binding("b1", "rwc", "room_type", "rt1", true)}, "room_type", "rt1",
       "project_domain", "read_write_control"},
      {"room type binding: not its hotel", {Binding("b1", "rwc", "room_type", "rt1", true)}, "hotel", "h1",
       "project_domain", "none"},
      {"scope that names no kind", {Binding("b1", "rwc", "planet", "h1", true)}, "hotel", "h1", "project_domain",
       "none"},
      {"hotel whose group is missing", {Binding("b1", "rwc", "hotel", "h9")}, "hotel", "h9", "project_domain", "none"},
      {"inactive binding", {With(Binding("b1", "rwc", "hotel", "h1"), "user_roles_status", "disabled")}, "hotel", "h1",
       "project_domain", "none"},
      {"inactive role", {Binding("b1", "off", "hotel", "h1")}, "hotel", "h1", "project_domain", "none"},
      {"missing role", {Binding("b1", "ghost", "hotel", "h1")}, "hotel", "h1", "project_domain", "none"},
      {"expired binding", {With(Binding("b1", "rwc", "hotel", "h1"), "user_roles_valid_to", "2025-01-01T00:00:00Z")},
       "hotel", "h1", "project_domain", "none"},
      {"another user's binding", {With(Binding("b1", "rwc", "hotel", "h1"), "user_roles_user", "u2")}, "hotel", "h1",
       "project_domain", "none"},
      {"unknown kind of place", {Binding("b1", "rwc", "hotel", "h1", true)}, "planet", "h1", "project_domain", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bindings are replaced before the authorizer is built, so no case can see the rows of the
    // one before.
    mirror_.Set("sys_auth_user_roles", c.bindings);
    auto authz = Authorizer();
    EXPECT_EQ(authz.effectiveLevel(c.kind, c.id, c.module), c.want);
  }
}

TEST_F(AuthorizerTest, BrokenChainsGiveNone) {
  // A cycle of groups, and a room whose floor is gone.
  mirror_.Add("qeva_space_hotel_groups", {{"id", "gC1"}, {"hotel_groups_parent", "gC2"}});
  mirror_.Add("qeva_space_hotel_groups", {{"id", "gC2"}, {"hotel_groups_parent", "gC1"}});
  mirror_.Add("qeva_space_hotels", {{"id", "hc"}, {"hotels_group", "gC1"}});
  mirror_.Add("qeva_space_rooms", {{"id", "r_lost"}, {"rooms_floor", "f_gone"}});
  // Each place is bound directly and with full rights. The result is still "none", because a level
  // is given only where the chain of parents can be followed to its end.
  mirror_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel", "hc"), Binding("b2", "rwc", "room", "r_lost"),
                                      Binding("b3", "rwc", "hotel_group", "gC1", true)});
  auto authz = Authorizer();
  EXPECT_EQ(authz.effectiveLevel("hotel", "hc", "project_domain"), "none");
  EXPECT_EQ(authz.effectiveLevel("hotel_group", "gC1", "project_domain"), "none");
  EXPECT_EQ(authz.effectiveLevel("room", "r_lost", "project_domain"), "none");
  // The broken chain is reported through ok, which callers must look at before using path or
  // groups.
  EXPECT_FALSE(authz.scopePath("room", "r_lost").ok);
  EXPECT_FALSE(authz.scopePath("hotel", "hc").ok);
}

// path maps each kind of place to an id, from the place itself up to its hotel; the groups above
// are kept apart as a set, because there may be several levels of the same kind.
TEST_F(AuthorizerTest, ScopePathShapes) {
  auto authz = Authorizer();
  // The place asked for is area a1. Its path runs through room r1, floor f1 and building b1 to
  // hotel h1, and the group of that hotel ends up in groups.
  const ScopePath room = authz.scopePath("area", "a1");
  ASSERT_TRUE(room.ok);
  EXPECT_EQ(room.path, (std::map<std::string, std::string, std::less<>>{
                           {"area", "a1"}, {"room", "r1"}, {"floor", "f1"}, {"building", "b1"}, {"hotel", "h1"}}));
  EXPECT_EQ(room.groups, (std::set<std::string, std::less<>>{"gA"}));
  // A group has no hotel above it, so path must not hold one. groups contains gA2 itself together
  // with its parent gA, which is how a binding on gA with children reaches it.
  const ScopePath group = authz.scopePath("hotel_group", "gA2");
  ASSERT_TRUE(group.ok);
  EXPECT_EQ(group.path.count("hotel"), 0u);
  EXPECT_EQ(group.groups, (std::set<std::string, std::less<>>{"gA", "gA2"}));
  // A room type hangs directly below its hotel, so no floor or building appears in between.
  const ScopePath rt = authz.scopePath("room_type", "rt1");
  EXPECT_EQ(rt.path, (std::map<std::string, std::string, std::less<>>{{"room_type", "rt1"}, {"hotel", "h1"}}));
}

TEST_F(AuthorizerTest, PermissionRows) {
  // p20 and p21 are both active rows of role "dup" for the project module: the first one decides,
  // even though its module record is not active. p22 is inactive, p23 names no module.
  mirror_.Add("sys_auth_permission_modules",
              {{"id", "mp_old"}, {"permission_modules_code", "project_domain"}, {"permission_modules_status", "disabled"}});
  mirror_.Add("sys_auth_roles", {{"id", "dup"}, {"roles_code", "DUP"}, {"roles_status", "active"}});
  auto& rows = mirror_.Table("sys_auth_role_permissions");
  rows.push_back(Perm("p20", "dup", "mp_old", "read_control"));
  rows.push_back(Perm("p21", "dup", "mp", "read_write_control"));
  rows.push_back(Perm("p22", "dup", "mc", "read", "disabled"));
  rows.push_back(Perm("p23", "dup", "m_gone", "read"));
  rows.push_back(Perm("p24", "dup", "md", "whatever"));
  mirror_.Set("sys_auth_user_roles", {Binding("b1", "dup", "hotel", "h1")});
  auto authz = Authorizer();
  std::vector<std::pair<std::string, std::string>> got;
  // Collected into a vector, so the order of the modules is checked as well. Modules without a
  // usable row are listed with "none" instead of being left out: the disabled p22 gives
  // config_domain nothing.
  for (const auto& p : authz.permissions("h1")) got.emplace_back(p.module, p.level);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"project_domain", "read_control"},
                                                                    {"device_domain", "whatever"},
                                                                    {"config_domain", "none"},
                                                                    {"user_domain", "none"}}));
  // A level text outside the four is kept as the role gives it, and ranks as none.
  EXPECT_EQ(rank(authz.effectiveLevel("hotel", "h1", "device_domain")), 0);
}

// Answers whether the app may be used at a hotel, before any role is looked at. An empty hotel id
// stands for all hotels together, which a restricted app never has.
TEST_F(AuthorizerTest, AppRestriction) {
  struct Case {
    std::string_view name;
    std::string_view app;
    std::vector<RecordMap> catalog;
    std::string_view hotel;
    bool want;
  };
  // A bare catalog row without the restriction fields; With() adds them where a case needs them,
  // so a missing field can be told apart from a false one.
  auto row = [](std::string id, std::string code) {
    return RecordMap{{"id", id}, {"catalog_code", code}};
  };
  // A restricted app needs the hotel in a real list, either a vector of texts or a JSON array. An
  // object, null or a text that merely looks like a list permits no hotel, and an empty entry does
  // not match the empty id. Without the restriction field "spa_billing_web" counts as restricted
  // and "kivo" does not. In the last case c1 decides over c2 although it is stored second, so h1
  // is refused.
  const Case cases[] = {
      {"empty app code", "", {}, "h1", true},
      {"no catalog row", "kivo", {row("c1", "other")}, "h1", false},
      {"not restricted", "kivo", {With(row("c1", "KIVO"), "catalog_hotel_restricted", false)}, "h1", true},
      {"restricted to h1: h1",
       "kivo",
       {With(With(row("c1", "kivo"), "catalog_hotel_restricted", true), "catalog_hotels",
             Value(std::vector<std::string>{"h1", ""}))},
       "h1",
       true},
      {"restricted to h1: h2",
       "kivo",
       {With(With(row("c1", "kivo"), "catalog_hotel_restricted", "1"), "catalog_hotels",
             Value(kiln::db::RawJson{R"(["h1"])"}))},
       "h2",
       false},
      {"restricted to h1: all hotels",
       "kivo",
       {With(With(row("c1", "kivo"), "catalog_hotel_restricted", true), "catalog_hotels",
             Value(kiln::db::RawJson{R"(["h1"])"}))},
       "",
       false},
      {"restricted, empty entry never matches",
       "kivo",
       {With(With(row("c1", "kivo"), "catalog_hotel_restricted", true), "catalog_hotels",
             Value(std::vector<std::string>{""}))},
       "",
       false},
      {"restricted, hotels not a list",
       "kivo",
       {With(With(row("c1", "kivo"), "catalog_hotel_restricted", true), "catalog_hotels",
             Value(kiln::db::RawJson{R"({"h1":true})"}))},
       "h1",
       false},
      {"restricted, hotels a text",
       "kivo",
       {With(With(row("c1", "kivo"), "catalog_hotel_restricted", true), "catalog_hotels", R"(["h1"])")},
       "h1",
       false},
      {"restricted, hotels null", "kivo", {With(With(row("c1", "kivo"), "catalog_hotel_restricted", true),
                                                "catalog_hotels", Value())}, "h1", false},
      {"billing app without the field", "spa_billing_web", {row("c1", "SPA_BILLING_WEB")}, "h1", false},
      {"other app without the field", "kivo", {row("c1", "kivo")}, "h1", true},
      {"first matching row in id order decides",
       "kivo",
       {With(row("c2", "kivo"), "catalog_hotel_restricted", false),
        With(With(row("c1", "KIVO"), "catalog_hotel_restricted", true), "catalog_hotels", Value(std::vector<std::string>{"h3"}))},
       "h1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirror_.Set("qeva_app_catalog", c.catalog);
    auto authz = Authorizer(c.app);
    EXPECT_EQ(authz.appHotelAllowed(c.hotel), c.want);
  }
}

TEST_F(AuthorizerTest, RestrictedAppLevels) {
  mirror_.Set("qeva_app_catalog", {{{"id", "c1"},
                                    {"catalog_code", "kivo"},
                                    {"catalog_hotel_restricted", true},
                                    {"catalog_hotels", Value(std::vector<std::string>{"h1"})}}});
  // The role reaches all of gA, so differences between the results below come from the app
  // restriction alone.
  mirror_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel_group", "gA", true)});
  // Surrounding spaces are removed before the code is compared with the catalog.
  auto authz = Authorizer(" kivo ");
  EXPECT_EQ(authz.appCode(), "kivo");
  // r1 lies in h1, the one permitted hotel, so the role's level is kept; h2 is cut to "none". The
  // group as a whole is refused too, since it is not a single permitted hotel.
  EXPECT_EQ(authz.effectiveLevel("room", "r1", "project_domain"), "read_write_control");
  EXPECT_EQ(authz.effectiveLevel("hotel", "h2", "project_domain"), "none");
  EXPECT_EQ(authz.effectiveLevel("hotel_group", "gA", "project_domain"), "none");
}

TEST_F(AuthorizerTest, AppCodeFromManifest) {
  mirror_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}, {"catalog_hotel_restricted", true},
                                    {"catalog_hotels", Value(std::vector<std::string>{"h1"})}}});
  {
    SCOPED_TRACE("the manifest names the app");
    // No code is passed to the authorizer, so the manifest's "KIVO" is matched with the catalog's
    // "kivo" regardless of case. appCode() gives back the manifest's spelling.
    mirror_.SetManifestAppCode("KIVO");
    auto authz = Authorizer();
    EXPECT_TRUE(authz.appHotelAllowed("h1"));
    EXPECT_FALSE(authz.appHotelAllowed("h2"));
    EXPECT_EQ(authz.appCode(), "KIVO");
  }
  {
    SCOPED_TRACE("a manifest with an empty app code: unrestricted");
    mirror_.SetManifestAppCode("");
    // An authorizer built earlier would keep the app code it has read, so each block builds its
    // own after changing the manifest.
    auto authz = Authorizer();
    EXPECT_TRUE(authz.appHotelAllowed("h2"));
    EXPECT_TRUE(authz.appHotelAllowed(""));
  }
  {
    // A manifest that cannot be read differs from one with an empty app code: the app is unknown,
    // so no hotel is permitted, where the empty code lifts the restriction.
    SCOPED_TRACE("an unreadable manifest: no hotel at all, read once");
    mirror_.SetManifestAppCode(std::nullopt);
    mirror_.ResetCounters();
    auto authz = Authorizer();
    EXPECT_FALSE(authz.appHotelAllowed("h1"));
    EXPECT_FALSE(authz.appHotelAllowed(""));
    mirror_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel", "h1")});
    // The binding alone would give read_write_control at h1; the unknown app still brings the
    // level down to "none".
    EXPECT_EQ(authz.effectiveLevel("hotel", "h1", "project_domain"), "none");
    // The failed read is remembered: three questions need the app code, yet the manifest is asked
    // for once.
    EXPECT_EQ(mirror_.manifestReads, 1);
  }
}

// prime replaces what list() returns for a table with a given subset, even when the whole table
// has already been read. It narrows the list only and does not hide other records from get().
TEST_F(AuthorizerTest, PrimeGivesExactlyTheSubset) {
  auto authz = Authorizer();
  const auto& all = authz.list("qeva_space_hotels");
  EXPECT_EQ(all.size(), 4u);
  // Element 1 of the site's hotels is h2. The four rows counted above are replaced by this one,
  // not merged with it.
  authz.prime("qeva_space_hotels", std::vector<RecordMap>{mirror_.Table("qeva_space_hotels")[1]});
  ASSERT_EQ(authz.list("qeva_space_hotels").size(), 1u);
  EXPECT_EQ(printed(authz.list("qeva_space_hotels")[0], "id"), "h2");
  EXPECT_NE(authz.get("qeva_space_hotels", "h2"), nullptr);
  // Records outside the seed are still found one by one.
  EXPECT_NE(authz.get("qeva_space_hotels", "h1"), nullptr);
  // Fetching h1 on its own must not slip it into the primed list, which would widen the subset for
  // later callers.
  EXPECT_EQ(authz.list("qeva_space_hotels").size(), 1u);
}

TEST_F(AuthorizerTest, EachTableReadOncePerRequest) {
  mirror_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel_group", "gA", true),
                                      Binding("b2", "rwc", "building", "b2", true)});
  // Counters are cleared after the rows are in place, so what is counted below comes from the
  // authorizer.
  mirror_.ResetCounters();
  auto authz = Authorizer("kivo");
  mirror_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}}});
  // The rounds repeat the same questions for each module. They add no reads if lists, single
  // records and misses are all remembered after the first time.
  for (int round = 0; round < 3; ++round) {
    for (std::string_view m : kHotelModules) {
      authz.effectiveLevel("area", "a1", m);
      authz.effectiveLevel("room", "r2", m);
      authz.effectiveLevel("hotel", "h1", m);
      authz.effectiveLevel("hotel", "h9", m);
      // An id that does not exist is asked for on purpose: the miss has to be remembered like a
      // record that was found.
      authz.get("qeva_space_rooms", "nope");
    }
  }
  for (const auto& [table, n] : mirror_.lists) EXPECT_EQ(n, 1) << table;
  for (const auto& [table, n] : mirror_.gets) EXPECT_LE(n, 3) << table;  // distinct ids only
  EXPECT_EQ(mirror_.gets["qeva_space_rooms"], 3);                          // r1, r2, and the miss once
  bool bindingsFiltered = false;
  // The user's bindings must be fetched with a filter and a bound parameter, not by listing the
  // bindings of every user and sorting them out afterwards.
  for (const auto& f : mirror_.filters) bindingsFiltered |= f == "sys_auth_user_roles user_roles_user={:user}";
  EXPECT_TRUE(bindingsFiltered);
}

// A failed read raises no error to the caller: the list is empty and the record null, which ends
// in "none". An outage can therefore take rights away but not grant them.
TEST_F(AuthorizerTest, FailedReadsCountAsEmpty) {
  mirror_.Fail("sys_auth_user_roles");
  mirror_.Fail("qeva_space_rooms");
  auto authz = Authorizer();
  EXPECT_EQ(authz.effectiveLevel("room", "r1", "project_domain"), "none");
  EXPECT_TRUE(authz.list("sys_auth_user_roles").empty());
  EXPECT_EQ(authz.get("qeva_space_rooms", "r1"), nullptr);
  // A failure is not retried within the request: after the question for the level and the direct
  // get the count is still 1.
  EXPECT_EQ(mirror_.gets["qeva_space_rooms"], 1);
}

// A global right needs read_write_control for the module in some binding, whatever place that
// binding is for. Here the room type binding b2 supplies it, and the app's hotel restriction plays
// no part: its list is empty and the answer is still true.
TEST_F(AuthorizerTest, CanManageGlobal) {
  mirror_.Set("sys_auth_user_roles", {Binding("b1", "reader", "room", "r1"), Binding("b2", "rwc", "room_type", "rt1")});
  mirror_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}, {"catalog_hotel_restricted", true},
                                    {"catalog_hotels", Value(std::vector<std::string>{})}}});
  auto authz = Authorizer("kivo");
  EXPECT_TRUE(authz.canManageGlobal("device_domain"));
  mirror_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel", "h1")});
  // A new authorizer, since the first has already used the old bindings. "read" on project_domain
  // is not enough to manage it globally.
  auto other = Authorizer("kivo");
  EXPECT_FALSE(other.canManageGlobal("project_domain"));
}

// The stored binding has an empty user, which equals the empty user id of the request. It must
// still not apply, or a request without a user would pick up stray rows.
TEST_F(AuthorizerTest, NoUserHoldsNoBindings) {
  mirror_.Set("sys_auth_user_roles", {With(Binding("b1", "rwc", "hotel", "h1"), "user_roles_user", "")});
  RequestReadAuthorizer authz(mirror_, "", "", Clock());
  EXPECT_EQ(authz.effectiveLevel("hotel", "h1", "project_domain"), "none");
  // The app does not stand in the way of h1, so the "none" above comes from the missing user and
  // not from a restriction.
  EXPECT_TRUE(authz.appHotelAllowed("h1"));
}

}  // namespace
}  // namespace slot::localapi
