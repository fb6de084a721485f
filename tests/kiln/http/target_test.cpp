/*
 * Checks how a raw request target is split, decoded and refused, first on the parsing functions
 * alone and then through a router served in process. The table tests call ParseTarget,
 * SegmentsMatch and ParseQuery directly, with SCOPED_TRACE naming the row that failed. The last
 * two tests send whole requests through ServeInProcess, so they see what the parsing means for
 * middleware, handlers and responses.
 */
#include "kiln/http/target.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kiln/http/in_process.h"

namespace kiln::http {
namespace {

TEST(ParseTarget, Table) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path;
    std::string_view query;
  };
  // Dot segments are judged after decoding: /a/%2e%2e/b is refused just as /a/../b is, and an
  // encoded slash cannot hide one either. Only a segment of exactly one or two dots counts, so
  // "..." and "..c" pass.
  const Case cases[] = {
      {"/api/health", true, "/api/health", ""},
      {"/api/qeva%2Fv1/x?a=1&b", true, "/api/qeva/v1/x", "a=1&b"},
      {"/a%20b", true, "/a b", ""},
      {"/a+b", true, "/a+b", ""},  // "+" is a blank only in queries
      {"/", true, "/", ""},
      {"/a/../b", false, "", ""},
      {"/a/./b", false, "", ""},
      {"/..", false, "", ""},
      {"/a/..", false, "", ""},
      {"/a/%2e%2e/b", false, "", ""},
      {"/a/%2E/b", false, "", ""},
      {"/api/qeva/v1/..%2F..%2Fapi/collections/x", false, "", ""},
      {"/a%00b", false, "", ""},
      {"/a%zz", false, "", ""},
      {"/a%4", false, "", ""},
      {"/a%", false, "", ""},
      {"", false, "", ""},
      {"*", false, "", ""},
      {"http://host/a", false, "", ""},
      {"/a/.../b", true, "/a/.../b", ""},
      {"/a/.b/..c", true, "/a/.b/..c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    // The lines below dereference t, so a mismatch has to end the test here rather than carry on.
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
  }
}

TEST(ParseTarget, SegmentsDecodeOneByOne) {
  using Segs = std::vector<std::string>;
  struct Case {
    std::string_view target;
    Segs segments;
  };
  // Segments are split before they are decoded: users%2Fme stays one segment holding a slash.
  // Empty segments are kept, so /a//b/ gives a, empty, b, empty.
  const Case cases[] = {
      {"/", {""}},
      {"/api/health", {"api", "health"}},
      {"/api/qeva/v1/users%2Fme?x=1", {"api", "qeva", "v1", "users/me"}},
      {"/a//b/", {"a", "", "b", ""}},
      {"/a%5Cb/%41", {"a\\b", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseTarget(c.target);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->segments, c.segments);
  }
}

TEST(SegmentsMatch, Table) {
  using Segs = std::vector<std::string>;
  struct Case {
    Segs segments;
    std::string_view pattern;
    bool want;
  };
  // A pattern with a closing slash is a prefix that needs at least one more segment, which may be
  // empty: healthz plus an empty segment matches /healthz/. The bare "/" is no such prefix and
  // refuses x. A slash inside a decoded segment does not count as a separator.
  const Case cases[] = {
      {{"healthz"}, "/healthz", true},
      {{"healthz", ""}, "/healthz", false},
      {{"healthz", ""}, "/healthz/", true},
      {{"api", "qeva", "v1", "users/me"}, "/api/qeva/v1/", true},
      {{"api", "qeva", "v1"}, "/api/qeva/v1/", false},
      {{"api/qeva", "v1", "x"}, "/api/qeva/v1/", false},
      {{"api", "qeva/v1", "x"}, "/api/qeva/v1/", false},
      {{"api", "qeva", "v1", "a", "b"}, "/api/qeva/v1/", true},
      {{""}, "/", true},
      {{"x"}, "/", false},
      {{"API", "qeva", "v1", "x"}, "/api/qeva/v1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    EXPECT_EQ(SegmentsMatch(c.segments, c.pattern), c.want);
  }
}

TEST(ParseQuery, DecodesPlusAndEscapes) {
  // Five of the seven pieces survive: the empty one and d=%zz, whose escape is bad, are dropped
  // without failing the rest. Order and repeated keys are kept.
  auto q = ParseQuery("a=1&b=x+y%21&a=2&&c&d=%zz&e=");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"c", ""}, {"e", ""}};
  EXPECT_EQ(q, want);
}

// The refusal comes before routing and before any middleware, so the gate and the router never
// see a path that another layer would read differently.
TEST(PreRoute, BadPathsAreRefusedBeforeMiddleware) {
  Router r;
  int middlewareRuns = 0;
  r.BindFunc([&](RequestEvent& e) {
    ++middlewareRuns;
    return e.Next();
  });
  // The catch-all matches these paths, so a 400 below cannot be blamed on a missing route.
  r.GET("/{path...}", [](RequestEvent& e) { return e.NoContent(); });
  for (std::string_view target : {"/api/qeva/v1/../../api/collections/x", "/x/%2e%2e/y", "/x%00", "/x%G1", "/./x"}) {
    SCOPED_TRACE(target);
    auto rep = ServeInProcess(r, {"GET", std::string(target)});
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.body, "{\"data\":{},\"message\":\"Invalid request path.\",\"status\":400}\n");
  }
  EXPECT_EQ(middlewareRuns, 0);
  // A valid request shows that the counter works; without it, zero runs could also mean that the
  // middleware was never bound.
  EXPECT_EQ(ServeInProcess(r, {"GET", "/x%20y"}).status, 204);
  EXPECT_EQ(middlewareRuns, 1);
}

TEST(RequestView, QueryAndPathAccessors) {
  Router r;
  r.GET("/items/{id}", [](RequestEvent& e) -> Error {
    const auto& q = e.Request();
    boost::json::object o;
    o["path"] = q.Path();
    o["raw_path"] = q.RawPath();
    o["raw_query"] = q.RawQuery();
    o["q"] = q.Query("q");
    o["missing_is_absent"] = !q.QueryFirst("zz").has_value();
    o["tags"] = q.QueryValues("tag").size();
    o["id"] = e.PathValue("id");
    o["header"] = q.Header("x-custom");
    o["length"] = q.ContentLength();
    return e.JSON(200, o);
  });
  auto rep = ServeInProcess(r, {"GET", "/items/a%20b?q=x+y&tag=1&tag=2", {{"X-Custom", "v"}}});
  ASSERT_EQ(rep.status, 200);
  // Both sides are compared as JSON values, so the order of members does not matter.
  EXPECT_EQ(rep.JSON(), boost::json::parse(
            "{\"header\":\"v\",\"id\":\"a b\",\"length\":0,\"missing_is_absent\":true,\"path\":\"/items/a b\","
            "\"q\":\"x y\",\"raw_path\":\"/items/a%20b\",\"raw_query\":\"q=x+y&tag=1&tag=2\",\"tags\":2}"));
}

}  // namespace
}  // namespace kiln::http
