/*
 * Saves runtime catalog views into the store's meta table, loads them back and checks both the
 * stored layout and the conditions for loading. A checkpoint is one record with the view's
 * identity and chunk count, plus numbered chunk rows that hold the encoded entries. Loading also
 * depends on the stored manifest, so many tests change the mirror's manifest, write it and then
 * load. CheckpointTest opens a new mirror for each test and prepares a view without entries to
 * build on.
 */
#include "store/catalog/catalog_checkpoint.h"

#include <gtest/gtest.h>

#include <functional>

#include "storecatalog/catalog_fixture.h"

namespace slot::store {
namespace {

namespace rc = slot::runtimecatalog;
using catalogtest::Mirror;

// Returns an entry whose encoded text is exactly textSize bytes long. It encodes the entry with an
// empty blob, then fills the blob with the difference: if the empty form took 60 bytes, a size of
// 100 would add 40. The letter x needs no JSON escape, so one character adds one byte. textSize
// must not be below the empty form's length, or the unsigned subtraction wraps around.
rc::Entry blobEntry(std::string id, size_t textSize) {
  rc::Entry e;
  e.Entity = "qeva_space_rooms";
  e.Data["id"] = std::move(id);
  e.Data["blob"] = "";
  const size_t overhead = rc::EncodeEntry(e)->size();
  e.Data["blob"] = std::string(textSize - overhead, 'x');
  return e;
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m.Open());
    ASSERT_FALSE(m.CreateAll());
    // The identity repeats the values CreateAll puts into the manifest, so a checkpoint saved from
    // this view loads until a test changes one side.
    base.SourceInstance = "src-1";
    base.SourceGeneration = 5;
    base.ManifestVersion = 42;
    base.TerminalID = "term-1";
    base.AppCode = "app";
    base.TableVersions = rc::VersionMap{{"qeva_space_rooms", 10}};
  }

  int64_t chunks() {
    runtimeCheckpoint cp;
    EXPECT_FALSE(m.store().Meta(kMetaRuntimeCatalogCheckpoint, cp));
    return cp.Chunks;
  }

  // Counts all meta rows, the manifest among them, so leftover chunks show up in the total.
  int64_t metaCount() {
    auto row = m.root().NewQuery("SELECT COUNT(*) AS n FROM slot_meta").One();
    return row.ok() ? row->Int("n") : -1;
  }

  Mirror m;
  rc::View base;
};

TEST_F(CheckpointTest, Chunking) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    int64_t wantChunks;
  };
  // The sizes count the array text around the entries: two brackets plus a comma between
  // neighbours. The array may reach 1048575 bytes. Two entries of 524286 give 524286 * 2 + 3 =
  // 1048575 and share a chunk, while one more byte makes 1048576 and splits them. Of five
  // 400000-byte entries two fit (800003) and three do not, giving chunks of 2, 2 and 1. An entry
  // larger than a chunk is still stored, in a chunk of its own.
  const Case cases[] = {
      {"no entries", {}, 0},
      {"small entries share one chunk", {100, 200, 300}, 1},
      {"400000-byte entries two per chunk", {400000, 400000, 400000, 400000, 400000}, 3},
      {"a 2 MiB entry alone", {100, 2 * 1048576, 100}, 3},
      {"exactly filling a chunk", {1048576 - 3}, 1},
      {"one byte over closes the chunk", {524287, 524286}, 2},
      {"largest pair that fits (1048575-byte chunk)", {524286, 524286}, 1},
  };
  // All cases save into the same store, so each save replaces the checkpoint of the case before
  // it, including ones with more chunks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rc::View v = base;
    for (size_t i = 0; i < c.sizes.size(); ++i) v.Entries.push_back(blobEntry("r" + std::to_string(i), c.sizes[i]));
    ASSERT_FALSE(SaveRuntimeCatalog(m.store(), v));
    EXPECT_EQ(chunks(), c.wantChunks);
    auto back = LoadRuntimeCatalog(m.store());
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_TRUE(rc::SameIdentity(*back, base));
    ASSERT_EQ(back->Entries.size(), v.Entries.size());
    for (size_t i = 0; i < v.Entries.size(); ++i) {
      // Comparing the encoded texts covers the order of the entries as well as their content.
      EXPECT_EQ(*rc::EncodeEntry(back->Entries[i]), *rc::EncodeEntry(v.Entries[i]));
    }
  }
  // A replaced checkpoint leaves no chunk of the larger one behind.
  EXPECT_EQ(metaCount(), 1 + 1 + 1) << "manifest, checkpoint, one chunk";
}

// The limit is inclusive: an entry of exactly kCheckpointEntryLimit bytes is saved, one byte more
// is refused.
TEST_F(CheckpointTest, OversizedEntryKeepsTheOldCheckpoint) {
  rc::View v = base;
  v.Entries.push_back(blobEntry("r1", 100));
  ASSERT_FALSE(SaveRuntimeCatalog(m.store(), v));
  rc::View big = base;
  big.Entries.push_back(blobEntry("r1", 100));
  // The bad entry comes second, behind a good one, so a save that wrote as it went would already
  // have damaged the old checkpoint.
  big.Entries.push_back(blobEntry("r2", kCheckpointEntryLimit + 1));
  EXPECT_EQ(SaveRuntimeCatalog(m.store(), big).Text(), "runtime catalog entry exceeds checkpoint limit");
  auto back = LoadRuntimeCatalog(m.store());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Entries.size(), 1u);

  rc::View limit = base;
  limit.Entries.push_back(blobEntry("r1", kCheckpointEntryLimit));
  EXPECT_FALSE(SaveRuntimeCatalog(m.store(), limit));
}

TEST_F(CheckpointTest, UsesEncodedTextAsGiven) {
  rc::View v = base;
  v.Entries.push_back(blobEntry("r1", 100));
  // Fills Encoded in the view's entries; the stored chunk must be that text inside array brackets.
  ASSERT_FALSE(rc::EncodeEntries(v));
  ASSERT_FALSE(SaveRuntimeCatalog(m.store(), v));
  auto chunk = m.store().MetaJSON("runtime_catalog_chunk:0");
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(*chunk, "[" + std::string(*v.Entries[0].Encoded) + "]");
}

TEST_F(CheckpointTest, LoadAuthority) {
  struct Case {
    std::string name;
    std::function<kiln::Error(Mirror&)> mutate;
    bool wantLoad;
  };
  // The checkpoint was saved at generation 5, so a manifest at 6 still accepts it and one at 4
  // does not. Source, terminal, app and issuer must be unchanged. Among the tables, losing
  // qeva_space_areas or giving it another collection id blocks the load, while losing
  // qeva_dictionaries does not.
  const Case cases[] = {
      {"same manifest", [](Mirror&) { return kiln::Error(); }, true},
      {"higher generation", [](Mirror& m) { m.manifest.SourceGeneration = 6; return m.WriteManifest(); }, true},
      {"lower generation", [](Mirror& m) { m.manifest.SourceGeneration = 4; return m.WriteManifest(); }, false},
      {"other source", [](Mirror& m) { m.manifest.SourceInstance = "src-2"; return m.WriteManifest(); }, false},
      {"other terminal", [](Mirror& m) { m.manifest.TerminalID = "term-2"; return m.WriteManifest(); }, false},
      {"other app", [](Mirror& m) { m.manifest.AppCode = "app2"; return m.WriteManifest(); }, false},
      {"issuer changed", [](Mirror& m) { m.manifest.TokenIssuer = "issuer-2"; return m.WriteManifest(); }, false},
      {"areas removed",
       [](Mirror& m) {
         std::erase_if(m.manifest.Tables, [](const auto& t) { return t.Collection == "qeva_space_areas"; });
         return m.WriteManifest();
       },
       false},
      {"areas with another collection id",
       [](Mirror& m) {
         for (auto& t : m.manifest.Tables) {
           if (t.Collection == "qeva_space_areas") t.CollectionID = "pbc_other";
         }
         return m.WriteManifest();
       },
       false},
      {"other table removed",
       [](Mirror& m) {
         std::erase_if(m.manifest.Tables, [](const auto& t) { return t.Collection == "qeva_dictionaries"; });
         return m.WriteManifest();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mirror per case keeps one case's manifest edit from reaching the next.
    Mirror fresh;
    ASSERT_FALSE(fresh.Open());
    ASSERT_FALSE(fresh.CreateAll());
    rc::View v = base;
    v.Entries.push_back(blobEntry("r1", 100));
    ASSERT_FALSE(SaveRuntimeCatalog(fresh.store(), v));
    ASSERT_FALSE(c.mutate(fresh));
    auto back = LoadRuntimeCatalog(fresh.store());
    if (c.wantLoad) {
      EXPECT_TRUE(back.ok()) << back.error().Text();
    } else {
      EXPECT_EQ(back.error().Text(), "runtime catalog checkpoint authority changed");
    }
  }
}

TEST_F(CheckpointTest, AddedCatalogTableIsNoChange) {
  // Saved under a manifest without areas; the stored manifest now assigns it.
  auto full = m.manifest;
  std::erase_if(m.manifest.Tables, [](const auto& t) { return t.Collection == "qeva_space_areas"; });
  ASSERT_FALSE(m.WriteManifest());
  ASSERT_FALSE(SaveRuntimeCatalog(m.store(), base));
  m.manifest = full;
  ASSERT_FALSE(m.WriteManifest());
  EXPECT_TRUE(LoadRuntimeCatalog(m.store()).ok());
  EXPECT_FALSE(RuntimeCatalogAssignmentChanged(m.manifest, full));
}

// A checkpoint that was never saved and one that lost a chunk both report ErrNoRows, so a partial
// catalog is not returned.
TEST_F(CheckpointTest, MissingPieces) {
  EXPECT_TRUE(LoadRuntimeCatalog(m.store()).error().Is(kiln::db::ErrNoRows()));
  rc::View v = base;
  v.Entries.push_back(blobEntry("r1", 700000));
  // Together the two entries would need 1400003 bytes, so each gets its own chunk. Chunk keys
  // count from zero, which makes key 1 the second.
  v.Entries.push_back(blobEntry("r2", 700000));
  ASSERT_FALSE(SaveRuntimeCatalog(m.store(), v));
  ASSERT_EQ(chunks(), 2);
  ASSERT_FALSE(m.root().NewQuery("DELETE FROM slot_meta WHERE slot_meta_key = 'runtime_catalog_chunk:1'").Execute().error());
  EXPECT_TRUE(LoadRuntimeCatalog(m.store()).error().Is(kiln::db::ErrNoRows()));
}

TEST_F(CheckpointTest, ClearMatchesTheChunkPrefixExactly) {
  rc::View v = base;
  v.Entries.push_back(blobEntry("r1", 700000));
  v.Entries.push_back(blobEntry("r2", 700000));
  ASSERT_FALSE(SaveRuntimeCatalog(m.store(), v));
  // Each key catches one kind of loose matching. X in place of the underscore would match a LIKE
  // wildcard, and the capital R a comparison that ignores case. The semicolon is the character
  // right after the colon, so it tests the upper end of a key range. The other two lack the colon
  // or extend the checkpoint's own key.
  const char* neighbours[] = {"runtimeXcatalogXchunk:1", "runtime_catalog_chunk", "runtime_catalog_chunk;0",
                              "runtime_catalog_checkpoint_old", "Runtime_catalog_chunk:0"};
  for (const char* key : neighbours) ASSERT_FALSE(m.store().PutMetaJSON(key, "1"));
  // Nine rows here: the manifest, the checkpoint, two chunks and five neighbours. Six must remain.
  const int64_t before = metaCount();
  ASSERT_FALSE(ClearRuntimeCatalog(m.store()));
  EXPECT_EQ(metaCount(), before - 3) << "the checkpoint and its two chunks";
  for (const char* key : neighbours) EXPECT_TRUE(m.store().MetaJSON(key).ok()) << key;
  EXPECT_TRUE(m.store().MetaJSON("manifest").ok());
}

}  // namespace
}  // namespace slot::store
