/*
 * Runs the hotel directory against an in-memory table store seeded with a small group tree, both
 * through the HTTP route and by calling the directory, path, search and authorization functions
 * directly. The fixture seeds the tables first and builds the API over them; each test then adds
 * records, sends a request or makes a table fail, and compares the JSON or ids that come back.
 * Later tests without the fixture pin the code order, the text that a search runs over and its
 * case folding. The last ones check which rooms survive authorization and how many table reads
 * that costs.
 */
#include "localapi/hotels.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kiln/http/in_process.h"
#include "mini_site.h"
#include "mirror_api.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;
using testing::Binding;
using testing::FakeMirror;
using testing::With;

// One fixed instant shared by the API, the authorizer and the filters, so that no result depends
// on when the tests run.
const kiln::ManualClock& Clock() {
  static const kiln::ManualClock clock(kiln::Time::FromUnix(1767225600));
  return clock;
}

// Every group gets a term id, but the fixture seeds a term for gLeaf alone, so the other groups
// have to fall back to their own names.
RecordMap Group(std::string id, std::string name, std::string parent, std::string status = "active") {
  return {{"id", id},
          {"hotel_groups_code", "G_" + id},
          {"hotel_groups_name", name},
          {"hotel_groups_name_term", "t_" + id},
          {"hotel_groups_parent", parent},
          {"hotel_groups_status", status}};
}

// The English name is an empty string and the traditional one is null on purpose: HotelObject
// expects the two to stay distinct in the JSON. There is no service status here; a test record
// that needs one adds it through With.
RecordMap Hotel(std::string id, std::string code, std::string group, std::string name) {
  return {{"id", id},
          {"hotels_code", code},
          {"hotels_group", group},
          {"hotels_name", name},
          {"hotels_name_term", "t_" + id},
          {"hotels_en_name", ""},
          {"hotels_tw_name", Value()},
          {"hotels_status", "active"}};
}

// Groups A > B > C, an archived group under A, and a cycle; hotels mostly in C. u1 reads
// everything under A; u2 reads nothing.
class HotelDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillMiniSite(m_);
    m_.Set("qeva_space_hotel_groups",
           {Group("gTop", "A", ""), Group("gMid", "B", "gTop"), Group("gLeaf", "C", "gMid"),
            Group("gArch", "Old", "gTop", "archived")});
    // Records are stored out of code order so that a sorted answer proves sorting. The service
    // status comes in three forms: "open" on h10, empty on hA1 and absent on the rest. hd2 and hd1
    // share the code X, which leaves the id to decide between them.
    m_.Set("qeva_space_hotels",
           {With(Hotel("h10", "10", "gLeaf", "十号"), "hotels_service_status", "open"), Hotel("h9", "9", "gLeaf", "九号"),
            With(Hotel("hA1", "A1", "gLeaf", "甲一"), "hotels_service_status", ""), Hotel("h7", "7", "gLeaf", "七号"),
            With(Hotel("h007", "007", "gMid", "零零七"), "hotels_en_name", "Double-O Seven"),
            Hotel("hd2", "X", "gLeaf", "乙"), Hotel("hd1", "X", "gLeaf", "甲"), Hotel("hOld", "1", "gArch", "旧集团"),
            Hotel("hLost", "2", "g_missing", "无集团"),
            With(Hotel("hArch", "3", "gLeaf", "已归档"), "hotels_status", "archived")});
    m_.Set("qeva_i18n_terms", {{{"id", "t_h10"}, {"terms_zh_cn", "十号酒店"}, {"terms_en_us", "Ten Hotel"}},
                               {{"id", "t_gLeaf"}, {"terms_zh_cn", "丙"}, {"terms_en_us", "Leaf"}}});
    // The single binding sits on the top group, so access to hotels in gMid and gLeaf has to be
    // inherited down the tree.
    m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel_group", "gTop", true)});
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}}});
    api_ = std::make_unique<testing::MirrorAPI>(m_, Clock());
  }

  // Sends one request through the real router, with the user's name as bearer token, and returns
  // the parsed body. The query must already be percent-encoded. The status goes to status_ and is
  // overwritten by the next call, so check it before asking for another page.
  json::value Page(std::string query, std::string user = "u1") {
    kiln::http::InProcessRequest req;
    req.target = "/api/qeva/v1/users/me/hotels" + (query.empty() ? "" : "?" + query);
    req.headers = {{"Authorization", "Bearer " + user}};
    auto reply = kiln::http::ServeInProcess(api_->router, req);
    status_ = reply.status;
    return reply.JSON();
  }
  static std::vector<std::string> IDs(const json::value& body) {
    std::vector<std::string> out;
    for (const auto& h : body.at("data").as_array()) out.emplace_back(h.at("id").as_string());
    return out;
  }

  // Declared before api_ so that it is destroyed after it. The API reads this store at request
  // time: a table made to fail after SetUp still changes the reply.
  FakeMirror m_;
  std::unique_ptr<testing::MirrorAPI> api_;
  int status_ = 0;
};

TEST(HotelDirectoryCodeOrder, Table) {
  struct Case {
    std::string_view a, aID, b, bID;
    bool want;  // a before b
  };
  // Numeric codes compare by value, so 9 precedes 10 although the text order is the reverse, and
  // they come before codes with letters. Equal values fall back to the text (007 before 7) and
  // equal codes to the id. A record is not before itself, which a sort needs from a strict
  // ordering.
  const Case cases[] = {
      {"9", "x", "10", "y", true},   {"10", "x", "9", "y", false}, {"10", "x", "A1", "y", true},
      {"A1", "x", "10", "y", false}, {"007", "x", "7", "y", true}, {"7", "x", "007", "y", false},
      {"X", "a", "X", "b", true},    {"X", "b", "X", "a", false},  {"X", "a", "X", "a", false},
      {"-1", "x", "0", "y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(hotelCodeBefore(RecordMap{{"id", std::string(c.aID)}, {"hotels_code", std::string(c.a)}},
                              RecordMap{{"id", std::string(c.bID)}, {"hotels_code", std::string(c.b)}}),
              c.want);
  }
}

TEST_F(HotelDirectoryTest, OrderAndExclusions) {
  const json::value body = Page("");
  EXPECT_EQ(status_, 200);
  // Hotels of the archived group, of a missing group, and archived hotels are left out.
  EXPECT_EQ(IDs(body), (std::vector<std::string>{"h007", "h7", "h9", "h10", "hA1", "hd1", "hd2"}));
  // The total is taken after the exclusions: ten hotels are seeded, three drop out and 7 remain.
  // With no paging parameters the reply is page 1 with 50 per page.
  EXPECT_EQ(body.at("meta"), json::parse(R"({"count":7,"has_more":false,"page":1,"per_page":50,"total":7,"total_pages":1})"));
}

TEST_F(HotelDirectoryTest, Search) {
  struct Case {
    std::string_view name;
    std::string query;
    std::vector<std::string> want;
  };
  // Without a locale the request counts as Chinese, which is why "ten" finds nothing there. The
  // encoded Chinese query is the first three characters of h10's term and is longer than the
  // hotel's own name, so only the term can match it. A query of blanks filters nothing, while %25
  // decodes to a percent sign that is searched for literally.
  const Case cases[] = {
      {"english term only for an english request", "q=ten&locale=en-US", {"h10"}},
      {"english term ignored for chinese", "q=ten", {}},
      {"localized chinese name from the term", "q=%E5%8D%81%E5%8F%B7%E9%85%92", {"h10"}},
      {"own english column", "q=DOUBLE&locale=en", {"h007"}},
      {"code, any case", "q=a1", {"hA1"}},
      {"code substring", "q=0", {"h007", "h10"}},
      {"blank search", "q=%20%20", {"h007", "h7", "h9", "h10", "hA1", "hd1", "hd2"}},
      {"no wildcards", "q=%25", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IDs(Page(c.query)), c.want);
  }
}

TEST_F(HotelDirectoryTest, Paging) {
  // Seven hotels at two per page make four pages, the last one holding a single hotel. Page 2
  // skips h007 and h7 and so starts at h9.
  const json::value page2 = Page("per_page=2&page=2");
  EXPECT_EQ(IDs(page2), (std::vector<std::string>{"h9", "h10"}));
  EXPECT_EQ(page2.at("meta"), json::parse(R"({"count":2,"has_more":true,"page":2,"per_page":2,"total":7,"total_pages":4})"));
  // An oversized per_page is cut down to 200 instead of being rejected.
  EXPECT_EQ(Page("per_page=500&page=0").at("meta").at("per_page"), 200);
  // Paging applies to the matches: x is found in hd1 and hd2 only, so the total is 2 and not 7.
  const json::value searched = Page("q=x&per_page=1");
  EXPECT_EQ(IDs(searched), (std::vector<std::string>{"hd1"}));
  EXPECT_EQ(searched.at("meta"), json::parse(R"({"count":1,"has_more":true,"page":1,"per_page":1,"total":2,"total_pages":2})"));
}

TEST_F(HotelDirectoryTest, HotelObject) {
  const json::value body = Page("q=10&locale=en-US");
  ASSERT_EQ(body.at("data").as_array().size(), 1u);
  // Group names and paths come from the groups' own names, whatever the language.
  EXPECT_EQ(body.at("data").at(0), json::parse(R"({
      "id":"h10","code":"10","name":"Ten Hotel","name_term_id":"t_h10","english_name":"","traditional_name":null,
      "group":{"id":"gLeaf","code":"G_gLeaf","name":"C","name_term_id":"t_gLeaf","path":"A/B/C"},
      "permissions":{"project_domain":"read","device_domain":"none","config_domain":"read","user_domain":"none"},
      "service_status":"open"})"));
  // An empty status is passed on as an empty string, while a record without the field yields an
  // object without the key.
  const json::value a1 = Page("q=a1").at("data").at(0);
  EXPECT_EQ(a1.at("service_status"), "");
  EXPECT_FALSE(Page("q=9").at("data").at(0).as_object().contains("service_status"));
}

TEST_F(HotelDirectoryTest, GroupPaths) {
  m_.Add("qeva_space_hotel_groups", Group("gArchMid", "M", "gTop", "archived"));
  m_.Add("qeva_space_hotel_groups", Group("gBelowArch", "N", "gArchMid"));
  m_.Add("qeva_space_hotel_groups", Group("gCyc1", "P", "gCyc2"));
  m_.Add("qeva_space_hotel_groups", Group("gCyc2", "Q", "gCyc1"));
  m_.Add("qeva_space_hotel_groups", Group("gBlank", "  ", "gTop"));
  m_.Add("qeva_space_hotel_groups", Group("gOrphan", "O", "g_missing"));
  struct Case {
    std::string_view group, want;
  };
  // A path is built by climbing the parents and is written root first. An archived or missing
  // parent ends the climb, so gBelowArch gives just N, and an archived group has no path of its
  // own. From gCyc1 the climb takes P, then Q, and stops on meeting gCyc1 again, giving Q/P. A
  // blank name adds no segment, which leaves A for gBlank.
  const Case cases[] = {{"gLeaf", "A/B/C"}, {"gTop", "A"},     {"gBelowArch", "N"}, {"gArchMid", ""},
                        {"gCyc1", "Q/P"},   {"gBlank", "A"},   {"gOrphan", "O"}};
  RequestReadAuthorizer authz(m_, "u1", "kivo", Clock());
  TermResolver resolver(&m_, "en-US");
  resolver.prime("qeva_space_hotel_groups", m_.Table("qeva_space_hotel_groups"));  // loaded terms do apply
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    // The lookup has to return archived groups and groups outside the user's tree too, since
    // several rows start from one.
    const RecordMap* g = authz.get("qeva_space_hotel_groups", c.group);
    ASSERT_NE(g, nullptr);
    auto dto = hotelGroupDTO(*g, authz, resolver);
    std::string want(c.want);
    // The primed resolver holds an English term for gLeaf, so its last segment changes from C to
    // Leaf. A and B have no term and keep their own names.
    if (c.group == "gLeaf") want = "A/B/Leaf";
    EXPECT_EQ(dto.at("path").as_string(), want);
  }
}

TEST_F(HotelDirectoryTest, InitialHotel) {
  HotelDirectory directory(m_, Clock());
  TermResolver fresh(&m_, "en-US");
  const json::value first = directory.initialAuthorizedHotelDTO("u1", fresh, "kivo");
  // The initial hotel is the first one in code order, the same one that opens the full listing.
  EXPECT_EQ(first.at("id"), "h007");
  EXPECT_EQ(first.at("name"), "Double-O Seven");  // own column: terms were not loaded
  EXPECT_EQ(first.at("group").at("path"), "A/B");
  EXPECT_TRUE(directory.initialAuthorizedHotelDTO("u2", fresh, "kivo").is_null());
  // Kept for last because the table stays unreadable from here on. The same call that returned
  // h007 above now gives null, so the failure surfaces neither as an error nor as the earlier
  // answer.
  m_.Fail("qeva_space_hotels");
  EXPECT_TRUE(directory.initialAuthorizedHotelDTO("u1", fresh, "kivo").is_null());
}

TEST_F(HotelDirectoryTest, UnreadableTablesFailTheRoute) {
  m_.Fail("qeva_space_hotel_groups");
  const json::value body = Page("");
  EXPECT_EQ(status_, 500);
  EXPECT_EQ(body.at("error"), json::parse(R"({"code":"QUERY_FAILED","message":"读取酒店目录失败"})"));
}

TEST(HotelDirectorySearchText, Table) {
  // The text has the form in which Go prints a map: keys in order, whole numbers without an
  // exponent, and null as <nil>. Field names are part of it, so a search can match them as well.
  EXPECT_EQ(recordSearchText({{"b", int64_t{1000000}}, {"a", "x y"}, {"c", Value()}}), "map[a:x y b:1000000 c:<nil>]");
  // Only the case changes: accents stay, and full-width letters become full-width lower case, not
  // ASCII.
  EXPECT_EQ(searchFold("ÀÉÎ ĀĒ ΑΒΓ АБВ ＡＢ Abc 中文"), "àéî āē αβγ абв ａｂ abc 中文");
}

TEST(SearchFold, RecordFoldedPieceByPieceEqualsTheFoldedText) {
  struct Case {
    std::string_view name;
    RecordMap record;
  };
  // Folding in pieces could differ from folding the whole text where a value or name ends inside a
  // multi-byte character, because the next byte then belongs to another piece. The rows with
  // cut-off bytes cover that boundary.
  const Case cases[] = {
      {"texts and names in any case", {{"Rooms_NO", "A-1001"}, {"id", "R1"}, {"ÉTAGE", "Ǆ"}}},
      {"numbers, null, bool", {{"n", int64_t{1000000}}, {"d", 1234567.0}, {"z", Value()}, {"b", true}}},
      {"lists and JSON", {{"l", std::vector<std::string>{"İ", "B"}}, {"j", Value::Json(boost::json::parse(R"({"K":"Ω"})"))}}},
      {"invalid and truncated bytes at a value's end", {{"a", "X\xC3"}, {"b", "\xE5\xA4"}, {"c", "\xFF"}}},
      {"invalid bytes in a name", {{"\xC3", "Y"}, {"k\xE5", "\x80Z"}}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upper-case Q and the dangling lead byte must survive untouched, which shows that only
    // the appended part is folded. The scratch buffer starts dirty because its old content must
    // not leak into the result.
    std::string out = "Q\xC3";  // appended after what the buffer holds
    std::string scratch = "left over";
    appendRecordSearchFold(out, c.record, scratch);
    EXPECT_EQ(out, "Q\xC3" + searchFold(recordSearchText(c.record)));
  }
}

TEST(SearchFold, Table) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"ascii", "Rooms_NO 1001", "rooms_no 1001"},
      {"dotted capital I", "İSTANBUL", "istanbul"},
      {"title-case digraph", "Ǆ ǅ ǆ", "ǆ ǆ ǆ"},
      {"greek with tonos", "ΆΈΉΊΌΎΏ", "άέήίόύώ"},
      {"cyrillic extended", "ѠѢ", "ѡѣ"},
      {"latin extended additional", "ẠẸ", "ạẹ"},
      {"full-width", "ＡＢＣ", "ａｂｃ"},
      {"chinese", "大床房", "大床房"},
      {"invalid bytes kept", "A\xff\xc3" "B", "a\xff\xc3" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchFold(c.in), c.want);
  }
}

TEST(HotelDirectoryFilterAuthorized, Table) {
  FakeMirror m;
  testing::FillMiniSite(m);
  m.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel", "h1", true)});
  m.Set("qeva_app_catalog", {});
  // r1 and r4 are the rooms that can pass. r2 differs from r1 only in its floor, which is outside
  // the user's hotel, and r3 is on the right floor but archived.
  const std::vector<RecordMap> rooms = {
      {{"id", "r1"}, {"rooms_floor", "f1"}, {"rooms_name", "大床房"}},
      {{"id", "r2"}, {"rooms_floor", "f2"}, {"rooms_name", "大床房"}},
      {{"id", "r3"}, {"rooms_floor", "f1"}, {"rooms_name", "套房"}, {"rooms_status", "archived"}},
      {{"id", "r4"}, {"rooms_floor", "f1"}, {"rooms_name", "Suite"}},
  };
  struct Case {
    std::string_view name, query;
    std::vector<std::string> want;
  };
  // The word "archived" does occur in r3's text, so the empty result there shows that a search
  // match cannot bring back a dropped record.
  const Case cases[] = {
      {"no search", "", {"r1", "r4"}},
      {"field name matches every record", "q=rooms_floor", {"r1", "r4"}},
      {"value, any case", "q=SUITE", {"r4"}},
      {"archived never passes", "q=archived", {}},
      {"nothing", "q=zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    kiln::http::Router router;
    // The filter takes its search from a request, so each case goes through a route of its own.
    // The handler fills got by reference, and it is compared once the call has returned.
    router.GET("/x", [&](kiln::http::RequestEvent& e) {
      // Only the seeded records are visible: r1..r4 replace the site's rooms for the checks.
      for (const RecordMap& r : filterAuthorized(m, "qeva_space_rooms", "", rooms, e.Request(), "u1", "", Clock())) {
        got.push_back(printed(r, "id"));
      }
      return e.NoContent();
    });
    kiln::http::InProcessRequest req;
    req.target = c.query.empty() ? "/x" : "/x?" + std::string(c.query);
    kiln::http::ServeInProcess(router, req);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace slot::localapi

namespace slot::localapi {
namespace {

// A long list costs a few batched reads per level of the space, never one per record or per
// distinct parent.
TEST(HotelDirectoryFilterAuthorized, ReadsDoNotGrowWithRecords) {
  FakeMirror m;
  testing::FillMiniSite(m);
  m.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel", "h1", true), Binding("b2", "rwc", "hotel", "h2", true)});
  std::vector<RecordMap> buildings, floors, rooms;
  for (int b = 0; b < 20; ++b) {
    // Even-numbered buildings belong to h1 and odd ones to h3, for which the user has no binding.
    // Each building has 10 floors of 10 rooms, so 10 buildings × 100 rooms gives the 1000 expected
    // below.
    buildings.push_back({{"id", "B" + std::to_string(b)}, {"buildings_hotel", b % 2 == 0 ? "h1" : "h3"}});
    for (int f = 0; f < 10; ++f) {
      const std::string fid = "F" + std::to_string(b) + "_" + std::to_string(f);
      floors.push_back({{"id", fid}, {"floors_building", "B" + std::to_string(b)}});
      for (int r = 0; r < 10; ++r) rooms.push_back({{"id", fid + "_" + std::to_string(r)}, {"rooms_floor", fid}});
    }
  }
  // A room whose floor does not exist has no path up to a hotel and must be dropped, without a
  // separate read to find that out.
  rooms.push_back({{"id", "lost"}, {"rooms_floor", "F_gone"}});
  m.Set("qeva_space_buildings", buildings);
  m.Set("qeva_space_floors", floors);
  // Counting starts after the seeding, so the numbers below belong to the filter call alone.
  m.ResetCounters();
  const auto kept = filterAuthorizedRecords(m, "qeva_space_rooms", "", rooms, "", "u1", "", Clock());
  EXPECT_EQ(kept.size(), 1000u);  // the rooms of the ten buildings in h1
  // Single-record reads are ruled out, and a table that is read in a batch or listed is read that
  // way exactly once. The 200 distinct floors, for example, must be fetched together. The overall
  // limit of 12 also keeps the number of tables involved small.
  for (const auto& [table, n] : m.gets) EXPECT_EQ(n, 0) << table;
  for (const auto& [table, n] : m.getManys) EXPECT_EQ(n, 1) << table;
  for (const auto& [table, n] : m.lists) EXPECT_EQ(n, 1) << table;
  EXPECT_LE(m.Reads(), 12);
}

}  // namespace
}  // namespace slot::localapi
