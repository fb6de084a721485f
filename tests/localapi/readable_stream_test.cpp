/*
 * Checks that reading a long list in chunks gives the same records as judging each record alone.
 * The fixture generates a site whose larger tables span several chunks. The tests run
 * streamReadable, readablePage and sortedReadablePage over it and compare them with a slower
 * reference, such as the filter over a whole table or canRead on a fresh authorizer. Counters in
 * the fake mirror show that related tables are read in bulk. They have to be cleared before a run
 * and checked before the reference reads the same tables.
 */
#include "localapi/readable_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "localapi/hotels.h"
#include "mini_site.h"

namespace slot::localapi {
namespace {

using testing::Binding;
using testing::FakeMirror;
using testing::Perm;
using testing::With;

const kiln::ManualClock& Clock() {
  static const kiln::ManualClock clock(kiln::Time::FromUnix(1767225600));
  return clock;
}

// Pads the number to four digits so that the order of ids as text is also their order as numbers:
// r0002 comes before r0010. i must lie between 0 and 9999, because with five digits 4 - n.size()
// wraps to a huge unsigned length and the string constructor throws.
std::string N(std::string_view prefix, int i) {
  std::string n = std::to_string(i);
  return std::string(prefix) + std::string(4 - n.size(), '0') + n;
}

// A generated site: rooms on the three hotels' floors (some archived), devices with no, one or two
// active deployments, lifecycle events, artifacts with a hotel or with mixed scopes, and upgrade
// resources that name them. u1 reads h1 fully (with config), h2 in project only, h3 not at all.
class ReadableStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillMiniSite(m_);
    // b3 and f3 give h3 a complete chain, so its rooms are refused for want of a level and not
    // because a link is missing.
    m_.Add("qeva_space_buildings", {{"id", "b3"}, {"buildings_hotel", "h3"}});
    m_.Add("qeva_space_floors", {{"id", "f3"}, {"floors_building", "b3"}});
    m_.Add("sys_auth_roles", {{"id", "proj"}, {"roles_code", "PROJ"}, {"roles_status", "active"}});
    // proj reads the project module alone. Bound to the group gA2 it reaches h2, so u1 gets that
    // hotel through a group and not through a hotel binding.
    m_.Add("sys_auth_role_permissions", Perm("p40", "proj", "mp", "read"));
    m_.Set("sys_auth_user_roles",
           {Binding("b1", "rwc", "hotel", "h1", true), Binding("b2", "proj", "hotel_group", "gA2", true)});
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}}});
    m_.Set("qeva_config_templates", {{{"id", "tpl1"}, {"templates_hotel", "h1"}}, {{"id", "tpl3"}, {"templates_hotel", "h3"}}});
    std::vector<RecordMap> rooms, devices, deployments, events, artifacts, scopes, resources;
    const char* floors[] = {"f1", "f2", "f3"};
    // i % 3 spreads the rooms over f1, f2 and f3, and so over h1, h2 and h3. rooms_no repeats
    // every 97 rooms and rooms_sort mixes text with numbers, which gives the sorting test ties and
    // values of unlike type. Every seventeenth room, starting with r0000, is archived.
    for (int i = 0; i < 1300; ++i) {
      rooms.push_back({{"id", N("r", i)}, {"rooms_floor", floors[i % 3]}, {"rooms_no", std::to_string(1000 + i % 97)},
                       {"rooms_sort", i % 5 == 0 ? Value(std::to_string(i % 7)) : Value(double(i % 11))},
                       {"rooms_status", i % 17 == 0 ? "archived" : "active"}});
    }
    for (int i = 0; i < 240; ++i) {
      const std::string dev = N("dev", i);
      devices.push_back({{"id", dev}, {"network_devices_name", "d" + std::to_string(i)}});
      events.push_back({{"id", N("ev", i)}, {"lifecycle_events_device", dev}});
      // The second event names device (i * 7) % 260, which can lie beyond the 240 that exist: i =
      // 35 gives dev0245, which has neither a row nor a deployment.
      events.push_back({{"id", N("ew", i)}, {"lifecycle_events_device", N("dev", (i * 7) % 260)}});
      if (i % 3 == 1) {
        // In this branch i * 5 leaves 2 when divided by 3, so these devices all stand on f3, in
        // the hotel u1 cannot read. Device 4, for example, is in r0020.
        deployments.push_back({{"id", N("dpa", i)}, {"deployments_device", dev}, {"deployments_status", "active"},
                               {"deployments_room", N("r", i * 5)}});
      } else if (i % 3 == 2) {
        // Two active deployments: the first in id order decides; and a retired one before them.
        deployments.push_back({{"id", N("dp0", i)}, {"deployments_device", dev}, {"deployments_status", "retired"},
                               {"deployments_room", N("r", i * 3)}});
        // For device 2 the retired row names r0006 on f1, this one r0007 on f2 and the next r0008
        // on f3. If the retired row counted, the device would be readable at h1. The first active
        // one puts it in h2, where u1 has no device level.
        deployments.push_back({{"id", N("dpb", i)}, {"deployments_device", dev}, {"deployments_status", "active"},
                               {"deployments_room", N("r", i * 3 + 1)}});
        deployments.push_back({{"id", N("dpc", i)}, {"deployments_device", dev}, {"deployments_status", "active"},
                               {"deployments_room", N("r", i * 3 + 2)}});
      }
    }
    // kinds and targets belong together by index. Only index 0 leads to a hotel that u1 cannot
    // read; the other three lead to h1.
    const char* kinds[] = {"hotel", "template", "room_type", "hotel"};
    const char* targets[] = {"h3", "tpl1", "rt1", "h1"};
    for (int i = 0; i < 160; ++i) {
      const std::string art = N("art", i);
      artifacts.push_back({{"id", art}, {"artifacts_hotel", i % 4 == 0 ? "h1" : (i % 8 == 1 ? "h3" : "")},
                           {"artifacts_resource", N("res", i % 90)}});
      // An artifact gets i % 3 scopes, so some have none. art0005 has no hotel and two scopes, a
      // disabled one for tpl1 and an active one for rt1, and only the second may place it.
      for (int k = 0; k < i % 3; ++k) {
        const int which = (i + k) % 4;
        RecordMap s{{"id", N("as" + std::to_string(k), i)}, {"artifact_scopes_artifact", art},
                    {"artifact_scopes_status", (i + k) % 5 == 0 ? "disabled" : "active"},
                    {"artifact_scopes_kind", kinds[which]}};
        // The target goes into the field named after the kind, for example
        // artifact_scopes_template.
        s.insert_or_assign(std::string("artifact_scopes_") + kinds[which], targets[which]);
        scopes.push_back(std::move(s));
      }
    }
    // Artifacts name res0000 to res0089, so the last ten resources have none. res0098 is a
    // temporary upgrade owned by u1 and is readable for that reason alone, while res0090 is no
    // upgrade and goes by the rule for plain resources.
    for (int i = 0; i < 100; ++i) {
      resources.push_back({{"id", N("res", i)}, {"resources_upgrade", i % 10 != 0},
                           {"resources_temporary", i % 7 == 0}, {"resources_owner", i % 2 == 0 ? "u1" : "u2"}});
    }
    m_.Set("qeva_space_rooms", rooms);
    m_.Set("qeva_device_network_devices", devices);
    m_.Set("qeva_device_deployments", deployments);
    m_.Set("qeva_device_lifecycle_events", events);
    m_.Set("qeva_device_artifacts", artifacts);
    m_.Set("qeva_config_artifact_scopes", scopes);
    m_.Set("qeva_resource_library", resources);
  }

  // The reference: it reads the whole table in id order and filters it in one go. The stream has
  // to give the same ids in the same order.
  std::vector<std::string> Materialized(std::string_view table, std::string_view module, std::string_view q) {
    auto all = m_.ListFiltered(table, "", "+id", {});
    std::vector<std::string> ids;
    for (const RecordMap& r : filterAuthorizedRecords(m_, table, module, *all, q, "u1", "kivo", Clock())) {
      ids.push_back(printed(r, "id"));
    }
    return ids;
  }
  std::vector<std::string> Streamed(std::string_view table, std::string_view module, std::string_view q) {
    RequestReadAuthorizer authz(m_, "u1", "kivo", Clock());
    ReadableQuery rq;
    rq.table = std::string(table);
    rq.module = std::string(module);
    // The stream takes the search text already folded, while filterAuthorizedRecords takes it as
    // typed.
    rq.search = searchFold(q);
    std::vector<std::string> ids;
    kiln::Error err = streamReadable(kiln::Context::Background(), m_, authz, rq, [&](const RecordMap& r) {
      ids.push_back(printed(r, "id"));
      return kiln::Error{};
    });
    EXPECT_FALSE(err) << err.Text();
    return ids;
  }

  FakeMirror m_;
};

TEST_F(ReadableStreamTest, SameRecordsAsTheMaterializingFilter) {
  struct Case {
    std::string_view table, module, q;
  };
  const Case cases[] = {
      {"qeva_space_rooms", "", ""},           {"qeva_space_rooms", "", "1005"},
      {"qeva_space_rooms", "config_domain", ""}, {"qeva_device_network_devices", "", ""},
      {"qeva_device_lifecycle_events", "", ""}, {"qeva_device_deployments", "", ""},
      {"qeva_device_artifacts", "", ""},      {"qeva_config_artifact_scopes", "", ""},
      {"qeva_resource_library", "", ""},      {"qeva_space_hotels", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::string(c.module) + " " + std::string(c.q));
    const std::vector<std::string> want = Materialized(c.table, c.module, c.q);
    // Two empty lists would be equal and prove nothing.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Streamed(c.table, c.module, c.q), want);
  }
}

// The 480 events would otherwise need a list of deployments for each device they name. One scan
// and no list show that the table was read once as a whole. The same is asked of the two tables
// behind the upgrade resources.
TEST_F(ReadableStreamTest, ReadsEachRelatedTableOnceForLongLists) {
  m_.ResetCounters();
  Streamed("qeva_device_lifecycle_events", "", "");
  EXPECT_EQ(m_.scans["qeva_device_deployments"], 1);
  EXPECT_EQ(m_.lists["qeva_device_deployments"], 0);
  m_.ResetCounters();
  Streamed("qeva_resource_library", "", "");
  EXPECT_EQ(m_.scans["qeva_device_artifacts"], 1);
  EXPECT_EQ(m_.scans["qeva_config_artifact_scopes"], 1);
  EXPECT_EQ(m_.lists["qeva_device_artifacts"] + m_.lists["qeva_config_artifact_scopes"], 0);
  // A short list keeps the reads per record.
  m_.Set("qeva_device_network_devices", {{{"id", "dev0001"}}, {{"id", "dev0002"}}});
  m_.ResetCounters();
  Streamed("qeva_device_network_devices", "", "");
  EXPECT_EQ(m_.scans["qeva_device_deployments"], 0);
  EXPECT_EQ(m_.lists["qeva_device_deployments"], 2);
}

// A long device list learns its rooms' floors from one read of every room once the rooms read by
// id grow many; the devices checked after that must be answered as their own reads answer them.
TEST_F(ReadableStreamTest, LongDeviceListsPlaceDevicesAsTheirOwnReadsDo) {
  struct Case {
    std::string_view name;
    std::optional<RecordMap> room;             // a room of its own, placed in the rooms table
    std::optional<std::string_view> deployed;  // the deployment's room; none: no deployment
    bool readable;
  };
  // A device deployed to a room that cannot be traced to a hotel is refused; only the one without
  // a deployment goes by the first hotel. An archived room still places its device, although
  // archived rooms are left out of the list of rooms.
  const Case cases[] = {
      {"room on a readable floor", RecordMap{{"rooms_floor", "f1"}}, "zr-own", true},
      {"room in another hotel", RecordMap{{"rooms_floor", "f3"}}, "zr-own", false},
      {"room in a hotel read in project only", RecordMap{{"rooms_floor", "f2"}}, "zr-own", false},
      {"room without floor", RecordMap{{"rooms_no", "1"}}, "zr-own", false},
      {"room with an empty floor", RecordMap{{"rooms_floor", ""}}, "zr-own", false},
      {"room on a floor that is not there", RecordMap{{"rooms_floor", "f-gone"}}, "zr-own", false},
      {"archived room on a readable floor", RecordMap{{"rooms_floor", "f1"}, {"rooms_status", "archived"}}, "zr-own",
       true},
      {"room that is not there", std::nullopt, "zr-gone", false},
      {"deployment without room", std::nullopt, "", false},
      // No deployment: the device belongs to no place and goes by the user's first hotel.
      {"device without deployment", std::nullopt, std::nullopt, true},
  };
  // Fillers in id order before the cases: 1,500 devices over the 1,300 rooms, so that the later
  // chunks no longer read their rooms by id.
  std::vector<RecordMap> rooms = *m_.ListFiltered("qeva_space_rooms", "", "+id", {});
  std::vector<RecordMap> devices, deployments;
  for (int i = 0; i < 1500; ++i) {
    devices.push_back({{"id", N("dev", i)}});
    deployments.push_back({{"id", N("dp", i)}, {"deployments_device", N("dev", i)}, {"deployments_status", "active"},
                           {"deployments_room", N("r", i % 1300)}});
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string dev = "zdev" + std::to_string(i);
    devices.push_back({{"id", dev}});
    // "zr-own" is only a marker: a case that brings a room gets the id "zr" plus its index, which
    // then goes into the deployment too. "zr-gone" is kept but no such room is stored, and an
    // empty id leaves the room field out.
    std::string roomID = c.deployed ? std::string(*c.deployed) : std::string();
    if (c.room) {
      roomID = "zr" + std::to_string(i);
      RecordMap room = *c.room;
      room.insert_or_assign("id", roomID);
      rooms.push_back(std::move(room));
    }
    if (c.deployed) {
      RecordMap d{{"id", "zdp" + std::to_string(i)}, {"deployments_device", dev}, {"deployments_status", "active"}};
      if (!roomID.empty()) d.insert_or_assign("deployments_room", roomID);
      deployments.push_back(std::move(d));
    }
  }
  m_.Set("qeva_space_rooms", rooms);
  m_.Set("qeva_device_network_devices", devices);
  m_.Set("qeva_device_deployments", deployments);

  // Each user once: u1 reads h1 fully from its hotel binding; u3 holds a binding on a room too,
  // which makes every room's level its own.
  m_.Add("sys_auth_user_roles", With(Binding("b9", "rwc", "room", "r0000"), "user_roles_user", "u3"));
  m_.Add("sys_auth_user_roles", With(Binding("b8", "rwc", "hotel", "h1", true), "user_roles_user", "u3"));
  // Both users must get the same answers. The room binding of u3 is on r0000, which its binding on
  // h1 covers anyway, so it changes how levels are worked out but not what is readable.
  for (std::string_view user : {"u1", "u3"}) {
    SCOPED_TRACE(std::string(user));
    m_.ResetCounters();
    RequestReadAuthorizer authz(m_, std::string(user), "kivo", Clock());
    ReadableQuery rq;
    rq.table = "qeva_device_network_devices";
    std::set<std::string> streamed;
    ASSERT_FALSE(streamReadable(kiln::Context::Background(), m_, authz, rq, [&](const RecordMap& r) {
      streamed.insert(printed(r, "id"));
      return kiln::Error{};
    }));
    // Two chunks read their rooms by id, the rest from one read of every room.
    EXPECT_EQ(m_.scans["qeva_space_rooms"], 1);
    EXPECT_EQ(m_.getManys["qeva_space_rooms"], 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.name));
      const std::string dev = "zdev" + std::to_string(i);
      // Used only after the counters were checked, since its reads go to the same tables. It has
      // looked up nothing yet, so its answer cannot come from the bulk reads.
      RequestReadAuthorizer own(m_, std::string(user), "kivo", Clock());
      const bool alone = own.canRead("qeva_device_network_devices", "", RecordMap{{"id", dev}});
      EXPECT_EQ(alone, c.readable);
      EXPECT_EQ(streamed.count(dev) == 1, alone);
    }
    // The fillers: rooms on f1 only (every third room) are readable.
    size_t fillers = 0;
    for (int i = 0; i < 1500; ++i) fillers += streamed.count(N("dev", i));
    size_t want = 0;
    // The remainder is taken of the room's index, not of i, because the two differ from 1300 on:
    // device 1300 stands in r0000 on f1, though 1300 % 3 is 1. This gives 434 + 67 = 501 devices,
    // those in archived rooms included.
    for (int i = 0; i < 1500; ++i) want += (i % 1300) % 3 == 0 ? 1 : 0;
    EXPECT_EQ(fillers, want);
  }
}

// Once a request has checked many records, the places above them come from one read of each
// place table; the records checked after that must be placed as their own reads place them.
TEST_F(ReadableStreamTest, LongListsPlaceRecordsAsTheirOwnReadsDo) {
  // Floors and buildings that only the records after the fillers lie in.
  m_.Add("qeva_space_floors", {{"id", "zf-h1"}, {"floors_building", "b1"}});
  m_.Add("qeva_space_floors", {{"id", "zf-h2"}, {"floors_building", "b2"}});
  m_.Add("qeva_space_floors", {{"id", "zf-h3"}, {"floors_building", "b3"}});
  // From here the chains break at one link after another: the floor's building is missing or not
  // named, then the building's hotel is empty, lies in a group that is not there (h9), or is
  // missing. zb-h1 is the complete chain among them.
  m_.Add("qeva_space_floors", {{"id", "zf-gone-building"}, {"floors_building", "zb-gone"}});
  m_.Add("qeva_space_floors", {{"id", "zf-no-building"}, {"floors_name", "9F"}});
  m_.Add("qeva_space_floors", {{"id", "zf-own-h1"}, {"floors_building", "zb-h1"}});
  m_.Add("qeva_space_floors", {{"id", "zf-own-no-hotel"}, {"floors_building", "zb-no-hotel"}});
  m_.Add("qeva_space_floors", {{"id", "zf-own-h9"}, {"floors_building", "zb-h9"}});
  m_.Add("qeva_space_floors", {{"id", "zf-own-gone-hotel"}, {"floors_building", "zb-gone-hotel"}});
  m_.Add("qeva_space_buildings", {{"id", "zb-h1"}, {"buildings_hotel", "h1"}});
  m_.Add("qeva_space_buildings", {{"id", "zb-no-hotel"}, {"buildings_hotel", ""}});
  m_.Add("qeva_space_buildings", {{"id", "zb-h9"}, {"buildings_hotel", "h9"}});
  m_.Add("qeva_space_buildings", {{"id", "zb-gone-hotel"}, {"buildings_hotel", "h-gone"}});
  struct Case {
    std::string_view name;
    std::optional<RecordMap> room;  // none: the room is not there
    bool readable;
  };
  // A broken chain is refused wherever it breaks. Falling back to the user's first hotel, as for a
  // record without a place, would make these rows readable, since both users can read h1.
  const Case cases[] = {
      {"floor in a readable hotel", RecordMap{{"rooms_floor", "zf-h1"}}, true},
      {"floor in a hotel read through its group", RecordMap{{"rooms_floor", "zf-h2"}}, true},
      {"floor in an unreadable hotel", RecordMap{{"rooms_floor", "zf-h3"}}, false},
      {"floor of a building that is not there", RecordMap{{"rooms_floor", "zf-gone-building"}}, false},
      {"floor without building", RecordMap{{"rooms_floor", "zf-no-building"}}, false},
      {"floor that is not there", RecordMap{{"rooms_floor", "zf-gone"}}, false},
      {"empty floor", RecordMap{{"rooms_floor", ""}}, false},
      {"no floor", RecordMap{{"rooms_no", "1"}}, false},
      {"building of its own in a readable hotel", RecordMap{{"rooms_floor", "zf-own-h1"}}, true},
      {"building without hotel", RecordMap{{"rooms_floor", "zf-own-no-hotel"}}, false},
      {"hotel in a group that is not there", RecordMap{{"rooms_floor", "zf-own-h9"}}, false},
      {"hotel that is not there", RecordMap{{"rooms_floor", "zf-own-gone-hotel"}}, false},
      {"room that is not there", std::nullopt, false},
  };
  // Fillers in id order before the cases: the fixture's 1,300 rooms, and 1,100 areas and
  // deployments on them, so that the cases lie beyond the first two chunks.
  std::vector<RecordMap> rooms = m_.Table("qeva_space_rooms");
  std::vector<RecordMap> areas, deployments = m_.Table("qeva_device_deployments");
  for (int i = 0; i < 1100; ++i) {
    areas.push_back({{"id", N("a", i)}, {"areas_room", N("r", i % 1300)}});
    // These deployments have neither a device nor a status. As records of the list they are placed
    // by their room alone.
    deployments.push_back({{"id", N("d", i)}, {"deployments_room", N("r", i % 1300)}});
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string room = "zr" + std::to_string(i);
    if (cases[i].room) {
      RecordMap r = *cases[i].room;
      r.insert_or_assign("id", room);
      rooms.push_back(std::move(r));
    }
    // Written for the last case too, whose room was not stored, so its area and deployment point
    // to a room that is not there.
    areas.push_back({{"id", "za" + std::to_string(i)}, {"areas_room", room}});
    deployments.push_back({{"id", "zd" + std::to_string(i)}, {"deployments_room", room}});
  }
  m_.Set("qeva_space_rooms", rooms);
  m_.Set("qeva_space_areas", areas);
  m_.Set("qeva_device_deployments", deployments);

  // u3 holds a binding on a room too, which makes every room's level its own.
  m_.Add("sys_auth_user_roles", With(Binding("b9", "rwc", "room", "r0000"), "user_roles_user", "u3"));
  m_.Add("sys_auth_user_roles", With(Binding("b8", "rwc", "hotel", "h1", true), "user_roles_user", "u3"));
  // With this binding u3 reads h2 in the project module as u1 does, so one column of expected
  // answers serves both users.
  m_.Add("sys_auth_user_roles", With(Binding("b7", "proj", "hotel_group", "gA2", true), "user_roles_user", "u3"));
  struct List {
    std::string_view table;
    std::string_view prefix;  // of the case records' ids
    std::vector<std::string_view> wholeTables;
  };
  const List lists[] = {
      {"qeva_space_rooms", "zr", {"qeva_space_floors", "qeva_space_buildings", "qeva_space_hotels"}},
      {"qeva_space_areas", "za",
       {"qeva_space_rooms", "qeva_space_floors", "qeva_space_buildings", "qeva_space_hotels"}},
      {"qeva_device_deployments", "zd",
       {"qeva_space_rooms", "qeva_space_floors", "qeva_space_buildings", "qeva_space_hotels"}},
  };
  // u1 reads h2 in the project module only. Judged by the device level, the deployment on floor
  // zf-h2 would be refused and need an expected answer of its own.
  constexpr std::string_view kModule = "project_domain";
  for (const List& l : lists) {
    for (std::string_view user : {"u1", "u3"}) {
      SCOPED_TRACE(std::string(l.table) + " " + std::string(user));
      m_.ResetCounters();
      RequestReadAuthorizer authz(m_, std::string(user), "kivo", Clock());
      ReadableQuery rq;
      rq.table = std::string(l.table);
      rq.module = std::string(kModule);
      std::set<std::string> streamed;
      ASSERT_FALSE(streamReadable(kiln::Context::Background(), m_, authz, rq, [&](const RecordMap& r) {
        streamed.insert(printed(r, "id"));
        return kiln::Error{};
      }));
      // The first chunk reads its places by id, the second every place table once; no place is
      // read one by one.
      for (std::string_view t : l.wholeTables) {
        EXPECT_EQ(m_.scans[std::string(t)], 1) << t;
        EXPECT_LE(m_.getManys[std::string(t)], 1) << t;
        EXPECT_EQ(m_.gets[std::string(t)], 0) << t;
      }
      size_t checked = 0;
      for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // A room that is not there cannot appear in the list of rooms, so that list checks 12 of
        // the 13 cases.
        if (!c.room && l.table == "qeva_space_rooms") continue;
        SCOPED_TRACE(std::string(c.name));
        const std::string id = std::string(l.prefix) + std::to_string(i);
        auto record = m_.Get(l.table, id);
        ASSERT_TRUE(record.ok());
        RequestReadAuthorizer own(m_, std::string(user), "kivo", Clock());
        const bool alone = own.canRead(l.table, kModule, *record);
        EXPECT_EQ(alone, c.readable);
        EXPECT_EQ(streamed.count(id) == 1, alone);
        ++checked;
      }
      EXPECT_GE(checked, std::size(cases) - 1);
    }
  }
}

// The reference sorts the whole filtered list and cuts the page out of it. Comparing records
// position by position also fixes the order of ties, which are common because rooms_no has only 97
// values. The cases include a sort field that the rooms do not have and a page far past the end,
// which must be empty and carry the same metadata.
TEST_F(ReadableStreamTest, SortedPageEqualsTheMaterializingForm) {
  struct Case {
    std::string_view sort;
    int64_t page, perPage;
    std::string_view q;
  };
  const Case cases[] = {
      {"+rooms_sort,+rooms_no", 1, 50, ""}, {"+rooms_sort,+rooms_no", 7, 50, ""},
      {"-rooms_no", 3, 20, ""},             {"", 2, 30, ""},
      {"+rooms_sort,-id", 1, 200, "100"},   {"+rooms_sort", 99, 50, ""},
      {"+missing,+rooms_no", 4, 10, ""},
  };
  auto all = m_.ListFiltered("qeva_space_rooms", "", "+id", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + " page " + std::to_string(c.page));
    // Built again for each case, because sortRawBySpec reorders the list in place.
    std::vector<RecordMap> kept = filterAuthorizedRecords(m_, "qeva_space_rooms", "", *all, c.q, "u1", "kivo", Clock());
    sortRawBySpec(kept, c.sort);
    const PageSlice want = pageSlice(c.page, c.perPage, static_cast<int64_t>(kept.size()));

    RequestReadAuthorizer authz(m_, "u1", "kivo", Clock());
    ReadableQuery rq;
    rq.table = "qeva_space_rooms";
    rq.search = searchFold(c.q);
    auto got = sortedReadablePage(kiln::Context::Background(), m_, authz, rq, c.sort, c.page, c.perPage);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->second, want.meta);
    ASSERT_EQ(got->first.size(), static_cast<size_t>(want.end - want.start));
    for (int64_t i = want.start; i < want.end; ++i) {
      EXPECT_EQ(got->first[static_cast<size_t>(i - want.start)], kept[static_cast<size_t>(i)]);
    }
  }
}

// A page worked out from the read rule's fields and read by id equals the page of the stream of
// whole records, for every kind of rule, across chunk and page boundaries.
TEST_F(ReadableStreamTest, PageOfFieldsEqualsThePageOfWholeRecords) {
  struct Case {
    std::string_view table, module, q;
    int64_t page, perPage;
  };
  // Page sizes such as 77 and 41 let pages begin and end away from round positions. Page 99 of 50
  // lies past the end: it has no records but must still report the full total.
  const Case cases[] = {
      {"qeva_space_rooms", "", "", 1, 50},                 {"qeva_space_rooms", "", "", 11, 50},
      {"qeva_space_rooms", "", "", 7, 77},                 {"qeva_space_rooms", "config_domain", "", 2, 200},
      {"qeva_space_rooms", "", "", 99, 50},                {"qeva_space_rooms", "", "1005", 1, 5},
      {"qeva_device_network_devices", "", "", 2, 30},      {"qeva_device_lifecycle_events", "", "", 3, 41},
      {"qeva_device_deployments", "", "", 1, 200},         {"qeva_space_hotels", "", "", 1, 1},
      {"qeva_device_artifacts", "", "", 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::string(c.module) + " q=" + std::string(c.q) + " page " +
                 std::to_string(c.page) + " of " + std::to_string(c.perPage));
    ReadableQuery rq;
    rq.table = std::string(c.table);
    rq.module = std::string(c.module);
    rq.search = searchFold(c.q);
    std::vector<RecordMap> want;
    int64_t total = 0;
    {
      RequestReadAuthorizer authz(m_, "u1", "kivo", Clock());
      ASSERT_FALSE(streamReadable(kiln::Context::Background(), m_, authz, rq, [&](const RecordMap& r) {
        // At this point total is still the index of the record, counted from 0. Page 3 of 41 takes
        // the indexes 82 to 122; the other records are only counted.
        if (total / c.perPage == c.page - 1) want.push_back(r);
        ++total;
        return kiln::Error{};
      }));
    }
    // A new authorizer, so that the page cannot draw on what the stream above looked up.
    RequestReadAuthorizer authz(m_, "u1", "kivo", Clock());
    auto got = readablePage(kiln::Context::Background(), m_, authz, rq, c.page, c.perPage);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_GT(total, 0);
    EXPECT_EQ(got->total, total);
    EXPECT_EQ(got->records, want);
  }
}

TEST_F(ReadableStreamTest, KeepTestAndGivenIDs) {
  RequestReadAuthorizer authz(m_, "u1", "kivo", Clock());
  ReadableQuery rq;
  rq.table = "qeva_space_rooms";
  // The ids are out of order and one of them names no room, which is passed over without an error.
  rq.ids = std::vector<std::string>{"r0002", "r0001", "r0000", "r0003", "nope", "r0017"};
  // keep can only take records away. It lets r0002 through, which lies on f3, and the read rule
  // still refuses it.
  rq.keep = [](const RecordMap& r) { return printed(r, "rooms_floor") != "f2"; };
  std::vector<std::string> ids;
  ASSERT_FALSE(streamReadable(kiln::Context::Background(), m_, authz, rq, [&](const RecordMap& r) {
    ids.push_back(printed(r, "id"));
    return kiln::Error{};
  }));
  // r0000 is archived, r0001 and r0017 lie on f2 (kept out), r0002 lies in h3 (unreadable).
  EXPECT_EQ(ids, std::vector<std::string>{"r0003"});
}

TEST_F(ReadableStreamTest, RoomLevelsKeptPerFloorEqualFreshOnes) {
  // Rooms on floors of three hotels, one room without a floor record; bindings with and
  // without a room among them.
  m_.Add("qeva_space_rooms", {{"id", "r_lost"}, {"rooms_floor", "f_missing"}});
  // r0005 lies on f3 in h3, which u1 otherwise cannot read. Its own binding gives it a level that
  // r0002 and r0008 on the same floor lack, so one level kept for the whole floor would be wrong
  // for some of them.
  const std::vector<RecordMap> withRoom = {Binding("b1", "rwc", "hotel", "h1", true),
                                           Binding("b2", "proj", "hotel_group", "gA2", true),
                                           Binding("b3", "rwc", "room", "r0005")};
  // Both sets of bindings are copied before the loop begins, so replacing the table inside it does
  // not change the second round.
  for (const auto& bindings : {m_.Table("sys_auth_user_roles"), withRoom}) {
    m_.Set("sys_auth_user_roles", bindings);
    // This one answers for all the rooms in turn and can reuse what it kept, while the fresh one
    // starts empty for each question.
    RequestReadAuthorizer shared(m_, "u1", "kivo", Clock());
    for (const RecordMap& r : m_.Table("qeva_space_rooms")) {
      const std::string id = printed(r, "id");
      // Rooms in h2 have a project level but no config level, so asking for both modules would
      // reveal a level kept without its module.
      for (std::string_view module : {"project_domain", "config_domain"}) {
        RequestReadAuthorizer fresh(m_, "u1", "kivo", Clock());
        ASSERT_EQ(shared.effectiveLevel("room", id, module), fresh.effectiveLevel("room", id, module)) << id;
      }
    }
  }
}

TEST_F(ReadableStreamTest, CancelledScanStopsBeforeTheNextRecord) {
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  RequestReadAuthorizer authz(m_, "u1", "kivo", Clock());
  ReadableQuery rq;
  rq.table = "qeva_space_rooms";
  // Serves as a way into the running scan: it drops nothing and cancels on its 700th call, well
  // inside the 1,300 rooms.
  rq.keep = [&, n = 0](const RecordMap&) mutable {
    if (++n == 700) cancel();
    return true;
  };
  int visited = 0;
  kiln::Error err = streamReadable(ctx, m_, authz, rq, [&](const RecordMap&) {
    ++visited;
    return kiln::Error{};
  });
  // Records handed on before the cancel stay handed on, so a caller may already hold some of them
  // when the error arrives.
  EXPECT_TRUE(err.Is(kiln::ErrCanceled()));
  // Only the first full chunk was checked; the rest was never handed on.
  EXPECT_LE(visited, static_cast<int>(kReadableChunk));
}

}  // namespace
}  // namespace slot::localapi
