/*
 * Checks cutting a JSON document down to a list of top-level member names, first by calling
 * PickFields and then through the "fields" query parameter of routed requests. The second part
 * shows which replies are cut: a 200 reply from JSON() is, while an error status, a reply sent
 * with JSONOptions{false} and a raw blob pass through whole.
 */
#include "kiln/http/fields.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kiln/http/in_process.h"

namespace kiln::http {
namespace {

TEST(PickFields, Table) {
  struct Case {
    std::string_view doc;
    std::string_view fields;
    std::string_view want;
  };
  // A blank list keeps everything, but a list that matches no member leaves {}. In an array each
  // object is cut separately, and elements such as 5 stay. "a:excerpt(10)" counts as one plain
  // name, so it does not select "a".
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3})", "a,c", R"({"a":1,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", " a , b ", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2})", "", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2})", "  ", R"({"a":1,"b":2})"},
      {R"({"a":1,"b":2})", "zz", R"({})"},
      {R"({"a":{"x":1},"b":2})", "a.x", R"({})"},  // dotted names match nothing
      {R"({"a":1,"b":2})", "a:excerpt(10)", R"({})"},
      {R"([{"a":1,"b":2},{"b":3},5])", "b", R"([{"b":2},{"b":3},5])"},
      {R"("text")", "a", R"("text")"},
      {R"({"data":{"x":1},"request_id":"r1"})", "data", R"({"data":{"x":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.doc) + " fields=" + std::string(c.fields));
    auto v = boost::json::parse(c.doc);
    // Changes v in place, which is why each row parses its own copy.
    PickFields(v, c.fields);
    EXPECT_EQ(v, boost::json::parse(c.want));
  }
}

TEST(FieldsOnReplies, OnlyTwoXXJSONRepliesThatAskForIt) {
  Router r;
  const boost::json::object envelope{{"data", boost::json::object{{"id", "1"}}}, {"request_id", "abcdefgh"}};
  r.GET("/ok", [&](RequestEvent& e) -> Error {
    (void)e.Response().Header().Set("X-Request-ID", "abcdefgh");
    return e.JSON(200, envelope);
  });
  r.GET("/fail", [&](RequestEvent& e) { return e.JSON(404, envelope); });
  r.GET("/list", [&](RequestEvent& e) { return e.JSON(200, envelope, JSONOptions{false}); });
  r.GET("/blob", [](RequestEvent& e) { return e.Blob(200, "application/json", "{\"a\":1,\"b\":2}"); });

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // In "fields=+&fields=data" the plus decodes to a space, so the first value is blank and
  // request_id stays. Bodies are compared as text, so the newline that ends the JSON replies, and
  // its absence after the blob, are checked too.
  const Case cases[] = {
      {"/ok?fields=data", 200, "{\"data\":{\"id\":\"1\"}}\n"},
      {"/ok?fields=data,request_id", 200, "{\"data\":{\"id\":\"1\"},\"request_id\":\"abcdefgh\"}\n"},
      {"/ok?fields=", 200, "{\"data\":{\"id\":\"1\"},\"request_id\":\"abcdefgh\"}\n"},
      {"/ok?fields=+&fields=data", 200, "{\"data\":{\"id\":\"1\"},\"request_id\":\"abcdefgh\"}\n"},  // the first value counts
      {"/fail?fields=data", 404, "{\"data\":{\"id\":\"1\"},\"request_id\":\"abcdefgh\"}\n"},
      {"/list?fields=data", 200, "{\"data\":{\"id\":\"1\"},\"request_id\":\"abcdefgh\"}\n"},
      {"/blob?fields=a", 200, "{\"a\":1,\"b\":2}"},
      {"/nothing?fields=data", 404,
       "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rep = ServeInProcess(r, {"GET", c.target});
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.body, c.body);
  }
  // The header keeps the request id when the body drops it.
  auto rep = ServeInProcess(r, {"GET", "/ok?fields=data"});
  EXPECT_EQ(rep.headers.Get("X-Request-ID"), "abcdefgh");
  EXPECT_EQ(rep.headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace kiln::http
