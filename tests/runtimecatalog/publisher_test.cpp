/*
 * Checks the catalog publisher: how views become numbered revisions within an epoch, how clients
 * read a revision in pages or the changes between two of them, and how subscribers hear of news.
 * Small builders make entries and views, and a manual clock and a counting random source make
 * times and epochs repeatable, so encoded output can be compared byte for byte. Further tests
 * compare the publisher with a reference: one publisher that encodes texts itself against others
 * given prepared blocks, and the merged key index against a plain sort. The last test runs
 * publishing, reading and subscribing at once.
 */
#include "runtimecatalog/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kiln/core/random.h"

namespace slot::runtimecatalog {
namespace {

using namespace std::chrono_literals;

// Bytes 0, 1, 2, … so each epoch is predictable and distinct.
class CountingRandom : public kiln::Random {
 public:
  kiln::Error Fill(std::span<uint8_t> out) override {
    // The counter runs on between calls, so a second 16-byte epoch starts at 10 hex. The cast
    // wraps at 256, so a seventeenth epoch from the same source would repeat the first.
    for (auto& b : out) b = static_cast<uint8_t>(n_++);
    return {};
  }

 private:
  unsigned n_ = 0;
};

Entry entry(std::string entity, std::string id, boost::json::object extra = {}) {
  Entry e;
  e.Entity = std::move(entity);
  e.Data = std::move(extra);
  // Set after `extra` is moved in, so the id argument wins over an "id" given there.
  e.Data["id"] = std::move(id);
  return e;
}

// The table versions and names are the same for each view built here, so by default two views
// differ in identity only through the generation and manifest arguments; other fields are changed
// by the test itself.
View view(int64_t generation = 1, int64_t manifest = 1, std::vector<Entry> entries = {}) {
  View v;
  v.SourceInstance = "src-1";
  v.SourceGeneration = generation;
  v.ManifestVersion = manifest;
  v.TerminalID = "term-1";
  v.AppCode = "app";
  v.TableVersions = VersionMap{{"qeva_space_rooms", 3}};
  v.Entries = std::move(entries);
  return v;
}

std::vector<Entry> rooms(int n, std::string_view tag = "a") {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) {
    char id[16];
    // Padding to five digits makes text order equal number order (r00002 before r00010), so room i
    // can be expected at item i.
    std::snprintf(id, sizeof id, "r%05d", i);
    out.push_back(entry("qeva_space_rooms", id, {{"rooms_name", std::string(tag)}}));
  }
  return out;
}

class PublisherTest : public ::testing::Test {
 protected:
  // The clock and the random source come before the publisher, which is constructed from them and
  // must be destroyed first.
  kiln::ManualClock clock;
  CountingRandom random;
  Publisher pub{clock, random};
};

TEST_F(PublisherTest, NewPublisherIsNotReady) {
  auto v = pub.Version();
  EXPECT_EQ(v.PublisherEpoch, "000102030405060708090a0b0c0d0e0f");
  // Before the first publication the table versions encode as null, not as an empty object, and
  // the time is the zero time. An epoch exists already, yet the revision is empty.
  EXPECT_EQ(*EncodeVersion(v),
            R"({"source_instance":"","source_generation":0,"manifest_version":0,"terminal_id":"","app_code":"",)"
            R"("table_versions":null,"publisher_epoch":"000102030405060708090a0b0c0d0e0f","revision":"",)"
            R"("published_at":"0001-01-01T00:00:00Z","ready":false,"stale":false})");
  // With nothing published, a page request is told that the catalog is not ready, even under the
  // right epoch, while a request for changes is told that the snapshot expired.
  EXPECT_TRUE(pub.Page(v.PublisherEpoch, "", "").error().Is(ErrCatalogNotReady()));
  EXPECT_TRUE(pub.Delta(v.PublisherEpoch, "1", "1", "").error().Is(ErrSnapshotExpired()));
}

TEST_F(PublisherTest, RevisionsAndEpochs) {
  struct Step {
    std::string name;
    View v;
    std::string wantRevision;
    bool newEpoch;
  };
  // Generation 2 is no lower than that of the step before, so the new epoch expected here comes
  // from the changed identity and not from a falling generation.
  View otherTerminal = view(2);
  otherTerminal.TerminalID = "term-2";
  View otherApp = view(2);
  otherApp.AppCode = "app2";
  View otherSource = view(2);
  otherSource.SourceInstance = "src-2";
  // The steps build on each other: each view is compared with the one published just before it.
  // The revision number keeps counting across epochs, and different entries under an unchanged
  // identity do not make a revision.
  const Step steps[] = {
      {"first", view(1, 1, rooms(2)), "1", false},
      {"same identity other entries", view(1, 1, rooms(5, "b")), "1", false},
      {"new manifest version", view(1, 2, rooms(2)), "2", false},
      {"higher generation keeps epoch", view(2, 2, rooms(2)), "3", false},
      {"lower generation", view(1, 2, rooms(2)), "4", true},
      {"other terminal", otherTerminal, "5", true},
      {"other app", otherApp, "6", true},
      {"other source", otherSource, "7", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string before = pub.Version().PublisherEpoch;
    ASSERT_FALSE(pub.Publish(s.v));
    auto v = pub.Version();
    EXPECT_EQ(v.Revision, s.wantRevision);
    EXPECT_TRUE(v.Ready);
    EXPECT_EQ(v.PublisherEpoch != before, s.newEpoch);
    if (s.newEpoch) {
      // Revisions of the old epoch are dropped at once, which leaves the one just published.
      EXPECT_EQ(pub.RetainedRevisions(), 1u);
    }
  }
}

TEST_F(PublisherTest, UnchangedViewClearsFailureWithoutNotifying) {
  ASSERT_FALSE(pub.Publish(view(1, 1, rooms(1))));
  int wakes = 0;
  auto sub = pub.Subscribe([&] { ++wakes; });
  // A new subscription starts with the current version pending. Taking it here means that a later
  // Take() can return something only if there was news.
  ASSERT_TRUE(sub->Take());
  pub.Fail(kCatalogBuildFailed);
  auto failed = pub.Version();
  EXPECT_TRUE(failed.Ready);
  EXPECT_TRUE(failed.Stale);
  EXPECT_EQ(failed.LastError, "CATALOG_BUILD_FAILED");
  EXPECT_FALSE(sub->Take()) << "Fail tells nobody";

  // The identity is that of revision 1, so the three other entries are ignored. The call still
  // counts as a success and clears the failure mark.
  ASSERT_FALSE(pub.Publish(view(1, 1, rooms(3, "x"))));
  auto v = pub.Version();
  EXPECT_EQ(v.Revision, "1");
  EXPECT_FALSE(v.Stale);
  EXPECT_EQ(v.LastError, "");
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(sub->Take());
}

TEST_F(PublisherTest, InvalidateContinuesCounterInNewEpoch) {
  for (int m = 1; m <= 6; ++m) ASSERT_FALSE(pub.Publish(view(1, m, rooms(1))));
  const auto old = pub.Version();
  ASSERT_EQ(old.Revision, "6");
  auto sub = pub.Subscribe();
  ASSERT_TRUE(sub->Take());

  // The epoch changes immediately, before any new view arrives, and subscribers are told. The
  // revision becomes empty, but the counter behind it is kept.
  pub.Invalidate();
  auto pending = sub->Take();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Ready);
  EXPECT_TRUE(pending->Stale);
  EXPECT_EQ(pending->LastError, "CATALOG_SOURCE_CHANGED");
  EXPECT_EQ(pending->Revision, "");
  EXPECT_NE(pending->PublisherEpoch, old.PublisherEpoch);
  // While nothing is published in the new epoch, even an old epoch gets "not ready"; once revision
  // 7 is out, the same request gets "expired".
  EXPECT_TRUE(pub.Page(old.PublisherEpoch, "6", "").error().Is(ErrCatalogNotReady()));

  // This repeats the identity of revision 6. Without the invalidation it would be taken as
  // unchanged; now it becomes revision 7.
  ASSERT_FALSE(pub.Publish(view(1, 6, rooms(1))));
  auto v = pub.Version();
  EXPECT_EQ(v.Revision, "7");
  EXPECT_EQ(v.PublisherEpoch, pending->PublisherEpoch);
  EXPECT_TRUE(pub.Page(old.PublisherEpoch, "6", "").error().Is(ErrSnapshotExpired()));
  EXPECT_TRUE(pub.Delta(old.PublisherEpoch, "6", "7", "").error().Is(ErrSnapshotExpired()));
}

TEST_F(PublisherTest, RetentionKeepsAtMost32) {
  // 33 publications with room for 32 push out revision 1 and leave 2 to 33, so 2 is the oldest
  // base that still works.
  for (int m = 1; m <= 33; ++m) ASSERT_FALSE(pub.Publish(view(1, m, rooms(1))));
  EXPECT_EQ(pub.RetainedRevisions(), 32u);
  const auto epoch = pub.Version().PublisherEpoch;
  EXPECT_TRUE(pub.Delta(epoch, "1", "33", "").error().Is(ErrSnapshotExpired()));
  EXPECT_TRUE(pub.Delta(epoch, "2", "33", "").ok());
}

TEST_F(PublisherTest, RetentionByBytesKeepsTwoNewest) {
  const std::string big(33 * 1024 * 1024, 'x');
  auto bigView = [&](int m) {
    // The changing `m` makes each entry's text different, so two revisions cannot share one copy
    // of the 33 MiB blob and each adds its full size.
    return view(1, m, {entry("qeva_space_rooms", "r1", {{"blob", big}, {"m", m}})});
  };
  ASSERT_FALSE(pub.Publish(bigView(1)));
  ASSERT_FALSE(pub.Publish(bigView(2)));
  EXPECT_EQ(pub.RetainedRevisions(), 2u) << "the two newest stay above the byte limit";
  ASSERT_FALSE(pub.Publish(bigView(3)));
  EXPECT_EQ(pub.RetainedRevisions(), 2u);
}

TEST_F(PublisherTest, PagesAndCursors) {
  ASSERT_FALSE(pub.Publish(view(1, 1, rooms(1000))));
  const auto v = pub.Version();
  const std::string e = v.PublisherEpoch;
  // A page cursor is epoch, revision and offset joined by colons. The offset must be a multiple of
  // 500 no greater than the item count: with 1000 items, 1000 gives an empty page, while 250 and
  // 1500 are refused.
  const std::string p = e + ":1:";
  struct Case {
    std::string name;
    std::string epoch, revision, cursor;
    size_t wantItems;
    std::string wantNext;
    // An empty error means that the case must succeed.
    kiln::Error wantErr;
  };
  // The full second page has no next cursor, because 500 + 500 reaches the count. An unknown
  // revision is reported before the cursor is looked at, so "garbage" there still yields
  // "expired".
  const Case cases[] = {
      {"first page", e, "1", "", 500, p + "500", {}},
      {"second page", e, "1", p + "500", 500, "", {}},
      {"plus sign", e, "1", p + "+500", 500, "", {}},
      {"offset equals count", e, "1", p + "1000", 0, "", {}},
      {"zero", e, "1", p + "0", 500, p + "500", {}},
      {"not a multiple", e, "1", p + "250", 0, "", ErrInvalidSnapshotCursor()},
      {"beyond count", e, "1", p + "1500", 0, "", ErrInvalidSnapshotCursor()},
      {"negative", e, "1", p + "-500", 0, "", ErrInvalidSnapshotCursor()},
      {"no digits", e, "1", p, 0, "", ErrInvalidSnapshotCursor()},
      {"foreign prefix", e, "1", e + ":2:500", 0, "", ErrInvalidSnapshotCursor()},
      {"unknown revision before cursor", e, "9", "garbage", 0, "", ErrSnapshotExpired()},
      {"unknown epoch", "00", "1", "", 0, "", ErrSnapshotExpired()},
      {"empty names", "", "", "", 0, "", ErrSnapshotExpired()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = pub.Page(c.epoch, c.revision, c.cursor);
    if (c.wantErr) {
      EXPECT_TRUE(page.error().Is(c.wantErr)) << page.error().Text();
      continue;
    }
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page->Items.size(), c.wantItems);
    EXPECT_EQ(page->NextCursor, c.wantNext);
    EXPECT_EQ(page->Version.Revision, "1");
  }
}

TEST_F(PublisherTest, OlderRevisionsExpireAfter300Seconds) {
  ASSERT_FALSE(pub.Publish(view(1, 1, rooms(1))));
  const std::string e = pub.Version().PublisherEpoch;
  ASSERT_FALSE(pub.Publish(view(1, 2, rooms(1))));
  // The limit is exclusive: an older revision is served at 299 seconds and gone at exactly 300.
  clock.Advance(299s);
  EXPECT_TRUE(pub.Page(e, "1", "").ok());
  clock.Advance(1s);
  EXPECT_TRUE(pub.Page(e, "1", "").error().Is(ErrSnapshotExpired()));
  clock.Advance(24h);
  EXPECT_TRUE(pub.Page(e, "2", "").ok()) << "the latest is served at any age";
  EXPECT_TRUE(pub.Delta(e, "1", "2", "").ok()) << "changes have no age rule";
}

TEST_F(PublisherTest, FailedPublishChangesNothing) {
  // Leaves a recognisable failure behind. If a refused publication touched the state, this text or
  // the not-ready flag would change.
  pub.Fail(kMirrorSyncFailed);
  struct Case {
    std::string name;
    View v;
    std::string want;
  };
  View noSource = view();
  noSource.SourceInstance.clear();
  View zeroGen = view(0);
  View noTerminal = view();
  noTerminal.TerminalID.clear();
  View numericId = view(1, 1, {entry("e", "x")});
  // Replaces the text id after the entry is built, since the builder takes only strings. An id of
  // another type is treated like a missing one.
  numericId.Entries[0].Data["id"] = 7;
  View emptyId = view(1, 1, {entry("e", "")});
  View emptyEntity = view(1, 1, {entry("", "x")});
  View dup = view(1, 1, {entry("e", "x"), entry("e", "x")});
  const Case cases[] = {
      {"no source", noSource, "catalog source identity missing"},
      {"generation 0", zeroGen, "catalog source identity missing"},
      {"no terminal", noTerminal, "catalog source identity missing"},
      {"numeric id", numericId, "catalog entry identity missing"},
      {"empty id", emptyId, "catalog entry identity missing"},
      {"empty entity", emptyEntity, "catalog entry identity missing"},
      {"duplicate", dup, "catalog entry identity duplicated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validate() and Publish() must give the same text, so a caller can check a view beforehand
    // and learn what publishing would say.
    EXPECT_EQ(Validate(c.v).Text(), c.want);
    EXPECT_EQ(pub.Publish(c.v).Text(), c.want);
    EXPECT_EQ(pub.Version().LastError, "MIRROR_SYNC_FAILED");
    EXPECT_FALSE(pub.Version().Ready);
  }
  // The NUL separator keeps entity/id pairs apart that plain concatenation would merge.
  EXPECT_FALSE(Validate(view(1, 1, {entry("e", "x"), entry("ex", "x"), entry("e", "xx")})));
}

TEST_F(PublisherTest, DeltaPages) {
  // Revision 1: a/1, a/2, a_b/1. Revision 2: a/1 changed, a/2 removed, a_b/1 same, a_b/2 added.
  ASSERT_FALSE(pub.Publish(view(1, 1,
                                {entry("a", "1", {{"v", 1}}), entry("a", "2", {{"v", 1}}),
                                 entry("a_b", "1", {{"v", 1}})})));
  ASSERT_FALSE(pub.Publish(view(1, 2,
                                {entry("a", "1", {{"v", 2}}), entry("a_b", "1", {{"v", 1}}),
                                 entry("a_b", "2", {{"v", 1}})})));
  const std::string e = pub.Version().PublisherEpoch;

  auto same = pub.Delta(e, "2", "2", "");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->Changes.empty());

  // Changes come in key order and a removal carries no data. The unchanged a_b/1 is left out, so
  // three changes remain.
  auto fwd = pub.Delta(e, "1", "2", "");
  ASSERT_TRUE(fwd.ok());
  std::string text = *EncodeDeltaPage(*fwd);
  EXPECT_NE(text.find(R"("base_revision":"1","changes":[{"entity":"a","id":"1","data":{"id":"1","v":2}},)"
                      R"({"entity":"a","id":"2","deleted":true},{"entity":"a_b","id":"2","data":{"id":"2","v":1}}],)"
                      R"("next_cursor":""})"),
            std::string::npos)
      << text;
  EXPECT_EQ(fwd->Version.Revision, "2");

  // The base may be newer than the target. The roles then swap: what revision 2 added is now
  // deleted, and what it removed returns with its old data.
  auto back = pub.Delta(e, "2", "1", "");
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Changes.size(), 3u);
  EXPECT_EQ(back->Changes[0].Data, R"({"id":"1","v":1})");
  EXPECT_FALSE(back->Changes[1].Deleted) << "a/2 comes back";
  EXPECT_TRUE(back->Changes[2].Deleted) << "a_b/2 goes away";

  // The counter tells a cached answer from a computed one. Repeating 2 to 1 leaves it as it is; 1
  // to 1 has not been asked before and raises it by one.
  const auto computed = pub.DeltaComputations();
  ASSERT_TRUE(pub.Delta(e, "2", "1", "").ok());
  EXPECT_EQ(pub.DeltaComputations(), computed) << "same base, cached";
  ASSERT_TRUE(pub.Delta(e, "1", "1", "").ok());
  EXPECT_EQ(pub.DeltaComputations(), computed + 1);

  // A cursor for changes names epoch, base, target and offset. Offset 500 lies beyond the three
  // changes, and 2:1 in place of 1:2 belongs to the opposite direction, so both are refused. An
  // unknown target is reported before the cursor "bad" is read.
  EXPECT_TRUE(pub.Delta(e, "1", "2", e + ":1:2:500").error().Is(ErrInvalidSnapshotCursor()));
  EXPECT_TRUE(pub.Delta(e, "1", "2", e + ":1:2:0").ok());
  EXPECT_TRUE(pub.Delta(e, "1", "2", e + ":2:1:0").error().Is(ErrInvalidSnapshotCursor()));
  EXPECT_TRUE(pub.Delta(e, "1", "3", "bad").error().Is(ErrSnapshotExpired()));
}

TEST_F(PublisherTest, DeltaPagesOf500) {
  ASSERT_FALSE(pub.Publish(view(1, 1, {})));
  // 1001 additions to an empty base fill two pages of 500 and leave one change at offset 1000.
  ASSERT_FALSE(pub.Publish(view(1, 2, rooms(1001))));
  const std::string e = pub.Version().PublisherEpoch;
  auto p1 = pub.Delta(e, "1", "2", "");
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->Changes.size(), 500u);
  EXPECT_EQ(p1->NextCursor, e + ":1:2:500");
  auto p3 = pub.Delta(e, "1", "2", e + ":1:2:1000");
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3->Changes.size(), 1u);
  EXPECT_EQ(p3->NextCursor, "");
}

TEST_F(PublisherTest, UnchangedEntriesShareText) {
  ASSERT_FALSE(pub.Publish(view(1, 1, rooms(2))));
  auto entries = rooms(2);
  entries[1].Data["rooms_name"] = "changed";
  ASSERT_FALSE(pub.Publish(view(1, 2, entries)));
  const std::string e = pub.Version().PublisherEpoch;
  auto a = pub.Page(e, "1", "");
  auto b = pub.Page(e, "2", "");
  ASSERT_TRUE(a.ok() && b.ok());
  // Comparing addresses rather than content shows that r00000 is stored once for both revisions,
  // while the changed r00001 has a text of its own.
  EXPECT_EQ(a->Items[0].data(), b->Items[0].data());
  EXPECT_NE(a->Items[1].data(), b->Items[1].data());
}

// How the entries of a published view carry their texts.
enum class Texts {
  kNone,      // the publisher encodes them
  kOwn,       // each text in a block of its own
  kPacked,    // all texts back to back in one block
  kGappy,     // one block where most bytes are no entry's text
};

// The entries with their texts laid out as `how` says; returns the caller's block, if any.
std::shared_ptr<const std::string> layOut(std::vector<Entry>& entries, Texts how) {
  // The entries stay without a text, which leaves the encoding to the publisher.
  if (how == Texts::kNone) return nullptr;
  if (how == Texts::kOwn) {
    for (Entry& e : entries) e.Encoded = EntryText::Own(*EncodeEntry(e));
    return nullptr;
  }
  auto block = std::make_shared<std::string>();
  std::vector<std::pair<size_t, size_t>> at;
  for (const Entry& e : entries) {
    const std::string text = *EncodeEntry(e);
    // Blanks of three times the text's length go before it, so three quarters of the block belong
    // to no entry.
    if (how == Texts::kGappy) block->append(3 * text.size(), ' ');
    at.emplace_back(block->size(), text.size());
    block->append(text);
  }
  // Done in a second pass because the block may move its bytes while it grows. The first pass
  // therefore notes offsets, and the texts are attached once the block is complete.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].Encoded = EntryText(block, at[i].first, at[i].second);
  return block;
}

// Every page of a revision, encoded, and its item texts.
std::vector<std::string> allPages(const Publisher& p, const std::string& rev, std::vector<std::string_view>* items) {
  std::vector<std::string> out;
  // The epoch is the current one, so `rev` must be a revision of that epoch which the publisher
  // still keeps.
  const std::string epoch = p.Version().PublisherEpoch;
  std::string cursor;
  for (;;) {
    auto page = p.Page(epoch, rev, cursor);
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return out;
    out.push_back(*EncodePage(*page));
    // The collected views outlive the page they came from, so they may be read only while the
    // texts behind them are kept, here by the publisher's retained revision.
    if (items != nullptr) items->insert(items->end(), page->Items.begin(), page->Items.end());
    if (page->NextCursor.empty()) return out;
    cursor = page->NextCursor;
  }
}

std::vector<std::string> allChanges(const Publisher& p, const std::string& base, const std::string& target) {
  std::vector<std::string> out;
  const std::string epoch = p.Version().PublisherEpoch;
  std::string cursor;
  for (;;) {
    auto page = p.Delta(epoch, base, target, cursor);
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return out;
    out.push_back(*EncodeDeltaPage(*page));
    // An empty next cursor ends the walk; any other is handed back unchanged, so the publisher
    // alone decides where the next page starts.
    if (page->NextCursor.empty()) return out;
    cursor = page->NextCursor;
  }
}

// Whatever blocks the texts come in, pages and changes are byte for byte those of entries the
// publisher encodes itself; a large packed block is served without a copy, and unchanged texts
// are shared with the previous revision.
TEST(PublisherTexts, BlocksServeTheSameBytes) {
  struct Case {
    std::string name;
    Texts first;
    Texts second;
    // Read only for layouts with a shared block. A packed block is served in place; for the gappy
    // one the text must lie outside it, so the mostly unused block is not what the pages read
    // from.
    bool wantFirstInCallerBlock;
  };
  const std::vector<Case> cases{
      {"own blocks", Texts::kOwn, Texts::kOwn, false},
      {"packed then own", Texts::kPacked, Texts::kOwn, true},
      {"packed twice", Texts::kPacked, Texts::kPacked, true},
      {"gappy then packed", Texts::kGappy, Texts::kPacked, false},
      {"own then gappy", Texts::kOwn, Texts::kGappy, false},
      {"encoded by the publisher", Texts::kNone, Texts::kPacked, false},
  };
  // Revision 2: every seventh room renamed, the first ten gone, five added.
  auto second = [] {
    std::vector<Entry> out;
    auto all = rooms(2005, "name of a room that is long enough");
    // Starting at 10 leaves 1995 entries of 2005. The multiples of 7 among them, beginning with
    // room 14, get another text.
    for (size_t i = 10; i < all.size(); ++i) {
      if (i % 7 == 0) all[i].Data["rooms_name"] = "renamed";
      out.push_back(std::move(all[i]));
    }
    return out;
  };
  auto first = [] {
    auto all = rooms(2005, "name of a room that is long enough");
    all.resize(2000);
    return all;
  };

  // The reference publisher gets its own clock and random source, as does each case below. Pages
  // contain the epoch and the publication time, so equal bytes require both to start from the same
  // state.
  kiln::ManualClock plainClock;
  CountingRandom plainRandom;
  Publisher plain(plainClock, plainRandom);
  ASSERT_FALSE(plain.Publish(view(1, 1, first())));
  ASSERT_FALSE(plain.Publish(view(1, 2, second())));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiln::ManualClock clock;
    CountingRandom random;
    Publisher pub(clock, random);
    auto one = first();
    // The returned block is held so that the addresses of the served texts can be compared with it
    // after the entries have been moved into the publisher.
    auto block = layOut(one, c.first);
    ASSERT_FALSE(pub.Publish(view(1, 1, std::move(one))));
    auto two = second();
    layOut(two, c.second);
    ASSERT_FALSE(pub.Publish(view(1, 2, std::move(two))));

    std::vector<std::string_view> items1, items2;
    EXPECT_EQ(allPages(pub, "1", &items1), allPages(plain, "1", nullptr));
    EXPECT_EQ(allPages(pub, "2", &items2), allPages(plain, "2", nullptr));
    EXPECT_EQ(allChanges(pub, "1", "2"), allChanges(plain, "1", "2"));

    ASSERT_EQ(items1.size(), 2000u);
    ASSERT_EQ(items2.size(), 1995u);
    if (block) {
      const bool inBlock = items1[0].data() >= block->data() && items1[0].data() < block->data() + block->size();
      EXPECT_EQ(inBlock, c.wantFirstInCallerBlock);
    }
    // Room i of revision 2 is item i - 10; unchanged texts are the same bytes in memory.
    for (size_t i = 10; i < 2000; ++i) {
      if (i % 7 == 0) {
        EXPECT_NE(items2[i - 10].data(), items1[i].data()) << i;
      } else {
        // The second view brought texts in blocks of its own or none at all, yet for an unchanged
        // room the publisher must go on using the bytes of revision 1.
        ASSERT_EQ(items2[i - 10].data(), items1[i].data()) << i;
      }
    }
  }
}

TEST(CatalogJSON, Goldens) {
  Version v;
  v.SourceInstance = "s<&>";
  v.SourceGeneration = 3;
  v.ManifestVersion = 1000000;
  v.TerminalID = "t";
  v.AppCode = "a";
  v.TableVersions = VersionMap{{"b", 2}, {"a", 1}};
  v.PublisherEpoch = "00";
  v.Revision = "5";
  // Half a second is written as .5, without trailing zeros, and a whole second has no fraction at
  // all.
  v.PublishedAt = kiln::Time::FromUnix(1767225600, 500000000);
  v.Ready = true;
  const std::string version =
      R"({"source_instance":"s\u003c\u0026\u003e","source_generation":3,"manifest_version":1000000,)"
      R"("terminal_id":"t","app_code":"a","table_versions":{"a":1,"b":2},"publisher_epoch":"00",)"
      R"("revision":"5","published_at":"2026-01-01T00:00:00.5Z","ready":true,"stale":false})";
  EXPECT_EQ(*EncodeVersion(v), version);

  Version empty = v;
  // A map that is present but empty encodes as {}, unlike the null of a version without one. The
  // last_error key appears only when there is a text for it.
  empty.TableVersions = VersionMap{};
  empty.Stale = true;
  empty.LastError = "CATALOG_BUILD_FAILED";
  EXPECT_NE(EncodeVersion(empty)->find(R"("table_versions":{},)"), std::string::npos);
  EXPECT_NE(EncodeVersion(empty)->find(R"("stale":true,"last_error":"CATALOG_BUILD_FAILED"})"), std::string::npos);

  Entry e;
  e.Entity = "qeva_space_rooms";
  // Keys come out sorted whatever order they are given in, and floating-point numbers with a whole
  // value lose their fraction: 3.0 becomes 3 and 1e6 becomes 1000000.
  e.Data = {{"id", "r1"}, {"sort", 3.0}, {"big", 1e6}, {"frac", 0.1}, {"name", "<x>"}};
  EXPECT_EQ(*EncodeEntry(e),
            R"({"entity":"qeva_space_rooms","data":{"big":1000000,"frac":0.1,"id":"r1","name":"\u003cx\u003e","sort":3}})");

  Page p;
  p.Version = v;
  EXPECT_EQ(*EncodePage(p), R"({"version":)" + version + R"(,"items":[],"next_cursor":""})");
  // Kept in a variable because page items refer to their text instead of copying it; a temporary
  // would be gone before the page is encoded.
  const std::string item = *EncodeEntry(e);
  p.Items.push_back(item);
  p.NextCursor = "00:5:500";
  EXPECT_EQ(*EncodePage(p), R"({"version":)" + version + R"(,"items":[)" + *EncodeEntry(e) +
                                R"(],"next_cursor":"00:5:500"})");

  DeltaPage d;
  d.Version = v;
  d.BaseRevision = "4";
  EXPECT_EQ(*EncodeDeltaPage(d), R"({"version":)" + version + R"(,"base_revision":"4","changes":[],"next_cursor":""})");

  EXPECT_EQ(*EncodeChange({"a", "1", true, ""}), R"({"entity":"a","id":"1","deleted":true})");
  EXPECT_EQ(*EncodeChange({"a", "1", false, R"({"id":"1"})"}), R"({"entity":"a","id":"1","data":{"id":"1"}})");

  // Decoding and encoding again must give the same bytes, which shows that no field is lost on the
  // way.
  auto back = kiln::json::Decode<Version>(version);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*EncodeVersion(*back), version);
}

// The key index is merged from the ascending runs the entries come in; it must be exactly the order
// a full sort gives (equal keys by entry position), with the same first duplicate and missing
// identity, however the runs overlap, repeat a key or come in reverse.
TEST(CatalogKeys, MergedRunsMatchAFullSort) {
  using Keys = std::vector<std::pair<std::string, std::string>>;  // entity, id in entry order
  // Tables of 40 rows in the order given, ids striding so that runs of one entity interleave.
  auto tables = [](std::vector<std::string> entities, int stride) {
    Keys out;
    for (size_t t = 0; t < entities.size(); ++t) {
      for (int i = 0; i < 40; ++i) {
        char id[16];
        // With 40 rows, stride and modulus 97 never repeat an id within a table. Stride 13 climbs
        // to x0091 and then falls to x0007, which starts a new run. Row 30 of table 0 and row 0 of
        // table 2 both give x0002, so two "rooms" tables collide at entry 80.
        std::snprintf(id, sizeof id, "x%04d", static_cast<int>((i * stride + static_cast<int>(t)) % 97));
        out.emplace_back(entities[t], id);
      }
    }
    return out;
  };
  struct Case {
    std::string name;
    Keys keys;
  };
  const std::vector<Case> cases{
      {"empty", {}},
      {"one ascending run", {{"rooms", "a"}, {"rooms", "b"}, {"rooms", "c"}}},
      {"tables in catalog order, later one wholly below",
       {{"rooms", "r1"}, {"rooms", "r2"}, {"hotels", "h1"}, {"hotels", "h2"}}},
      {"one entity in two overlapping runs",
       {{"rooms", "a"}, {"rooms", "c"}, {"rooms", "e"}, {"rooms", "b"}, {"rooms", "d"}}},
      {"duplicate across tables",
       {{"rooms", "a"}, {"rooms", "b"}, {"hotels", "x"}, {"rooms", "b"}, {"rooms", "c"}}},
      {"duplicate within a run", {{"rooms", "a"}, {"rooms", "a"}, {"rooms", "b"}}},
      {"duplicate at the edge of two runs", {{"rooms", "a"}, {"rooms", "c"}, {"rooms", "b"}, {"rooms", "c"}}},
      {"every entry a run of its own", {{"e", "5"}, {"e", "4"}, {"e", "3"}, {"e", "2"}, {"e", "1"}}},
      {"entity a prefix of another", {{"rooms", "z"}, {"room", "z"}, {"room", "s"}, {"roomsa", ""}, {"room_s", "a"}}},
      {"odd number of runs", {{"c", "1"}, {"b", "1"}, {"a", "1"}, {"b", "0"}, {"b", "2"}}},
      {"missing id cuts the list", {{"rooms", "b"}, {"hotels", "a"}, {"rooms", ""}, {"rooms", "a"}}},
      {"sixteen tables, disjoint",
       tables({"p", "o", "n", "m", "l", "k", "j", "i", "h", "g", "f", "e", "d", "c", "b", "a"}, 1)},
      {"five tables, interleaved and repeated", tables({"rooms", "hotels", "rooms", "areas", "rooms"}, 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    View v = view();
    for (const auto& [entity, id] : c.keys) v.Entries.push_back(entry(entity, id));
    auto got = SortEntryKeys(v);
    ASSERT_TRUE(got.ok());

    // The reference: every key up to the first without identity, fully sorted.
    struct Ref {
      std::string key;
      uint32_t item;
    };
    std::vector<Ref> want;
    // The number of keys stands for "none found", here and for the duplicate.
    size_t missing = c.keys.size();
    size_t duplicate = c.keys.size();
    for (size_t i = 0; i < c.keys.size(); ++i) {
      if (c.keys[i].first.empty() || c.keys[i].second.empty()) {
        // A key without entity or id ends the list: it and everything behind it stay out of the
        // sorted result, even entries that are complete.
        missing = i;
        break;
      }
      const std::string key = EntryKey(c.keys[i].first, c.keys[i].second);
      for (const Ref& r : want) {
        // The duplicate is the position of the first entry that repeats an earlier key, not of the
        // original: rooms a, c, b, c gives 3.
        if (r.key == key) duplicate = std::min(duplicate, i);
      }
      want.push_back({key, static_cast<uint32_t>(i)});
    }
    // std::sort does not keep equal keys in their given order, so the entry position decides
    // between them and makes the expected order unique.
    std::sort(want.begin(), want.end(),
              [](const Ref& a, const Ref& b) { return a.key < b.key || (a.key == b.key && a.item < b.item); });

    EXPECT_EQ(got->missing, missing);
    EXPECT_EQ(got->duplicate, duplicate);
    ASSERT_EQ(got->sorted.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got->key(got->sorted[i]), want[i].key) << i;
      EXPECT_EQ(got->sorted[i].item, want[i].item) << i;
    }
  }
}

TEST_F(PublisherTest, SubscriberSeesOnlyTheNewest) {
  std::atomic<int> wakes{0};
  auto sub = pub.Subscribe([&] { ++wakes; });
  auto first = sub->Take();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Ready);
  EXPECT_FALSE(sub->Take());

  // Three publications wake the subscriber three times but leave one pending version, the newest.
  // Revisions 1 and 2 are never delivered to a subscriber that did not take them in time.
  for (int m = 1; m <= 3; ++m) ASSERT_FALSE(pub.Publish(view(1, m, rooms(1))));
  EXPECT_EQ(wakes.load(), 3);
  auto got = sub->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Revision, "3");
  EXPECT_FALSE(sub->Take());

  EXPECT_EQ(pub.Subscribers(), 1u);
  sub->Cancel();
  // A second Cancel() has no further effect; the subscriber count drops once.
  sub->Cancel();
  EXPECT_EQ(pub.Subscribers(), 0u);
  ASSERT_FALSE(pub.Publish(view(1, 4, rooms(1))));
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_FALSE(sub->Take());
}

TEST_F(PublisherTest, SubscriptionOutlivesPublisherAndDestructorCancels) {
  auto other = std::make_unique<Publisher>(clock, random);
  auto sub = other->Subscribe();
  {
    // Leaves the scope at once, so the count of 1 below shows that destroying a subscription
    // unregisters it.
    auto gone = other->Subscribe();
  }
  EXPECT_EQ(other->Subscribers(), 1u);
  // Destroys the publisher while `sub` is still registered, so the following Cancel() must cope
  // without it.
  other.reset();
  sub->Cancel();  // nothing to unregister from
}

// Run under ThreadSanitizer to check the locking; it asserts only what must hold at the end.
TEST_F(PublisherTest, ConcurrentPublishPageDeltaSubscribe) {
  std::atomic<bool> stop{false};
  std::atomic<int> wakes{0};
  std::thread publisher([&] {
    for (int m = 1; m <= 200; ++m) {
      EXPECT_FALSE(pub.Publish(view(1, m, rooms(20 + m % 7, m % 2 ? "odd" : "even"))));
      // The last of these calls comes after revision 200. A failure leaves the revision in place,
      // so the final check still finds "200".
      if (m % 50 == 0) pub.Fail(kCatalogBuildFailed);
    }
    stop = true;
  });
  auto reader = [&] {
    while (!stop) {
      auto v = pub.Version();
      // Until the first publication the revision is empty, and std::stoi below would throw on it.
      if (!v.Ready) continue;
      auto page = pub.Page(v.PublisherEpoch, v.Revision, "");
      if (page.ok()) {
        EXPECT_FALSE(page->Items.empty());
      }
      const int rev = std::stoi(v.Revision);
      // Revision 1 has no predecessor to use as a base. The result is ignored because publishing
      // goes on between the calls and either outcome is acceptable.
      if (rev > 1) (void)pub.Delta(v.PublisherEpoch, std::to_string(rev - 1), v.Revision, "");
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  std::thread subscriber([&] {
    while (!stop) {
      // Each round's subscription ends with the round, which is why no subscriber may be left
      // after the join.
      auto sub = pub.Subscribe([&] { ++wakes; });
      (void)sub->Take();
    }
  });
  // The publisher is the thread that sets `stop`, so the other loops end once it has finished. All
  // four are joined before the flags they refer to go out of scope.
  publisher.join();
  r1.join();
  r2.join();
  subscriber.join();
  EXPECT_EQ(pub.Version().Revision, "200");
  EXPECT_EQ(pub.Subscribers(), 0u);
}

}  // namespace
}  // namespace slot::runtimecatalog
