/*
 * Serves requests to the IoT display routes in process and checks the JSON that comes back. The
 * fixture fills a fake mirror, syncs it and hands it to the API under test; Get then sends one
 * request and leaves the HTTP status in status_ for the checks that follow. Tests that swap whole
 * tables sync again before asking. The cases cover refusals, the localized shape of a record,
 * search and paging.
 */
#include "localapi/iot_display.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kiln/http/in_process.h"
#include "localapi/api.h"
#include "mini_site.h"
#include "mirror_api.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;
using testing::Binding;
using testing::FakeMirror;

// The code is a Value, not a string, so that a row can hold a null code, as it3 does.
RecordMap Type(std::string id, Value code, std::string name, std::string term, std::string status = "active") {
  return {{"id", id},
          {"collectionId", "pbc_types"},
          {"collectionName", "qeva_device_iot_types"},
          {"iot_types_code", std::move(code)},
          {"iot_types_name", name},
          {"iot_types_name_term", term},
          {"iot_types_status", status}};
}

// IoT types it1..it4 (it2 archived, it3 without a code); u1 reads every hotel of gA with rights in
// every module, u2 has no binding.
class IotDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FillMiniSite(m_);
    m_.Set("sys_auth_user_roles", {Binding("b1", "rwc", "hotel", "h1", true)});
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}}});
    m_.Set("qeva_device_iot_types", {Type("it1", Value("GW"), "网关", "tt1"),
                                     Type("it2", Value("SENSOR"), "传感器", "", "archived"),
                                     Type("it3", Value(nullptr), "温控器", ""),
                                     Type("it4", Value("AB"), "", "tt4")});
    // tt4 has English text only and it4 has no name of its own, so "Air box" is the only name it4
    // can show.
    m_.Set("qeva_i18n_terms", {{{"id", "tt1"}, {"terms_zh_cn", "网关设备"}, {"terms_en_us", "Gateway"}},
                               {{"id", "tt4"}, {"terms_zh_cn", ""}, {"terms_en_us", "Air box"}}});
    m_.Sync();
  }

  // The user id itself travels as the bearer token. Each call overwrites status_, so check it
  // before the next Get.
  json::value Get(std::string target, std::string user = "u1") {
    kiln::http::InProcessRequest req;
    req.target = std::move(target);
    req.headers = {{"Authorization", "Bearer " + user}};
    auto reply = kiln::http::ServeInProcess(api_.router, req);
    status_ = reply.status;
    return reply.JSON();
  }
  static std::vector<std::string> IDs(const json::value& body) {
    std::vector<std::string> out;
    for (const auto& r : body.at("data").as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  }

  // api_ is built from m_ and clock_, and members are constructed in declaration order, so both
  // must stay above it.
  FakeMirror m_;
  kiln::ManualClock clock_;
  testing::MirrorAPI api_{m_, clock_};
  int status_ = 0;
};

TEST_F(IotDisplayTest, Refusals) {
  m_.Set("qeva_device_platforms", {});
  m_.Set("qeva_device_products", {});
  m_.Sync();
  m_.SetState(store::State{"qeva_device_platforms", 1, 1, "", "retired", "", kiln::Time()});
  m_.SetState(store::State{"qeva_device_products", 1, 1, "", "failed", "", kiln::Time()});
  m_.Retire("qeva_device_products");
  struct Case {
    std::string target, user;
    int status;
    std::string code, message;
  };
  // Paths are matched by case, so "Types" is no known resource. The list of the failed products
  // table reports the failure, but a single record of it gives the plain 404. An unknown id, an
  // archived type and a user without a binding share that 404, so the reply does not tell a caller
  // whether the record exists.
  const Case cases[] = {
      {"/api/qeva/v1/iot/Types", "u1", 404, "RESOURCE_NOT_FOUND", "资源不存在"},
      {"/api/qeva/v1/iot/models", "u1", 404, "TABLE_NOT_SYNCED", "资源表未同步到本地"},
      {"/api/qeva/v1/iot/platforms", "u1", 404, "TABLE_NOT_SYNCED", "资源表未同步到本地"},
      {"/api/qeva/v1/iot/products", "u1", 500, "QUERY_FAILED", "读取资源失败"},
      {"/api/qeva/v1/iot/products/p1", "u1", 404, "RECORD_NOT_FOUND", "记录不存在或无权访问"},
      {"/api/qeva/v1/iot/types/nope", "u1", 404, "RECORD_NOT_FOUND", "记录不存在或无权访问"},
      {"/api/qeva/v1/iot/types/it2", "u1", 404, "RECORD_NOT_FOUND", "记录不存在或无权访问"},
      {"/api/qeva/v1/iot/types/it1", "u2", 404, "RECORD_NOT_FOUND", "记录不存在或无权访问"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.user);
    const json::value body = Get(c.target, c.user);
    EXPECT_EQ(status_, c.status);
    EXPECT_EQ(body.at("error"), (json::object{{"code", c.code}, {"message", c.message}}));
  }
  // Nothing the user may read: an empty first page.
  const json::value none = Get("/api/qeva/v1/iot/types", "u2");
  EXPECT_EQ(none.at("meta"),
            json::parse(R"({"page":1,"per_page":50,"count":0,"total":0,"total_pages":0,"has_more":false})"));
}

TEST_F(IotDisplayTest, DisplayRecord) {
  // With en-US the English text of tt1 takes over iot_types_name, and the stored name moves to
  // iot_types_name_legacy.
  const json::value one = Get("/api/qeva/v1/iot/types/it1?locale=en-US");
  ASSERT_EQ(status_, 200);
  EXPECT_FALSE(one.as_object().contains("meta"));
  EXPECT_EQ(one.at("data"), json::parse(R"({"id":"it1","collectionId":"pbc_types",
      "collectionName":"qeva_device_iot_types","iot_types_code":"GW","iot_types_name":"Gateway",
      "iot_types_name_legacy":"网关","iot_types_name_requested_locale":"en-US",
      "iot_types_name_resolved_locale":"en-US","iot_types_name_fallback_used":false,
      "iot_types_name_term":"tt1","iot_types_status":"active"})"));
  // No text anywhere: empty text, no resolved locale, a fallback.
  m_.Table("qeva_device_iot_types").push_back({{"id", "it5"}, {"iot_types_code", "X"}});
  // it5 has no name, term or status. The missing name becomes null in the legacy field but an
  // empty string in the display field, and a missing status does not hide the row as "archived"
  // does.
  const json::value bare = Get("/api/qeva/v1/iot/types/it5");
  EXPECT_EQ(bare.at("data"), json::parse(R"({"id":"it5","iot_types_code":"X","iot_types_name":"",
      "iot_types_name_legacy":null,"iot_types_name_requested_locale":"zh-CN","iot_types_name_resolved_locale":"",
      "iot_types_name_fallback_used":true})"));
}

// A query is matched against the name shown in the requested locale and against the code. it1
// shows as 网关设备 in zh-CN, so "gateway" finds it with locale=en-US but not without.
TEST_F(IotDisplayTest, Search) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"q=%E7%BD%91%E5%85%B3%E8%AE%BE%E5%A4%87", {"it1"}},  // the zh-CN name of the term
      {"q=Gateway", {}},                                   // an en-US-only name in zh-CN
      {"q=gateway&locale=en-US", {"it1"}},
      {"q=%20gw%20", {"it1"}},                             // a code, any case
      {"q=nil", {}},                                       // a null code never matches
      {"q=sensor", {}},                                    // archived
      {"q=air&locale=en-US", {"it4"}},
      {"q=a", {"it4"}},                                    // it4's code "AB"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json::value body = Get("/api/qeva/v1/iot/types?" + c.query);
    ASSERT_EQ(status_, 200);
    EXPECT_EQ(IDs(body), c.ids);
    // total counts the matches, not the readable types: one hit among it1, it3 and it4 gives 1.
    EXPECT_EQ(body.at("meta").at("total"), static_cast<int64_t>(c.ids.size()));
  }
}

TEST_F(IotDisplayTest, PagingSortAndBatches) {
  // 250 models inserted in reverse id order; the local collection lacks models_model_no, so the
  // list keeps only "+id".
  std::vector<RecordMap> models;
  for (int i = 250; i >= 1; --i) {
    // Adding 1000 gives each number four digits, so text order equals number order, m1001 to
    // m1250. Without it "m10" would sort before "m2".
    const std::string n = std::to_string(1000 + i);
    models.push_back({{"id", "m" + n}, {"models_name", "型号" + n}, {"models_name_term", "mt" + n}});
  }
  // None of the mt terms is stored, so the names come from models_name and the search text 型号
  // matches all 250.
  m_.Set("qeva_device_models", models);
  m_.SetFields("qeva_device_models", {"id", "models_name", "models_name_term"});
  m_.Sync();
  struct Case {
    std::string query;
    std::string first;
    std::string meta;
  };
  // A per_page that is zero, negative or not a number becomes 50, and 500 is cut to 200. Pages
  // round up: 250 records at 200 make 2, and page 2 skips 200, so it starts at m1201 and holds 50.
  // Page 0 counts as 1. Page 6 lies past the end: it is empty but keeps its number.
  const Case cases[] = {
      {"", "m1001", R"({"page":1,"per_page":50,"count":50,"total":250,"total_pages":5,"has_more":true})"},
      {"per_page=0", "m1001", R"({"page":1,"per_page":50,"count":50,"total":250,"total_pages":5,"has_more":true})"},
      {"per_page=-1", "m1001", R"({"page":1,"per_page":50,"count":50,"total":250,"total_pages":5,"has_more":true})"},
      {"per_page=x", "m1001", R"({"page":1,"per_page":50,"count":50,"total":250,"total_pages":5,"has_more":true})"},
      {"per_page=500", "m1001", R"({"page":1,"per_page":200,"count":200,"total":250,"total_pages":2,"has_more":true})"},
      {"per_page=200&page=2", "m1201",
       R"({"page":2,"per_page":200,"count":50,"total":250,"total_pages":2,"has_more":false})"},
      {"page=6", "", R"({"page":6,"per_page":50,"count":0,"total":250,"total_pages":5,"has_more":false})"},
      {"page=0&q=%E5%9E%8B%E5%8F%B7", "m1001",
       R"({"page":1,"per_page":50,"count":50,"total":250,"total_pages":5,"has_more":true})"},
      {"page=5&q=%E5%9E%8B%E5%8F%B7", "m1201",
       R"({"page":5,"per_page":50,"count":50,"total":250,"total_pages":5,"has_more":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    m_.ResetCounters();
    const json::value body = Get("/api/qeva/v1/iot/models?" + c.query);
    ASSERT_EQ(status_, 200);
    EXPECT_EQ(body.at("meta"), json::parse(c.meta));
    if (!c.first.empty()) {
      EXPECT_EQ(body.at("data").at(0).at("id"), json::value(c.first));
    }
    // A search loads terms once per batch of 100 readable records; a plain list once.
    const int batches = c.query.find("q=") != std::string::npos ? 3 : (c.first.empty() ? 0 : 1);
    EXPECT_EQ(m_.getManys["qeva_i18n_terms"], batches);
  }
}

}  // namespace
}  // namespace slot::localapi
