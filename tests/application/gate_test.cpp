/*
 * Checks how the route gate sorts requests by path and credentials: on to the router, to one of
 * two native handlers, or to a 404 of its own. The fixture installs the gate in front of a
 * catch-all route and gives each destination a distinct body, so a reply shows which way its
 * request went. Requests are served in process, without a socket.
 */
#include "application/gate.h"

#include <gtest/gtest.h>

#include "kiln/http/in_process.h"

namespace slot::application {
namespace {

using kiln::http::InProcessRequest;
using kiln::http::RequestEvent;

// Every path reaches a catch-all route that names itself, so the table shows where the gate
// sent each request.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    router_.GET("/{path...}", [](RequestEvent& e) { return e.Blob(200, "text/plain", "next"); });
    // The header value stands directly for an identity. The two records differ in their
    // collection, "_superusers" or "members"; anything else, a missing header included, is
    // anonymous.
    router_.SetAuthenticator([](const kiln::http::Request& r) -> std::optional<kiln::http::AuthRecord> {
      if (r.Header("Authorization") == "superuser") return kiln::http::AuthRecord{"u1", "pbc_su", "_superusers"};
      if (r.Header("Authorization") == "member") return kiln::http::AuthRecord{"u2", "pbc_m", "members"};
      return std::nullopt;
    });
    NativeHandlers native;
    native.collections = [](RequestEvent& e) { return e.Blob(200, "text/plain", "collections"); };
    native.files = [](RequestEvent& e) { return e.Blob(200, "text/plain", "files"); };
    // The gate runs ahead of the matched route, so "next" in a reply means that it let the request
    // through.
    router_.BindFunc(RouteGate(native));
  }

  kiln::http::InProcessReply get(std::string target, std::string auth = "") {
    InProcessRequest r;
    r.target = std::move(target);
    // An empty auth sends no Authorization header at all, rather than an empty one.
    if (!auth.empty()) r.headers.emplace_back("Authorization", auth);
    return kiln::http::ServeInProcess(router_, r);
  }

  kiln::http::Router router_;
};

TEST_F(GateTest, Table) {
  struct Case {
    const char* target;
    const char* auth;
    const char* want;  // "next", "collections", "files" or "404"
  };
  // Rows that differ in one point mark the borders. "/api/collections/rooms/records" goes to the
  // native handler for a guest and a member but passes for a superuser, who also gets past the
  // gate on the unknown "/nope". "/api/files" without its slash is refused while
  // "/api/collections" is accepted, and "/API" shows that case counts. "/%5F/x" passes because %5F
  // decodes to "_".
  const Case cases[] = {
      {"/api/health", "", "next"},
      {"/_/", "", "next"},
      {"/_/images/logo.svg", "", "next"},
      {"/_", "", "404"},
      {"/api/collections/_superusers", "", "next"},
      {"/api/collections/_superusers/auth-with-password", "", "next"},
      {"/api/collections", "", "collections"},
      {"/api/collections/rooms/records", "", "collections"},
      {"/api/collections/rooms/records", "member", "collections"},
      {"/api/collections/rooms/records", "superuser", "next"},
      {"/api/files/", "", "files"},
      {"/api/files/c1/r1/a.png", "", "files"},
      {"/api/files", "", "404"},
      {"/healthz", "", "next"},
      {"/readyz", "", "next"},
      {"/syncz", "", "next"},
      {"/healthz/", "", "404"},
      {"/api/slot/v1/status", "", "next"},
      {"/api/slot/v1", "", "404"},
      {"/api/slot/internal/v1/sso/login", "", "next"},
      {"/api/slot/internal/v1/spa/rooms", "", "next"},
      {"/api/slot/internal/v1/other/x", "", "404"},
      {"/api/qeva/v1/rooms", "", "next"},
      {"/api/qeva/v2/rooms", "", "404"},
      {"/API/qeva/v1/rooms", "", "404"},
      {"/nope", "", "404"},
      {"/nope", "superuser", "next"},
      {"/", "", "404"},
      // The gate reads the segments the router matches: an encoded "/" stays inside its segment.
      {"/api%2Fslot%2Fv1%2Fstatus", "", "404"},
      {"/api/qeva%2Fv1/x", "", "404"},
      {"/api/qeva/v1/users%2Fme", "", "next"},
      {"/api/collections%2Frooms", "", "404"},
      {"/api/files%2Fc1/r1", "", "404"},
      {"/%5F/x", "", "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " as " + c.auth);
    auto reply = get(c.target, c.auth);
    // "404" stands for the gate's own refusal, checked down to the final newline of its body;
    // other rows expect status 200 and the name of the destination.
    if (std::string_view(c.want) == "404") {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.body, "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"接口不存在\"}}\n");
      EXPECT_EQ(reply.headers.Get("X-Request-ID"), "");
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, c.want);
    }
  }
}

// Status 400 is neither the gate's 404 nor the 200 of a destination, so the path was refused as
// malformed and not resolved and routed.
TEST_F(GateTest, DotSegmentsNeverReachTheGate) {
  auto reply = get("/api/qeva/v1/../../api/collections/x");
  EXPECT_EQ(reply.status, 400);
}

}  // namespace
}  // namespace slot::application
