/*
 * Checks RuntimeCatalog, which builds one view from sixteen mirrored tables and refuses data that
 * does not fit together. Most tests start from a minimal site with one entry per table, change a
 * few rows or table states, build, and compare entries, encoded text or the error text. Two case
 * tables do this in a loop with a new Mirror for each case; the second also holds the lean build
 * against the whole-record build. The remaining tests record SQL statements, write while a build
 * is running, or read one long table, to pin down when rows are read, from which snapshot and in
 * what order.
 */
#include "store/catalog/runtime_catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include "kiln/db/records.h"
#include "kiln/db/value.h"

#include "storecatalog/catalog_fixture.h"

namespace slot::store {
namespace {

namespace rc = slot::runtimecatalog;
using catalogtest::Mirror;

// Numbers, booleans, JSON with unsorted keys, and rows where a JSON field is missing or a list.
kiln::Error writeValuesOfEveryKind(Mirror& m) {
  // The values arrive as different C++ types: a real, the text "true", and the integers 7 and 0.
  // Whatever form the column holds, the build must write what the store's own record reader gives,
  // which the lean test checks field by field.
  KILN_TRY(m.Update("qeva_config_loop_templates", "l1", "loop_templates_power", 2.5));
  KILN_TRY(m.Update("qeva_config_loop_templates", "l1", "loop_templates_app_visible", "true"));
  KILN_TRY(m.Update("qeva_config_loop_templates", "l1", "loop_templates_sort", int64_t{7}));
  KILN_TRY(m.Update("qeva_device_network_devices", "d1", "network_devices_locked", int64_t{0}));
  // The keys stand as b before a and d before c, the number is written 1e2, and the text holds
  // angle brackets. A build that copied this column text straight into the entry would differ from
  // one that parses and encodes it.
  KILN_TRY(m.Update("qeva_space_room_virtuals", "v1", "room_virtuals_members",
                    "{\"b\":1e2,\"a\":[2,{\"d\":null,\"c\":\"<x>\"}]}"));
  KILN_TRY(m.Insert("qeva_space_room_virtuals", {{"id", "v2"}, {"room_virtuals_room", "r1"}}));
  // The list names r2, which is not among the minimal site's entries, and the build is still
  // expected to succeed. Members are therefore not checked as references to rooms.
  return m.Insert("qeva_space_room_virtuals",
                  {{"id", "v3"}, {"room_virtuals_room", "r1"}, {"room_virtuals_members", "[\"r1\",\"r2\"]"}});
}

class RuntimeCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m.Open());
    ASSERT_FALSE(m.CreateAll());
    ASSERT_FALSE(m.InsertMinimalSite());
  }

  // Gives "table/id" for each entry in view order, so one comparison covers both which rows were
  // kept and how they are ordered.
  static std::vector<std::string> keys(const rc::View& v) {
    std::vector<std::string> out;
    for (const auto& e : v.Entries) out.push_back(e.Entity + "/" + std::string(e.Data.at("id").as_string()));
    return out;
  }

  Mirror m;
};

TEST_F(RuntimeCatalogTest, MinimalSiteBuilds) {
  auto v = RuntimeCatalog(m.store(), nullptr);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->SourceInstance, "src-1");
  EXPECT_EQ(v->SourceGeneration, 5);
  EXPECT_EQ(v->ManifestVersion, 42);
  ASSERT_TRUE(v->TableVersions);
  EXPECT_EQ(v->TableVersions->size(), 16u);
  EXPECT_EQ(v->TableVersions->at("qeva_space_rooms"), 10);
  // This is also the order in which the tables are read. The references broken in the Failures
  // cases point to an earlier table or, for a loop's parent, to the same one: hotels come before
  // buildings, room types before rooms, loops before scene actions.
  const std::vector<std::string> want{
      "qeva_space_hotels/h1",           "qeva_space_buildings/b1",     "qeva_space_floors/f1",
      "qeva_space_room_types/rt1",      "qeva_space_rooms/r1",         "qeva_space_areas/a1",
      "qeva_space_room_virtuals/v1",    "qeva_device_network_devices/d1", "qeva_device_deployments/dep1",
      "qeva_config_templates/t1",       "qeva_config_loop_types/lt1",  "qeva_config_loop_templates/l1",
      "qeva_config_channels/c1",        "qeva_config_air_definitions/ad1", "qeva_config_scenes/s1",
      "qeva_config_scene_actions/sa1"};
  EXPECT_EQ(keys(*v), want);
  for (const auto& e : v->Entries) {
    ASSERT_TRUE(e.Encoded) << "encoded once by the build";
    // Encoding the entry's data again must give the stored text, so the two forms of an entry
    // cannot drift apart.
    EXPECT_EQ(*e.Encoded, *rc::EncodeEntry(e));
  }
  EXPECT_EQ(*v->Entries[0].Encoded,
            R"({"entity":"qeva_space_hotels","data":{"hotels_code":"H1","hotels_en_name":"",)"
            R"("hotels_name":"Hotel \u003c\u0026\u003e","hotels_name_term":"","hotels_sort":"1","hotels_status":"active",)"
            R"("hotels_sync_ver":"","hotels_tw_name":"","hotels_tz":"","hotels_ver":"","id":"h1"}})");
  // Index 7 is the network device in the order above. The comma after 255 belongs to the search
  // text, so a longer number such as 2550 would not match.
  EXPECT_NE((*v->Entries[7].Encoded).find(R"("network_devices_device_id_int":255,)"), std::string::npos)
      << *v->Entries[7].Encoded;
  EXPECT_FALSE(rc::Validate(*v));
}

TEST_F(RuntimeCatalogTest, Failures) {
  struct Case {
    std::string name;
    // Runs once the minimal site is in place. An error returned from here means the case could not
    // be set up, which is separate from the build error held in want.
    std::function<kiln::Error(Mirror&)> mutate;
    std::string want;  // empty: the build succeeds
  };
  // The site's manifest has version 42, so a plan for 41 is refused just like a blocked plan,
  // while a plan for 42 without targets passes. A table applied to 10 of 12 is also refused here,
  // although the dictionary catalog accepts such a lag.
  const Case cases[] = {
      {"plan blocked",
       [](Mirror& m) { return SetRuntimeCatalogPlan(m.store(), {true, 0, std::nullopt}); },
       "runtime catalog dependency plan not ready"},
      {"plan of another manifest",
       [](Mirror& m) { return SetRuntimeCatalogPlan(m.store(), {false, 41, std::nullopt}); },
       "runtime catalog dependency plan not ready"},
      {"plan without targets",
       [](Mirror& m) { return SetRuntimeCatalogPlan(m.store(), {false, 42, std::nullopt}); }, ""},
      {"plan target map lacking a table",
       [](Mirror& m) {
         // The target for hotels is met, so the error names the next table, buildings, which has
         // no entry in the map. A missing target counts as one not reached.
         return SetRuntimeCatalogPlan(m.store(), {false, 42, std::map<std::string, int64_t>{{"qeva_space_hotels", 10}}});
       },
       "catalog dependency target not reached: qeva_space_buildings"},
      {"plan target above applied",
       [](Mirror& m) {
         std::map<std::string, int64_t> t;
         // Every table gets the target 10, which the minimal site has applied. Raising rooms to 11
         // then leaves exactly one table short, and the error must name it.
         for (const auto& ct : runtimeCatalogTables()) t[std::string(ct.table)] = 10;
         t["qeva_space_rooms"] = 11;
         return SetRuntimeCatalogPlan(m.store(), {false, 42, t});
       },
       "catalog dependency target not reached: qeva_space_rooms"},
      {"table not assigned",
       [](Mirror& m) {
         std::erase_if(m.manifest.Tables, [](const auto& t) { return t.Collection == "qeva_space_areas"; });
         return m.WriteManifest();
       },
       "catalog table not assigned: qeva_space_areas"},
      {"state ready 10 of 12",
       [](Mirror& m) { return m.SetReady("qeva_space_floors", 10, 12); }, "catalog table not ready: qeva_space_floors"},
      {"state syncing",
       [](Mirror& m) { return m.SetReady("qeva_space_rooms", 10, 10, "syncing"); },
       "catalog table not ready: qeva_space_rooms"},
      {"archived room type of the same hotel drops its template",
       [](Mirror& m) {
         // The room and the deployment must stop naming rt1 first, or the build would fail on a
         // reference to an archived room type. Template t1 still names rt1, and that alone is no
         // error while both belong to the same hotel.
         KILN_TRY(m.Update("qeva_space_room_types", "rt1", "room_types_status", "archived"));
         KILN_TRY(m.Update("qeva_space_rooms", "r1", "rooms_room_type", ""));
         return m.Update("qeva_device_deployments", "dep1", "deployments_room_type", "");
       },
       ""},
      {"deleted room type of another hotel",
       [](Mirror& m) {
         // Here rt1 moves to h2 while t1 stays with h1. The hotel is compared even though the room
         // type is deleted, so the template is refused and not quietly dropped as in the case
         // before.
         KILN_TRY(m.Insert("qeva_space_hotels", {{"id", "h2"}}));
         KILN_TRY(m.Update("qeva_space_room_types", "rt1", "room_types_hotel", "h2"));
         KILN_TRY(m.Update("qeva_space_room_types", "rt1", "room_types_deleted_at", "2026-01-01 00:00:00.000Z"));
         KILN_TRY(m.Update("qeva_space_rooms", "r1", "rooms_room_type", ""));
         return m.Update("qeva_device_deployments", "dep1", "deployments_room_type", "");
       },
       "catalog published configuration ambiguous or hotel mismatch"},
      {"room without room type",
       [](Mirror& m) { return m.Update("qeva_space_rooms", "r1", "rooms_room_type", ""); }, ""},
      {"room naming an archived room type",
       [](Mirror& m) {
         // rt0 exists and belongs to the right hotel, which shows that a reference must point to a
         // row that is kept, not merely to one that is stored.
         KILN_TRY(m.Insert("qeva_space_room_types", {{"id", "rt0"}, {"room_types_hotel", "h1"}, {"room_types_status", "archived"}}));
         return m.Update("qeva_space_rooms", "r1", "rooms_room_type", "rt0");
       },
       "catalog reference invalid: rooms.room_type"},
      {"building of a missing hotel",
       [](Mirror& m) { return m.Update("qeva_space_buildings", "b1", "buildings_hotel", "hx"); },
       "catalog reference invalid: buildings.hotel"},
      {"values of every kind",
       writeValuesOfEveryKind},
      {"device id lower-case hex",
       [](Mirror& m) { return m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_hex", "000000ff"); },
       "catalog device identity invalid or duplicated"},
      {"device id 0",
       [](Mirror& m) {
         // Both fields change together so that the hex text still matches the integer. The refusal
         // then comes from the value 0 and not from a mismatch.
         KILN_TRY(m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_int", 0));
         return m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_hex", "00000000");
       },
       "catalog device identity invalid or duplicated"},
      {"device id 4294967296",
       [](Mirror& m) {
         // 4294967296 is 2 to the power 32, one more than 32 bits can hold, and its hex text needs
         // nine digits.
         KILN_TRY(m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_int", 4294967296LL));
         return m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_hex", "100000000");
       },
       "catalog device identity invalid or duplicated"},
      {"device id 4294967295",
       [](Mirror& m) {
         // The largest accepted id: 2 to the power 32 minus 1, which is FFFFFFFF in eight digits.
         KILN_TRY(m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_int", 4294967295LL));
         return m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_hex", "FFFFFFFF");
       },
       ""},
      {"two devices with one id",
       [](Mirror& m) {
         // d1 already has the id 255. The new row is well formed by itself, so only the clash
         // between the two can be refused.
         return m.Insert("qeva_device_network_devices", {{"id", "d2"},
                                                         {"network_devices_device_id_int", 255},
                                                         {"network_devices_device_id_hex", "000000FF"}});
       },
       "catalog device identity invalid or duplicated"},
      {"second deployment not active",
       [](Mirror& m) {
         // The same device and room as in the next case; only the status differs. A device may
         // have several deployments as long as no more than one is active.
         return m.Insert("qeva_device_deployments", {{"id", "dep2"},
                                                     {"deployments_device", "d1"},
                                                     {"deployments_room", "r1"},
                                                     {"deployments_status", "inactive"}});
       },
       ""},
      {"two active deployments of one device",
       [](Mirror& m) {
         return m.Insert("qeva_device_deployments", {{"id", "dep2"},
                                                     {"deployments_device", "d1"},
                                                     {"deployments_room", "r1"},
                                                     {"deployments_status", "active"}});
       },
       "catalog duplicate active deployment"},
      {"two published templates of one room type",
       [](Mirror& m) {
         // t2 is valid by itself, but t1 is already published for rt1, which leaves no single
         // configuration for that room type.
         return m.Insert("qeva_config_templates", {{"id", "t2"},
                                                   {"templates_hotel", "h1"},
                                                   {"templates_room_type", "rt1"},
                                                   {"templates_status", "published"}});
       },
       "catalog published configuration ambiguous or hotel mismatch"},
      {"template hotel differs from its room type's",
       [](Mirror& m) {
         // h2 has to exist, so that the template's hotel reference resolves and the comparison
         // with the room type's hotel is what fails.
         KILN_TRY(m.Insert("qeva_space_hotels", {{"id", "h2"}}));
         return m.Update("qeva_config_templates", "t1", "templates_hotel", "h2");
       },
       "catalog published configuration ambiguous or hotel mismatch"},
      {"loop parent in another template",
       [](Mirror& m) {
         // t2 gets its own room type rt2, because a second published template for rt1 would be
         // refused as ambiguous before the parent is judged. l2 is then a live loop, and its only
         // fault as a parent of l1 is that it belongs to t2.
         KILN_TRY(m.Insert("qeva_space_room_types", {{"id", "rt2"}, {"room_types_hotel", "h1"}}));
         KILN_TRY(m.Insert("qeva_config_templates", {{"id", "t2"},
                                                     {"templates_hotel", "h1"},
                                                     {"templates_room_type", "rt2"},
                                                     {"templates_status", "published"}}));
         KILN_TRY(m.Insert("qeva_config_loop_templates",
                           {{"id", "l2"}, {"loop_templates_template", "t2"}, {"loop_templates_status", "active"}}));
         return m.Update("qeva_config_loop_templates", "l1", "loop_templates_parent", "l2");
       },
       "catalog loop parent belongs to another revision"},
      {"scene action across templates",
       [](Mirror& m) {
         // The same second template as in the loop parent case. Scene action sa1 belongs to t1
         // through its scene, and l2 to t2, so both ends exist but lie in different templates.
         KILN_TRY(m.Insert("qeva_space_room_types", {{"id", "rt2"}, {"room_types_hotel", "h1"}}));
         KILN_TRY(m.Insert("qeva_config_templates", {{"id", "t2"},
                                                     {"templates_hotel", "h1"},
                                                     {"templates_room_type", "rt2"},
                                                     {"templates_status", "published"}}));
         KILN_TRY(m.Insert("qeva_config_loop_templates",
                           {{"id", "l2"}, {"loop_templates_template", "t2"}, {"loop_templates_status", "active"}}));
         return m.Update("qeva_config_scene_actions", "sa1", "scene_actions_loop", "l2");
       },
       "catalog scene action belongs to another revision"},
      {"scene action of an unpublished template's loop",
       [](Mirror& m) {
         // A draft may share rt1 with the published t1 without being ambiguous. Since t0 is left
         // out, its loop l0 is left out too, even though l0 is active. The action therefore fails
         // as an invalid reference and not as one that crosses revisions.
         KILN_TRY(m.Insert("qeva_config_templates", {{"id", "t0"},
                                                     {"templates_hotel", "h1"},
                                                     {"templates_room_type", "rt1"},
                                                     {"templates_status", "draft"}}));
         KILN_TRY(m.Insert("qeva_config_loop_templates",
                           {{"id", "l0"}, {"loop_templates_template", "t0"}, {"loop_templates_status", "active"}}));
         return m.Update("qeva_config_scene_actions", "sa1", "scene_actions_loop", "l0");
       },
       "catalog reference invalid: scene_actions.loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own database, so changes from one case cannot affect the next.
    Mirror fresh;
    ASSERT_FALSE(fresh.Open());
    ASSERT_FALSE(fresh.CreateAll());
    ASSERT_FALSE(fresh.InsertMinimalSite());
    ASSERT_FALSE(c.mutate(fresh));
    auto v = RuntimeCatalog(fresh.store(), nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(v.ok()) << v.error().Text();
      if (v.ok()) {
        // A build that succeeds must also pass the view's own validation, not just return without
        // an error.
        EXPECT_FALSE(rc::Validate(*v));
      }
    } else {
      EXPECT_EQ(v.error().Text(), c.want);
    }
  }
}

// Rows are found by id in the order the tables are read (byte order): ids whose byte order differs
// from their case or code point order are found as well as plain ones, and a near miss is not.
TEST_F(RuntimeCatalogTest, ReferencesFoundWhateverTheIdBytes) {
  // In byte order "Zh" comes before "ah" (0x5A is below 0x61), while an order that ignores case
  // puts it after. The UTF-8 id starts with 0xC3 and sorts behind all the ASCII ones. A search
  // that used another order than the read would miss some of these rows.
  const std::vector<std::string> hotels{"Zh", "ah", "\xc3\xa4h", "h", "h0", "H", "\x7f", "~"};
  for (size_t i = 0; i < hotels.size(); ++i) {
    ASSERT_FALSE(m.Insert("qeva_space_hotels", {{"id", hotels[i]}, {"hotels_status", "active"}}));
    // The buildings name the hotels in reverse: b2 names "~" and b9 names "Zh". References are
    // thus not looked up in the order the hotels were inserted. Numbering starts at 2 because b1
    // is taken.
    ASSERT_FALSE(m.Insert("qeva_space_buildings", {{"id", "b" + std::to_string(i + 2)},
                                                   {"buildings_hotel", hotels[hotels.size() - 1 - i]},
                                                   {"buildings_status", "active"}}));
  }
  auto v = RuntimeCatalog(m.store(), nullptr);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // Eight hotels and eight buildings are added to the sixteen entries, 32 in all.
  EXPECT_EQ(v->Entries.size(), 16u + 2 * hotels.size());

  // "h1 " with a trailing space is the near miss: hotel h1 exists, but ids must match byte for
  // byte, without trimming.
  ASSERT_FALSE(
      m.Insert("qeva_space_buildings", {{"id", "bx"}, {"buildings_hotel", "h1 "}, {"buildings_status", "active"}}));
  auto miss = RuntimeCatalog(m.store(), nullptr);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Text(), "catalog reference invalid: buildings.hotel");
}

TEST_F(RuntimeCatalogTest, FilteringOfLiveRows) {
  // A channel of an unpublished template, an inactive channel, an archived hotel's row and a
  // deleted area are all left out; the template of an archived same-hotel room type is dropped.
  ASSERT_FALSE(m.Insert("qeva_config_templates", {{"id", "t0"},
                                                  {"templates_hotel", "h1"},
                                                  {"templates_room_type", "rt1"},
                                                  {"templates_status", "draft"}}));
  // c0 is active and falls out only through its draft template t0, whereas c2 belongs to the
  // published t1 and falls out through its own status.
  ASSERT_FALSE(m.Insert("qeva_config_channels", {{"id", "c0"}, {"channels_template", "t0"}, {"channels_status", "active"}}));
  ASSERT_FALSE(m.Insert("qeva_config_channels", {{"id", "c2"}, {"channels_template", "t1"}, {"channels_status", "disabled"}}));
  ASSERT_FALSE(m.Insert("qeva_space_hotels", {{"id", "h9"}, {"hotels_status", "archived"}}));
  ASSERT_FALSE(m.Insert("qeva_space_areas", {{"id", "a9"}, {"areas_room", "r1"}, {"areas_deleted_at", "2026-01-02"}}));
  auto v = RuntimeCatalog(m.store(), nullptr);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  for (const auto& k : keys(*v)) {
    EXPECT_TRUE(k != "qeva_config_channels/c0" && k != "qeva_config_channels/c2" && k != "qeva_space_hotels/h9" &&
                k != "qeva_space_areas/a9" && k != "qeva_config_templates/t0")
        << k;
  }
  // Five rows were added and none is kept, so the count is that of the minimal site. This also
  // shows that filtering removed nothing else.
  EXPECT_EQ(v->Entries.size(), 16u);
  for (const auto& e : v->Entries) {
    // The deletion time decides whether a row is kept but is not part of the entry itself.
    for (const auto& member : e.Data) EXPECT_FALSE(std::string_view(member.key()).ends_with("_deleted_at"));
  }
}

// A lean build writes each entry's text straight from the column values as the row is read; it
// must be byte for byte the text of the whole record (and of the record as the store reads it),
// and it must keep and refuse exactly what the whole-record build does.
TEST(RuntimeCatalogLean, SameEntriesAndVerdictsAsTheWholeRecordBuild) {
  struct Case {
    std::string name;
    std::function<kiln::Error(Mirror&)> mutate;
  };
  const Case cases[] = {
      {"minimal site", [](Mirror&) { return kiln::Error(); }},
      {"filtered rows and awkward text",
       [](Mirror& m) {
         KILN_TRY(m.Insert("qeva_config_channels", {{"id", "c0"}, {"channels_template", "t1"}, {"channels_status", "disabled"}}));
         KILN_TRY(m.Insert("qeva_space_hotels", {{"id", "h9"}, {"hotels_status", "archived"}}));
         KILN_TRY(m.Insert("qeva_space_areas", {{"id", "a9"}, {"areas_room", "r1"}, {"areas_deleted_at", "2026-01-02"}}));
         // The name mixes a quote, a backslash, two-byte UTF-8, angle brackets, a newline, a tab
         // and the control byte 0x01. These need different escapes, and the lean writer must
         // choose the same ones as the encoder.
         KILN_TRY(m.Insert("qeva_space_areas", {{"id", "a2"}, {"areas_room", "r1"}, {"areas_status", "active"},
                                                {"areas_name", "Zimmer \"\xc3\xa4\" \\ <b>\n\t\x01"}}));
         return m.Update("qeva_space_rooms", "r1", "rooms_alias", "");
       }},
      {"archived room type of the same hotel drops its template",
       [](Mirror& m) {
         KILN_TRY(m.Update("qeva_space_room_types", "rt1", "room_types_status", "archived"));
         KILN_TRY(m.Update("qeva_space_rooms", "r1", "rooms_room_type", ""));
         return m.Update("qeva_device_deployments", "dep1", "deployments_room_type", "");
       }},
      {"values of every kind",
       writeValuesOfEveryKind},
      {"device id lower-case hex",
       [](Mirror& m) { return m.Update("qeva_device_network_devices", "d1", "network_devices_device_id_hex", "000000ff"); }},
      {"two active deployments of one device",
       [](Mirror& m) {
         return m.Insert("qeva_device_deployments", {{"id", "dep2"},
                                                     {"deployments_device", "d1"},
                                                     {"deployments_room", "r1"},
                                                     {"deployments_status", "active"}});
       }},
      {"template hotel differs from its room type's",
       [](Mirror& m) {
         KILN_TRY(m.Insert("qeva_space_hotels", {{"id", "h2"}}));
         return m.Update("qeva_config_templates", "t1", "templates_hotel", "h2");
       }},
      {"loop parent in another template",
       [](Mirror& m) {
         KILN_TRY(m.Insert("qeva_space_room_types", {{"id", "rt2"}, {"room_types_hotel", "h1"}}));
         KILN_TRY(m.Insert("qeva_config_templates", {{"id", "t2"},
                                                     {"templates_hotel", "h1"},
                                                     {"templates_room_type", "rt2"},
                                                     {"templates_status", "published"}}));
         KILN_TRY(m.Insert("qeva_config_loop_templates",
                           {{"id", "l2"}, {"loop_templates_template", "t2"}, {"loop_templates_status", "active"}}));
         return m.Update("qeva_config_loop_templates", "l1", "loop_templates_parent", "l2");
       }},
      {"scene action across templates",
       [](Mirror& m) {
         KILN_TRY(m.Insert("qeva_space_room_types", {{"id", "rt2"}, {"room_types_hotel", "h1"}}));
         KILN_TRY(m.Insert("qeva_config_templates", {{"id", "t2"},
                                                     {"templates_hotel", "h1"},
                                                     {"templates_room_type", "rt2"},
                                                     {"templates_status", "published"}}));
         KILN_TRY(m.Insert("qeva_config_loop_templates",
                           {{"id", "l2"}, {"loop_templates_template", "t2"}, {"loop_templates_status", "active"}}));
         return m.Update("qeva_config_scene_actions", "sa1", "scene_actions_loop", "l2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror m;
    ASSERT_FALSE(m.Open());
    ASSERT_FALSE(m.CreateAll());
    ASSERT_FALSE(m.InsertMinimalSite());
    if (kiln::Error err = c.mutate(m)) FAIL() << err.Text();
    RuntimeCatalogOptions lean;
    lean.lean = true;
    // Both builds read the same unchanged database, so a difference between them can come only
    // from the way they build.
    auto whole = RuntimeCatalog(m.store(), nullptr);
    auto slim = RuntimeCatalog(m.store(), nullptr, lean);
    ASSERT_EQ(whole.ok(), slim.ok());
    if (!whole.ok()) {
      // The refusal must carry the same text in both, so callers cannot tell from an error which
      // build was used. There are no entries to compare after that.
      EXPECT_EQ(slim.error().Text(), whole.error().Text());
      continue;
    }
    ASSERT_EQ(slim->Entries.size(), whole->Entries.size());
    for (size_t i = 0; i < whole->Entries.size(); ++i) {
      const rc::Entry& a = whole->Entries[i];
      const rc::Entry& b = slim->Entries[i];
      EXPECT_EQ(b.Entity, a.Entity);
      // Of the record fields only the id is looked up in the lean entry; the rest is compared
      // through the encoded text.
      EXPECT_EQ(b.Data.at("id"), a.Data.at("id"));
      ASSERT_TRUE(b.Encoded);
      EXPECT_EQ(*b.Encoded, *a.Encoded);
      // The record as the store decodes it, every field but deleted_at, encoded as an entry.
      auto rec = kiln::db::FindRecordById(m.root(), b.Entity, b.Data.at("id").as_string());
      ASSERT_TRUE(rec.ok()) << rec.error().Text();
      // A third encoding, made from the record that the store decodes. Without it, a mistake
      // shared by both builds would go unnoticed.
      rc::Entry plain{b.Entity, {}, {}};
      for (const auto& f : rec->Collection()->fields) {
        if (!f.name.ends_with("_deleted_at")) plain.Data[f.name] = kiln::db::ToJSON(rec->Get(f.name));
      }
      auto text = rc::EncodeEntry(plain);
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*b.Encoded, *text);
    }
    EXPECT_TRUE(rc::SameView(*slim, *whole));
    EXPECT_FALSE(rc::Validate(*slim));
  }
}

TEST_F(RuntimeCatalogTest, UnchangedReadsNoTableRows) {
  auto first = RuntimeCatalog(m.store(), nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  rc::View current = *first;
  current.Entries.clear();
  // The view's generation 3 and the manifest's generation 4 differ, so the checks below can tell
  // which of the two the result took.
  current.SourceGeneration = 3;
  m.manifest.SourceGeneration = 4;
  ASSERT_FALSE(m.WriteManifest());

  RuntimeCatalogStats stats;
  std::mutex sqlMu;
  std::vector<std::string> statements;
  // The statements are collected under a lock, so the hook also works if it is called from another
  // thread.
  m.instance().SetStatementHook([&](std::string_view sql) {
    std::lock_guard g(sqlMu);
    statements.emplace_back(sql);
  });
  auto again = RuntimeCatalog(m.store(), &current, {&stats, {}});
  // The hook refers to local variables of this test and is removed before the list is read, so
  // later builds add nothing to it.
  m.instance().SetStatementHook({});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(stats.tablePages, 0);
  // A statement whose text names a mirrored table would mean that rows were read although nothing
  // had changed.
  for (const auto& sql : statements) EXPECT_EQ(sql.find("qeva_"), std::string::npos) << sql;
  EXPECT_LE(statements.size(), 2u + 16u) << "the manifest, the plan and sixteen states";
  EXPECT_EQ(again->SourceGeneration, 3) << "the current view keeps its generation";
  EXPECT_TRUE(again->Entries.empty());
  EXPECT_TRUE(rc::SameView(*again, current));

  // A newer applied version is a change: the tables are read again.
  ASSERT_FALSE(m.SetReady("qeva_space_rooms", 11, 11));
  // One table going from 10 to 11 is enough to read all sixteen again, one page each since every
  // table holds a single row. The counter stood at 0, so 16 is the work of this build alone, and
  // the generation now comes from the manifest.
  auto changed = RuntimeCatalog(m.store(), &current, {&stats, {}});
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_EQ(stats.tablePages, 16);
  EXPECT_EQ(changed->Entries.size(), 16u);
  EXPECT_EQ(changed->SourceGeneration, 4);
}

TEST_F(RuntimeCatalogTest, ReadsOneSnapshot) {
  bool wrote = false;
  RuntimeCatalogOptions opts;
  opts.afterTable = [&](std::string_view table) {
    // Hotels are read first and buildings after them, so writing at this point falls between a
    // parent table and its child. The flag limits the write to one time.
    if (table != "qeva_space_hotels" || wrote) return;
    wrote = true;
    // Committed by another writer while the build reads: neither row may appear, so the new
    // building cannot point at a hotel the build never saw.
    EXPECT_FALSE(m.Insert("qeva_space_hotels", {{"id", "h2"}}));
    EXPECT_FALSE(m.Insert("qeva_space_buildings", {{"id", "b2"}, {"buildings_hotel", "h2"}}));
  };
  auto v = RuntimeCatalog(m.store(), nullptr, opts);
  // Without this check the test would also pass if the hook had never run and nothing had been
  // written.
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->Entries.size(), 16u);
  auto next = RuntimeCatalog(m.store(), nullptr);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  // A later build sees both committed rows: 16 and 2 make 18. Neither has a status, and a row
  // without one is still kept.
  EXPECT_EQ(next->Entries.size(), 18u);
}

TEST_F(RuntimeCatalogTest, KeysetPagesReadEveryRowInByteOrder) {
  std::vector<std::string> ids;
  // Even numbers give ids such as "a0002" and odd ones "Z0001", so insertion switches between the
  // two groups, while in byte order all the Z ids come first.
  for (int i = 0; i < 600; ++i) ids.push_back(fmt::format("{}{:04}", i % 2 ? "Z" : "a", i));
  for (const auto& id : ids) ASSERT_FALSE(m.Insert("qeva_space_room_virtuals", {{"id", id}, {"room_virtuals_room", "r1"}}));
  // The minimal site already holds v1 in this table, so 601 rows are expected.
  ids.push_back("v1");
  // Strings compare as unsigned bytes here, which is the order the pages must follow. An order
  // that ignores case would put the a ids first.
  std::sort(ids.begin(), ids.end());
  // Index 6 is the room virtuals table.
  auto rows = catalogRows(m.store(), runtimeCatalogTables()[6]);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(catalogString(r, "id"));
  // Comparing the whole list catches a row that is skipped or read twice where one page ends and
  // the next begins.
  EXPECT_EQ(got, ids);
}

TEST(RuntimeCatalogTables, Names) {
  EXPECT_EQ(runtimeCatalogTables().size(), 16u);
  EXPECT_TRUE(IsRuntimeCatalogTable("qeva_config_scene_actions"));
  EXPECT_FALSE(IsRuntimeCatalogTable("qeva_dictionaries"));
  // A prefix of "qeva_space_rooms" must not count: the whole name has to match.
  EXPECT_FALSE(IsRuntimeCatalogTable("qeva_space_room"));
}

}  // namespace
}  // namespace slot::store
