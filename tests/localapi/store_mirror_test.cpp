/*
 * Runs the mirror readers, the authorizer and the term resolver against a real store in a
 * temporary directory, so filters and value kinds come from the database itself. SetUp declares
 * the tables, applies them and then writes a small set of linked rows, in that order because the
 * rows go into those tables. The tests open a StoreMirror over the same store and read through it,
 * one of them through a RequestMirror as well. Their expected values follow from the rows in
 * SetUp, so a change to one row there can shift results in several tests.
 */
#include "localapi/store_mirror.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "localapi/authorizer.h"
#include "localapi/hotels.h"
#include "localapi/terms.h"
#include "localapi/store_site.h"

namespace slot::localapi {
namespace {

// Stands at 2026-01-01 00:00 UTC. The bindings below are dated around it: an end in June 2026 is
// still ahead and an end in June 2025 has passed, whatever day the test runs.
const kiln::ManualClock& Clock() {
  static const kiln::ManualClock clock(kiln::Time::FromUnix(1767225600));
  return clock;
}

// The authorizer over the real store: the server's filters run as SQL and the values come back
// in the kinds the collections declare (booleans, dates, JSON).
class StoreMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(site_.Err()) << site_.Err().Text();
    testing::DefineAuthorizationTables(site_);
    auto applied = site_.Apply();
    ASSERT_FALSE(applied) << applied.Text();
    // A failed ASSERT returns from this lambda only, so SetUp goes on with the next table and the
    // message names the table that failed.
    auto put = [&](std::string_view table, std::string_view records) {
      auto e = site_.Put(table, records);
      ASSERT_FALSE(e) << table << ": " << e.Text();
    };
    put("sys_auth_roles", R"([{"id":"rwc","roles_code":"ADMIN","roles_status":"active"}])");
    put("sys_auth_permission_modules",
        R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"},
            {"id":"md","permission_modules_code":"device_domain","permission_modules_status":"active"},
            {"id":"mc","permission_modules_code":"config_domain","permission_modules_status":"active"}])");
    // One role with three different rights: read_write_control on mp, plain read on md and mc. A
    // level looked up for the wrong module therefore gives a different answer.
    put("sys_auth_role_permissions",
        R"([{"id":"p1","role_permissions_role":"rwc","role_permissions_module":"mp",
             "role_permissions_level":"read_write_control","role_permissions_status":"active"},
            {"id":"p2","role_permissions_role":"rwc","role_permissions_module":"md",
             "role_permissions_level":"read","role_permissions_status":"active"},
            {"id":"p3","role_permissions_role":"rwc","role_permissions_module":"mc",
             "role_permissions_level":"read","role_permissions_status":"active"}])");
    // For u1 only b1 is in force: its empty start sets no lower bound and its end lies ahead of
    // the clock. b2 has ended, and b3 belongs to u2, so it would show up only if the user filter
    // failed.
    put("sys_auth_user_roles",
        R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"rwc","user_roles_status":"active",
             "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true,
             "user_roles_valid_from":"","user_roles_valid_to":"2026-06-01 00:00:00.000Z"},
            {"id":"b2","user_roles_user":"u1","user_roles_role":"rwc","user_roles_status":"active",
             "user_roles_scope":"hotel","user_roles_hotel":"h2","user_roles_children":true,
             "user_roles_valid_to":"2025-06-01T00:00:00Z"},
            {"id":"b3","user_roles_user":"u2","user_roles_role":"rwc","user_roles_status":"active",
             "user_roles_scope":"hotel","user_roles_hotel":"h2","user_roles_children":true}])");
    put("qeva_app_catalog",
        R"([{"id":"c1","catalog_code":"kivo","catalog_hotel_restricted":true,"catalog_hotels":["h1","h2"]}])");
    put("qeva_i18n_terms", R"([{"id":"t1","terms_zh_cn":"一号","terms_en_us":"One"}])");
    put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_name":"集团","hotel_groups_parent":""}])");
    put("qeva_space_hotels",
        R"([{"id":"h1","hotels_code":"1","hotels_name":"一","hotels_name_term":"t1","hotels_group":"g1"},
            {"id":"h2","hotels_code":"2","hotels_name":"二","hotels_group":"g1"}])");
    put("qeva_space_buildings", R"([{"id":"bd1","buildings_hotel":"h1"}])");
    put("qeva_space_floors", R"([{"id":"fl1","floors_building":"bd1"}])");
    // rm1 leads through fl1 and bd1 up to h1. rm2 names a floor that has no row, which gives the
    // tests a room whose hotel cannot be found.
    put("qeva_space_rooms", R"([{"id":"rm1","rooms_floor":"fl1"},{"id":"rm2","rooms_floor":"fl_gone"}])");
    // Both deployments are of dev1, and only the status tells them apart: dp1 on rm1 is active,
    // dp2 on rm2 is retired.
    put("qeva_device_deployments",
        R"([{"id":"dp1","deployments_device":"dev1","deployments_status":"active","deployments_room":"rm1"},
            {"id":"dp2","deployments_device":"dev1","deployments_status":"retired","deployments_room":"rm2"}])");
    put("qeva_device_network_devices", R"([{"id":"dev1"},{"id":"dev2"}])");
    // The artifact has no hotel of its own. It is the scope row s1 below that ties it, and through
    // artifacts_resource also res1, to h1.
    put("qeva_device_artifacts", R"([{"id":"a1","artifacts_hotel":"","artifacts_resource":"res1"}])");
    put("qeva_config_artifact_scopes",
        R"([{"id":"s1","artifact_scopes_artifact":"a1","artifact_scopes_status":"active",
             "artifact_scopes_kind":"hotel","artifact_scopes_hotel":"h1"}])");
    put("qeva_resource_library", R"([{"id":"res1","resources_upgrade":true,"resources_temporary":false}])");
    ASSERT_FALSE(site_.SetManifestAppCode("kivo"));
  }
  testing::StoreSite site_;
};

// Every read of one request answers the committed state the request began with: a page applied
// meanwhile shows only to the next request.
TEST_F(StoreMirrorTest, RequestReadsOneCommittedState) {
  constexpr std::string_view kRooms = "qeva_space_rooms";
  // One case per way of reading. Each adds a room under its own id, since all cases write to the
  // same table and a shared id would already be there from the case before.
  struct Case {
    const char* id;  // the room the page adds
    std::function<bool(const MirrorReader&, const std::string&)> sees;
  };
  const std::vector<Case> cases = {
      {"rm_scan",
       [&](const MirrorReader& m, const std::string& id) {
         bool seen = false;
         kiln::Error err = m.Scan(kiln::Context::Background(), kRooms, "", {}, "+id", 0,
                                  [&](RecordMap& r) -> kiln::Error {
                                    // Returns no error for any row, so the scan runs to its end
                                    // and seen gathers the answer over all of them.
                                    seen = seen || kiln::db::PrintedForm(r.at("id")) == id;
                                    return {};
                                  });
         EXPECT_FALSE(err) << err.Text();
         return seen;
       }},
      {"rm_list",
       [&](const MirrorReader& m, const std::string& id) {
         auto got = m.ListFiltered(kRooms, "", "+id", {});
         EXPECT_TRUE(got.ok());
         return got.ok() && std::any_of(got->begin(), got->end(), [&](const RecordMap& r) {
                  return kiln::db::PrintedForm(r.at("id")) == id;
                });
       }},
      {"rm_many",
       [&](const MirrorReader& m, const std::string& id) {
         // Asks for a room that exists along with the new one. An id without a row must not fail
         // the call, it is just left out of the result, so the check counts the id instead of
         // testing for an error.
         auto got = m.GetMany(kRooms, {"rm1", id});
         EXPECT_TRUE(got.ok());
         return got.ok() && got->count(id) == 1;
       }},
      {"rm_get", [&](const MirrorReader& m, const std::string& id) { return m.Get(kRooms, id).ok(); }},
      {"rm_fields",
       [&](const MirrorReader& m, const std::string& id) {
         bool seen = false;
         kiln::Error err = m.ScanFields(kiln::Context::Background(), kRooms, "", {}, "+id", {"id"},
                                        [&](const std::vector<const Value*>& v) -> kiln::Error {
                                          seen = seen || (v[0] != nullptr && kiln::db::PrintedForm(*v[0]) == id);
                                          return {};
                                        });
         EXPECT_FALSE(err) << err.Text();
         return seen;
       }},
  };
  // Lives across all cases, so a new request must see the new page through a mirror that has
  // already served earlier requests.
  StoreMirror shared(site_.Store());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Has to be made before the Put below, because its state is the one the two reads around that
    // Put are compared on.
    const RequestMirror request(shared, kiln::Context::Background());
    EXPECT_FALSE(c.sees(*request, c.id));
    ASSERT_FALSE(site_.Put(kRooms, fmt::format(R"([{{"id":"{}","rooms_floor":"fl1"}}])", c.id)));
    EXPECT_FALSE(c.sees(*request, c.id));
    // The temporary request lives until the end of the full expression, so the read inside sees()
    // is finished before it goes away.
    EXPECT_TRUE(c.sees(*RequestMirror(shared, kiln::Context::Background()), c.id));
  }
}

// A field scan reads only the named columns, yet hands over what the full scan's export holds for
// them: same rows in the same order, same values and kinds, null for names the export lacks.
TEST_F(StoreMirrorTest, FieldScansAnswerAsTheExportDoes) {
  struct Case {
    const char* table;
    const char* filter;
    std::vector<std::string> fields;
  };
  // The columns are asked for in an order other than the declared one, and the tables cover text,
  // boolean, date and JSON values. Not const, because one more case is added once its table
  // exists.
  std::vector<Case> cases = {
      {"qeva_device_deployments", "deployments_status='active'",
       {"deployments_status", "deployments_device", "deployments_room"}},
      {"qeva_device_deployments", "", {"deployments_room", "id"}},
      {"qeva_space_rooms", "", {"id", "rooms_floor"}},
      {"qeva_space_hotel_groups", "", {"id", "hotel_groups_parent"}},
      {"qeva_space_hotels", "", {"id", "no_such_field", "hotels_group", "collectionName", "collectionId"}},
      {"sys_auth_user_roles", "user_roles_user='u1'",
       {"user_roles_children", "user_roles_valid_from", "user_roles_valid_to", "id"}},
      {"qeva_app_catalog", "", {"catalog_hotels", "catalog_hotel_restricted"}},
      {"qeva_resource_library", "", {"resources_upgrade", "resources_temporary", "id"}},
  };
  // A field left out of the export stays out of a field scan.
  site_.Define("qeva_test_notes", {{"notes_text", "text"}, {"notes_secret", "text", "", false, true}});
  // Apply hands over the whole list of declared tables again, so those from SetUp are sent a
  // second time together with the new one.
  ASSERT_FALSE(site_.Apply());
  ASSERT_FALSE(site_.Put("qeva_test_notes", R"([{"id":"n1","notes_text":"a","notes_secret":"s"}])"));
  cases.push_back({"qeva_test_notes", "", {"notes_secret", "notes_text", "id"}});
  const StoreMirror mirror(site_.Store());
  // Writes each value in its printed form and as JSON, so a difference in kind shows too: the text
  // "1" and the number 1 may print alike, but their JSON is "1" with quotes and 1 without. A null
  // pointer becomes "(absent)", which keeps it apart from a value that is itself null or empty.
  auto rows = [](const std::vector<const Value*>& v) {
    std::string row;
    for (const Value* x : v) {
      row += x == nullptr ? "(absent)" : kiln::db::PrintedForm(*x) + " " + boost::json::serialize(kiln::db::ToJSON(*x));
      row += " | ";
    }
    return row;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.filter);
    std::vector<std::string> fromExport;
    std::vector<std::string> read;
    // The qualified name calls MirrorReader's own version even though the object is a StoreMirror.
    // That gives the reference answer which the store's own field scan is measured against.
    kiln::Error err = mirror.MirrorReader::ScanFields(kiln::Context::Background(), c.table, c.filter, {}, "+id",
                                                      c.fields, [&](const std::vector<const Value*>& v) -> kiln::Error {
                                                        fromExport.push_back(rows(v));
                                                        return {};
                                                      });
    ASSERT_FALSE(err) << err.Text();
    err = mirror.ScanFields(kiln::Context::Background(), c.table, c.filter, {}, "+id", c.fields,
                            [&](const std::vector<const Value*>& v) -> kiln::Error {
                              read.push_back(rows(v));
                              return {};
                            });
    ASSERT_FALSE(err) << err.Text();
    // Two empty lists would compare equal, so a filter that matches nothing would let the case
    // pass without comparing anything.
    EXPECT_FALSE(read.empty());
    EXPECT_EQ(read, fromExport);
  }
}

TEST_F(StoreMirrorTest, RulesOverTheStore) {
  StoreMirror mirror(site_.Store());
  // No application code is given here, which is why appCode() below can only have "kivo" from the
  // stored manifest.
  RequestReadAuthorizer authz(mirror, "u1", "", Clock());
  // The binding to h2 expired; the one to h1 holds until June.
  EXPECT_EQ(authz.effectiveLevel("room", "rm1", "project_domain"), "read_write_control");
  // h1 and h2 share the group g1, so this also shows that a binding to one hotel does not reach
  // its neighbour.
  EXPECT_EQ(authz.effectiveLevel("hotel", "h2", "project_domain"), "none");
  EXPECT_EQ(authz.bindings().size(), 1u);
  EXPECT_EQ(authz.appCode(), "kivo");
  // Concerns the application and not the user: the catalog row lists h1 and h2, so h2 is allowed
  // although u1 has no valid binding there.
  EXPECT_TRUE(authz.appHotelAllowed("h2"));
  EXPECT_FALSE(authz.appHotelAllowed("h3"));
  EXPECT_EQ(authz.activeDeviceScope("dev1").id, "rm1");
  EXPECT_TRUE(authz.canRead("qeva_device_network_devices", "", {{"id", "dev1"}}));
  // Readable by way of the rows rather than the record itself: res1 is used by a1, a1 is scoped to
  // h1, and u1 is bound to h1.
  EXPECT_TRUE(authz.canRead("qeva_resource_library", "", *site_.Store().Get("qeva_resource_library", "res1")));
  const auto rm2 = site_.Store().Get("qeva_space_rooms", "rm2");
  ASSERT_TRUE(rm2.ok());
  // The walk upwards stops at the missing floor, and the answer is then the literal text "<nil>",
  // not an empty string.
  EXPECT_EQ(authz.hotelFor("qeva_space_rooms", &*rm2), "<nil>");

  TermResolver resolver(&mirror, "en-US");
  auto hotels = site_.Store().List("qeva_space_hotels");
  ASSERT_TRUE(hotels.ok());
  // Hands over the whole list before any single value is asked for.
  resolver.prime("qeva_space_hotels", *hotels);
  // Expects the first hotel listed to be h1, the only one with a term. "One" is the English text
  // of t1, neither the hotel's own name nor the "x" passed in.
  EXPECT_EQ(resolver.localizedValue("qeva_space_hotels", (*hotels)[0], "hotels_name_term", "x"), "One");
}

TEST_F(StoreMirrorTest, ManifestFallbacks) {
  StoreMirror mirror(site_.Store());
  auto code = mirror.ManifestAppCode();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "kivo");
  // A table that is not mirrored reads as empty for the authorizer.
  RequestReadAuthorizer authz(mirror, "u1", "kivo", Clock());
  EXPECT_TRUE(authz.list("qeva_space_areas").empty());
  // A missing record comes back as a null pointer, so callers have to test it before use.
  EXPECT_EQ(authz.get("qeva_space_areas", "x"), nullptr);
}

}  // namespace
}  // namespace slot::localapi
