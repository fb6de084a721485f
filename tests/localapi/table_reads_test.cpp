/*
 * Sends GET requests for the table list, record pages and single records through the router in
 * process, and checks status, order and JSON against a fake mirror. The fixture fills that mirror
 * with rooms and a role binding before each test. Tests then alter tables or sync states through
 * the same mirror, which the already built API reads at the next request. Each request overwrites
 * the shared status, so it has to be checked before another one is sent.
 */
#include "localapi/api.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kiln/core/log.h"
#include "kiln/http/in_process.h"
#include "mini_site.h"
#include "mirror_api.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;
using testing::Binding;
using testing::FakeMirror;
using testing::With;


// The name embeds the number: Room("r3", "f1", "1003") is named "房1003", so a search for 1003 can
// match two fields of the same room.
RecordMap Room(std::string id, std::string floor, std::string no, std::string status = "active") {
  return {{"id", id}, {"rooms_floor", floor}, {"rooms_no", no}, {"rooms_name", "房" + no}, {"rooms_status", status}};
}

// The mini site with 7 rooms in h1 (one archived) and u1 reading h1 with children.
class TableReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillMiniSite(m_);
    // Only r2 is off floor f1 and only r4 is archived, so one room is left out for its place and
    // another for its status; the other six are what u1 can list.
    m_.Set("qeva_space_rooms", {Room("r1", "f1", "1001"), Room("r2", "f2", "2001"), Room("r3", "f1", "1003"),
                                Room("r4", "f1", "1004", "archived"), Room("r5", "f1", "1005"),
                                Room("r6", "f1", "1006"), Room("r7", "f1", "1007"), Room("r8", "f1", "1008")});
    m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel", "h1", true)});
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}}});
    m_.Sync();
  }

  // The user id serves as the bearer token. An empty user sends no Authorization header at all,
  // which is how the 401 case is made.
  json::value Get(std::string target, std::string user = "u1") {
    kiln::http::InProcessRequest req;
    req.target = std::move(target);
    if (!user.empty()) req.headers = {{"Authorization", "Bearer " + user}};
    auto reply = kiln::http::ServeInProcess(api_.router, req);
    status_ = reply.status;
    return reply.JSON();
  }
  // Keeps the reply's order, so comparing the result checks sorting as well as membership. Data
  // must be an array: as_array throws on null.
  static std::vector<std::string> IDs(const json::value& body) {
    std::vector<std::string> out;
    for (const auto& r : body.at("data").as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  }
  static std::string ErrorCode(const json::value& body) {
    return std::string(body.at("error").at("code").as_string());
  }

  // The mirror and the clock must stay declared above api_, which is constructed from them:
  // members are built in this order and destroyed in reverse.
  FakeMirror m_;
  kiln::ManualClock clock_;
  testing::MirrorAPI api_{m_, clock_};
  int status_ = 0;
};

TEST_F(TableReadsTest, TableList) {
  // Applied 0, target 9 and a default time make a table that is still pending, placed among ready
  // ones.
  m_.SetState(store::State{"qeva_space_areas", 0, 9, "c1", "pending", "", kiln::Time()});
  const json::value body = Get("/api/slot/v1/tables");
  EXPECT_EQ(status_, 200);
  std::vector<std::string> names;
  for (const auto& s : body.at("data").as_array()) names.emplace_back(s.at("Table").as_string());
  // The sorted order is what makes the fixed positions 0 and 2 below meaningful; a table added to
  // the site can shift them as well as the count.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 14u);
  EXPECT_EQ(body.at("data").at(0), json::parse(R"({"Table":"qeva_app_catalog","Applied":1,"Target":1,"Cursor":"",
      "Status":"ready","LastError":"","LastSync":"2026-01-01T00:00:00Z"})"));
  // A table never synced carries the zero time of year 1.
  ASSERT_EQ(names[2], "qeva_space_areas");
  EXPECT_EQ(body.at("data").at(2).at("LastSync"), "0001-01-01T00:00:00Z");

  std::vector<std::string> lines;
  // The sink writes into the local vector, so the previous one must be put back before this test
  // returns, or later log lines would reach a destroyed object.
  auto previous = kiln::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  // A failed read of the states still answers 200, with null data; the single log line is the only
  // sign of the cause.
  m_.FailStates(true);
  const json::value failed = Get("/api/slot/v1/tables");
  kiln::log::SetSink(previous);
  EXPECT_EQ(status_, 200);
  EXPECT_TRUE(failed.at("data").is_null());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("slot_table_states"), std::string::npos);

  // States are still failing here, yet a request without a user gets 401 rather than the 200
  // above.
  Get("/api/slot/v1/tables", "");
  EXPECT_EQ(status_, 401);
}

TEST_F(TableReadsTest, TableRecordsPaging) {
  // u1 reads r1, r3, r5, r6, r7, r8 of h1 (r4 is archived, r2 lies in h2).
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    // Compared as parsed JSON, so the order of the keys in this text does not matter.
    std::string meta;
  };
  // A per_page of 0 or x falls back to 50, and 500 is cut to 200. Pages below 1 become 1, but a
  // page past the end keeps its number and returns no rows. Total pages round up: 6 records at 4 a
  // page give 2. The last case uses the largest int64, where computing page + 1 for has_more would
  // overflow.
  const Case cases[] = {
      {"", {"r1", "r3", "r5", "r6", "r7", "r8"},
       R"({"page":1,"per_page":50,"count":6,"total":6,"total_pages":1,"has_more":false})"},
      {"per_page=0", {"r1", "r3", "r5", "r6", "r7", "r8"},
       R"({"page":1,"per_page":50,"count":6,"total":6,"total_pages":1,"has_more":false})"},
      {"per_page=500", {"r1", "r3", "r5", "r6", "r7", "r8"},
       R"({"page":1,"per_page":200,"count":6,"total":6,"total_pages":1,"has_more":false})"},
      {"per_page=x", {"r1", "r3", "r5", "r6", "r7", "r8"},
       R"({"page":1,"per_page":50,"count":6,"total":6,"total_pages":1,"has_more":false})"},
      {"per_page=4&page=-3", {"r1", "r3", "r5", "r6"},
       R"({"page":1,"per_page":4,"count":4,"total":6,"total_pages":2,"has_more":true})"},
      {"per_page=4&page=0", {"r1", "r3", "r5", "r6"},
       R"({"page":1,"per_page":4,"count":4,"total":6,"total_pages":2,"has_more":true})"},
      {"per_page=4&page=%201", {"r1", "r3", "r5", "r6"},
       R"({"page":1,"per_page":4,"count":4,"total":6,"total_pages":2,"has_more":true})"},
      {"per_page=4&page=2", {"r7", "r8"},
       R"({"page":2,"per_page":4,"count":2,"total":6,"total_pages":2,"has_more":false})"},
      {"per_page=4&page=3", {},
       R"({"page":3,"per_page":4,"count":0,"total":6,"total_pages":2,"has_more":false})"},
      {"per_page=1&page=9223372036854775807", {},
       R"({"page":9223372036854775807,"per_page":1,"count":0,"total":6,"total_pages":6,"has_more":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json::value body = Get("/api/slot/v1/tables/qeva_space_rooms/records?" + c.query);
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(IDs(body), c.ids);
    EXPECT_EQ(body.at("meta"), json::parse(c.meta));
  }
  m_.Set("qeva_space_areas", {});
  m_.Sync();
  // An empty table gives an empty array, not null, and 0 total pages rather than 1.
  const json::value empty = Get("/api/slot/v1/tables/qeva_space_areas/records");
  EXPECT_EQ(empty.at("data"), json::array());
  EXPECT_EQ(empty.at("meta"),
            json::parse(R"({"page":1,"per_page":50,"count":0,"total":0,"total_pages":0,"has_more":false})"));
}

TEST_F(TableReadsTest, TableRecordsRefusals) {
  m_.Retire("qeva_space_rooms");
  struct Case {
    std::string target;
    int status;
    std::string code, message;
  };
  // With the rooms retired, listing them is a 500 while asking for one room is a 404. Floor f2
  // exists but is not readable by u1, and gets the same answer as the absent "nope", so the reply
  // does not reveal that it exists.
  const Case cases[] = {
      {"/api/slot/v1/tables/slot_table_states/records", 404, "TABLE_NOT_SYNCED", "该表未同步到本地"},
      {"/api/slot/v1/tables/qeva_space_rooms%22--/records", 404, "TABLE_NOT_SYNCED", "该表未同步到本地"},
      {"/api/slot/v1/tables/qeva_nothing/records/r1", 404, "TABLE_NOT_SYNCED", "该表未同步到本地"},
      {"/api/slot/v1/tables/qeva_space_rooms/records", 500, "QUERY_FAILED", "Collection未同步或已退役"},
      {"/api/slot/v1/tables/qeva_space_rooms/records/r1", 404, "RECORD_NOT_FOUND", "记录不存在"},
      {"/api/slot/v1/tables/qeva_space_floors/records/nope", 404, "RECORD_NOT_FOUND", "记录不存在"},
      {"/api/slot/v1/tables/qeva_space_floors/records/f2", 404, "RECORD_NOT_FOUND", "记录不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const json::value body = Get(c.target);
    EXPECT_EQ(status_, c.status);
    EXPECT_EQ(body.at("error"), (json::object{{"code", c.code}, {"message", c.message}}));
  }
  // A state without a synced collection behind it: the collection lookup fails.
  m_.SetState(store::State{"qeva_ghost", 1, 1, "", "ready", "", kiln::Time()});
  EXPECT_EQ(ErrorCode(Get("/api/slot/v1/tables/qeva_ghost/records")), "QUERY_FAILED");
  EXPECT_EQ(status_, 500);
}

TEST_F(TableReadsTest, TableRecordsSearch) {
  struct Case {
    std::string target;
    std::vector<std::string> ids;  // list: the ids; single: the id or none for 404
  };
  // The search covers the printed form of the whole record, field names included, and ignores
  // case: MAP matches every readable room though no field holds that word. Outer spaces are
  // trimmed, so " 1005 " finds r5. On the single route q filters too: r3 with q=1005 is not found.
  const Case cases[] = {
      {"/api/slot/v1/tables/qeva_space_rooms/records?q=rooms_no", {"r1", "r3", "r5", "r6", "r7", "r8"}},
      {"/api/slot/v1/tables/qeva_space_rooms/records?q=MAP", {"r1", "r3", "r5", "r6", "r7", "r8"}},
      {"/api/slot/v1/tables/qeva_space_rooms/records?q=%201005%20", {"r5"}},
      {"/api/slot/v1/tables/qeva_space_rooms/records?q=rooms_no:1003", {"r3"}},
      {"/api/slot/v1/tables/qeva_space_rooms/records?q=2001", {}},  // not readable
      {"/api/slot/v1/tables/qeva_space_rooms/records?q=1004", {}},  // archived
      {"/api/slot/v1/tables/qeva_space_rooms/records/r4", {}},      // archived
      {"/api/slot/v1/tables/qeva_space_rooms/records/r3?q=1003", {"r3"}},
      {"/api/slot/v1/tables/qeva_space_rooms/records/r3?q=1005", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const json::value body = Get(c.target);
    // The trailing slash tells the routes apart: list targets continue with "?" after "records",
    // so only single-record targets match.
    if (c.target.find("/records/") != std::string::npos) {
      if (c.ids.empty()) {
        EXPECT_EQ(status_, 404);
        EXPECT_EQ(ErrorCode(body), "RECORD_NOT_FOUND");
      } else {
        EXPECT_EQ(status_, 200);
        EXPECT_EQ(body.at("data").at("id"), json::value(c.ids[0]));
        EXPECT_FALSE(body.as_object().contains("meta"));
      }
    } else {
      EXPECT_EQ(status_, 200);
      EXPECT_EQ(IDs(body), c.ids);
    }
  }
  // The record as served: every field under its stored name, keys ascending.
  const json::value one = Get("/api/slot/v1/tables/qeva_space_rooms/records/r3");
  // Compared as text because equality of JSON objects ignores key order, which is part of what is
  // checked here.
  EXPECT_EQ(json::serialize(one.at("data")),
            R"({"id":"r3","rooms_floor":"f1","rooms_name":"房1003","rooms_no":"1003","rooms_status":"active"})");
}

// The total must be 1 like the list: a count that included rows withheld from u1 would disclose
// them.
TEST_F(TableReadsTest, OwnUserRowOnly) {
  const json::value body = Get("/api/slot/v1/tables/sys_auth_users/records");
  EXPECT_EQ(IDs(body), std::vector<std::string>{"u1"});
  EXPECT_EQ(body.at("meta").at("total"), 1);
}

}  // namespace
}  // namespace slot::localapi
