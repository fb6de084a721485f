/*
 * Exercises binding a request body, parsing it as a form and reading it under a size cap, by
 * passing in-process requests to small handlers. The binding and reading handlers turn a failure
 * into a JSON field of a 200 reply, while the form handler returns its error and lets the router
 * answer. The last test covers a refusal that happens before the route or any bound function runs.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kiln/http/in_process.h"

namespace kiln::http {
namespace {

TEST(BindBody, ByContentType) {
  Router r;
  r.POST("/bind", [](RequestEvent& e) -> Error {
    auto v = e.BindBody();
    // Reporting the failure with status 200 lets the table compare refused and bound bodies in the
    // same way.
    if (!v.ok()) return e.JSON(200, boost::json::object{{"error", true}});
    return e.JSON(200, boost::json::object{{"value", *v}});
  });
  // Field "a" comes twice, on either side of file part "f". Binding gathers the repeats into
  // ["1","2"] in order of arrival and leaves the file out.
  const std::string mp =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n2\r\n"
      "--XyZ--\r\n";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string want;
  };
  // An empty body binds to null with or without a type, but a non-empty body without one is an
  // error. Form values stay strings: in "u=a+b&n=1&n=2" the plus becomes a space, the single u
  // stays a plain string and the repeated n becomes an array.
  const Case cases[] = {
      {"json", "application/json; charset=utf-8", R"({"u":"x","n":[1,2]})", R"({"value":{"n":[1,2],"u":"x"}})"},
      {"json scalar", "application/json", "5", R"({"value":5})"},
      {"empty body binds nothing", "application/json", "", R"({"value":null})"},
      {"empty body without a type", "", "", R"({"value":null})"},
      {"url-encoded", "application/x-www-form-urlencoded", "u=a+b&n=1&n=2", R"({"value":{"n":["1","2"],"u":"a b"}})"},
      {"multipart values by name", "multipart/form-data; boundary=XyZ", mp, R"({"value":{"a":["1","2"]}})"},
      {"xml is a binding error", "application/xml", "<a>1</a>", R"({"error":true})"},
      {"text is a binding error", "text/plain", "u=x", R"({"error":true})"},
      {"no type is a binding error", "", "u=x", R"({"error":true})"},
      {"malformed json", "application/json", "{", R"({"error":true})"},
      {"multipart without boundary", "multipart/form-data", mp, R"({"error":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessRequest req{"POST", "/bind"};
    // An empty type sends no Content-Type header at all, rather than a header with an empty value.
    if (!c.content_type.empty()) req.headers.push_back({"Content-Type", c.content_type});
    req.body = c.body;
    auto rep = ServeInProcess(r, req);
    ASSERT_EQ(rep.status, 200);
    EXPECT_EQ(rep.JSON(), boost::json::parse(c.want));
  }
}

TEST(ParseForm, MultipartFilesAndValues) {
  Router r;
  r.POST("/up", [](RequestEvent& e) -> Error {
    auto files = e.FindUploadedFiles("f");
    if (!files.ok()) return files.error();
    // This second look at the same body must still find the title after the file lookup has gone
    // through it.
    auto form = e.ParseForm();
    boost::json::array names;
    for (const auto& f : *files) names.push_back(boost::json::string(f.filename + ":" + f.content_type + ":" + std::string(f.data)));
    return e.JSON(200, boost::json::object{{"files", names}, {"title", (*form)->Value("title").value_or("")}});
  });
  // One body holds several edge cases: text before the first boundary, a semicolon inside a quoted
  // file name, lower-case part headers, and a closing boundary with no line break. The first file
  // names no type, so application/octet-stream is expected for it.
  const std::string mp =
      "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT; \"x\"\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a;b.bin\"\r\n\r\n\x01\x02\r\n"
      "--b1\r\ncontent-disposition: form-data; name=\"f\"; filename=\"c.png\"\r\ncontent-type: image/png\r\n\r\nPNG\r\n"
      "--b1--";
  auto rep = ServeInProcess(r, {"POST", "/up", {{"Content-Type", "multipart/form-data; boundary=\"b1\""}}, mp});
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.JSON(), boost::json::parse(R"({"files":["a;b.bin:application/octet-stream:\u0001\u0002","c.png:image/png:PNG"],"title":"T; \"x\""})"));

  auto bad = ServeInProcess(r, {"POST", "/up", {{"Content-Type", "multipart/form-data; boundary=b1"}}, "--b1\r\nno end"});
  EXPECT_EQ(bad.status, 500);
}

TEST(ReadBody, Caps) {
  Router r;
  r.POST("/read", [](RequestEvent& e) -> Error {
    int64_t lim = std::stoll(e.Request().Query("limit"));
    // The lower cap is set before reading and wins over a larger argument: with limit 100 and
    // lower 5, six bytes are refused and five pass.
    if (auto l = e.Request().QueryFirst("lower")) e.Request().LimitBody(std::stoll(*l));
    auto b = e.ReadBody(lim);
    if (!b.ok()) {
      return e.JSON(200, boost::json::object{{"too_large", b.error().Is(ErrBodyTooLarge())}});
    }
    auto again = e.ReadBody(lim);  // the same bytes a second time
    return e.JSON(200, boost::json::object{{"n", b->size()}, {"same", again.ok() && *again == *b}});
  });
  struct Case {
    std::string target;
    size_t size;
    bool undeclared;
    std::string want;
  };
  // The cap is inclusive: ten bytes pass under limit 10 and eleven do not. In the undeclared rows
  // the excess has to be found from the bytes, not from an announced length.
  const Case cases[] = {
      {"/read?limit=10", 10, false, R"({"n":10,"same":true})"},
      {"/read?limit=10", 11, false, R"({"too_large":true})"},
      {"/read?limit=10", 11, true, R"({"too_large":true})"},
      {"/read?limit=100&lower=5", 6, true, R"({"too_large":true})"},
      {"/read?limit=100&lower=5", 5, false, R"({"n":5,"same":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " size " + std::to_string(c.size));
    InProcessRequest req{"POST", c.target};
    req.body = std::string(c.size, 'x');
    req.undeclared_length = c.undeclared;
    auto rep = ServeInProcess(r, req);
    EXPECT_EQ(rep.JSON(), boost::json::parse(c.want));
  }
}

TEST(DeclaredLength, OverTheFrameworkLimitIsRefusedBeforeMiddleware) {
  Router r;
  r.POST("/bind", [](RequestEvent& e) { return e.NoContent(); });
  int runs = 0;
  r.BindFunc([&](RequestEvent& e) {
    ++runs;
    return e.Next();
  });
  // 33554433 is 32 MiB (33554432) plus one byte. No body is attached, so the refusal rests on the
  // declared number alone.
  InProcessRequest req{"POST", "/bind", {{"Content-Length", "33554433"}}};
  auto rep = ServeInProcess(r, req);
  EXPECT_EQ(rep.status, 413);
  EXPECT_EQ(rep.body, "{\"data\":{},\"message\":\"Request entity too large.\",\"status\":413}\n");
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace kiln::http
