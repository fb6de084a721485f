/*
 * Drives a catalog loop against a small mirror database and checks what reaches the publisher, the
 * stored checkpoint, the shared error text and the log. The fixture owns those parts and lends
 * them to a loop built inside the test, so the loop ends before they do. Tests that call Restore()
 * and Publish() directly stay on one thread; those that call Run() give it a thread, wait for a
 * revision, change the mirror, wake the loop by request or timer, then cancel and join.
 */
#include "replica/catalog_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "kiln/core/log.h"
#include "store/catalog/catalog_checkpoint.h"
#include "store/catalog/runtime_catalog.h"
#include "storecatalog/catalog_fixture.h"
#include "testing/temp_dir.h"

namespace slot::replica {
namespace {

namespace rc = slot::runtimecatalog;
using namespace std::chrono_literals;
using store::catalogtest::Mirror;

// Collects log lines for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink may be called from a loop's thread while the test reads the lines, hence the lock
    // here and in the readers. The earlier sink is kept so that the destructor can put it back.
    previous_ = kiln::log::SetSink([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { kiln::log::SetSink(previous_); }
  std::vector<std::string> Matching(std::string_view text) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Size() const {
    std::lock_guard g(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  kiln::log::Sink previous_;
};

class CatalogLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A kiln::Error converts to true when it holds a failure, so ASSERT_FALSE is the check for
    // success.
    ASSERT_FALSE(m.Open());
    ASSERT_FALSE(m.CreateAll());
    ASSERT_FALSE(m.InsertMinimalSite());
    store = std::make_shared<const store::Store>(m.store());
  }

  // The default token has 32 characters, which the loop accepts; one of 31 makes Restore() and
  // Publish() do nothing. The raw pointers lead into the fixture, so it must outlive the loop.
  CatalogLoopParts parts(std::string token = std::string(32, 't')) {
    CatalogLoopParts p;
    p.store = store;
    p.catalog = &catalog;
    p.catalogMu = &mu;
    p.trigger = &trigger;
    p.lastError = &lastError;
    p.iotServiceToken = std::move(token);
    p.timer = &timer;
    p.mirrorReady = [] { return true; };
    return p;
  }

  // Builds the catalog straight from the mirror and stores it without a loop or the publisher, so
  // a test can start with a checkpoint on disk while the publisher is still empty.
  kiln::Error saveCheckpoint() {
    auto v = store::RuntimeCatalog(m.store(), nullptr);
    if (!v.ok()) return v.error();
    return store::SaveRuntimeCatalog(m.store(), *v);
  }

  std::string checkpointRowId() {
    auto row = m.root().NewQuery("SELECT id FROM slot_meta WHERE slot_meta_key = 'runtime_catalog_checkpoint'").One();
    return row.ok() ? row->Text("id") : "";
  }

  Mirror m;
  std::shared_ptr<const store::Store> store;
  kiln::ManualClock clock;
  rc::Publisher catalog{clock};
  std::mutex mu;
  Signal trigger;
  // Three states matter: no value means no refresh has reported, an empty text means the last one
  // succeeded, and other text is its failure.
  SharedText lastError;
  ManualTimer timer;
  // Declared last, so the earlier sink is back before the other members go. It is in place before
  // SetUp() runs, so a Size() of 0 covers the setup's lines too.
  LogCapture logs;
};

TEST_F(CatalogLoopTest, RestorePublishesTheCheckpoint) {
  ASSERT_FALSE(saveCheckpoint());
  CatalogLoop loop(parts());
  loop.Restore();
  auto v = catalog.Version();
  EXPECT_TRUE(v.Ready);
  EXPECT_EQ(v.Revision, "1");
  auto page = catalog.Page(v.PublisherEpoch, v.Revision, "");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Items.size(), 16u);
  auto lines = logs.Matching("已恢复持久化运行目录");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("entries=16"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("elapsed_ms=0"), std::string::npos) << lines[0];

  loop.Restore();  // already ready: nothing more
  EXPECT_EQ(catalog.Version().Revision, "1");
  EXPECT_EQ(logs.Matching("已恢复持久化运行目录").size(), 1u);
  EXPECT_FALSE(lastError.Load()) << "a restore is no refresh";
}

TEST_F(CatalogLoopTest, UnfitOrMissingCheckpointIsIgnoredSilently) {
  CatalogLoop loop(parts());
  loop.Restore();
  ASSERT_FALSE(saveCheckpoint());
  // The checkpoint was saved under the former source instance, so after this change it belongs to
  // another source and must not be restored.
  m.manifest.SourceInstance = "src-2";
  ASSERT_FALSE(m.WriteManifest());
  loop.Restore();
  EXPECT_FALSE(catalog.Version().Ready);
  EXPECT_EQ(logs.Size(), 0u);
}

TEST_F(CatalogLoopTest, RefreshPublishesOnlyChanges) {
  CatalogLoop loop(parts());
  loop.Publish();
  auto v = catalog.Version();
  ASSERT_TRUE(v.Ready) << lastError.Text();
  EXPECT_EQ(v.Revision, "1");
  EXPECT_EQ(lastError.Load(), std::optional<std::string>(""));
  auto published = logs.Matching("运行目录已独立发布");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find("revision=1 mirror_ready=true"), std::string::npos) << published[0];
  auto saved = store::LoadRuntimeCatalog(m.store());
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(saved->Entries.size(), 16u) << "saved before publishing";

  // The row id shows whether the checkpoint was written again, which comparing its content could
  // not: an unchanged refresh would store the same entries.
  const std::string row = checkpointRowId();
  lastError.Store("stale text");
  loop.Publish();
  EXPECT_EQ(catalog.Version().Revision, "1");
  EXPECT_EQ(checkpointRowId(), row) << "an unchanged refresh writes nothing";
  EXPECT_EQ(lastError.Load(), std::optional<std::string>(""));
  EXPECT_EQ(logs.Matching("运行目录已独立发布").size(), 1u);
}

// The save's commit leaves its log pages in the write-ahead log; once the catalog is published
// they are in the database file itself (the file alone, without its log, holds the checkpoint).
TEST_F(CatalogLoopTest, PublicationCheckpointsTheLog) {
  CatalogLoop loop(parts());
  loop.Publish();
  ASSERT_TRUE(catalog.Version().Ready) << lastError.Text();

  slot::testing::TempDir dir;
  kiln::db::InstanceConfig cfg;
  cfg.dataDir = dir.path() / "data";
  std::filesystem::create_directories(cfg.dataDir);
  // Copies the main database file alone. Content still waiting in the write-ahead log would be
  // absent from the copy, and the count below would be 0.
  std::filesystem::copy_file(m.root().DataDir() / kiln::db::kMainDatabaseFile, cfg.dataDir / kiln::db::kMainDatabaseFile);
  kiln::db::Instance fileOnly(cfg);
  ASSERT_FALSE(fileOnly.Bootstrap());
  auto row = fileOnly.Root()
                 .NewQuery("SELECT count(*) AS n FROM slot_meta WHERE slot_meta_key = 'runtime_catalog_checkpoint'")
                 .One();
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(row->Int("n"), 1);
}

TEST_F(CatalogLoopTest, FailuresWithAndWithoutARevision) {
  CatalogLoop loop(parts());
  // The two numbers differ, 10 against 12, and the table counts as not ready until they are equal
  // below.
  ASSERT_FALSE(m.SetReady("qeva_space_rooms", 10, 12));
  loop.Publish();
  loop.Publish();
  auto v = catalog.Version();
  EXPECT_FALSE(v.Ready);
  EXPECT_EQ(v.LastError, "CATALOG_BUILD_FAILED");
  EXPECT_EQ(lastError.Text(), "catalog table not ready: qeva_space_rooms");
  auto warned = logs.Matching("运行目录更新尚未完成，保留完整检查点");
  ASSERT_EQ(warned.size(), 1u) << "the same failure is logged once";
  EXPECT_NE(warned[0].find("available=false"), std::string::npos) << warned[0];

  ASSERT_FALSE(m.SetReady("qeva_space_rooms", 12, 12));
  loop.Publish();
  v = catalog.Version();
  ASSERT_TRUE(v.Ready);
  EXPECT_FALSE(v.Stale);
  EXPECT_EQ(lastError.Text(), "");

  ASSERT_FALSE(m.Update("qeva_space_buildings", "b1", "buildings_hotel", "nowhere"));
  // The table moves from 10 to 11 along with the broken reference, so the 10 found in the
  // checkpoint at the end proves that the failed refresh saved nothing.
  ASSERT_FALSE(m.SetReady("qeva_space_buildings", 11, 11));
  loop.Publish();
  loop.Publish();
  v = catalog.Version();
  EXPECT_TRUE(v.Ready);
  EXPECT_FALSE(v.Stale) << "a published revision stays unmarked";
  EXPECT_EQ(v.Revision, "1");
  EXPECT_EQ(lastError.Text(), "catalog reference invalid: buildings.hotel");
  warned = logs.Matching("运行目录更新尚未完成，保留完整检查点");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[1].find("available=true"), std::string::npos) << warned[1];
  auto saved = store::LoadRuntimeCatalog(m.store());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->TableVersions->at("qeva_space_buildings"), 10) << "the failed refresh left the checkpoint";
}

TEST_F(CatalogLoopTest, NoServiceTokenDoesNothing) {
  ASSERT_FALSE(saveCheckpoint());
  CatalogLoop loop(parts(std::string(31, 't')));
  loop.Restore();
  loop.Publish();
  EXPECT_FALSE(catalog.Version().Ready);
  EXPECT_FALSE(lastError.Load());
  EXPECT_EQ(logs.Size(), 0u);
}

// Waits (bounded) until the catalog shows a revision; woken by the catalog's own subscription.
class RevisionWaiter {
 public:
  explicit RevisionWaiter(rc::Publisher& p) : pub_(p) {
    sub_ = p.Subscribe([this] {
      // Taking the mutex before notifying closes the gap between a waiter's check of the revision
      // and its sleep; a publication in that gap would otherwise wake nobody.
      std::lock_guard g(mu_);
      changed_.notify_all();
    });
  }
  bool Wait(const std::string& want) {
    std::unique_lock g(mu_);
    // The predicate runs before the first sleep, so an earlier publication counts. It asks for
    // equality: a revision already passed is not found, so tests wait for each one before causing
    // the next.
    return changed_.wait_for(g, 60s, [&] { return pub_.Version().Revision == want; });
  }

 private:
  rc::Publisher& pub_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Declared last, so the subscription is cancelled before the mutex and condition variable its
  // callback uses are destroyed.
  std::shared_ptr<rc::Subscription> sub_;
};

TEST_F(CatalogLoopTest, RunRestoresThenRefreshesOnRequest) {
  RevisionWaiter revisions(catalog);
  ASSERT_FALSE(saveCheckpoint());
  // The steady timer with a period no test outlasts: every refresh after the first comes from a
  // request.
  CatalogLoopParts p = parts();
  p.timer = nullptr;
  p.period = std::chrono::hours(1);
  CatalogLoop loop(std::move(p));
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  std::thread task([&, ctx = ctx] { loop.Run(ctx); });

  EXPECT_TRUE(revisions.Wait("1")) << "restored from the checkpoint";
  ASSERT_FALSE(m.Insert("qeva_space_hotels", {{"id", "h2"}}));
  ASSERT_FALSE(m.SetReady("qeva_space_hotels", 11, 11));
  // Sent after both the row and the table's new version are stored, so the refresh it causes finds
  // the complete change.
  trigger.Notify();
  EXPECT_TRUE(revisions.Wait("2")) << "a request refreshes before the tick: " << lastError.Text();
  EXPECT_EQ(lastError.Text(), "");

  cancel();
  task.join();
  EXPECT_EQ(catalog.Version().Revision, "2");
}

TEST_F(CatalogLoopTest, RunRefreshesOnTick) {
  RevisionWaiter revisions(catalog);
  CatalogLoop loop(parts());
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  const auto start = timer.Now();
  std::thread task([&, ctx = ctx] { loop.Run(ctx); });

  EXPECT_TRUE(revisions.Wait("1")) << "the first refresh publishes: " << lastError.Text();
  // Waiting until the deadline is registered keeps Advance() from running before the loop has
  // armed its ticker. The grid counts from `start`: ticks at 2s and 4s, however long a refresh
  // takes.
  ASSERT_TRUE(timer.WaitForDeadline(start + 2s)) << "then the ticker is armed";
  ASSERT_FALSE(m.Insert("qeva_space_hotels", {{"id", "h2"}}));
  ASSERT_FALSE(m.SetReady("qeva_space_hotels", 11, 11));
  timer.Advance(2s);
  EXPECT_TRUE(revisions.Wait("2")) << "the tick refreshes: " << lastError.Text();
  EXPECT_TRUE(timer.WaitForDeadline(start + 4s)) << "and the next tick stays on the grid";

  cancel();
  task.join();
}

}  // namespace
}  // namespace slot::replica
