// The table routes over a real mirror store: what reaches SQL, hidden fields, cancellation and
// reads while pages are applied.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <utility>
#include <thread>

#include <boost/json/parse.hpp>

#include "kiln/http/in_process.h"
#include "kiln/json/write.h"
#include "localapi/hotels.h"
#include "localapi/readable_stream.h"
#include "localapi/store_mirror.h"
#include "localapi/api.h"
#include "mirror_api.h"
#include "store_site.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;

void Must(const kiln::Error& e) { ASSERT_FALSE(e) << e.Text(); }

// A GET by user u1, answered in process: status and JSON body.
std::pair<int, json::value> GetAsU1(const kiln::http::Router& router, std::string target) {
  kiln::http::InProcessRequest req;
  req.target = std::move(target);
  req.headers = {{"Authorization", "Bearer u1"}};
  auto reply = kiln::http::ServeInProcess(router, req);
  return {reply.status, reply.JSON()};
}

// Hotels h1 and h2 of group g1 with one building each (b1, b2), and user u1 bound as a reader
// with children at h1.
void PutTwoHotelsReadFromH1(testing::StoreSite& site) {
  Must(site.Put("sys_auth_user_roles",
                R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                     "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true}])"));
  Must(site.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])"));
  Must(site.Put("qeva_space_hotels", R"([{"id":"h1","hotels_group":"g1"},{"id":"h2","hotels_group":"g1"}])"));
  Must(site.Put("qeva_space_buildings", R"([{"id":"b1","buildings_hotel":"h1"},{"id":"b2","buildings_hotel":"h2"}])"));
}

json::object Room(int i) {
  std::string n = std::to_string(i);
  return {{"id", "r" + std::string(5 - n.size(), '0') + n}, {"rooms_floor", i % 2 == 0 ? "f1" : "f2"},
          {"rooms_no", std::to_string(1000 + i)}, {"rooms_status", "active"}, {"sync_version", 1}};
}

// Hotels h1 and h2 (one floor each); u1 reads h1 with children. Areas carry a hidden field.
class TableReadsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DefineAuthorizationTables(site_);
    site_.Define("qeva_space_areas", {{"areas_room", "relation", "qeva_space_rooms"},
                                      {"areas_name", "text"},
                                      {"areas_secret", "text", "", false, true}});
    Must(site_.Err());
    Must(site_.Apply());
    Must(site_.PutReaderRole({"project_domain"}));
    PutTwoHotelsReadFromH1(site_);
    Must(site_.Put("qeva_space_floors", R"([{"id":"f1","floors_building":"b1"},{"id":"f2","floors_building":"b2"}])"));
    std::vector<json::object> rooms;
    for (int i = 0; i < 40; ++i) rooms.push_back(Room(i));
    Must(site_.Put("qeva_space_rooms", rooms));
    Must(site_.Put("qeva_space_areas", R"([{"id":"a1","areas_room":"r00000","areas_name":"卫生间","areas_secret":"hush"},
                                          {"id":"a2","areas_room":"r00001","areas_name":"阳台","areas_secret":"hush"}])"));
    Must(site_.Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"kivo"}])"));
    Must(site_.SetManifestAppCode(""));
  }

  std::pair<int, json::value> Get(std::string target) { return GetAsU1(api_.router, std::move(target)); }

  testing::StoreSite site_;
  StoreMirror mirror_{site_.Store()};
  testing::MirrorAPI api_{mirror_, kiln::SystemClock()};
};

TEST_F(TableReadsStoreTest, OutsideTextReachesSQLOnlyAsASyncedName) {
  auto areas = site_.Store().SyncCollection("qeva_space_areas");
  ASSERT_TRUE(areas.ok());
  const std::string targets[] = {
      "qeva_space_rooms%22--", "qeva_space_rooms'%20OR%201=1--", areas->CollectionID, "slot_table_states",
      "slot_sync_collections", "slot_meta",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    for (const std::string& path : {"/api/slot/v1/tables/" + t + "/records", "/api/slot/v1/tables/" + t + "/records/r00000"}) {
      auto [status, body] = Get(path);
      EXPECT_EQ(status, 404);
      EXPECT_EQ(body.at("error").at("code"), "TABLE_NOT_SYNCED");
    }
  }
}

TEST_F(TableReadsStoreTest, HiddenFieldsAreNeitherServedNorSearched) {
  auto [status, body] = Get("/api/slot/v1/tables/qeva_space_areas/records");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body.at("data").as_array().size(), 1u);  // a2 lies on a room of h2
  EXPECT_FALSE(body.at("data").at(0).as_object().contains("areas_secret"));
  EXPECT_EQ(Get("/api/slot/v1/tables/qeva_space_areas/records?q=hush").second.at("meta").at("total"), 0);
  EXPECT_EQ(Get("/api/slot/v1/tables/qeva_space_areas/records?q=areas_name").second.at("meta").at("total"), 1);
  EXPECT_EQ(Get("/api/slot/v1/tables/qeva_space_areas/records/a1?q=hush").first, 404);
  EXPECT_EQ(Get("/api/slot/v1/tables/qeva_space_areas/records/a1?q=collectionname").first, 200);
}

// The store's scan searches each stored record before exporting it; it must pass exactly the
// records the search of each built export passes.
TEST_F(TableReadsStoreTest, ScanSearchingStoredRecordsPassesWhatTheExportSearchPasses) {
  Must(site_.Put("qeva_space_rooms", R"([{"id":"r00002","rooms_floor":"f1","rooms_name":"İSTANBUL Suite \u01c4",
                                         "rooms_sort":1234567,"rooms_status":"active","sync_version":2},
                                        {"id":"r00003","rooms_floor":"f2","rooms_name":"\u5927\u5e8a\u623f",
                                         "rooms_sort":2.5,"sync_version":2}])"));
  const std::string searches[] = {"hush",           "areas_secret", "areas_name", "卫生间",     "r00001",
                                  "map[areas_name", "collectionname:qeva_space_areas", "istanbul suite ǆ",
                                  "1.234567e+06",   "rooms_sort:2.5 ", "大床",      "rooms_status: ",
                                  "rooms_no:1003",  "0]",           "zzz",        "ı",
                                  "children:true",  "user_roles_children:true user_roles_"};
  auto ids = [&](const std::string& table, const std::string& q, bool plain) {
    std::vector<std::string> out;
    RecordVisitor visit = [&](RecordMap& r) -> kiln::Error {
      out.push_back(printed(r, "id"));
      return {};
    };
    const std::string folded = searchFold(q);
    kiln::Error err = plain ? mirror_.MirrorReader::ScanMatching(kiln::Context::Background(), table, "", {}, "+id", 0,
                                                                 folded, visit)
                            : mirror_.ScanMatching(kiln::Context::Background(), table, "", {}, "+id", 0, folded, visit);
    EXPECT_FALSE(err) << err.Text();
    return out;
  };
  for (const std::string table : {"qeva_space_rooms", "qeva_space_areas", "sys_auth_user_roles"}) {
    for (const std::string& q : searches) {
      SCOPED_TRACE(table + " q=" + q);
      EXPECT_EQ(ids(table, q, false), ids(table, q, true));
    }
  }
  // A few answers pinned, so the two cannot agree on nothing.
  EXPECT_EQ(ids("qeva_space_areas", "hush", false), std::vector<std::string>{});
  EXPECT_EQ(ids("qeva_space_areas", "阳台", false), std::vector<std::string>{"a2"});
  EXPECT_EQ(ids("qeva_space_rooms", "istanbul suite ǆ", false), std::vector<std::string>{"r00002"});
  EXPECT_EQ(ids("qeva_space_rooms", "1.234567e+06", false), std::vector<std::string>{"r00002"});
  EXPECT_EQ(ids("qeva_space_rooms", "rooms_no:1003", false), std::vector<std::string>{"r00003"});
  EXPECT_EQ(ids("qeva_space_rooms", "", false).size(), 40u);
  EXPECT_EQ(ids("sys_auth_user_roles", "user_roles_children:true user_roles_", false),
            std::vector<std::string>{"b1"});
}

// A stored value its field refuses (JSON text that is not JSON) fails the searched scan with the
// error the plain scan gives, even when the field is hidden or the search would miss the row.
TEST(TableReadsStoreFailures, UndecodableRowsFailASearchedScanAsAPlainScan) {
  struct Case {
    const char* name;
    std::vector<testing::FieldDef> fields;
    const char* update;
  };
  const Case cases[] = {
      {"hidden json", {{"p_name", "text"}, {"p_secret", "json", "", false, true}},
       R"(UPDATE "p_items" SET "p_secret" = 'not json')"},
      {"two json fields, field order against key order",
       {{"p_name", "text"}, {"p_b", "json"}, {"p_a", "json"}},
       R"(UPDATE "p_items" SET "p_a" = 'not json', "p_b" = 'not json')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StoreSite site;
    site.Define("p_items", c.fields);
    Must(site.Err());
    Must(site.Apply());
    Must(site.Put("p_items", R"([{"id":"i1","p_name":"one","sync_version":1}])"));
    auto done = site.Instance().Root().NewQuery(c.update).Execute();
    ASSERT_TRUE(done.ok()) << done.error().Text();
    StoreMirror mirror{site.Store()};
    RecordVisitor visit = [&](RecordMap&) -> kiln::Error { return {}; };
    for (const std::string q : {"zzz", "one"}) {
      SCOPED_TRACE(q);
      kiln::Error plain =
          mirror.MirrorReader::ScanMatching(kiln::Context::Background(), "p_items", "", {}, "+id", 0, q, visit);
      kiln::Error searched = mirror.ScanMatching(kiln::Context::Background(), "p_items", "", {}, "+id", 0, q, visit);
      ASSERT_TRUE(plain);
      ASSERT_TRUE(searched) << "plain scan failed with " << plain.Text();
      EXPECT_EQ(searched.Text(), plain.Text());
    }
  }
}

TEST_F(TableReadsStoreTest, CancelledScanStopsBeforeTheNextRowAndRunsNoFurtherStatement) {
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  std::atomic<int> afterCancel{0};
  std::atomic<bool> cancelled{false};
  site_.Instance().SetStatementHook([&](std::string_view) {
    if (cancelled) ++afterCancel;
  });
  int visited = 0;
  kiln::Error err = mirror_.Scan(ctx, "qeva_space_rooms", "", {}, "+id", 0, [&](RecordMap&) {
    if (++visited == 7) {
      cancel();
      cancelled = true;
    }
    return kiln::Error{};
  });
  site_.Instance().SetStatementHook(nullptr);
  EXPECT_TRUE(err.Is(kiln::ErrCanceled())) << err.Text();
  EXPECT_EQ(visited, 7);
  EXPECT_EQ(afterCancel, 0);
}

TEST_F(TableReadsStoreTest, ReadsWhilePagesAreApplied) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop; ++round) {
      std::vector<json::object> page;
      for (int i = 0; i < 20; ++i) page.push_back(Room(40 + (round * 20 + i) % 400));
      if (site_.Put("qeva_space_rooms", page)) break;
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; n < 15; ++n) {
        const std::string target =
            "/api/slot/v1/tables/qeva_space_rooms/records?per_page=7&page=" + std::to_string(1 + (t + n) % 4);
        auto [status, body] = Get(target);
        if (status != 200) {
          ++failures;
          continue;
        }
        const auto& data = body.at("data").as_array();
        const auto& meta = body.at("meta");
        bool good = static_cast<int64_t>(data.size()) == meta.at("count").as_int64() &&
                    meta.at("total_pages").as_int64() == (meta.at("total").as_int64() + 6) / 7;
        for (size_t i = 1; i < data.size(); ++i) {
          good = good && data[i - 1].at("id").as_string() < data[i].at("id").as_string();
        }
        if (!good) ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

// Rooms, devices and deployments, whose read rules read a few fields: the table route works
// their pages out from those fields and reads the page's records by id. u1 reads h1 with children.
class PageFieldsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DefineAuthorizationTables(
        site_, {{"qeva_space_rooms",
                 {{"rooms_floor", "relation", "qeva_space_floors"},
                  {"rooms_no", "text"},
                  {"rooms_status", "text"},
                  // Left out of the export, so it never archives a room.
                  {"rooms_power_status", "text", "", false, true},
                  {"rooms_sort", "number"}}},
                {"qeva_device_network_devices", {{"network_devices_name", "text"}, {"network_devices_status", "text"}}}});
    Must(site_.Err());
    Must(site_.Apply());
    Must(site_.PutReaderRole({"project_domain", "device_domain"}));
    PutTwoHotelsReadFromH1(site_);
    Must(site_.Put("qeva_space_floors", R"([{"id":"f1","floors_building":"b1"},{"id":"f2","floors_building":"b2"},
                                           {"id":"f9","floors_building":"b-gone"}])"));
    // Rooms on a readable floor, another hotel's floor, a floor in no building and none; every
    // fifth archived, some with an archived hidden status or a status that only looks archived.
    const char* floors[] = {"f1", "f2", "f1", "f9", ""};
    std::vector<json::object> rooms;
    for (int i = 0; i < 90; ++i) {
      json::object r = Room(i);
      r["rooms_floor"] = floors[i % 5 == 0 ? 0 : i % 5];
      if (i % 5 == 0 && i % 10 == 0) r["rooms_status"] = "archived";
      if (i % 6 == 0) r["rooms_power_status"] = "archived";
      if (i % 9 == 0) r["rooms_status"] = "Archived";
      r["rooms_sort"] = i % 4;
      rooms.push_back(std::move(r));
    }
    Must(site_.Put("qeva_space_rooms", rooms));
    // Devices with no deployment (readable through u1's first hotel), one on a room of h1 or h2,
    // one on a room that is not there; every seventh archived. Enough for the bulk reads.
    std::vector<json::object> devices, deployments;
    for (int i = 0; i < 160; ++i) {
      std::string n = std::to_string(i);
      const std::string id = "dev" + std::string(4 - n.size(), '0') + n;
      devices.push_back({{"id", id}, {"network_devices_name", "d" + n},
                         {"network_devices_status", i % 7 == 0 ? "archived" : "online"}, {"sync_version", 1}});
      if (i % 4 == 0) continue;
      const std::string room = i % 4 == 3 ? "r-gone" : std::string(Room(i % 90).at("id").as_string());
      deployments.push_back({{"id", "dp" + id}, {"deployments_device", id}, {"deployments_room", room},
                             {"deployments_status", i % 11 == 0 ? "archived" : "active"}, {"sync_version", 1}});
    }
    Must(site_.Put("qeva_device_network_devices", devices));
    Must(site_.Put("qeva_device_deployments", deployments));
    Must(site_.Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"kivo"}])"));
    Must(site_.SetManifestAppCode(""));
  }

  std::pair<int, json::value> Get(std::string target) { return GetAsU1(api_.router, std::move(target)); }

  // The page as the stream of whole records gives it.
  std::pair<json::array, int64_t> WholeRecordPage(std::string_view table, int64_t page, int64_t perPage) {
    RequestReadAuthorizer authz(mirror_, "u1", "kivo");
    ReadableQuery q;
    q.table = std::string(table);
    json::array data;
    int64_t total = 0;
    kiln::Error err = streamReadable(kiln::Context::Background(), mirror_, authz, q, [&](const RecordMap& r) {
      if (total / perPage == page - 1) data.push_back(kiln::db::ToJSON(r));
      ++total;
      return kiln::Error{};
    });
    EXPECT_FALSE(err) << err.Text();
    return {std::move(data), total};
  }

  testing::StoreSite site_;
  StoreMirror mirror_{site_.Store()};
  testing::MirrorAPI api_{mirror_, kiln::SystemClock()};
};

TEST_F(PageFieldsStoreTest, PagesEqualThoseOfWholeRecords) {
  for (std::string_view table : {"qeva_space_rooms", "qeva_device_network_devices", "qeva_device_deployments"}) {
    // Whole-table reads of the table itself by the route: it reads named columns, then the page
    // by id.
    std::atomic<int> wholeReads{0};
    const std::string whole = "\"" + std::string(table) + "\".* FROM \"" + std::string(table) + "\"";
    auto route = [&](const std::string& target) {
      site_.Instance().SetStatementHook([&](std::string_view sql) {
        if (sql.find(whole) != std::string_view::npos && sql.find("json_each") == std::string_view::npos) {
          ++wholeReads;
        }
      });
      auto got = Get(target);
      site_.Instance().SetStatementHook(nullptr);
      return got;
    };
    int64_t readable = 0;
    for (int64_t perPage : {1, 7, 50}) {
      const int64_t total = WholeRecordPage(table, 1, perPage).second;
      ASSERT_GT(total, 3);
      readable = total;
      for (int64_t page = 1; page <= (total + perPage - 1) / perPage + 1; ++page) {
        SCOPED_TRACE(std::string(table) + " per_page=" + std::to_string(perPage) + " page=" + std::to_string(page));
        const auto [want, wantTotal] = WholeRecordPage(table, page, perPage);
        auto [status, body] = route("/api/slot/v1/tables/" + std::string(table) + "/records?per_page=" +
                                    std::to_string(perPage) + "&page=" + std::to_string(page));
        ASSERT_EQ(status, 200) << body;
        // Through the route's own writer, as the reply's numbers are written.
        auto written = kiln::json::Write(want);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(body.at("data"), json::parse(*written));
        EXPECT_EQ(body.at("meta").at("total"), wantTotal);
      }
    }
    EXPECT_EQ(wholeReads, 0) << table;
    // Neither everything nor nothing: archived and unreadable records are left out.
    auto all = mirror_.ListFiltered(table, "", "+id", {});
    ASSERT_TRUE(all.ok());
    EXPECT_LT(readable, static_cast<int64_t>(all->size())) << table;
  }
  // Pinned, so that both forms cannot agree on a wrong answer: readable rooms lie on f1 (i % 5 of
  // 0 or 2) and are not archived (i % 10 == 0, but for "Archived" at i % 9 == 0, which is not);
  // a hidden archived status keeps a room.
  const auto [rooms, total] = WholeRecordPage("qeva_space_rooms", 1, 200);
  EXPECT_EQ(total, 28);
  std::set<std::string> ids;
  for (const auto& r : rooms) ids.insert(std::string(r.at("id").as_string()));
  const std::pair<std::string, bool> pinned[] = {{"r00000", true}, {"r00010", false}, {"r00012", true},
                                                 {"r00005", true}, {"r00001", false}, {"r00003", false}};
  for (const auto& [id, listed] : pinned) EXPECT_EQ(ids.count(id) == 1, listed) << id;
}

// A mirror whose request mirrors apply a change to the store just before a page's records are
// read by id, as a sync pass running meanwhile would.
class WriteBeforePageRead final : public ForwardingMirror {
 public:
  WriteBeforePageRead(const MirrorReader& shared, std::function<void()> write) : shared_(shared), write_(std::move(write)) {}

  std::unique_ptr<MirrorReader> ForRequest(const kiln::Context& ctx) const override {
    struct Request final : ForwardingMirror {
      std::unique_ptr<MirrorReader> snapshot;
      const WriteBeforePageRead* outer = nullptr;
      kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view table,
                                                             const std::vector<std::string>& ids) const override {
        if (table == "qeva_space_rooms" && outer->write_) std::exchange(outer->write_, nullptr)();
        return inner().GetMany(table, ids);
      }
      const MirrorReader& inner() const override { return *snapshot; }
    };
    auto r = std::make_unique<Request>();
    r->snapshot = shared_.ForRequest(ctx);
    if (r->snapshot == nullptr) return nullptr;
    r->outer = this;
    return r;
  }

 protected:
  const MirrorReader& inner() const override { return shared_; }

 private:
  const MirrorReader& shared_;
  mutable std::function<void()> write_;
};

TEST_F(PageFieldsStoreTest, APageIsReadFromTheSnapshotItsRecordsWereCheckedIn) {
  const std::string target = "/api/slot/v1/tables/qeva_space_rooms/records?per_page=4&page=1";
  auto [status, before] = Get(target);
  ASSERT_EQ(status, 200);
  ASSERT_EQ(before.at("data").as_array().size(), 4u);
  const std::string first(before.at("data").at(0).at("id").as_string());
  const std::string second(before.at("data").at(1).at("id").as_string());
  // Between the scan and the page read: the first room renumbered, the second archived, a new
  // readable room ahead of them all.
  bool wrote = false;
  WriteBeforePageRead changing(mirror_, [&] {
    wrote = true;
    Must(site_.Put("qeva_space_rooms",
                   {{{"id", first}, {"rooms_floor", "f1"}, {"rooms_no", "9999"}, {"rooms_status", "active"}, {"sync_version", 2}},
                    {{"id", second}, {"rooms_floor", "f1"}, {"rooms_status", "archived"}, {"sync_version", 2}},
                    {{"id", "a0"}, {"rooms_floor", "f1"}, {"rooms_status", "active"}, {"sync_version", 2}}}));
  });
  testing::MirrorAPI api(changing, kiln::SystemClock());
  auto [changedStatus, reply] = GetAsU1(api.router, target);
  ASSERT_TRUE(wrote);
  ASSERT_EQ(changedStatus, 200);
  EXPECT_EQ(reply.at("data"), before.at("data"));
  EXPECT_EQ(reply.at("meta"), before.at("meta"));
  // The change is there for the next request.
  auto [afterStatus, after] = Get(target);
  ASSERT_EQ(afterStatus, 200);
  EXPECT_EQ(after.at("data").at(0).at("id"), "a0");
  EXPECT_EQ(after.at("data").at(1).at("id").as_string(), first);
  EXPECT_EQ(after.at("data").at(1).at("rooms_no"), "9999");
}

}  // namespace
}  // namespace slot::localapi
