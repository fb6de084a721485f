#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include "replica/replica_fixture.h"

extern char** environ;

namespace slot::replica::testing {
namespace {

namespace json = boost::json;

// A process killed in the middle of a table leaves a consistent database; the next pass resumes
// from the stored cursor and ends with the upstream's records exactly.
TEST(CrashResume, KilledInTheMiddleOfATableResumesFromItsCursor) {
#ifdef _WIN32
  GTEST_SKIP() << "uses POSIX process control";
#else
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 20);
  // Three pages go through; the fourth is held until the child is dead.
  sim::FaultRule pass;
  pass.endpoint = Endpoint::kPage;
  pass.table = "qeva_things";
  pass.times = 3;
  e.up.AddFault(pass);
  sim::FaultRule hold = pass;
  hold.times = -1;
  hold.fault.gate = std::make_shared<sim::Gate>();
  auto gate = hold.fault.gate;
  int holdId = e.up.AddFault(hold);

  const std::string dataDir = (e.dir.path() / "child").string();
  std::vector<std::string> args = {SLOT_REPLICA_SYNC_CHILD, e.up.BaseURL(), e.up.ClientID(), e.up.ClientSecret(),
                                   dataDir, "3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const bool arrived = gate->WaitArrived(1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(WIFSIGNALED(status));
  e.up.RemoveFault(holdId);
  gate->Release();

  // The same data directory, opened again in this process.
  db::InstanceConfig ic;
  ic.dataDir = dataDir;
  auto instance = std::make_unique<db::Instance>(ic);
  ASSERT_FALSE(instance->Bootstrap());
  ASSERT_FALSE(store::Ensure(instance->Root()));
  auto check = instance->Root().NewQuery("PRAGMA integrity_check").One();
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->At(0).AsText(), "ok");
  auto st = std::make_shared<store::Store>(*store::Store::New(instance->Root(), std::string(32, 'k')));
  auto before = st->ExistingState("qeva_things");
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->Status, "syncing");
  // The fourth page's fetch runs while the third page is applied, so the kill lands after the
  // second or the third page was committed; either way the cursor names a committed page's end.
  EXPECT_THAT(before->Cursor, ::testing::AnyOf(Cursor("qeva_things", 0, 20, 20, RecordID(6)),
                                               Cursor("qeva_things", 0, 20, 20, RecordID(9))));

  e.cfg.PageSize = 3;
  e.up.ClearRequests();
  SyncPass resumed(SyncPassParts{.client = std::make_shared<upstream::Client>(e.cfg), .store = st, .cfg = e.cfg});
  ASSERT_FALSE(resumed.SyncAll(kiln::Context::Background()));
  auto pages = e.Pages();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0].cursor, before->Cursor);

  auto rows = instance->Root().NewQuery("SELECT id, label, things_sync_ver FROM qeva_things ORDER BY id").All();
  ASSERT_TRUE(rows.ok());
  auto want = e.up.Records("qeva_things");
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*rows)[i].Text("id"), want[i].at("id").as_string());
    EXPECT_EQ((*rows)[i].Text("label"), want[i].at("label").as_string());
    EXPECT_EQ((*rows)[i].Int("things_sync_ver"), want[i].at("sync_version").as_int64());
  }
  EXPECT_EQ(st->ExistingState("qeva_things")->Status, "ready");
#endif
}

}  // namespace
}  // namespace slot::replica::testing
