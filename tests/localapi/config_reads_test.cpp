// The order of the configuration list's checks and what a failing candidate read leaves behind.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kiln/core/log.h"
#include "kiln/http/in_process.h"
#include "localapi/api.h"
#include "mini_site.h"
#include "mirror_api.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;
using testing::Binding;
using testing::FakeMirror;

// The mini site, u1 reading h1 with children; two templates.
class ConfigReadsTest : public ::testing::Test {
 protected:
  // ChecksInOrder also calls this by hand after it replaces the mirror, so it has to build the
  // whole state from an empty FakeMirror and not lean on what an earlier call left.
  void SetUp() override {
    testing::FillMiniSite(m_);
    m_.Set("sys_auth_user_roles", {Binding("b1", "reader", "hotel", "h1", true)});
    m_.Set("qeva_app_catalog", {{{"id", "c1"}, {"catalog_code", "kivo"}}});
    m_.Set("qeva_config_templates", {{{"id", "t1"}, {"templates_hotel", "h1"}}, {{"id", "t2"}, {"templates_hotel", "h1"}}});
    m_.Sync();
  }

  std::pair<int, json::value> Get(std::string target, std::string user = "u1") {
    kiln::http::InProcessRequest req;
    req.target = std::move(target);
    // An empty user sends no Authorization header at all, which is how the 401 rows are made;
    // otherwise the user id itself serves as the bearer token.
    if (!user.empty()) req.headers = {{"Authorization", "Bearer " + user}};
    auto reply = kiln::http::ServeInProcess(api_.router, req);
    return {reply.status, reply.JSON()};
  }

  // The mirror and the clock stay above api_, whose initializer uses both: members are constructed
  // in declaration order.
  FakeMirror m_;
  kiln::ManualClock clock_;
  testing::MirrorAPI api_{m_, clock_};
};

TEST_F(ConfigReadsTest, ChecksInOrder) {
  struct Case {
    std::string name;
    std::string target, user;
    bool retire;
    int status;
    std::string code;
  };
  // The last two rows send the same request for h9, a hotel u1 has no binding on. Only retire
  // differs, so 404 against 403 shows that the sync check comes before the hotel check.
  const Case cases[] = {
      {"the token before the resource", "/api/qeva/v1/configuration/nothing", "", false, 401, "AUTH_REQUIRED"},
      {"the token before the published read", "/api/qeva/v1/room-types/rt1/published-configuration", "", false, 401,
       "AUTH_REQUIRED"},
      {"the token before the effective room", "/api/qeva/v1/rooms/r1/effective", "", false, 401, "AUTH_REQUIRED"},
      {"the resource before the table", "/api/qeva/v1/configuration/nothing", "u1", true, 404, "RESOURCE_NOT_FOUND"},
      {"not synced before the hotel levels", "/api/qeva/v1/configuration/templates?hotel_id=h9", "u1", true, 404,
       "TABLE_NOT_SYNCED"},
      {"the hotel levels before the query", "/api/qeva/v1/configuration/templates?hotel_id=h9", "u1", false, 403,
       "FORBIDDEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.retire) m_.Retire("qeva_config_templates");
    // Cleared just before the request, so the count below belongs to this row alone.
    m_.scans.clear();
    auto [status, body] = Get(c.target, c.user);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body.at("error").at("code").as_string(), c.code);
    EXPECT_EQ(m_.scans["qeva_config_templates"], 0);  // no refusal reads the table
    // Assigned in place because api_ was built on this very object. It undoes Retire, without
    // which the last row would get 404 and not 403.
    m_ = FakeMirror();
    SetUp();
  }
}

TEST_F(ConfigReadsTest, FailingCandidateReadAnswersNotSyncedAndLogsTheCause) {
  m_.Fail("qeva_config_templates");
  std::vector<std::string> lines;
  auto previous = kiln::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto [status, body] = Get("/api/qeva/v1/configuration/templates");
  // Put back before the assertions: the sink holds a reference to the local lines, and a failing
  // ASSERT leaves the test early.
  kiln::log::SetSink(previous);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.at("error").at("code").as_string(), "TABLE_NOT_SYNCED");
  EXPECT_EQ(body.at("error").at("message").as_string(), "配置表未同步到本地");
  // Fatal on purpose, since lines[0] below needs an element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("qeva_config_templates"), std::string::npos);
  EXPECT_NE(lines[0].find("Collection未同步或已退役"), std::string::npos);
}

}  // namespace
}  // namespace slot::localapi
