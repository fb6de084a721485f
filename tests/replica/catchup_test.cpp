#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "replica/replica_fixture.h"

namespace slot::replica::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(WaitForVersions, EmptyMapSucceedsWithoutAPass) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.NewPass();
  EXPECT_FALSE(e.pass->WaitForVersions(kiln::Context::Background(), {}));
  EXPECT_FALSE(e.parts.syncRequests.Pending());
}

// A login waiting for sys_auth_roles at 50 pages it in on its own thread; a pass that then
// arrives with an older target leaves the table alone and asks for a fresh pass.
TEST(WaitForVersions, LoginTableCaughtUpOnTheCallersThread) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("sys_auth_roles");
  e.up.ImportRecords("sys_auth_roles", {json::object{{"id", RecordID(1)}, {"label", "a"}, {"sync_version", 40}}});
  e.NewPass();
  ASSERT_FALSE(e.Pass());
  ASSERT_EQ(e.State("sys_auth_roles").Applied, 40);
  e.up.ImportRecords("sys_auth_roles", {json::object{{"id", RecordID(2)}, {"label", "b"}, {"sync_version", 45}},
                                        json::object{{"id", RecordID(3)}, {"label", "c"}, {"sync_version", 50}}});
  e.up.ClearRequests();

  auto ctx = kiln::Context::Background().WithTimeout(30s);
  ASSERT_FALSE(e.pass->WaitForVersions(ctx.ctx, {{"sys_auth_roles", 50}}));
  auto pages = e.Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].from, 40);
  EXPECT_EQ(pages[0].to, 50);
  EXPECT_EQ(e.State("sys_auth_roles").Applied, 50);
  EXPECT_TRUE(e.parts.syncRequests.TryTake()) << "one pass requested";

  e.up.SetVersionsOverride({{"sys_auth_roles", 45}});
  e.up.ClearRequests();
  EXPECT_EQ(e.Pass(), ErrSyncSuperseded());
  EXPECT_TRUE(e.Pages().empty());
  EXPECT_EQ(e.State("sys_auth_roles").Applied, 50);
  EXPECT_TRUE(e.parts.syncRequests.TryTake()) << "a fresh pass requested";

  // The entry was consumed: the next pass with the same stale target resets the table as usual.
  EXPECT_FALSE(e.Pass());
  EXPECT_EQ(e.State("sys_auth_roles").Applied, 45);
}

TEST(WaitForVersions, OtherTablesOnlyWaitForAPass) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  e.NewPass();
  ASSERT_FALSE(e.Pass());
  e.Put("qeva_things", 2);
  e.up.ClearRequests();
  auto ctx = kiln::Context::Background().WithTimeout(300ms);
  auto err = e.pass->WaitForVersions(ctx.ctx, {{"qeva_things", 2}});
  EXPECT_TRUE(err.Is(kiln::ErrDeadlineExceeded())) << err.Text();
  EXPECT_TRUE(e.Pages().empty());
  EXPECT_TRUE(e.parts.syncRequests.TryTake());
}

}  // namespace
}  // namespace slot::replica::testing
