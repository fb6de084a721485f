/*
 * Runs a sync pass on the test's own thread against a simulated upstream and checks the traces it
 * leaves: the ready flag, the stored error and success texts, the catalogs and the status reports.
 * The cases steer a pass through the signal in e.parts.syncRequests: a request that is pending
 * when Run starts makes a pass over a table stop early. Options in e.cfg are set before NewPass,
 * which hands them to the client and the pass.
 */
#include <gtest/gtest.h>

#include "replica/replica_fixture.h"

namespace slot::replica::testing {
namespace {

TEST(SyncPassEvents, GreetingsAndChanges) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  e.NewPass();
  e.pass->Run(kiln::Context::Background());
  ASSERT_TRUE(e.parts.status.ready.load());
  const int64_t applied = e.parts.status.appliedManifestVersion.load();
  // Version 0 is the value used below for an event without a version, so the applied version must
  // differ from it.
  ASSERT_GT(applied, 0);
  struct Case {
    const char* name;
    upstream::Event ev;
    bool wantReady;
    bool wantPass;
  };
  // The event id separates the two kinds: with the same applied version, connected-2 leaves the
  // queue alone while ev-1 asks for a pass. Of these cases only the greeting with an unknown
  // version, applied + 1, also clears ready.
  const Case cases[] = {
      {"greeting without version", {.EventID = "connected-1", .ManifestVersion = 0}, true, false},
      {"greeting with the applied version", {.EventID = "connected-2", .ManifestVersion = applied}, true, false},
      {"greeting with a new version", {.EventID = "connected-3", .ManifestVersion = applied + 1}, false, true},
      {"change with the applied version", {.EventID = "ev-1", .ManifestVersion = applied}, true, true},
      {"change without version", {.EventID = "ev-2"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The greeting with a new version clears ready, so the case after it needs another pass first.
    // That pass can finish because TryTake below has already emptied the queue.
    if (!e.parts.status.ready.load()) {
      e.pass->Run(kiln::Context::Background());
      ASSERT_TRUE(e.parts.status.ready.load());
    }
    e.pass->HandleEvent(c.ev);
    EXPECT_EQ(e.parts.status.ready.load(), c.wantReady);
    EXPECT_EQ(e.parts.syncRequests.TryTake(), c.wantPass);
  }
}

// What one scheduled pass leaves behind.
TEST(SyncPassRun, Outcomes) {
  const std::string token(32, 't');
  {
    SCOPED_TRACE("superseded");
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 1);
    e.NewPass();
    e.parts.syncRequests.Notify();
    e.pass->Run(kiln::Context::Background());
    EXPECT_FALSE(e.parts.status.ready.load());
    // An empty optional means that nothing was ever stored: a superseded pass counts neither as a
    // failure nor as a success.
    EXPECT_EQ(e.parts.status.lastError.Load(), std::nullopt);
    EXPECT_EQ(e.parts.status.lastSuccess.Load(), std::nullopt);
    EXPECT_FALSE(e.parts.status.syncing.load());
    EXPECT_EQ(e.up.StatusReports().size(), 1u);
  }
  {
    SCOPED_TRACE("failed");
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 1);
    e.up.Fail(Endpoint::kManifest, 503, "down");
    e.NewPass();
    e.pass->Run(kiln::Context::Background());
    EXPECT_FALSE(e.parts.status.ready.load());
    EXPECT_EQ(e.parts.status.lastError.Load(), "QEVA HTTP 503: down");
    EXPECT_EQ(e.parts.status.lastSuccess.Load(), std::nullopt);
    EXPECT_EQ(e.parts.catalog.Version().LastError, "MIRROR_SYNC_FAILED");
    EXPECT_EQ(e.up.StatusReports().size(), 1u);
  }
  {
    SCOPED_TRACE("success with a request pending");
    Env e;  // no tables: nothing in the pass looks at the pending request
    ASSERT_TRUE(e.ok);
    e.cfg.IoTServiceToken = token;
    e.NewPass();
    e.parts.syncRequests.Notify();
    e.pass->Run(kiln::Context::Background());
    // The pass itself succeeds and stores an empty error, but the pending request keeps ready off
    // and the dictionary catalog unbuilt, in spite of the token.
    EXPECT_FALSE(e.parts.status.ready.load());
    EXPECT_EQ(e.parts.status.lastError.Load(), "");
    EXPECT_TRUE(e.parts.status.lastSuccess.Load());
    auto dict = e.parts.dictionaryCatalog.Version();
    EXPECT_FALSE(dict.Ready);
    EXPECT_EQ(dict.LastError, "");
  }
  for (bool withToken : {false, true}) {
    SCOPED_TRACE(withToken ? "ready with a device token" : "ready without a device token");
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 1);
    if (withToken) e.cfg.IoTServiceToken = token;
    e.NewPass();
    e.pass->Run(kiln::Context::Background());
    EXPECT_TRUE(e.parts.status.ready.load());
    EXPECT_EQ(e.parts.status.lastError.Load(), "");
    auto success = e.parts.status.lastSuccess.Load();
    ASSERT_TRUE(success);
    EXPECT_TRUE(kiln::ParseRFC3339(*success).ok());
    auto dict = e.parts.dictionaryCatalog.Version();
    // Either outcome of a build counts, ready or an error, so the check does not depend on the
    // build succeeding.
    EXPECT_EQ(dict.Ready || !dict.LastError.empty(), withToken) << "a dictionary catalog is built only with a token";
    EXPECT_EQ(e.up.StatusReports().size(), 1u);
  }
}

// A pass that finds a new manifest version clears ready at once, even when it then stops early.
TEST(SyncPassRun, NewManifestVersionClearsReady) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  e.NewPass();
  e.pass->Run(kiln::Context::Background());
  ASSERT_TRUE(e.parts.status.ready.load());
  e.parts.syncRequests.Notify();
  e.pass->Run(kiln::Context::Background());  // superseded, same manifest version
  EXPECT_TRUE(e.parts.status.ready.load());
  e.up.BumpManifestVersion();
  e.parts.syncRequests.Notify();
  e.pass->Run(kiln::Context::Background());  // superseded again
  EXPECT_FALSE(e.parts.status.ready.load());
  EXPECT_EQ(e.parts.status.lastError.Load(), "");
}

}  // namespace
}  // namespace slot::replica::testing
