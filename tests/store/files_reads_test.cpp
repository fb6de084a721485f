/*
 * Exercises the store's file bookkeeping and its read side against a mirrored collection,
 * qeva_docs, that the fixture sets up. Pages of records go in through ApplyPage, and the tests
 * then ask which files are missing, read records back singly, in groups or by filter, and compare
 * a snapshot with the live store. The last test runs cached and uncached reads side by side after
 * a series of commits, so a cache that misses a change shows up as a text difference. The schema
 * and the state row must exist before a page is applied, which is why SetUp makes both.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "kiln/db/collections.h"
#include "kiln/db/filesystem.h"
#include "store/store.h"
#include "store_test_util.h"

namespace slot::store {
namespace {

using testing::MakeSchema;
using testing::StoreTest;
namespace json = boost::json;

// Has both kinds of file field, photo for one name and photos for up to five, because they are
// parsed differently. The collection id is also the first part of each storage key, as in
// pbc_docs00000001/r1/a.png.
constexpr std::string_view kDocsDefinition =
    R"({"id":"pbc_docs00000001","name":"qeva_docs","type":"base","fields":[)"
    R"({"id":"f_title","name":"title","type":"text"},)"
    R"({"id":"f_photo","name":"photo","type":"file","maxSelect":1},)"
    R"({"id":"f_photos","name":"photos","type":"file","maxSelect":5},)"
    R"({"id":"f_secret","name":"secret","type":"text","hidden":true},)"
    R"({"id":"f_ver","name":"docs_sync_ver","type":"number"}]})";

// Copies the objects out, since doc is gone on return. Input that is not an array of objects makes
// boost::json throw.
std::vector<json::object> Records(std::string_view jsonArray) {
  const json::value doc = json::parse(jsonArray);
  std::vector<json::object> out;
  for (const auto& v : doc.as_array()) out.push_back(v.as_object());
  return out;
}

class FilesReadsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1",
                                      {MakeSchema("qeva_docs", "pbc_docs00000001", std::string(kDocsDefinition))}));
    // ApplyPage fails with no rows when the collection has no state row; this call makes sure
    // there is one.
    ASSERT_TRUE(store_->State("qeva_docs").ok());
  }
  // A failed lookup also gives false, so false alone does not prove that the key is absent.
  bool Stored(std::string_view key) {
    auto fs = db::Filesystem::Open(db_);
    auto e = fs->Exists(key);
    return e.ok() && *e;
  }
};

TEST(FileNames, Table) {
  struct Case {
    std::string_view in;  // empty: absent
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"null", {}},
      {"\"\"", {}},
      {"12", {}},
      {"\"a.png\"", {"a.png"}},
      {R"(["a.png","b.png"])", {"a.png", "b.png"}},
      {R"(["a.png",""])", {"a.png", ""}},
      {R"([1,true])", {"1", "true"}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    json::value v;
    if (!c.in.empty()) v = json::parse(c.in);
    // An empty input is passed as a null pointer, the case of a record without the field, while
    // the text null is passed as a JSON null. Both give no names. An empty string alone gives none
    // either, but an empty string inside a list is kept as a name.
    EXPECT_EQ(fileNames(c.in.empty() ? nullptr : &v), c.want);
  }
}

TEST_F(FilesReadsTest, MissingFilesAndStoring) {
  // Only r1 has files to ask for. The record whose id is ../x and the one without an id are passed
  // over without an error, and r2 has empty values in both file fields.
  const auto page = Records(
      R"([{"id":"r1","sync_version":1,"photo":"a.png","photos":["b.png","c.png"]},)"
      R"({"id":"../x","sync_version":1,"photo":"z.png"},{"sync_version":1,"photo":"y.png"},)"
      R"({"id":"r2","sync_version":1,"photo":"","photos":[]}])");
  const FileRef b{"qeva_docs", "r1", "b.png", "pbc_docs00000001/r1/b.png"};
  // Stored beforehand, so MissingFiles must leave b.png out and name only a.png and c.png.
  ASSERT_FALSE(store_->PutSyncedFile(b, "bytes of b"));
  auto missing = store_->MissingFiles("qeva_docs", page);
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(*missing, (std::vector<FileRef>{{"qeva_docs", "r1", "a.png", "pbc_docs00000001/r1/a.png"},
                                           {"qeva_docs", "r1", "c.png", "pbc_docs00000001/r1/c.png"}}));

  // A file stored for a page that then fails stays.
  ASSERT_FALSE(store_->PutSyncedFile((*missing)[0], "bytes of a"));
  // The version is a string, which fails the page. The file went in through its own earlier call,
  // so the failure does not take it back.
  ASSERT_TRUE(store_->ApplyPage("qeva_docs", 1, "", true, Records(R"([{"id":"r1","sync_version":"x"}])")));
  EXPECT_TRUE(Stored("pbc_docs00000001/r1/a.png"));
  // a.png and b.png are stored by now, which leaves c.png.
  EXPECT_EQ(store_->MissingFiles("qeva_docs", page)->size(), 1u);

  // A known table without file fields gives an empty list, while an unknown name gives the no-rows
  // error.
  auto noFiles = store_->MissingFiles("slot_meta", page);
  ASSERT_TRUE(noFiles.ok());
  EXPECT_TRUE(noFiles->empty());
  EXPECT_TRUE(store_->MissingFiles("qeva_none", page).error().Is(db::ErrNoRows()));
}

TEST_F(FilesReadsTest, UnsafeFileNamesAreRefused) {
  // The four backslashes are two in the page text, which JSON reads as one, so the name tested is
  // a\b. The empty name is refused here because it stands in a list; as the whole value of a field
  // it would mean no file.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\\\b", "a:b", "CON", "nul.txt", "a.", "a "}) {
    SCOPED_TRACE(bad);
    // A good name comes first, so one bad name must fail the whole call and not just drop out of
    // the result.
    const std::string page = R"([{"id":"r1","sync_version":1,"photos":["ok.png",")" + std::string(bad) + R"("]}])";
    auto missing = store_->MissingFiles("qeva_docs", Records(page));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text().rfind("QEVA文件名无效: ", 0), 0u) << missing.error().Text();
  }
}

TEST_F(FilesReadsTest, PutSyncedFileChecksItsTarget) {
  struct Case {
    FileRef ref;
    std::string want;
  };
  // The first four have an unknown collection, an unusable record id or an unusable file name, and
  // stop at the target check although the key follows the same parts. The last two have a good
  // target but a key that differs from collection id, record id and name joined by slashes.
  const Case cases[] = {
      {{"qeva_none", "r1", "a.png", "x/r1/a.png"}, "同步文件目标无效"},
      {{"qeva_docs", "..", "a.png", "pbc_docs00000001/../a.png"}, "同步文件目标无效"},
      {{"qeva_docs", "r1", "a/b", "pbc_docs00000001/r1/a/b"}, "同步文件目标无效"},
      {{"qeva_docs", "r1", "CON", "pbc_docs00000001/r1/CON"}, "同步文件目标无效"},
      {{"qeva_docs", "r1", "a.png", "pbc_docs00000001/r2/a.png"}, "同步文件存储路径无效"},
      {{"qeva_docs", "r1", "a.png", "other/r1/a.png"}, "同步文件存储路径无效"},
  };
  // The collection really exists and the key below agrees with its id, so the refusal can only
  // come from its not being mirrored.
  db::Collection local = db::Collection::NewBase("tav3_notes");
  local.id = "pbc_notes0000001";
  ASSERT_FALSE(db::SaveCollection(db_, local));
  Error local_err = store_->PutSyncedFile({"tav3_notes", "r1", "a.png", "pbc_notes0000001/r1/a.png"}, "x");
  ASSERT_TRUE(local_err);
  EXPECT_EQ(local_err.Text(), "同步文件目标无效") << "a local table is not a mirror";
  EXPECT_FALSE(Stored("pbc_notes0000001/r1/a.png"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.StorageKey);
    Error err = store_->PutSyncedFile(c.ref, "x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(GetManyGroups, Grouping) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(fmt::format("id{:03d}", i));
  // Groups hold at most 100 ids, so 250 give 100, 100 and 50. Parameter numbers start again in
  // each group, which makes id100 the id_0 of the second.
  auto groups = getManyGroups(ids);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].params.size(), 100u);
  EXPECT_EQ(groups[1].params.size(), 100u);
  EXPECT_EQ(groups[2].params.size(), 50u);
  EXPECT_EQ(groups[1].params.at("id_0").AsText(), "id100");
  // One term with its separator is 16 characters, so 32 cover exactly two.
  EXPECT_EQ(groups[2].filter.substr(0, 32), "id = {:id_0} || id = {:id_1} || ");

  // Ids are trimmed before blanks and repeats are dropped, so " a " and "a" count as one, and the
  // first appearance sets the order.
  auto one = getManyGroups({" a ", "a", "", "  ", "b", "a"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].filter, "id = {:id_0} || id = {:id_1}");
  EXPECT_EQ(one[0].params.at("id_0").AsText(), "a");
  EXPECT_EQ(one[0].params.at("id_1").AsText(), "b");
  EXPECT_TRUE(getManyGroups({"", " "}).empty());
}

TEST_F(FilesReadsTest, Reads) {
  // r2 is applied before r1, so a list that comes back as r1, r2, r3 cannot be in insertion order.
  ASSERT_FALSE(store_->ApplyPage("qeva_docs", 3, "", true,
                                 Records(R"([{"id":"r2","sync_version":1,"title":"B","secret":"s"},)"
                                         R"({"id":"r1","sync_version":1,"title":"A"},)"
                                         R"({"id":"r3","sync_version":1,"title":"A"}])")));
  auto r1 = store_->Get("qeva_docs", "r1");
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  EXPECT_EQ(db::PrintedForm(r1->at("title")), "A");
  EXPECT_EQ(db::PrintedForm(r1->at("collectionId")), "pbc_docs00000001");
  EXPECT_EQ(db::PrintedForm(r1->at("collectionName")), "qeva_docs");
  EXPECT_EQ(store_->Get("qeva_docs", "r2")->count("secret"), 0u) << "hidden fields stay out";
  EXPECT_TRUE(store_->Get("qeva_docs", "r9").error().Is(db::ErrNoRows()));

  // The id is trimmed, the repeat and the blank are dropped, and r9, which does not exist, is left
  // out of the map without an error.
  auto many = store_->GetMany("qeva_docs", {" r2", "r9", "r2", "", "r1"});
  ASSERT_TRUE(many.ok()) << many.error().Text();
  EXPECT_EQ(many->size(), 2u);
  EXPECT_EQ(db::PrintedForm(many->at("r2").at("title")), "B");
  EXPECT_TRUE(store_->GetMany("qeva_docs", {})->empty());

  auto ids = [](const std::vector<db::RecordMap>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(db::PrintedForm(r.at("id")));
    return out;
  };
  // A sort of spaces only is taken as no sort and is not rejected as a bad expression.
  auto blankSort = store_->ListFiltered("qeva_docs", "title={:t}", "  ", {{"t", "A"}});
  ASSERT_TRUE(blankSort.ok()) << blankSort.error().Text();
  EXPECT_EQ(ids(*blankSort), (std::vector<std::string>{"r1", "r3"}));
  // Title descending puts B first; the two records titled A are then settled by id descending, r3
  // before r1.
  EXPECT_EQ(ids(*store_->ListFiltered("qeva_docs", "", "-title,-id", {})), (std::vector<std::string>{"r2", "r3", "r1"}));
  EXPECT_EQ(ids(*store_->List("qeva_docs")), (std::vector<std::string>{"r1", "r2", "r3"}));

  // Unknown and retired collections are refused alike.
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", {}));
  for (auto name : {"qeva_docs", "qeva_none"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(store_->Get(name, "r1").error().Is(ErrCollectionUnavailable()));
    EXPECT_TRUE(store_->GetMany(name, {"r1"}).error().Is(ErrCollectionUnavailable()));
    EXPECT_TRUE(store_->List(name).error().Is(ErrCollectionUnavailable()));
    EXPECT_EQ(store_->ListFiltered(name, "", "", {}).error().Text(), "Collection未同步或已退役");
  }
}

TEST_F(FilesReadsTest, RequestSnapshotSeesOneStateAndStopsWithItsContext) {
  ASSERT_FALSE(store_->ApplyPage("qeva_docs", 1, "", true, Records(R"([{"id":"r1","sync_version":1,"title":"A"}])")));
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  auto snap = store_->OpenSnapshot(ctx);
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  const Store& reads = snap->Reads();
  // Committed after the snapshot was opened, so the snapshot must go on showing title A and one
  // record, without r2.
  ASSERT_FALSE(store_->ApplyPage("qeva_docs", 2, "", true,
                                 Records(R"([{"id":"r1","sync_version":2,"title":"B"},{"id":"r2","sync_version":2}])")));
  EXPECT_EQ(db::PrintedForm(reads.Get("qeva_docs", "r1")->at("title")), "A");
  EXPECT_EQ(reads.List("qeva_docs")->size(), 1u);
  EXPECT_EQ(reads.GetMany("qeva_docs", {"r1", "r2"})->size(), 1u);
  EXPECT_EQ(reads.ExistingState("qeva_docs")->Applied, 1);
  EXPECT_EQ(db::PrintedForm(store_->Get("qeva_docs", "r1")->at("title")), "B");
  // States comes from the shared cache and gives 2, while ExistingState above reads through the
  // snapshot and gives 1. Code that needs one consistent state must not mix them.
  EXPECT_EQ((*reads.States())->at("qeva_docs").Applied, 2) << "the caches hold the last commit";
  cancel();
  EXPECT_TRUE(reads.Get("qeva_docs", "r1").error().Is(kiln::ErrCanceled()));
}

// Every cached read answers as the same read without caches right after each kind of commit.
TEST_F(FilesReadsTest, CachesFollowEveryCommit) {
  // Reads the same database with no caches, so its answers are the reference for the comparison.
  const Store fresh = store_->WithoutCaches();
  auto same = [&](std::string_view step) {
    SCOPED_TRACE(step);
    auto describe = [](const Store& s) {
      std::string out;
      auto m = s.Manifest();
      // Errors are written into the text as well, so both stores must also fail in the same way.
      out += m.ok() ? "manifest " + (*m)->Manifest.AppCode + " storage " + (*m)->Storage.Text() : m.error().Text();
      auto states = s.States();
      for (const auto& [t, st] : **states) out += " " + t + "=" + std::to_string(st.Applied) + st.Status;
      auto sc = s.SyncCollection("qeva_docs");
      out += sc.ok() ? " sync " + sc->Status + sc->CollectionID : " sync " + sc.error().Text();
      auto list = s.CachedList("qeva_docs");
      if (list.ok()) {
        for (const auto& r : **list) out += " " + db::PrintedForm(r.at("id")) + ":" + db::PrintedForm(r.at("title"));
      } else {
        out += " list " + list.error().Text();
      }
      // Asked twice: the second answer is the remembered one; r2 never exists, and its absence is
      // remembered as well.
      for (int i = 0; i < 2; ++i) {
        for (const char* id : {"r1", "r2"}) {
          auto one = s.RememberedGet("qeva_docs", id);
          out += one->ok() ? " get " + db::PrintedForm((*one)->at("title")) : " get " + one->error().Text();
        }
        auto some = s.RememberedListFiltered("qeva_docs", "title={:t}", "", {{"t", "A"}});
        if (some->ok()) {
          out += " filtered";
          for (const auto& r : **some) out += " " + db::PrintedForm(r.at("id"));
        } else {
          out += " filtered " + some->error().Text();
        }
      }
      return out;
    };
    EXPECT_EQ(describe(*store_), describe(fresh));
  };
  same("start");
  // A write left out of the commit count (as the spa store and an app's own records make) comes
  // right before each change below: the change must still be seen.
  ASSERT_TRUE(store_->App().NewQuery("CREATE TABLE misc_side (n INTEGER)").Execute().ok());
  // Writes through this handle leave CommitGeneration where it was, which side() checks.
  const db::Db uncounted = store_->App().WithoutCommitCount();
  // The row goes into a table that describe does not read, so the write alone must not alter any
  // answer.
  auto side = [&] {
    const uint64_t generation = store_->App().CommitGeneration();
    ASSERT_TRUE(uncounted.NewQuery("INSERT INTO misc_side (n) VALUES (1)").Execute().ok());
    EXPECT_EQ(store_->App().CommitGeneration(), generation);
  };
  side();
  same("a write left out of the count");
  side();
  ASSERT_FALSE(store_->PutMetaJSON("manifest", R"({"app_code":"APP1"})"));
  same("manifest stored");
  side();
  ASSERT_FALSE(store_->ApplyPage("qeva_docs", 1, "", true, Records(R"([{"id":"r1","sync_version":1,"title":"A"}])")));
  same("page applied");
  ASSERT_FALSE(store_->ApplyPage("qeva_docs", 2, "", true, Records(R"([{"id":"r1","sync_version":2,"title":"B"}])")));
  same("record changed");
  side();
  ASSERT_FALSE(store_->PutMetaJSON("manifest", R"({"app_code":"APP2"})"));
  same("manifest replaced");
  side();
  // The values after the name are the applied version, the target, the cursor, the status, the
  // last error and the last sync time.
  ASSERT_FALSE(store_->SetState({"qeva_docs", 5, 5, "", "failed", "x", kiln::Time()}));
  same("state set");
  side();
  ASSERT_FALSE(store_->ResetTable("qeva_docs"));
  same("table reset");
  side();
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", {}));
  same("collection retired");
  side();
  ASSERT_FALSE(store_->ResetAll());
  same("everything reset");
}

}  // namespace
}  // namespace slot::store
