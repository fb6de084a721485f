/*
 * Checks the dictionary, dictionary value and hotel role routes as served from mirrored tables.
 * The fixture fills a fake mirror with a small site plus rows chosen for one edge case each, and
 * requests go through the in-process router with the user's id as the bearer. Expected lists
 * depend on those rows together, so a changed row in SetUp can shift results in several tests. Get
 * keeps the last reply's status and cache header in the fixture, so these must be checked before
 * the next request. The sort key function is also tested directly.
 */
#include "localapi/dictionaries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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


// Builds a live dictionary row. The app field is left out, not stored empty, when no app is given.
// Neither an update time nor a sync version is set, which is why replies show null for them.
RecordMap Dict(std::string id, std::string code, std::string name, std::string scope, std::string app = "") {
  RecordMap d{{"id", id},
              {"dictionaries_code", code},
              {"dictionaries_name", name},
              {"dictionaries_category", "cat"},
              {"dictionaries_scope", scope},
              {"dictionaries_ver", int64_t{3}},
              {"created", "2026-01-01 00:00:00.000Z"}};
  if (!app.empty()) d.insert_or_assign("dictionaries_app", app);
  return d;
}

// `enabled` and `sort` take a raw Value so that rows can hold the mixed types the API has to cope
// with, such as true, "true" and "1". The empty deletion time marks the row as live; With
// overrides it for deleted ones.
RecordMap DictValue(std::string id, std::string dict, std::string value, Value enabled, Value sort,
                    std::string term = "") {
  return {{"id", id},
          {"dictionary_values_dictionary", dict},
          {"dictionary_values_value", value},
          {"dictionary_values_enabled", std::move(enabled)},
          {"dictionary_values_sort", std::move(sort)},
          {"dictionary_values_name_term", term},
          {"dictionary_values_deleted_at", ""}};
}

// Apps kivo (c1, the caller's) and other (c2). u1 holds read_write_control in config (a chooser);
// u2 reads only.
class DictionariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the rows below refer to roles and hotels, such as "rwc" and "h1", that
    // are not set up here.
    testing::FillMiniSite(m_);
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "KIVO"}, {"catalog_name", "Kivo"}},
                                {{"id", "c2"}, {"catalog_code", "other"}, {"catalog_name", "Other"}}});
    m_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel", "h1"),
                                   With(Binding("b2", "reader", "hotel", "h1"), "user_roles_user", "u2")});
    // d1 and d6 have the same code apart from case, d4 is deleted, d5 belongs to the other app,
    // and d7 has no values at all.
    m_.Set("qeva_dictionaries",
           {Dict("d1", "abc", "Alpha", "public"), Dict("d2", "Zed", "Zeta", "app", "c1"),
            Dict("d3", "xya", "b thing", "public"), With(Dict("d4", "del", "Gone", "public"), "dictionaries_deleted_at",
                                                        "2026-01-02 00:00:00.000Z"),
            Dict("d5", "oth", "Other's", "app", "c2"), Dict("d6", "ABC", "Alpha again", "public"),
            Dict("d7", "emp", "Empty", "public")});
    // The sorts give the keys v6 -2, v3 0, v1 and v2 both 2, and v5 the int64 maximum. Only v2 is
    // disabled: "true", "1" and "TRUE" count as enabled. v2 also points to a term that does not
    // exist, and v4 is deleted.
    m_.Set("qeva_dictionary_values",
           {DictValue("v1", "d2", "one", true, 2.7, "t1"), DictValue("v2", "d2", "two", false, 2.1, "t_missing"),
            DictValue("v3", "d2", "three", "true", "first"), DictValue("v5", "d2", "five", "1", 1e300),
            DictValue("v6", "d2", "six", "TRUE", -2.7),
            With(DictValue("v4", "d2", "four", true, 0.0), "dictionary_values_deleted_at", "2026-01-02 00:00:00.000Z"),
            DictValue("p1", "d1", "on", true, int64_t{1}), DictValue("p2", "d1", "off", false, int64_t{2}),
            DictValue("g1", "d4", "gone", true, int64_t{1})});
    // Has no zh_tw text, and the blanks around the Chinese one show that texts are returned
    // untrimmed.
    m_.Set("qeva_i18n_terms", {{{"id", "t1"}, {"terms_zh_cn", " 一 "}, {"terms_en_us", "One"}, {"terms_ver", int64_t{7}}}});
    m_.Sync();
  }

  // An empty user sends no Authorization header. Status and cache header land in the fixture and
  // are overwritten by the next call.
  json::value Get(std::string target, std::string user = "u1") {
    kiln::http::InProcessRequest req;
    req.target = std::move(target);
    if (!user.empty()) req.headers = {{"Authorization", "Bearer " + user}};
    auto reply = kiln::http::ServeInProcess(api_.router, req);
    status_ = reply.status;
    cacheControl_ = std::string(reply.headers.Get("Cache-Control"));
    return reply.JSON();
  }
  // Keeps the reply's order, because the order is part of what the list tests check. A reply
  // without `data` throws and fails the test.
  static std::vector<std::string> IDs(const json::value& body) {
    std::vector<std::string> out;
    for (const auto& r : body.at("data").as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  }

  FakeMirror m_;
  kiln::ManualClock clock_;
  // Declared after the mirror and the clock because it is built from them.
  testing::MirrorAPI api_{m_, clock_};
  int status_ = 0;
  std::string cacheControl_;
};

TEST_F(DictionariesTest, Dictionaries) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The filters on code, scope and category ignore case, but app_id is exact, so C1 finds nothing.
  // The search runs over code and name joined by a blank: "a b" hits d3 across the seam of "xya b
  // thing". Searching for "del" finds nothing because d4 is deleted.
  const Case cases[] = {
      // Code order ignoring case; equal codes stay in id order. Deleted and other apps' are absent.
      {"", {"d1", "d6", "d7", "d3", "d2"}},
      {"code=ABC", {"d1", "d6"}},
      {"code=%20abc%20", {"d1", "d6"}},
      {"scope=APP", {"d2"}},
      {"app_id=c1", {"d2"}},
      {"app_id=C1", {}},
      {"category=CAT&code=zed", {"d2"}},
      {"q=a%20b", {"d3"}},
      {"q=again", {"d6"}},
      {"q=del", {}},
      {"q=per_page", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json::value body = Get("/api/qeva/v1/dictionaries?" + c.query);
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(IDs(body), c.ids);
  }
  // Five visible rows at two per page make three pages; page 2 holds two rows and the fifth is
  // still to come.
  EXPECT_EQ(Get("/api/qeva/v1/dictionaries?per_page=2&page=2").at("meta"),
            json::parse(R"({"page":2,"per_page":2,"count":2,"total":5,"total_pages":3,"has_more":true})"));

  EXPECT_EQ(Get("/api/qeva/v1/dictionaries/d2").at("data"), json::parse(R"({"id":"d2","code":"Zed","name":"Zeta",
      "category":"cat","scope":"app","app_id":"c1","app_code":"KIVO","app_name":"Kivo","ver":3,"sync_ver":null,
      "created":"2026-01-01 00:00:00.000Z","updated":null})"));
  // A public dictionary has no app, and its app code is an empty string rather than null.
  EXPECT_EQ(Get("/api/qeva/v1/dictionaries/d1").at("data").at("app_code"), "");
  // Deleted, another app's and unknown ids get the same answer, so the caller cannot tell which of
  // them exist.
  for (std::string id : {"d4", "d5", "nope"}) {
    SCOPED_TRACE(id);
    const json::value body = Get("/api/qeva/v1/dictionaries/" + id);
    EXPECT_EQ(status_, 404);
    EXPECT_EQ(body.at("error"), json::parse(R"({"code":"DICTIONARY_NOT_FOUND","message":"字典不存在或无权访问"})"));
  }

  // A table whose state is merely pending is still served. What leads to TABLE_NOT_SYNCED is
  // having no state, as in the bare mirror below.
  m_.SetState(store::State{"qeva_dictionaries", 0, 0, "", "pending", "", kiln::Time()});
  Get("/api/qeva/v1/dictionaries");
  EXPECT_EQ(status_, 200);
  FakeMirror bare;
  testing::MirrorAPI bareAPI(bare, clock_);
  kiln::http::InProcessRequest req;
  req.target = "/api/qeva/v1/dictionaries";
  req.headers = {{"Authorization", "Bearer u1"}};
  const json::value unsynced = kiln::http::ServeInProcess(bareAPI.router, req).JSON();
  EXPECT_EQ(unsynced.at("error"), json::parse(R"({"code":"TABLE_NOT_SYNCED","message":"字典基础信息表尚未同步到本地"})"));
}

TEST_F(DictionariesTest, DictionaryValues) {
  struct Case {
    // `enabled` holds the whole query string, which is how the search rows fit into the same
    // table.
    std::string dict, user, enabled;
    std::vector<std::string> ids;
  };
  // Ordered by the truncated sort, then by id: v1 (2.7) and v2 (2.1) both count as 2, so v1 comes
  // first although its stored number is larger.
  const std::vector<std::string> all = {"v6", "v3", "v1", "v2", "v5"}, on = {"v6", "v3", "v1", "v5"}, off = {"v2"};
  // Only u1 on d2 can choose; an unknown choice such as "x" then acts like all. The reader u2 gets
  // the enabled values whatever is asked for, and on the public d1 even u1 does. A search of
  // nothing but blanks does not filter.
  const Case cases[] = {
      {"d2", "u1", "", all},       {"d2", "u1", "enabled=true", on},   {"d2", "u1", "enabled=false", off},
      {"d2", "u1", "enabled=ALL", all}, {"d2", "u1", "enabled=x", all},
      {"d2", "u2", "", on},        {"d2", "u2", "enabled=false", on},  {"d2", "u2", "enabled=all", on},
      {"d1", "u1", "", {"p1"}},    {"d1", "u1", "enabled=false", {"p1"}}, {"d1", "u2", "enabled=all", {"p1"}},
      {"d2", "u1", "q=%20ONE", {"v1"}},  // the term's English text after the Chinese
      {"d2", "u1", "q=%5Bt", {"v3", "v2"}},  // "[three " and "[two "
      {"d2", "u1", "q=%20%20", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dict + " " + c.user + " " + c.enabled);
    const json::value body = Get("/api/qeva/v1/dictionaries/" + c.dict + "/values?" + c.enabled, c.user);
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(IDs(body), c.ids);
  }

  const json::value values = Get("/api/qeva/v1/dictionaries/d2/values?locale=en");
  // Third in the list, behind v6 and v3.
  const json::value& v1 = values.at("data").at(2);
  // The sort is returned as stored, 2.7; truncation affects the order only. The locale "en" is
  // resolved to en-US, and term_version is the version of term t1.
  EXPECT_EQ(v1, json::parse(R"({"id":"v1","dictionary_id":"d2","value":"one","name_term_id":"t1","icon_type":null,
      "icon_name":null,"icon_resource":null,"zh_cn":" 一 ","en_us":"One","zh_tw":"","sort":2.7,"enabled":true,
      "ver":null,"sync_ver":null,"term_version":7,
      "resolved":{"text":"One","requested_locale":"en-US","resolved_locale":"en-US","fallback_used":false},
      "created":null,"updated":null})"));
  // v2 names a term that is not there: texts become empty strings, the term version null, and the
  // resolved text counts as a fallback with no locale.
  const json::value& v2 = values.at("data").at(3);
  EXPECT_EQ(v2.at("zh_cn"), "");
  EXPECT_TRUE(v2.at("term_version").is_null());
  EXPECT_EQ(v2.at("resolved"),
            json::parse(R"({"text":"","requested_locale":"en-US","resolved_locale":"","fallback_used":true})"));

  // Missing, deleted and foreign dictionaries alike.
  for (std::string id : {"d4", "d5", "nope"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Get("/api/qeva/v1/dictionaries/" + id + "/values").at("error").at("code"), "DICTIONARY_NOT_FOUND");
    EXPECT_EQ(status_, 404);
  }

  // An inactive terms table fails even an empty list, while one value is served without texts.
  m_.Fail("qeva_i18n_terms");
  EXPECT_EQ(Get("/api/qeva/v1/dictionaries/d7/values").at("error"),
            json::parse(R"({"code":"QUERY_FAILED","message":"读取字典名称失败"})"));
  EXPECT_EQ(status_, 500);
  const json::value one = Get("/api/qeva/v1/dictionary-values/v1");
  EXPECT_EQ(status_, 200);
  EXPECT_EQ(one.at("data").at("en_us"), "");
}

// The list decides on a few fields of each value and reads the page's values whole at the end:
// every page must be the slice of the whole list, objects included.
TEST_F(DictionariesTest, DictionaryValuePagesAreSlicesOfTheWholeList) {
  // Nine more rows join the five live ones, 14 in all. w0, w3 and w6 are disabled, and the sorts
  // alternate between 0 and 1, so many rows tie and a page cut in an unstable order would show.
  for (int i = 0; i < 9; ++i) {
    m_.Add("qeva_dictionary_values",
           DictValue("w" + std::to_string(i), "d2", "w" + std::to_string(i), i % 3 != 0, int64_t{i % 2}, "t1"));
  }
  for (std::string query : {"", "enabled=false", "q=one", "q=w", "locale=en"}) {
    // 200 per page holds the whole list at once, which makes this reply the reference for the
    // slices.
    const json::value whole = Get("/api/qeva/v1/dictionaries/d2/values?per_page=200&" + query);
    ASSERT_EQ(status_, 200);
    const json::array& all = whole.at("data").as_array();
    // With an empty reference the page comparisons would prove nothing.
    ASSERT_FALSE(all.empty()) << query;
    for (size_t perPage : {1, 2, 5}) {
      // Goes at least one page past the end: 14 rows at 5 per page give pages 1 to 4, of which the
      // fourth must be empty.
      for (size_t page = 1; page <= all.size() / perPage + 2; ++page) {
        SCOPED_TRACE(query + " per_page=" + std::to_string(perPage) + " page=" + std::to_string(page));
        const json::value got = Get("/api/qeva/v1/dictionaries/d2/values?per_page=" + std::to_string(perPage) +
                                    "&page=" + std::to_string(page) + "&" + query);
        ASSERT_EQ(status_, 200);
        json::array want;
        for (size_t i = (page - 1) * perPage; i < all.size() && i < page * perPage; ++i) want.push_back(all[i]);
        EXPECT_EQ(got.at("data"), want);
        // The total counts the filtered list, also on a page beyond its end.
        EXPECT_EQ(got.at("meta").at("total"), all.size());
      }
    }
  }
  m_.Fail("qeva_dictionary_values");
  EXPECT_EQ(Get("/api/qeva/v1/dictionaries/d2/values").at("error"),
            json::parse(R"({"code":"QUERY_FAILED","message":"Collection未同步或已退役"})"));
  EXPECT_EQ(status_, 500);
}

TEST(DictionaryValueSortKey, Table) {
  struct Case {
    Value sort;
    int64_t want;
  };
  // Numbers are cut toward zero, so -2.7 gives -2, and those outside int64 are clamped to its
  // limits. NaN and values that are not numbers give 0; the text "3" is not parsed.
  const Case cases[] = {
      {2.7, 2},
      {2.1, 2},
      {-2.7, -2},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {int64_t{-5}, -5},
      {"3", 0},
      {true, 0},
      {Value(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printed(&c.sort));
    EXPECT_EQ(dictionaryValueSortKey(&c.sort), c.want);
  }
  // A null pointer, meaning no value at all, sorts like 0.
  EXPECT_EQ(dictionaryValueSortKey(nullptr), 0);
}

TEST_F(DictionariesTest, OneValue) {
  struct Case {
    std::string id;
    int status;
    std::string message;
  };
  // An unknown id and a deleted value or dictionary differ in their message but share status and
  // code. g1 is itself live and is refused because its dictionary d4 is deleted.
  const Case cases[] = {
      {"v2", 200, ""},  // disabled, still served
      {"p2", 200, ""},
      {"nope", 404, "字典枚举值不存在"},
      {"v4", 404, "字典枚举值不存在或无权访问"},  // deleted value
      {"g1", 404, "字典枚举值不存在或无权访问"},  // deleted dictionary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Asked as the reader u2, whose lists leave disabled values out; fetched by id, v2 and p2 are
    // served all the same.
    const json::value body = Get("/api/qeva/v1/dictionary-values/" + c.id, "u2");
    EXPECT_EQ(status_, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body.at("data").at("id"), json::value(c.id));
      EXPECT_FALSE(body.as_object().contains("meta"));
    } else {
      EXPECT_EQ(body.at("error"), (json::object{{"code", "DICTIONARY_VALUE_NOT_FOUND"}, {"message", c.message}}));
    }
  }
  // The value is live, but its dictionary d5 belongs to the other app, so access is decided
  // through the dictionary.
  m_.Add("qeva_dictionary_values", DictValue("x1", "d5", "x", true, int64_t{1}));
  Get("/api/qeva/v1/dictionary-values/x1");
  EXPECT_EQ(status_, 404);
}

TEST_F(DictionariesTest, HotelRoles) {
  // A copy of the first hotel that differs in id and in being archived, so its status accounts for
  // any difference from that hotel.
  m_.Add("qeva_space_hotels", With(With(m_.Table("qeva_space_hotels")[0], "id", "h4"), "hotels_status", "archived"));
  // b2 reaches h1 and h2 through group gA. b3 binds the admin role to the same group with the flag
  // false and adds nothing, as h2 shows only VIEWER. The floor and building bindings add no
  // further code, and b6 repeats b1 without a code being listed twice.
  m_.Set("sys_auth_user_roles",
         {Binding("b1", "rwc", "hotel", "h1"), Binding("b2", "reader", "hotel_group", "gA", true),
          Binding("b3", "admin", "hotel_group", "gA", false), Binding("b4", "admin", "floor", "f1", true),
          Binding("b5", "off", "hotel", "h1"), Binding("b6", "rwc", "hotel", "h1"),
          Binding("b7", "admin", "building", "b1", true)});
  struct Case {
    std::string hotel;
    int status;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"h1", 200, {"HOTEL_ADMIN", "VIEWER"}},
      {"h2", 200, {"VIEWER"}},
      {"h3", 403, {}},
      {"h4", 403, {}},
      {"nope", 403, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotel);
    const json::value body = Get("/api/qeva/v1/users/me/hotels/" + c.hotel + "/roles");
    EXPECT_EQ(status_, c.status);
    // Holds for refusals as well as for the lists.
    EXPECT_EQ(cacheControl_, "no-store");
    if (c.status == 200) {
      json::array codes;
      for (const auto& code : c.codes) codes.emplace_back(code);
      EXPECT_EQ(body.at("data"), (json::object{{"hotel_id", c.hotel}, {"user_id", "u1"}, {"role_codes", codes}}));
    } else {
      EXPECT_EQ(body.at("error"), json::parse(R"({"code":"HOTEL_ACCESS_DENIED","message":"无权访问该酒店"})"));
    }
  }
  Get("/api/qeva/v1/users/me/hotels/h1/roles", "");
  EXPECT_EQ(status_, 401);
  EXPECT_EQ(cacheControl_, "no-store");
  // The app may not see the hotel: readable by no one, so refused before any code is listed.
  m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}, {"catalog_hotel_restricted", true},
                               {"catalog_hotels", Value(std::vector<std::string>{"h2"})}}});
  // The bindings are unchanged and h1 was listed above. The app's own hotel list now names only
  // h2, and that overrides the user's roles.
  EXPECT_EQ(Get("/api/qeva/v1/users/me/hotels/h1/roles").at("error").at("code"), "HOTEL_ACCESS_DENIED");
  EXPECT_EQ(Get("/api/qeva/v1/users/me/hotels/h2/roles").at("data").at("role_codes"), json::parse(R"(["VIEWER"])"));
}

}  // namespace
}  // namespace slot::localapi
