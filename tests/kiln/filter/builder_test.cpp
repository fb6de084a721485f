/*
 * Turns filter and sort expressions into SQL, runs it on the fixture's tables and compares the ids
 * that come back. A builder is made for one collection of a schema, takes filters and sorts, and
 * then yields a statement through Select; the fixture executes that statement or reports its query
 * plan. The tests mostly judge answers rather than SQL text, and look at the text or the plan
 * where its shape matters: list tests, key sets, index use and values kept out of the SQL. Error
 * results convert to true on failure, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "kiln/filter/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kiln/filter/errors.h"
#include "kiln/filter/fixture.h"

namespace kiln::filter {
namespace {

using testing::Site;
using Ids = std::vector<std::string>;

// One filter with its parameters and the ids it must find. The char pointers are borrowed, so text
// built at run time has to outlive the call that reads it.
struct Case {
  const char* collection;
  const char* filter;
  Params params;
  Ids want;  // ascending id
};

// Builds the filter, sorts by id and executes it. A build failure is recorded as a test failure
// and returns no ids, so a case that expects an empty list still fails when its filter is refused.
Ids run(Site& site, const Case& c, Options options = {}) {
  auto b = QueryBuilder::For(site.schema(), c.collection, options);
  if (!b.ok()) {
    ADD_FAILURE() << b.error().Text();
    return {};
  }
  if (Error err = b->AndFilter(c.filter, c.params)) {
    ADD_FAILURE() << err.Text();
    return {};
  }
  // The sort gives the rows a fixed order, which is what lets the callers compare whole lists with
  // ids written in ascending order.
  EXPECT_FALSE(b->AddSort("+id"));
  return site.Ids(b->Select());
}

// Filters on the record's own columns. The rooms behind the answers are r1 with number 101, r2
// with 102, r3 with 201 and r4 with 0 and an empty kind. So "rooms_no ~ 20" finds r3 alone,
// because 201 contains the digits 20 and 102 does not, and '' and null both select r4.
TEST(QueryBuilder, DirectFields) {
  Site site;
  const Case cases[] = {
      // A numeric column matches a text parameter by its affinity.
      {"rooms", "rooms_no={:v}", {{"v", "101"}}, {"r1"}},
      {"rooms", "rooms_no = 101", {}, {"r1"}},
      {"rooms", "rooms_no > 101", {}, {"r2", "r3"}},
      {"rooms", "rooms_no >= 101 && rooms_no <= 102", {}, {"r1", "r2"}},
      {"rooms", "rooms_no < {:n}", {{"n", std::int64_t{102}}}, {"r1", "r4"}},
      {"rooms", "rooms_no = 101.0", {}, {"r1"}},
      {"rooms", "rooms_kind = 'physical' && (rooms_no = 101 || rooms_no = 201)", {}, {"r1"}},
      {"rooms", "(rooms_kind='virtual' || rooms_kind='') && rooms_no != 0", {}, {"r3"}},
      {"rooms", "rooms_kind = \"physical\"", {}, {"r1", "r2"}},
      {"rooms", "rooms_kind = ''", {}, {"r4"}},
      {"rooms", "rooms_kind = null", {}, {"r4"}},
      {"rooms", "rooms_kind != ''", {}, {"r1", "r2", "r3"}},
      {"rooms", "rooms_kind = {:k}", {{"k", ""}}, {"r4"}},
      {"rooms", "rooms_kind = {:k}", {{"k", nullptr}}, {"r4"}},
      {"rooms", "id > {:after}", {{"after", "r2"}}, {"r3", "r4"}},
      {"rooms", "id = {:id_0} || id = {:id_1}", {{"id_0", "r1"}, {"id_1", "r3"}}, {"r1", "r3"}},
      {"rooms", "rooms_kind ~ 'phys'", {}, {"r1", "r2"}},
      {"rooms", "rooms_kind ~ 'PHYS'", {}, {"r1", "r2"}},
      {"rooms", "rooms_kind !~ 'phys'", {}, {"r3", "r4"}},
      {"rooms", "rooms_no ~ 20", {}, {"r3"}},
      {"rooms", "'a' = 'a' && rooms_no = 0", {}, {"r4"}},
      {"jobs", "done=false", {}, {"j1", "j3"}},
      {"jobs", "done=true", {}, {"j2"}},
      {"jobs", "done = {:d}", {{"d", false}}, {"j1", "j3"}},
      {"jobs", "done=false && due_at<={:now}", {{"now", std::int64_t{200}}}, {"j1"}},
      {"jobs", "due_at > 99.5", {}, {"j1", "j3"}},
  };
  for (const auto& c : cases) {
    // The cases share one assertion line, so the trace is what tells which filter failed.
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(run(site, c), c.want);
  }
}

// Single relations: a path that reaches no record counts as '' and as "not equal".
TEST(QueryBuilder, SingleRelationPaths) {
  // r1 reaches hotel h1 and r2 reaches h2 through their floors, while r3 and r4 reach none. That
  // is why "!= 'h1'" returns r2, r3 and r4, and "!~ '1'" does the same for the hotel's code.
  Site site;
  // The T1 rows run through a cycle: x points to y and y back to x. "next.next.next.code = 'b'"
  // therefore goes from x to y, to x and to y again, whose code is b, and selects x. Each hop has
  // to read its own copy of the table, or the steps would be confused with the outer record.
  const Case cases[] = {
      {"rooms", "rooms_floor.floors_hotel = 'h1'", {}, {"r1"}},
      {"rooms", "rooms_floor.floors_hotel = ''", {}, {"r3", "r4"}},
      {"rooms", "rooms_floor.floors_hotel = {:h}", {{"h", ""}}, {"r3", "r4"}},
      {"rooms", "rooms_floor.floors_hotel != 'h1'", {}, {"r2", "r3", "r4"}},
      {"rooms", "rooms_floor.floors_hotel != ''", {}, {"r1", "r2"}},
      {"rooms", "rooms_floor.floors_hotel.hotels_code > 'H1'", {}, {"r2"}},
      {"rooms", "rooms_floor.floors_hotel.hotels_group.groups_code = 'G1'", {}, {"r1"}},
      {"rooms", "rooms_floor.floors_hotel='' || rooms_floor.floors_hotel={:h}", {{"h", "h2"}}, {"r2", "r3", "r4"}},
      {"rooms", "rooms_floor.floors_hotel.hotels_code ~ 'h'", {}, {"r1", "r2"}},
      {"rooms", "rooms_floor.floors_hotel.hotels_code !~ '1'", {}, {"r2", "r3", "r4"}},
      // Four hops, as hotel paths of areas and deployments use.
      {"areas", "areas_room.rooms_floor.floors_hotel.hotels_group.groups_code = 'G1'", {}, {"a1"}},
      {"areas", "areas_room.rooms_floor.floors_hotel.hotels_group = ''", {}, {"a2", "a3", "a4"}},
      {"areas", "areas_room.rooms_floor.floors_hotel.hotels_group.groups_code = ''", {}, {"a2", "a3", "a4"}},
      {"areas", "areas_room.rooms_floor.floors_hotel.hotels_group.groups_code != 'G1'", {}, {"a2", "a3", "a4"}},
      // The dangling group of h3 reads like a missing one.
      {"hotels", "hotels_group.groups_code = ''", {}, {"h2", "h3"}},
      {"hotels", "hotels_group = ''", {}, {"h2"}},
      // Relations into the collection's own table.
      {"groups", "groups_parent.groups_code = 'G1'", {}, {"g3"}},
      {"groups", "groups_parent.groups_parent = ''", {}, {"g1", "g2", "g3"}},
      {"groups", "groups_via_groups_parent.id ?= 'g3'", {}, {"g1"}},
      {"T1", "next.code = 'b'", {}, {"x"}},
      {"T1", "next.next.next.code = 'b'", {}, {"x"}},
      {"T1", "next.next.code = ''", {}, {"z"}},
      {"T1", "T1_via_next.code ?= 'a' && T1_via_next.next.code = code", {}, {"y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(run(site, c), c.want);
  }
}

// "=" needs at least one related value and all of them to match; "?=" needs one; with '' an empty
// list holds as one '' value.
TEST(QueryBuilder, MultiValuedPaths) {
  // The tags are [a, b] for r1, [a] for r2 and none for r3 and r4. "= 'a'" drops r1 because of its
  // b, while "?= 'a'" keeps it.
  Site site;
  // "!=" also needs at least one value here: "rooms_tags != 'b'" gives r2 only, as r1 holds b and
  // r3 and r4 hold nothing. This differs from single relations, where a missing value counts as
  // not equal. In the same way art4, which has no scopes, answers "= ''" but not "!= 'h1'",
  // whereas art3, whose scopes have an empty hotel, answers both.
  const Case cases[] = {
      // multiple select
      {"rooms", "rooms_tags = 'a'", {}, {"r2"}},
      {"rooms", "rooms_tags ?= 'a'", {}, {"r1", "r2"}},
      {"rooms", "rooms_tags ?= 'b'", {}, {"r1"}},
      {"rooms", "rooms_tags = ''", {}, {"r3", "r4"}},
      {"rooms", "rooms_tags ?= ''", {}, {"r3", "r4"}},
      {"rooms", "rooms_tags != ''", {}, {"r1", "r2"}},
      {"rooms", "rooms_tags != 'b'", {}, {"r2"}},
      {"rooms", "rooms_tags ?!= 'b'", {}, {"r1", "r2"}},
      {"rooms", "rooms_tags ?~ 'B'", {}, {"r1"}},
      {"rooms", "'a' ?= rooms_tags", {}, {"r1", "r2"}},
      // multiple relation: dangling ids are no related records
      {"virtuals", "virtuals_members.id ?= {:room}", {{"room", "r2"}}, {"v1"}},
      {"virtuals", "virtuals_members.id ?= 'r1'", {}, {"v1", "v2", "v3"}},
      {"virtuals", "virtuals_members.id = 'r1'", {}, {"v2", "v3"}},
      {"virtuals", "virtuals_members = 'r1'", {}, {"v2"}},
      {"virtuals", "virtuals_members.id = ''", {}, {"v4"}},
      {"virtuals", "virtuals_members.rooms_no > 101", {}, {}},
      {"virtuals", "virtuals_members.rooms_no ?> 101", {}, {"v1"}},
      {"virtuals", "virtuals_members.rooms_no >= 101", {}, {"v1", "v2", "v3"}},
      {"virtuals", "virtuals_status='enabled' && virtuals_members.id ?= {:room}", {{"room", "r1"}}, {"v1", "v2"}},
      {"virtuals", "virtuals_members.rooms_floor.floors_hotel = 'h1'", {}, {"v2", "v3"}},
      {"virtuals", "virtuals_members.rooms_floor.floors_hotel ?= 'h2'", {}, {"v1"}},
      {"virtuals", "virtuals_members.rooms_tags ?= 'b'", {}, {"v1", "v2", "v3"}},
      {"virtuals", "virtuals_members.rooms_tags = 'a'", {}, {}},  // r1 also holds b
      // back-relations over a single field: 0, 1, some and all scopes matching
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel = 'h1'", {}, {"art1"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel ?= 'h1'", {}, {"art1", "art2"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel = 'h2'", {}, {}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel ?= 'h2'", {}, {"art2"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel = ''", {}, {"art3", "art4"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel != 'h1'", {}, {"art3"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel.hotels_code = 'H1'", {}, {"art1"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel.hotels_code = ''", {}, {"art3", "art4"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_hotel.hotels_code ?= ''", {}, {"art3", "art4"}},
      {"artifacts", "scopes_via_scopes_artifact.id ?= 's4'", {}, {"art2"}},
      {"artifacts",
       "(scopes_via_scopes_artifact.scopes_hotel={:hotel} || scopes_via_scopes_artifact.scopes_status={:hotel})",
       {{"hotel", "h1"}},
       {"art1"}},
      {"artifacts", "scopes_via_scopes_artifact.scopes_status = 'active'", {}, {"art2", "art3"}},
      // back-relation over a multiple field
      {"rooms", "virtuals_via_virtuals_members.virtuals_status ?= 'disabled'", {}, {"r1"}},
      {"rooms", "virtuals_via_virtuals_members.virtuals_status = 'enabled'", {}, {"r2"}},
      {"rooms", "virtuals_via_virtuals_members.id = ''", {}, {"r3", "r4"}},
      // a chain that starts behind a single relation
      {"areas", "areas_room.virtuals_via_virtuals_members.id ?= 'v3'", {}, {"a1"}},
      // a multi-valued path against a column of the outer record
      {"scopes", "scopes_artifact.scopes_via_scopes_artifact.scopes_hotel = scopes_hotel", {}, {"s1", "s2", "s5"}},
  };
  // Comparing a member list directly and comparing the ids behind it can differ. v3 holds r1 and a
  // dangling id, so "virtuals_members = 'r1'" misses it, while "virtuals_members.id = 'r1'" finds
  // it because only the existing room counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(run(site, c), c.want);
  }
}

// An OR of equalities on one field is read as a list test; the answer must be the union of the
// equalities' own answers, whatever the field's kind, the values' kinds or the other terms.
TEST(QueryBuilder, EqualitiesOnOneFieldJoinedByOr) {
  Site site;
  // The terms stay apart so that the test can run them joined and one by one, and compare the two
  // answers.
  struct OrCase {
    const char* collection;
    std::vector<const char*> terms;  // joined with " || "
    Params params;
    Ids want;
    bool list;  // compiled to one IN
  };
  // The list form needs at least two equalities with ordinary values on one single-valued field.
  // With '' for k, the three-term kind case still has 'virtual' and 'physical' to put in a list,
  // so its flag is true; with null and a null parameter only 'virtual' is left, so it is false.
  // The terms need not be neighbours: the case that alternates rooms_kind and rooms_no still forms
  // lists.
  const OrCase cases[] = {
      {"rooms", {"rooms_kind = 'virtual'", "rooms_kind = 'physical'"}, {}, {"r1", "r2", "r3"}, true},
      // Text parameters against a numeric column keep the column's affinity.
      {"rooms", {"rooms_no = {:a}", "rooms_no = {:b}"}, {{"a", "101"}, {"b", "201"}}, {"r1", "r3"}, true},
      {"rooms", {"rooms_no = 101.0", "rooms_no = {:n}"}, {{"n", std::int64_t{0}}}, {"r1", "r4"}, true},
      {"rooms", {"101 = rooms_no", "rooms_no = 102"}, {}, {"r1", "r2"}, true},
      {"rooms", {"rooms_kind = 'virtual'", "rooms_no = 101", "rooms_kind = 'none'", "rooms_no = 0"}, {},
       {"r1", "r3", "r4"}, true},
      // '' and null keep their own rule (a missing value reads as '').
      {"rooms", {"rooms_kind = ''", "rooms_kind = 'virtual'"}, {}, {"r3", "r4"}, false},
      {"rooms", {"rooms_kind = null", "rooms_kind = {:k}", "rooms_kind = 'virtual'"}, {{"k", nullptr}},
       {"r3", "r4"}, false},
      {"rooms", {"rooms_kind = {:k}", "rooms_kind = 'virtual'", "rooms_kind = 'physical'"}, {{"k", ""}},
       {"r1", "r2", "r3", "r4"}, true},
      // Not equalities, or not of one path.
      {"rooms", {"rooms_kind != 'virtual'", "rooms_kind != 'physical'"}, {}, {"r1", "r2", "r3", "r4"}, false},
      {"rooms", {"rooms_kind = 'virtual'", "rooms_floor = 'f1'"}, {}, {"r1", "r3"}, false},
      {"rooms", {"rooms_kind = rooms_kind", "rooms_kind = 'virtual'"}, {}, {"r1", "r2", "r3", "r4"}, false},
      // A single relation followed to a field of its target.
      {"rooms", {"rooms_floor.floors_hotel = 'h1'", "rooms_floor.floors_hotel = 'h2'"}, {}, {"r1", "r2"}, true},
      {"areas", {"areas_room.rooms_floor.floors_hotel = 'h2'", "areas_room.rooms_floor.floors_hotel = 'h9'"}, {},
       {"a2"}, true},
      {"rooms", {"id = 'r4'", "id = 'r1'", "id = 'r1'"}, {}, {"r1", "r4"}, true},
      {"jobs", {"done = true", "done = false"}, {}, {"j1", "j2", "j3"}, true},
      // Several values per record: "=" needs every value equal, so r1 ([a,b]) matches neither.
      {"rooms", {"rooms_tags = 'a'", "rooms_tags = 'b'"}, {}, {"r2"}, false},
      {"rooms", {"rooms_tags ?= 'a'", "rooms_tags ?= 'b'"}, {}, {"r1", "r2"}, false},
      {"artifacts", {"scopes_via_scopes_artifact.scopes_hotel = 'h1'", "scopes_via_scopes_artifact.scopes_hotel = 'h2'"},
       {}, {"art1"}, false},
  };
  for (const auto& c : cases) {
    std::string filter;
    // The std::string on the right makes the plus a string concatenation; two char pointers could
    // not be added. The first term gets no separator because filter is still empty when the
    // condition is evaluated.
    for (const char* t : c.terms) filter += (filter.empty() ? "" : " || ") + std::string(t);
    SCOPED_TRACE(filter);
    // The last member stays empty because run never reads the expected ids; the comparison happens
    // here.
    EXPECT_EQ(run(site, {c.collection, filter.c_str(), c.params, {}}), c.want);
    Ids separately;
    for (const char* t : c.terms) {
      // Each term gets a builder of its own, so it cannot be merged with the others, and its ids
      // serve as an independent answer for the union.
      for (auto& id : run(site, {c.collection, t, c.params, {}})) separately.push_back(std::move(id));
    }
    // std::unique removes only neighbouring duplicates, so the ids are sorted first. The case that
    // names r1 twice collects r4, r1, r1 and ends as r1, r4.
    std::sort(separately.begin(), separately.end());
    separately.erase(std::unique(separately.begin(), separately.end()), separately.end());
    EXPECT_EQ(separately, c.want);
    // run keeps its builder to itself, so the filter is built once more to look at its condition.
    auto b = QueryBuilder::For(site.schema(), c.collection);
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE(b->AndFilter(filter, c.params));
    // A list of values shows up as IN followed by a parameter placeholder, so the search text ends
    // in the start of one. A plain " IN (" would also accept a sub-query after the bracket.
    EXPECT_EQ(b->Where().find(" IN ({:") != std::string::npos, c.list) << b->Where();
  }
}

// Back-relations read from the record itself are a set of keys read once, not a sub-query per
// record.
TEST(QueryBuilder, BackRelationsReadTheirKeysOnce) {
  Site site;
  auto b = QueryBuilder::For(site.schema(), "artifacts");
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(b->AndFilter("scopes_via_scopes_artifact.scopes_hotel ?= {:h}", {{"h", "h2"}}));
  // The answer is checked before the plan, so that a plan without per-record work cannot pass for
  // a filter that finds the wrong records.
  EXPECT_EQ(site.Ids(b->Select()), Ids{"art2"});
  // SQLite marks a sub-query that depends on the outer row as CORRELATED in its query plan and
  // runs it again as that row changes. A set of keys that stands on its own carries no such mark.
  for (const std::string& step : site.Plan(b->Select())) EXPECT_THAT(step, ::testing::Not(::testing::HasSubstr("CORRELATED")));
}

// A field reached through single relations equal to a value: nested key sets read once per
// statement, answering as the lookup of each relation per record does (written out here).
TEST(QueryBuilder, RelationChainsEqualToAValueReadKeySetsOnce) {
  Site site;
  // Pairs a filter with hand-written SQL for the same question, so that the nested key sets are
  // checked against a second way of getting the answer as well as against the listed ids.
  struct ChainCase {
    const char* collection;
    const char* filter;
    Params params;
    const char* lookup;  // the same test with one lookup per relation and record
    Ids want;
  };
  // A relation only counts when its target exists: "hotels_group.id = 'g9'" finds no hotel,
  // because no group has that id to be reached. In the T1 case x leads to y and y back to x, so
  // two hops from x end at code a.
  const ChainCase cases[] = {
      {"rooms", "rooms_floor.floors_hotel = {:h}", {{"h", "h1"}},
       "(SELECT floors_hotel FROM floors WHERE id = rooms.rooms_floor) = 'h1'", {"r1"}},
      {"areas", "areas_room.rooms_floor.floors_hotel = 'h2'", {},
       "(SELECT floors_hotel FROM floors WHERE id = (SELECT rooms_floor FROM rooms WHERE id = areas.areas_room)) = 'h2'",
       {"a2"}},
      // Numeric affinity of the last field: a text value, a dangling room (a4) and a room 0 (a3).
      {"areas", "areas_room.rooms_no = {:n}", {{"n", "0"}}, "(SELECT rooms_no FROM rooms WHERE id = areas.areas_room) = 0",
       {"a3"}},
      {"areas", "101.0 = areas_room.rooms_no", {}, "(SELECT rooms_no FROM rooms WHERE id = areas.areas_room) = 101",
       {"a1"}},
      // Dangling and empty relations on the way reach nothing.
      {"hotels", "hotels_group.groups_code = 'G1'", {}, "(SELECT groups_code FROM groups WHERE id = hotels.hotels_group) = 'G1'",
       {"h1"}},
      {"hotels", "hotels_group.id = 'g9'", {}, "(SELECT id FROM groups WHERE id = hotels.hotels_group) = 'g9'", {}},
      // Into the collection's own table, through a cycle.
      {"T1", "next.next.code = 'a'", {}, "(SELECT o.code FROM T1 AS o WHERE o.id = (SELECT n.next FROM T1 AS n WHERE n.id = T1.next)) = 'a'",
       {"x"}},
      // Next to other terms, and as a list of values joined by OR.
      {"areas", "areas_room.rooms_kind = 'physical' && id != 'a1'", {},
       "(SELECT rooms_kind FROM rooms WHERE id = areas.areas_room) = 'physical' AND id != 'a1'", {"a2"}},
      {"areas", "areas_room.rooms_no = 101 || areas_room.rooms_no = {:n}", {{"n", std::int64_t{0}}},
       "(SELECT rooms_no FROM rooms WHERE id = areas.areas_room) IN (101, 0)", {"a1", "a3"}},
      {"areas", "areas_room.rooms_floor.floors_hotel = 'h1' || areas_room.rooms_floor.floors_hotel = 'h3'", {},
       "(SELECT floors_hotel FROM floors WHERE id = (SELECT rooms_floor FROM rooms WHERE id = areas.areas_room)) IN "
       "('h1', 'h3')",
       {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto b = QueryBuilder::For(site.schema(), c.collection);
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE(b->AndFilter(c.filter, c.params));
    ASSERT_FALSE(b->AddSort("+id"));
    EXPECT_EQ(site.Ids(b->Select()), c.want);
    // The comparison statement has no parameters, so lookup carries its values as SQL literals:
    // the parameter h1 appears there as 'h1'. ORDER BY id gives it the same order as the builder's
    // own sort.
    EXPECT_EQ(site.Ids({fmt::format("SELECT id FROM \"{0}\" WHERE {1} ORDER BY id", c.collection, c.lookup), {}}),
              c.want);
    // Equal answers do not show how they were computed, so the plan is checked step by step for
    // sub-queries that would run per record.
    for (const std::string& step : site.Plan(b->Select())) {
      EXPECT_THAT(step, ::testing::Not(::testing::HasSubstr("CORRELATED")));
    }
  }
}

TEST(QueryBuilder, HiddenFieldsNeedTheSwitch) {
  Site site;
  // One case serves both halves of the test: refused with the default options, and expected to
  // find r1 once hidden fields are allowed.
  const Case c{"rooms", "rooms_pin = 'p1'", {}, {"r1"}};
  auto b = QueryBuilder::For(site.schema(), "rooms");
  ASSERT_TRUE(b.ok());
  Error err = b->AndFilter(c.filter);
  // The error can be told apart by code, but its text says "unknown field", the words used for a
  // name that does not exist. A caller who sees only the text does not learn that the field is
  // there.
  EXPECT_TRUE(err.Is(ErrHiddenField()));
  EXPECT_EQ(err.Text(), "unknown field \"rooms_pin\" in \"rooms\"");
  // Sorting is held to the same rule, since the order of the rows would tell how the hidden values
  // compare.
  EXPECT_TRUE(b->AddSort("rooms_pin").Is(ErrHiddenField()));
  // Also when reached through a relation.
  auto areas = QueryBuilder::For(site.schema(), "areas");
  ASSERT_TRUE(areas.ok());
  // The check applies to the collection where the field is found, here rooms, and not just to the
  // one the query starts from.
  EXPECT_TRUE(areas->AndFilter("areas_room.rooms_pin != ''").Is(ErrHiddenField()));

  Options internal;
  internal.allowHidden = true;
  // The switch is an option of the builder, so run passes it to For and the same filter then
  // builds and executes.
  EXPECT_EQ(run(site, c, internal), c.want);
}

TEST(QueryBuilder, Errors) {
  Site site;
  // Holds the specific error expected for a filter. No parameters are passed in this test, which
  // is why {:missing} counts as unbound.
  struct ErrCase {
    const char* collection;
    const char* filter;
    const Error& want;
  };
  // Names are looked up in the schema, not in the database, so sqlite_master is unknown although
  // SQLite has such a table. The last case shows an order of checks: a.b.c.d.e.f.g has seven parts
  // and fails on the limit, although rooms has no field a that could have been looked up.
  const ErrCase cases[] = {
      {"rooms", "nope = 1", ErrUnknownField()},
      {"rooms", "rooms_floor.nope = 1", ErrUnknownField()},
      {"rooms", "collectionName = 'rooms'", ErrUnknownField()},
      {"artifacts", "scopes_via_scopes_hotel.id = 'x'", ErrUnknownField()},  // points at hotels
      {"artifacts", "nope_via_scopes_artifact.id = 'x'", ErrUnknownField()},
      {"rooms", "sqlite_master_via_name.sql ~ 'CREATE'", ErrUnknownField()},
      {"rooms", "rooms_pin = ''", ErrHiddenField()},
      {"rooms", "rooms_no = {:missing}", ErrUnboundParam()},
      {"rooms", "@request.auth.id = ''", ErrSyntax()},
      {"rooms", "@collection.rooms.id ?= id", ErrSyntax()},
      {"rooms", "rooms_no = ", ErrSyntax()},
      {"rooms", "rooms_no == 1", ErrSyntax()},
      {"rooms", "rooms_no = 1 &", ErrSyntax()},
      {"rooms", "rooms_no = 1 & rooms_no = 2", ErrSyntax()},
      {"rooms", "(rooms_no = 1", ErrSyntax()},
      {"rooms", "rooms_no = 1)", ErrSyntax()},
      {"rooms", "rooms_no", ErrSyntax()},
      {"rooms", "rooms_tags:each = 'a'", ErrSyntax()},
      {"rooms", "rooms_kind:lower = 'a'", ErrSyntax()},
      {"rooms", "rooms_tags[0] = 'a'", ErrSyntax()},
      {"rooms", "rooms_kind = 'a' // c", ErrSyntax()},
      {"rooms", "rooms_kind = 'open", ErrSyntax()},
      {"rooms", "rooms_no = 1.", ErrSyntax()},
      {"rooms", "rooms_no = 1e5", ErrSyntax()},
      {"rooms", "rooms_floor..floors_hotel = ''", ErrSyntax()},
      {"rooms", "rooms_kind.x = 1", ErrUnsupported()},
      {"rooms", "rooms_tags = virtuals_via_virtuals_members.id", ErrUnsupported()},
      {"rooms", "rooms_kind ~ rooms_no", ErrUnsupported()},
      {"rooms", "a.b.c.d.e.f.g = 1", ErrLimit()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto b = QueryBuilder::For(site.schema(), c.collection);
    // The builder is dereferenced right after this, so a failure has to end the test here.
    ASSERT_TRUE(b.ok());
    Error err = b->AndFilter(c.filter);
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    // Besides its specific error, each refusal belongs to the general invalid kind, so a caller
    // can handle bad input without knowing the single causes.
    EXPECT_TRUE(err.Is(ErrorKind::kInvalid));
    // A failed filter leaves nothing behind.
    EXPECT_EQ(b->Where(), "");
    // Parameters are checked along with the condition, because a leftover value would otherwise
    // travel with the next filter's statement.
    EXPECT_TRUE(b->WhereParams().empty());
  }
  // An unknown collection is refused when the builder is made, before there is a filter to read.
  EXPECT_FALSE(QueryBuilder::For(site.schema(), "nope").ok());
}

// Joins n copies of one comparison with OR; n = 2 gives "id = {:id} || id = {:id}". The copies
// share the parameter name, so a single bound value is enough for a filter of any length, and n =
// 0 gives an empty text.
std::string manyTerms(int n) {
  std::string f;
  for (int i = 0; i < n; ++i) {
    if (i > 0) f += " || ";
    f += "id = {:id}";
  }
  return f;
}

TEST(QueryBuilder, Limits) {
  Site site;
  auto b = QueryBuilder::For(site.schema(), "rooms");
  ASSERT_TRUE(b.ok());
  // 200 comparisons are the most the default options accept in one filter, and the 201 tried below
  // are refused. The copies all compare with r1, so the answer stays one room.
  EXPECT_FALSE(b->AndFilter(manyTerms(200), {{"id", "r1"}}));
  EXPECT_EQ(site.Ids(b->Select()), Ids{"r1"});
  EXPECT_TRUE(b->AndFilter(manyTerms(201), {{"id", "r1"}}).Is(ErrLimit()));

  std::string deep = std::string(64, '(') + "id = 'r1'" + std::string(64, ')');
  // The builder already holds 200 comparisons from above, yet one more filter is accepted: the
  // limit counts within a call and not over the whole builder. The same call shows that 64 nested
  // brackets are allowed; the next line adds the 65th and is refused.
  EXPECT_FALSE(b->AndFilter(deep));
  EXPECT_TRUE(b->AndFilter("(" + deep + ")").Is(ErrLimit()));
  // This filter has a single comparison and no brackets, so it is the length of the text that gets
  // it refused.
  EXPECT_TRUE(b->AndFilter("id = '" + std::string(17000, 'x') + "'").Is(ErrLimit()));

  Options tight;
  // Lowering the option moves the bound exactly: two comparisons still pass and the third is too
  // many.
  tight.maxExpressions = 2;
  auto t = QueryBuilder::For(site.schema(), "rooms", tight);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->AndFilter("id = 'a' || id = 'b'"));
  EXPECT_TRUE(t->AndFilter("id = 'a' || id = 'b' || id = 'c'").Is(ErrLimit()));
}

TEST(QueryBuilder, FiltersAndSortsCombine) {
  Site site;
  auto b = QueryBuilder::For(site.schema(), "rooms");
  ASSERT_TRUE(b.ok());
  // A filter of blanks succeeds and adds no condition, so a caller may pass an empty filter
  // without testing for it first.
  EXPECT_FALSE(b->AndFilter("  "));
  EXPECT_EQ(b->Where(), "");
  EXPECT_FALSE(b->AndFilter("rooms_kind = {:k}", {{"k", "physical"}}));
  // A second filter narrows the first. Both r1 and r2 are physical and reach a hotel, so both
  // remain, and the sort by hotel from high to low puts r2 with h2 before r1 with h1.
  EXPECT_FALSE(b->AndFilter("rooms_floor.floors_hotel != ''"));
  EXPECT_FALSE(b->AddSort("-rooms_floor.floors_hotel"));
  // The extra brackets around the list are needed because the macro would otherwise take the comma
  // between the ids as the end of its argument.
  EXPECT_EQ(site.Ids(b->Select()), (Ids{"r2", "r1"}));
  EXPECT_EQ(site.Ids(b->Select(1)), Ids{"r2"});
  EXPECT_EQ(site.Ids(b->Select(1, 1)), Ids{"r1"});
  // Select takes a limit and then an offset. A limit of 0 means no limit, so this skips r2 and
  // returns the rest, which is r1.
  EXPECT_EQ(site.Ids(b->Select(0, 1)), Ids{"r1"});
}

TEST(QueryBuilder, Sort) {
  Site site;
  // The ids are listed in the order the sort must produce, not in ascending order, so these cases
  // do not go through run with its own sort by id.
  struct SortCase {
    const char* collection;
    const char* sort;
    Ids want;
  };
  // Terms apply from left to right: "done, -id" puts the unfinished j1 and j3 before j2 and then
  // turns the first two round, giving j3, j1, j2. In the descending sort by hotel code r3 and r4,
  // which reach no hotel, come last, and "+id" settles their order.
  const SortCase cases[] = {
      {"jobs", "+due_at,+id", {"j2", "j1", "j3"}},
      {"jobs", "-due_at", {"j3", "j1", "j2"}},
      {"jobs", "done, -id", {"j3", "j1", "j2"}},
      {"jobs", "+-done,-+id", {"j3", "j1", "j2"}},  // "+-a" ascends, "-+a" descends
      {"jobs", " , -id ,", {"j3", "j2", "j1"}},      // blank terms are skipped
      {"rooms", "-rooms_floor.floors_hotel.hotels_code,+id", {"r2", "r1", "r3", "r4"}},
      {"rooms", "rooms_no", {"r4", "r1", "r2", "r3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    auto b = QueryBuilder::For(site.schema(), c.collection);
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE(b->AddSort(c.sort));
    EXPECT_EQ(site.Ids(b->Select()), c.want);
  }

  // Sort texts that must be refused. Nine terms exceed the limit, and that is reported although
  // rooms has none of the fields a to i, so the terms are counted before their names are looked
  // up.
  struct BadSort {
    const char* sort;
    const Error& want;
  };
  const BadSort bad[] = {
      {"rooms_tags", ErrUnsupported()},
      {"virtuals_via_virtuals_members.id", ErrUnsupported()},
      {"@random", ErrSyntax()},
      {"-", ErrSyntax()},
      {"rooms_kind DESC", ErrSyntax()},
      {"rooms_kind;DROP TABLE rooms", ErrSyntax()},
      {"-nope", ErrUnknownField()},
      {"a,b,c,d,e,f,g,h,i", ErrLimit()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.sort);
    // A new builder per case means that an empty order afterwards says something about this sort
    // alone.
    auto b = QueryBuilder::For(site.schema(), "rooms");
    ASSERT_TRUE(b.ok());
    Error err = b->AddSort(c.sort);
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    // A refused sort leaves no partial ORDER BY that a later Select would pick up.
    EXPECT_EQ(b->OrderBy(), "");
  }
}

// Hostile values and names either fail to build or match literally; none changes the SQL.
TEST(QueryBuilder, Injection) {
  Site site;
  // The SQL made for a harmless value is the yardstick for the values below. The lambda uses
  // EXPECT because the ASSERT macros return without a value, which a function that returns a
  // string does not allow.
  const std::string benign = [&] {
    auto b = QueryBuilder::For(site.schema(), "rooms");
    EXPECT_FALSE(b->AndFilter("rooms_kind = {:v} || rooms_kind ~ {:v}", {{"v", "physical"}}));
    return b->Select().sql;
  }();
  const std::string hostileValues[] = {
      "physical' OR '1'='1",
      "'; DROP TABLE rooms; --",
      "\" OR \"\"=\"",
      "physical\\",
      "%",
      "_hysical",
      "physical') OR 1=1 --",
      "?",
  };
  for (const std::string& v : hostileValues) {
    SCOPED_TRACE(v);
    auto b = QueryBuilder::For(site.schema(), "rooms");
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE(b->AndFilter("rooms_kind = {:v} || rooms_kind ~ {:v}", {{"v", v}}));
    // Identical SQL shows that the value travels only as a parameter; had a part of it reached the
    // text, the two statements would differ.
    EXPECT_EQ(b->Select().sql, benign);
    // The values are used with "~" as well, so this also covers LIKE wildcards. As a pattern
    // "_hysical" would match physical and "%" would match everything; taken literally, neither
    // occurs in a room's kind.
    EXPECT_EQ(site.Ids(b->Select()), Ids{});
  }

  // SQLite reads LIKE patterns only up to a NUL, so "contains" refuses such a value rather than
  // test a shorter one; equality compares every byte.
  {
    // The length of 10 counts the eight letters of physical, the NUL and the x. Without it the
    // string would end at the NUL and be plain "physical", which two rooms have.
    const Params nul{{"v", std::string("physical\0x", 10)}};
    auto b = QueryBuilder::For(site.schema(), "rooms");
    ASSERT_FALSE(b->AndFilter("rooms_kind = {:v}", nul));
    EXPECT_EQ(site.Ids(b->Select()), Ids{});
    EXPECT_TRUE(b->AndFilter("rooms_kind ~ {:v}", nul).Is(ErrUnsupported()));
  }

  // A filter text in which the quoting or the syntax itself is bent, with a flag that tells
  // whether it still counts as a valid filter.
  struct Hostile {
    const char* filter;
    Ids want;  // when the filter builds
    bool builds;
  };
  // A backslash escapes a quote and doubling it does not. In 'x\' OR 1=1 --' the quote after the
  // backslash belongs to the text, so the whole is one long value that matches no room, while 'x''
  // OR 1=1 --' ends its text after x and is refused for what follows.
  const Hostile hostile[] = {
      {"rooms_kind = 'x'' OR 1=1 --'", {}, false},
      {"rooms_kind = 'x\\' OR 1=1 --'", {}, true},
      {"rooms_kind = \"physical\\\" OR \\\"1\\\"=\\\"1\"", {}, true},
      {"\"rooms_kind\" = 'physical'", {}, true},  // a text, not a name
      {"rooms_kind\"= '' OR 1=1 --", {}, false},
      {"rooms_kind;DROP = 1", {}, false},
      {"rooms_kind = 'a'; DROP TABLE rooms", {}, false},
      {"rooms_floor.floors_hotel) OR (1=1 = 'a'", {}, false},
      {"rooms\"_via_x.y = 1", {}, false},
      {"rooms_kind = 1 -- ' OR 1=1", {}, false},
      {"rooms_kind = 1 /* */", {}, false},
      {"rooms_kind ~ '%'", {}, true},
      {"rooms_kind ~ '_'", {}, true},
      {"rooms_kind ~ '\\\\'", {}, true},
      {"id = {:v}) OR (1=1", {}, false},
      {"{:x OR 1=1} = 1", {}, false},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.filter);
    auto b = QueryBuilder::For(site.schema(), "rooms");
    ASSERT_TRUE(b.ok());
    // The parameter is passed to every case though few mention it; a value that no placeholder
    // uses is no error.
    Error err = b->AndFilter(h.filter, {{"v", "r1"}});
    if (!h.builds) {
      // The refused texts break different rules, so only the kind that their errors share is
      // checked.
      EXPECT_TRUE(err.Is(ErrorKind::kInvalid)) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(site.Ids(b->Select()), h.want);
  }
  // The tables are all still there.
  auto all = QueryBuilder::For(site.schema(), "rooms");
  // A builder without a filter selects the whole table, and the fixture has four rooms.
  EXPECT_EQ(site.Ids(all->Select()).size(), 4u);
}

// The expressions the server itself sends, over tables named as in the mirror: each must build
// and run.
TEST(QueryBuilder, ServerExpressionsBuildAndRun) {
  // A relation names its target by the collection's short id, such as "h", while filters and
  // tables use the long name. The multiple flag is set for room_virtuals_members alone.
  auto rel = [](std::string name, std::string target, bool multiple = false) {
    return FieldInfo{std::move(name), FieldType::kRelation, multiple, false, std::move(target)};
  };
  auto txt = [](std::string name) { return FieldInfo{std::move(name), FieldType::kText}; };
  // This schema replaces the fixture's own in the test; from the fixture only the database is
  // used, and the tables for the schema are created in it below.
  MemorySchema schema;
  schema.Add({"h", "qeva_space_hotels", {txt("id"), txt("hotels_code")}});
  schema.Add({"b", "qeva_space_buildings", {txt("id"), rel("buildings_hotel", "h")}});
  schema.Add({"f", "qeva_space_floors", {txt("id"), rel("floors_building", "b")}});
  schema.Add({"r", "qeva_space_rooms", {txt("id"), rel("rooms_floor", "f"), txt("rooms_kind")}});
  schema.Add({"a", "qeva_space_areas", {txt("id"), rel("areas_room", "r")}});
  schema.Add({"rt", "qeva_space_room_types", {txt("id"), rel("room_types_hotel", "h")}});
  schema.Add({"v", "qeva_space_room_virtuals",
              {txt("id"), txt("room_virtuals_status"), rel("room_virtuals_members", "r", true)}});
  schema.Add({"t", "qeva_config_templates",
              {txt("id"), rel("templates_hotel", "h"), rel("templates_room_type", "rt"), txt("templates_status")}});
  schema.Add({"art", "qeva_device_artifacts", {txt("id")}});
  schema.Add({"as", "qeva_config_artifact_scopes",
              {txt("id"), rel("artifact_scopes_artifact", "art"), txt("artifact_scopes_kind"),
               rel("artifact_scopes_hotel", "h"), rel("artifact_scopes_room_type", "rt"),
               rel("artifact_scopes_template", "t"), txt("artifact_scopes_status")}});
  schema.Add({"d", "qeva_dictionaries", {txt("id"), txt("dictionaries_scope"), txt("dictionaries_deleted_at")}});
  schema.Add({"dv", "qeva_dictionary_values",
              {txt("id"), txt("dictionary_values_icon_resource"), txt("dictionary_values_icon_type"),
               txt("dictionary_values_deleted_at"), {"dictionary_values_enabled", FieldType::kBool},
               rel("dictionary_values_dictionary", "d")}});
  schema.Add({"j", "misc_spa_jobs",
              {txt("id"), txt("hotel_id"), txt("room_id"), {"done", FieldType::kBool},
               {"due_at", FieldType::kNumber}, {"lease_until", FieldType::kNumber}}});
  Site site;
  for (const char* name : {"qeva_space_hotels", "qeva_space_buildings", "qeva_space_floors", "qeva_space_rooms",
                           "qeva_space_areas", "qeva_space_room_types", "qeva_space_room_virtuals",
                           "qeva_config_templates", "qeva_device_artifacts", "qeva_config_artifact_scopes",
                           "qeva_dictionaries", "qeva_dictionary_values", "misc_spa_jobs"}) {
    // The tables are generated from the schema, so a column cannot be missing or spelled
    // differently from its field. Columns are declared TEXT even for numbers and booleans, which
    // does not matter here because no rows are inserted.
    std::string ddl = fmt::format("CREATE TABLE {} (", name);
    for (const auto& f : schema.Find(name)->fields) {
      ddl += f.name + (f.name == "id" ? " TEXT PRIMARY KEY NOT NULL, " : " TEXT DEFAULT '' NOT NULL, ");
    }
    // Each column is written with a comma and a blank after it, so the last two characters are cut
    // before the closing bracket. This relies on the table having at least one field.
    ddl.resize(ddl.size() - 2);
    site.Exec(ddl + ")");
  }

  // One set of parameters serves all the expressions, and each uses the part it needs.
  const Params params{{"hotel", "h1"}, {"room", "r1"}, {"id", "x"}, {"now", std::int64_t{1}},
                      {"status", "active"}, {"roomType", "rt1"}};
  // The sort may be empty, as the filter may be; both calls then succeed and add nothing to the
  // statement.
  struct Expression {
    const char* collection;
    const char* filter;
    const char* sort;
  };
  // In a back-relation the part before "_via_" is the collection that points here and the part
  // after it is the relation field it points with. Both contain underscores of their own, as in
  // qeva_config_artifact_scopes_via_artifact_scopes_artifact.
  const Expression cases[] = {
      {"qeva_space_areas", "areas_room.rooms_floor.floors_building.buildings_hotel={:hotel}", "+id"},
      {"qeva_space_rooms",
       "rooms_floor.floors_building.buildings_hotel={:hotel} && rooms_kind='physical'", "+id"},
      {"qeva_config_templates",
       "templates_room_type={:roomType} && templates_hotel={:hotel} && templates_status='published'", "+id"},
      {"qeva_config_artifact_scopes",
       "((artifact_scopes_kind='hotel' && (artifact_scopes_hotel='' || artifact_scopes_hotel={:hotel})) || "
       "(artifact_scopes_kind='room_type' && (artifact_scopes_room_type.room_types_hotel='' || "
       "artifact_scopes_room_type.room_types_hotel={:hotel})) || (artifact_scopes_kind='template' && "
       "(artifact_scopes_template.templates_hotel='' || artifact_scopes_template.templates_hotel={:hotel})) || "
       "(artifact_scopes_kind!='hotel' && artifact_scopes_kind!='room_type' && artifact_scopes_kind!='template'))",
       "+id"},
      {"qeva_device_artifacts",
       "(qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_hotel={:hotel} || "
       "qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_room_type.room_types_hotel={:hotel} || "
       "qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_template.templates_hotel={:hotel})",
       "+id"},
      {"qeva_config_artifact_scopes", "artifact_scopes_artifact={:id} && artifact_scopes_status='active'", "+id"},
      {"qeva_space_room_virtuals", "room_virtuals_status='enabled' && room_virtuals_members.id ?= {:room}", "+id"},
      {"qeva_dictionary_values",
       "dictionary_values_icon_resource={:id} && dictionary_values_icon_type='file' && "
       "dictionary_values_deleted_at='' && dictionary_values_enabled=true && "
       "dictionary_values_dictionary.dictionaries_scope='public' && "
       "dictionary_values_dictionary.dictionaries_deleted_at=''",
       ""},
      {"misc_spa_jobs", "hotel_id={:hotel} && room_id={:room} && done=false && due_at<={:now} && lease_until<={:now}",
       "+due_at,+id"},
      {"misc_spa_jobs", "id>{:id}", "+id"},
      {"qeva_space_rooms", "", "-rooms_floor.floors_building.buildings_hotel.hotels_code,+id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto b = QueryBuilder::For(schema, c.collection);
    ASSERT_TRUE(b.ok());
    Error err = b->AndFilter(c.filter, params);
    ASSERT_FALSE(err) << err.Text();
    err = b->AddSort(c.sort);
    ASSERT_FALSE(err) << err.Text();
    // With empty tables the result has to be empty, so what counts is that SQLite accepts and
    // executes the statement, with its columns and parameters resolved.
    EXPECT_EQ(site.Ids(b->Select()), Ids{});
  }
}

TEST(QueryBuilder, IndexedFieldUsesTheIndex) {
  Site site;
  // Fills 100000 rows from a counter i: the hotel is i modulo 50, the room i modulo 2000, done is
  // true for multiples of 3 and due_at is i itself. The expected ids can thus be computed rather
  // than listed.
  site.Exec(
      "CREATE TABLE big (id TEXT PRIMARY KEY NOT NULL, hotel_id TEXT DEFAULT '' NOT NULL,"
      " room_id TEXT DEFAULT '' NOT NULL, done BOOLEAN DEFAULT FALSE NOT NULL, due_at NUMERIC DEFAULT 0 NOT NULL);"
      "CREATE INDEX idx_big_room ON big (hotel_id, room_id);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
      " INSERT INTO big SELECT printf('b%06d', i), printf('h%02d', i % 50), printf('r%04d', i % 2000),"
      " i % 3 = 0, i FROM n;");
  MemorySchema schema;
  schema.Add({"c_big", "big",
              {{"id", FieldType::kText},
               {"hotel_id", FieldType::kText},
               {"room_id", FieldType::kText},
               {"done", FieldType::kBool},
               {"due_at", FieldType::kNumber}}});
  auto b = QueryBuilder::For(schema, "big");
  ASSERT_TRUE(b.ok());
  // Room 7 of 2000 implies hotel 7 of 50, since 2000 is a multiple of 50, so the two conditions
  // agree on the same rows and the index can serve both.
  ASSERT_FALSE(b->AndFilter("hotel_id={:hotel} && room_id={:room} && done=false && due_at<={:now}",
                            {{"hotel", "h07"}, {"room", "r0007"}, {"now", std::int64_t{50000}}}));
  ASSERT_FALSE(b->AddSort("+due_at,+id"));
  const Statement st = b->Select(100);
  // Both columns have to appear in the index search. With the hotel alone SQLite would still use
  // the index but read 2000 rows instead of 50.
  EXPECT_THAT(site.Plan(st), ::testing::Contains(::testing::HasSubstr("USING INDEX idx_big_room (hotel_id=? AND room_id=?)")));
  Ids want;
  // Walks the rows of room 7 directly: 7, 2007, 4007 and so on up to 48007, which makes 25
  // candidates. Multiples of 3 such as 2007 are done and drop out, leaving 17, well below the
  // limit of 100. Since due_at equals i, counting upwards also gives the sorted order.
  for (int i = 7; i <= 50000; i += 2000) {
    if (i % 3 != 0) want.push_back(fmt::format("b{:06}", i));
  }
  EXPECT_EQ(site.Ids(st), want);

  // A hop through a single relation looks its target up by primary key.
  auto areas = QueryBuilder::For(site.schema(), "areas");
  ASSERT_TRUE(areas.ok());
  // A range comparison is used on purpose, because an equality with a value is compiled to a key
  // set and would not show the lookup per record. SQLite names the index behind the TEXT primary
  // key sqlite_autoindex_rooms_1.
  ASSERT_FALSE(areas->AndFilter("areas_room.rooms_kind > 'physical'"));
  EXPECT_THAT(site.Plan(areas->Select()), ::testing::Contains(::testing::HasSubstr("USING INDEX sqlite_autoindex_rooms_1")));
  // An equality with a value reads the target's matching keys once, through the target's index.
  auto equal = QueryBuilder::For(site.schema(), "areas");
  ASSERT_TRUE(equal.ok());
  ASSERT_FALSE(equal->AndFilter("areas_room.rooms_kind = 'physical'"));
  // The plan must search rooms by kind, which finds the matching room keys without reading the
  // whole table; areas are then tested against those keys.
  EXPECT_THAT(site.Plan(equal->Select()), ::testing::Contains(::testing::HasSubstr("USING INDEX idx_rooms_kind (rooms_kind=?)")));
  // a1 and a2 lie in the physical rooms r1 and r2, so the answer is checked along with the plan.
  EXPECT_EQ(site.Ids(equal->Select()), (Ids{"a1", "a2"}));
}

}  // namespace
}  // namespace kiln::filter
