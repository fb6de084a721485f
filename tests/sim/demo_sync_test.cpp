// The demo data set must be usable by the slot: fetched through the upstream client and applied
// by the mirror store, every table in pages, the icon files included.

#include <gtest/gtest.h>

#include <filesystem>

#include "kiln/core/context.h"
#include "kiln/db/db.h"
#include "sim/site.h"
#include "sim/upstream.h"
#include "store/store.h"
#include "upstream/client.h"

namespace slot::sim {
namespace {

TEST(DemoSite, SyncsIntoTheMirror) {
  Upstream up;
  // The data set is loaded before the server starts, so the first request already sees the
  // complete site.
  ASSERT_FALSE(LoadDataset(up, std::filesystem::path(SLOT_SOURCE_DIR) / "demo" / "site"));
  ASSERT_FALSE(up.Start());

  config::Config cfg;
  cfg.QEVABaseURL = up.BaseURL();
  cfg.ClientID = up.ClientID();
  cfg.ClientSecret = up.ClientSecret();
  cfg.RequestTimeout = std::chrono::seconds(30);
  // 1 << 24 is 16,777,216, the upper limit for one response.
  cfg.MaxResponseSize = 1 << 24;
  cfg.AllowInsecure = true;
  upstream::Client client(cfg);
  kiln::Context ctx = kiln::Context::Background();

  // The random suffix keeps concurrent or repeated runs out of each other's directories.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qeva-sim-demo-" + Base64UrlEncode(RandomBytes(9)));
  {
    // The instance and the store live in this inner scope, so both are destroyed before remove_all
    // deletes the directory under them.
    kiln::db::InstanceConfig icfg;
    icfg.dataDir = dir;
    kiln::db::Instance instance(icfg);
    ASSERT_FALSE(instance.Bootstrap());
    ASSERT_FALSE(store::Ensure(instance.Root()));
    auto st = store::Store::New(instance.Root(), std::string(32, 'k'));
    ASSERT_TRUE(st.ok()) << st.error().Text();

    auto manifest = client.FetchManifest(ctx);
    ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
    auto schema = client.FetchSchemas(ctx);
    ASSERT_TRUE(schema.ok()) << schema.error().Text();
    // Each table of the manifest needs a schema, because the loop below looks up its state by
    // collection name.
    ASSERT_EQ(schema->Collections.size(), manifest->Tables.size());
    // Schemas go in before any page: the pages are applied to the collections they set up.
    kiln::Error applied = st->ApplySchemas(schema->ContractVersion, schema->Collections);
    ASSERT_FALSE(applied) << applied.Text();

    auto versions = client.FetchVersions(ctx);
    ASSERT_TRUE(versions.ok()) << versions.error().Text();
    for (const auto& table : manifest->Tables) {
      SCOPED_TRACE(table.Collection);
      ASSERT_TRUE(st->State(table.Collection).ok());
      // The target version is read once per table and passed with each page, so all pages of a
      // table belong to the same version. A table missing from the versions makes at() throw and
      // fails the test.
      std::int64_t target = versions->Tables.at(table.Collection);
      std::string cursor;
      std::size_t seen = 0;
      // The bound stops an endless cursor chain. With 7 records a page, 100 pages cover 700
      // records; a longer table would leave the loop early and fail the count below.
      for (int pages = 0; pages < 100; ++pages) {
        // Small pages, so the cursors are exercised on every larger table.
        auto page = client.FetchPage(ctx, table.Collection, 0, target, 7, cursor);
        ASSERT_TRUE(page.ok()) << page.error().Text();
        seen += page->Records.size();
        // The last page is applied with an empty cursor and the final flag set. For 16 records,
        // the pages hold 7, 7 and 2, and only the third is final.
        kiln::Error err = st->ApplyPage(table.Collection, target, page->HasMore ? page->NextCursor : "",
                                        !page->HasMore, page->Records);
        ASSERT_FALSE(err) << err.Text();
        if (!page->HasMore) break;
        // A cursor that does not move would fetch the same page again until the bound is reached.
        ASSERT_NE(page->NextCursor, cursor);
        cursor = page->NextCursor;
      }
      // Comparing the count with the source catches records skipped or repeated at a page border.
      EXPECT_EQ(seen, up.Records(table.Collection).size());
      auto state = st->ExistingState(table.Collection);
      ASSERT_TRUE(state.ok());
      EXPECT_EQ(state->Status, "ready");
      EXPECT_EQ(state->Applied, target);
    }
    for (const auto& f : up.Files()) {
      auto bytes = client.DownloadFile(ctx, f.collection, f.record_id, f.name);
      ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
      EXPECT_EQ(*bytes, f.bytes);
    }
  }
  std::filesystem::remove_all(dir);
}

// demo/site is the generator's output (qeva-sim --export demo/site); a generator change must be
// exported again, or the demo would show something else than the tests check.
TEST(DemoSite, MatchesTheGenerator) {
  Upstream loaded;
  ASSERT_FALSE(LoadDataset(loaded, std::filesystem::path(SLOT_SOURCE_DIR) / "demo" / "site"));
  Upstream built;
  BuildSite(built, {});
  EXPECT_EQ(loaded.ManifestJson(), built.ManifestJson());
  EXPECT_EQ(loaded.SchemaJson(), built.SchemaJson());
  // The table lists must be equal before the loop, which walks the built tables and asks the
  // loaded side for the same names.
  ASSERT_EQ(loaded.Tables(), built.Tables());
  for (const auto& table : built.Tables()) EXPECT_EQ(loaded.Records(table), built.Records(table)) << table;
  EXPECT_EQ(loaded.Files().size(), built.Files().size());
}

}  // namespace
}  // namespace slot::sim
