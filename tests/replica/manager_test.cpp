#include <gtest/gtest.h>

#include "replica/replica_fixture.h"

namespace slot::replica::testing {
namespace {

// Start runs a first pass at once; a change event published upstream runs another.
TEST(ManagerStart, FirstPassAndChangeEvents) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  // Without the greeting, whose manifest version may arrive before the first pass stored one and
  // then rightly asks for a second pass.
  e.up.SetEventGreeting(std::string());
  e.NewManager().Start(kiln::Context::Background());
  ASSERT_TRUE(e.up.WaitForCount(Endpoint::kStatus, 1));
  ASSERT_TRUE(e.up.WaitForEventStreams(1));
  EXPECT_TRUE(e.mgr->Ready());
  EXPECT_EQ(e.State("qeva_things").Applied, 1);

  e.Put("qeva_things", 2);
  e.up.PublishChange({"qeva_things"});
  ASSERT_TRUE(e.up.WaitForCount(Endpoint::kStatus, 2));
  EXPECT_EQ(e.State("qeva_things").Applied, 2);
  e.mgr->Stop();
}

TEST(ManagerProbe, VersionDefaultsToDev) {
  Manager m(nullptr, nullptr, "", config::Config{});
  EXPECT_EQ(m.ProbeStatus().at("plugin_version"), "dev");
}

}  // namespace
}  // namespace slot::replica::testing
