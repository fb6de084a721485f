/*
 * Checks the login profile built from mirrored tables, first by calling it directly and then
 * through the current-user routes of a whole API. Both tests fill a fake mirror with the same
 * small site and then change a few tables to set up their case.
 */
#include "localapi/login_profile.h"

#include <gtest/gtest.h>

#include "login_harness.h"
#include "mini_site.h"

namespace slot::localapi::testing {
namespace {

// Describe needs a request event, so a throwaway route supplies one and the profile comes back as
// parsed JSON.
json::value describe(LoginProfile& profile, std::string user, std::string app) {
  kiln::http::Router router;
  router.GET("/x", [&](kiln::http::RequestEvent& e) { return e.JSON(200, profile.Describe(e, user, app)); });
  kiln::http::InProcessRequest req;
  req.target = "/x";
  return kiln::http::ServeInProcess(router, req).JSON();
}

TEST(MirrorLoginProfile, ContextResetAndInitialHotel) {
  FakeMirror mirror;
  FillMiniSite(mirror);
  mirror.Set("qeva_app_catalog",
             {{{"id", "c1"}, {"catalog_code", "qeva_terminal"}, {"catalog_hotel_restricted", false}}});
  // One binding to h2 is enough to give u1 an initial hotel, the one with code 200.
  mirror.Set("sys_auth_user_roles", {Binding("ur1", "rwc", "hotel", "h2")});
  MirrorLoginProfile profile(mirror);

  json::value u1 = describe(profile, "u1", "qeva_terminal");
  EXPECT_EQ(u1.at("reset_required"), false);
  ASSERT_TRUE(u1.at("initial_hotel").is_object()) << u1;
  EXPECT_EQ(u1.at("initial_hotel").at("code").as_string(), "200");
  EXPECT_TRUE(u1.at("authorization").is_object());
  EXPECT_EQ(u1.at("authorization").at("app").at("code").as_string(), "qeva_terminal");

  // No binding: no hotel; the user record asks for a reset.
  json::value u2 = describe(profile, "u2", "qeva_terminal");
  EXPECT_EQ(u2.at("reset_required"), true);
  EXPECT_TRUE(u2.at("initial_hotel").is_null());

  // Unreadable user table: no reset is known.
  mirror.Fail("sys_auth_users");
  EXPECT_EQ(describe(profile, "u2", "qeva_terminal").at("reset_required"), false);
}

TEST(Register, CurrentUserRoutesWithAMirror) {
  FakeMirror mirror;
  FillMiniSite(mirror);
  mirror.Add("sys_auth_users", {{"id", std::string(kUser)}, {"users_username", "alice"}, {"users_status", "active"}});
  Rig h(4096, nullptr, &mirror);
  // No login session is stored, so the 200 replies show that a verified token alone is enough
  // here. The user was added to the mirror above because the token names that id.
  const std::string bearer = "Bearer " + h.SignedIn(kUser, false);
  auto me = h.Do("GET", "/api/qeva/v1/users/me", "", {{"Authorization", bearer}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.JSON().at("data").at("username").as_string(), "alice");
  auto ctx = h.Do("GET", "/api/qeva/v1/users/me/context", "", {{"Authorization", bearer}});
  EXPECT_EQ(ctx.status, 200) << ctx.body;
  auto hotels = h.Do("GET", "/api/qeva/v1/users/me/hotels", "", {{"Authorization", bearer}});
  EXPECT_EQ(hotels.status, 200) << hotels.body;
  auto anonymous = h.Do("GET", "/api/qeva/v1/users/me");
  EXPECT_EQ(Code(anonymous), "AUTH_REQUIRED");

  // Without a mirror the places stay held.
  Rig bare;
  // The 501 comes even though a bearer is sent, so it depends on the absent mirror and not on who
  // is asking.
  EXPECT_EQ(bare.Do("GET", "/api/qeva/v1/users/me", "", {{"Authorization", bearer}}).status, 501);
}

}  // namespace
}  // namespace slot::localapi::testing
