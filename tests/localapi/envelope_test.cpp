/*
 * Pins the exact text of the JSON reply envelope and the way authentication errors become HTTP
 * answers. Each test sends its requests through a router with a single route and reads the reply.
 * Whole bodies are compared where key order, escaping and the final newline matter.
 */
#include "localapi/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "localapi/frame_test_util.h"
#include "localauth/errors.h"

namespace slot::localapi {
namespace {

TEST(Envelope, SuccessShapeEscapingAndFields) {
  auto handler = [](kiln::http::RequestEvent& e) {
    return ok(e, boost::json::object{{"name", "<a&b>"}, {"n", 1}});
  };
  auto rep = testing::Serve(handler, "", {{"X-Request-ID", "req-12345"}});
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(rep.body, "{\"data\":{\"n\":1,\"name\":\"\\u003ca\\u0026b\\u003e\"},\"request_id\":\"req-12345\"}\n");

  rep = testing::Serve(handler, "fields=data", {{"X-Request-ID", "req-12345"}});
  EXPECT_EQ(rep.body, "{\"data\":{\"n\":1,\"name\":\"\\u003ca\\u0026b\\u003e\"}}\n");
  EXPECT_EQ(rep.headers.Get("X-Request-ID"), "req-12345");
}

// Data written as text gets the envelope, headers and `fields` picking that ok gives it as a document.
TEST(Envelope, WrittenDataAsBuilt) {
  const std::string data = R"({"a":[1,{"b":"\u003c"}],"z":null})";
  auto written = [&](kiln::http::RequestEvent& e) { return okWritten(e, data); };
  auto built = [&](kiln::http::RequestEvent& e) { return ok(e, boost::json::parse(data)); };
  // Covers blanks around names, empty names, an unknown name, and a, which exists only inside
  // data. The expected result is whatever ok gives.
  for (const std::string fields : {"", "data", "request_id", " request_id , data ", "data,,x", "meta", "a", ","}) {
    SCOPED_TRACE(fields);
    const std::string query = fields.empty() ? "" : "fields=" + fields;
    auto got = testing::Serve(written, query, {{"X-Request-ID", "req-12345"}});
    auto want = testing::Serve(built, query, {{"X-Request-ID", "req-12345"}});
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.headers.Get("Content-Type"), want.headers.Get("Content-Type"));
    EXPECT_EQ(got.headers.Get("X-Request-ID"), want.headers.Get("X-Request-ID"));
  }
}

TEST(Envelope, NullDataAndFailureShape) {
  auto rep = testing::Serve([](kiln::http::RequestEvent& e) { return ok(e, nullptr); }, "", {{"X-Request-ID", "req-12345"}});
  EXPECT_EQ(rep.body, "{\"data\":null,\"request_id\":\"req-12345\"}\n");

  // `fields` applies to 2xx replies only: a failure keeps its whole envelope.
  rep = testing::Serve([](kiln::http::RequestEvent& e) { return fail(e, 404, "TABLE_NOT_SYNCED", "数据表未同步"); },
                       "fields=data", {{"X-Request-ID", "req-12345"}});
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.body,
            "{\"error\":{\"code\":\"TABLE_NOT_SYNCED\",\"message\":\"数据表未同步\"},\"request_id\":\"req-12345\"}\n");
}

TEST(AuthFail, Table) {
  struct Case {
    std::string name;
    kiln::Error err;
    int status;
    std::string code;
    std::string message;
  };
  // Two kinds of error are recognised and answered with 503 and a fixed text, so the inner cause
  // stays out of the reply, and wrapping does not hide the kind. The other errors here become a
  // 401 whose message is the error text itself, even the one with a lower-case lagging prefix.
  const Case cases[] = {
      {"dependency", localauth::unavailable(kiln::Error::New("QEVA JWKS格式无效")), 503, "AUTH_SERVICE_UNAVAILABLE",
       "鉴权服务暂时不可用，请稍后重试"},
      {"dependency wrapped again", kiln::Wrap("校验", localauth::unavailable(kiln::Error::New("x"))), 503,
       "AUTH_SERVICE_UNAVAILABLE", "鉴权服务暂时不可用，请稍后重试"},
      {"lagging", localauth::lagging("x"), 503, "AUTH_STATE_LAGGING", "本地权限数据正在同步，请稍后重试"},
      {"lagging prefix in other case", kiln::Error::New("auth_state_lagging:x"), 401, "AUTH_REQUIRED",
       "auth_state_lagging:x"},
      {"refusal", kiln::Error::New("Token签名无效"), 401, "AUTH_REQUIRED", "Token签名无效"},
      {"missing token", kiln::Error::New("缺少访问令牌"), 401, "AUTH_REQUIRED", "缺少访问令牌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = testing::Serve([&](kiln::http::RequestEvent& e) { return authFail(e, c.err); });
    EXPECT_EQ(rep.status, c.status);
    const boost::json::value doc = rep.JSON();
    const auto& err = doc.as_object().at("error").as_object();
    EXPECT_EQ(err.at("code").as_string(), c.code);
    EXPECT_EQ(err.at("message").as_string(), c.message);
    EXPECT_FALSE(rep.headers.Get("X-Request-ID").empty());
  }
}

}  // namespace
}  // namespace slot::localapi
