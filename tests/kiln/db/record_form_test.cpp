/*
 * Tests the path from submitted form data to a saved record with its files: modifier keys are
 * resolved to plain values, Load takes values and uploads into a form, and Submit checks and
 * stores the files and writes the record. The fixture sets up a tags and a notes collection, and
 * its helpers list a record's storage folder. The main rule under test is that a failed submit
 * leaves that folder as it was, and that dropped files go only after the commit. Two plain tables
 * cover generated upload names and content type sniffing.
 */
#include "kiln/db/record_form.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/filesystem.h"
#include "kiln/db/mime.h"
#include "kiln/db/records.h"
#include "test_util.h"

namespace kiln::db {
namespace {

namespace json = boost::json;
using testing::DbTest;

constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\nrest-of-image";

// The id is built before the name is moved from, and opts runs last, so it can override what is
// set here.
Field formField(std::string name, FieldType type, std::function<void(Field&)> opts = {}) {
  Field f;
  f.id = "f_" + name;
  f.name = std::move(name);
  f.type = type;
  if (opts) opts(f);
  return f;
}

std::shared_ptr<const std::string> bytes(std::string_view s) { return std::make_shared<const std::string>(s); }

// Names the file through UploadName, so two uploads of the same client name differ. The shared
// pointer goes in along with the bytes it owns.
NewFile upload(std::string_view clientName, std::shared_ptr<const std::string> data) {
  return NewFile{UploadName(clientName), std::string(clientName), *data, data};
}

class RecordFormTest : public DbTest {
 protected:
  // The tags collection is saved first because the relation field in notes needs its id. Both are
  // read back after saving, and the tests build their records on those loaded definitions.
  void SetUp() override {
    DbTest::SetUp();
    Collection tags = Collection::NewBase("tags");
    ASSERT_FALSE(SaveCollection(db_, tags));
    tags_ = *FindCollectionByNameOrId(db_, "tags");
    for (int i = 0; i < 3; ++i) {
      Record t(tags_);
      ASSERT_FALSE(SaveRecord(db_, t));
      tagIds_.push_back(t.Id());
    }
    Collection notes = Collection::NewBase("notes");
    notes.fields.push_back(formField("title", FieldType::kText, [](Field& f) { f.required = true; }));
    notes.fields.push_back(formField("count", FieldType::kNumber));
    notes.fields.push_back(formField("labels", FieldType::kSelect, [](Field& f) {
      f.values = {"a", "b", "c"};
      f.maxSelect = 3;
    }));
    notes.fields.push_back(formField("kind", FieldType::kSelect, [](Field& f) {
      f.values = {"x", "y"};
      f.maxSelect = 1;
    }));
    notes.fields.push_back(formField("tags", FieldType::kRelation, [&](Field& f) {
      f.collectionId = tags_->id;
      f.maxSelect = 5;
    }));
    notes.fields.push_back(formField("docs", FieldType::kFile, [](Field& f) {
      f.maxSelect = 3;
      f.maxSize = 64;
    }));
    notes.fields.push_back(formField("cover", FieldType::kFile, [](Field& f) {
      f.maxSelect = 1;
      f.mimeTypes = {"image/png", "image/jpeg"};
    }));
    ASSERT_FALSE(SaveCollection(db_, notes));
    notes_ = *FindCollectionByNameOrId(db_, "notes");
  }

  // A stored note with two documents in storage.
  Record storedNote() {
    Record r(notes_);
    RecordUpsert form(r);
    // The names in docs are the stored names, and each matches a NewFile by its first member; a
    // name that is neither stored nor uploaded would be dropped by Load.
    EXPECT_FALSE(form.Load(json::object{{"title", "t"}, {"docs", json::array{"one_aaaaaaaaaa.txt", "two_bbbbbbbbbb.txt"}}},
                           {NewFile{"one_aaaaaaaaaa.txt", "one.txt", "1", nullptr},
                            NewFile{"two_bbbbbbbbbb.txt", "two.txt", "2", nullptr}}));
    Error err = form.Submit(db_, Context::Background());
    EXPECT_FALSE(err) << err.Text();
    return form.Saved();
  }

  std::set<std::string> folderFiles(const Record& r) {
    std::set<std::string> out;
    const auto dir = db_.StorageRoot() / notes_->id / r.Id();
    std::error_code ec;
    // With an error code passed in, a missing folder gives an empty range instead of throwing, so
    // no folder and an empty folder both return an empty set.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
    return out;
  }

  bool folderExists(const Record& r) { return std::filesystem::exists(db_.StorageRoot() / notes_->id / r.Id()); }

  CollectionPtr tags_, notes_;
  std::vector<std::string> tagIds_;
};

class Modifiers : public RecordFormTest {};

TEST_F(Modifiers, Table) {
  Record current(notes_);
  ASSERT_TRUE(current.Set("count", Value(10)).ok());
  ASSERT_TRUE(current.Set("labels", Value(std::vector<std::string>{"a", "b"})).ok());
  ASSERT_TRUE(current.Set("kind", Value("x")).ok());
  ASSERT_TRUE(current.Set("tags", Value(std::vector<std::string>{tagIds_[0]})).ok());
  ASSERT_TRUE(current.Set("docs", Value(std::vector<std::string>{"d1.txt", "d2.txt"})).ok());
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string t0 = tagIds_[0], t1 = tagIds_[1], t2 = tagIds_[2];
  // With count at 10, count+ 5 gives 15, but a plain count of 1 in the same input takes over as
  // the base, so count+ 2 gives 3. With labels at [a, b], all three modifiers together give [c, a,
  // b, c] and then, with b removed, [c, a, c]; the repeated c stays at this stage.
  const Case cases[] = {
      {"number added", R"({"count+": 5})", R"({"count": 15.0})"},
      {"number subtracted, text operand", R"({"count-": "2.5"})", R"({"count": 7.5})"},
      {"number on a plain base", R"({"count": 1, "count+": 2})", R"({"count": 3.0})"},
      {"number prepend means nothing", R"({"+count": 4})", R"({})"},
      {"select appended", R"({"labels+": "c"})", R"({"labels": ["a","b","c"]})"},
      {"select prepended", R"({"+labels": ["c"]})", R"({"labels": ["c","a","b"]})"},
      {"select removed", R"({"labels-": ["a","z"]})", R"({"labels": ["b"]})"},
      {"select all three", R"({"+labels": "c", "labels+": "c", "labels-": "b"})", R"({"labels": ["c","a","c"]})"},
      {"relation appended", R"({"tags+": [")" + t1 + R"(", ")" + t2 + R"("]})",
       R"({"tags": [")" + t0 + R"(", ")" + t1 + R"(", ")" + t2 + R"("]})"},
      {"relation removed from a plain base", R"({"tags": [")" + t1 + R"(", ")" + t2 + R"("], "tags-": ")" + t1 + R"("})",
       R"({"tags": [")" + t2 + R"("]})"},
      {"files removed by name", R"({"docs-": "d1.txt"})", R"({"docs": ["d2.txt"]})"},
      {"single select: an added value replaces", R"({"kind+": "y"})", R"({"kind": "y"})"},
      {"single select: removal clears a named value", R"({"kind-": "x"})", R"({"kind": ""})"},
      {"single select: removal of another keeps it", R"({"kind-": "y"})", R"({"kind": "x"})"},
      {"unknown keys and spellings ignored", R"({"nope": 1, "+nope": 2, "nope-": 3, "+": 4, "-": 5, "title": "t"})",
       R"({"title": "t"})"},
      {"text modifiers are no fields", R"({"title+": "x"})", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object got = ResolveModifiers(current, json::parse(c.in).as_object());
    // Boost.JSON does not treat a double and an integer as equal, hence 15.0 and not 15 in the
    // expected text.
    EXPECT_EQ(json::value(got), json::parse(c.want)) << json::serialize(got);
  }
}

TEST_F(RecordFormTest, LoadKeepsOnlyKnownFilesAndTheId) {
  Record stored = storedNote();
  const std::string id = stored.Id();
  auto png = bytes(kPNG);
  NewFile added = upload("new.png", png);
  RecordUpsert form(stored);
  // Of the four docs names, the stored one is kept once, elsewhere.txt is dropped as neither
  // stored nor uploaded, and the new upload is kept. The submitted id is ignored, and the repeated
  // label is merged.
  ASSERT_FALSE(form.Load(json::object{{"id", "otherid00000000"},
                                      {"docs", json::array{"two_bbbbbbbbbb.txt", "elsewhere.txt", added.name,
                                                           "two_bbbbbbbbbb.txt"}},
                                      {"labels", json::array{"a", "a", "b"}}},
                         {added, upload("unnamed.png", png)}));
  EXPECT_EQ(form.Prepared().Id(), id);
  EXPECT_EQ(PrintedForm(form.Prepared().Get("docs")), "[two_bbbbbbbbbb.txt " + added.name + "]");
  EXPECT_EQ(PrintedForm(form.Prepared().Get("labels")), "[a b]");
  ASSERT_FALSE(form.Submit(db_, Context::Background()));
  // The unnamed upload was never written; the dropped document went after the commit.
  EXPECT_EQ(folderFiles(stored), (std::set<std::string>{"two_bbbbbbbbbb.txt", added.name}));
}

TEST_F(RecordFormTest, FileChecks) {
  struct Case {
    const char* name;
    std::string field;
    std::string clientName;
    std::string data;
    bool saved;
  };
  const Case cases[] = {
      {"png bytes named .txt pass as an image", "cover", "x.txt", std::string(kPNG), true},
      {"text bytes named .png are refused", "cover", "x.png", "just text", false},
      {"at the size limit", "docs", "a.txt", std::string(64, 'a'), true},
      {"over the size limit", "docs", "a.txt", std::string(65, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Braces are needed: with parentheses this line would declare a function taking a Record named
    // notes_.
    RecordUpsert form{Record(notes_)};
    NewFile f = upload(c.clientName, bytes(c.data));
    ASSERT_FALSE(form.Load(json::object{{"title", "t"}, {c.field, json::array{f.name}}}, {f}));
    // Taken before Submit, so the record's id, and with it the folder path, is known even when the
    // submit fails.
    const Record prepared = form.Prepared();
    Error err = form.Submit(db_, Context::Background());
    EXPECT_EQ(!err, c.saved) << err.Text();
    // A refused file must not leave so much as an empty folder. For docs, 64 bytes are within the
    // limit and 65 are over it.
    EXPECT_EQ(folderExists(prepared), c.saved);
    if (c.saved) {
      EXPECT_EQ(folderFiles(prepared), (std::set<std::string>{f.name}));
    }
  }
}

// The cases make Submit fail at validation, in the caller's check or at the database write, and in
// each the storage folder must end as it began.
TEST_F(RecordFormTest, NothingHalfWritten) {
  auto data = bytes("payload");
  struct Case {
    const char* name;
    bool existing;
    json::object extra;
    RecordUpsert::Check check;
    // A trigger makes the record's own write fail, after the uploads.
    bool injectWriteFailure = false;
  };
  const Case cases[] = {
      {"new record refused by validation after its upload", false, json::object{{"title", ""}}, {}},
      {"stored record refused by validation after its upload", true, json::object{{"title", ""}}, {}},
      {"stored record, relation to a missing record", true, json::object{{"tags", json::array{"missing00000000"}}}, {}},
      {"new record, refused by the check", false, json::object{{"title", "t"}},
       [](const Db&, const Record&) { return Error::New("refused"); }},
      {"new record, failed write", false, json::object{{"title", "t"}}, {}, true},
      {"stored record, failed write", true, json::object{{"title", "t"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run while writes still work, so the triggers are created later and dropped before the
    // next case.
    Record base = c.existing ? storedNote() : Record(notes_);
    const std::set<std::string> before = c.existing ? folderFiles(base) : std::set<std::string>{};
    RecordUpsert form(base);
    NewFile f = upload("n.txt", data);
    json::object in = c.extra;
    // The documents are replaced, so a commit would also delete the old ones.
    in["docs"] = json::array{f.name};
    ASSERT_FALSE(form.Load(in, {f}));
    const Record prepared = form.Prepared();
    if (c.injectWriteFailure) {
      // Both operations get a trigger, as a new record is inserted and a stored one updated.
      for (std::string_view op : {"INSERT", "UPDATE"}) {
        ASSERT_FALSE(db_.NewQuery("CREATE TRIGGER notes_fail_" + std::string(op) + " BEFORE " + std::string(op) +
                                  " ON notes BEGIN SELECT RAISE(ABORT, 'injected'); END")
                         .Execute()
                         .error());
      }
    }
    EXPECT_TRUE(form.Submit(db_, Context::Background(), c.check));
    if (c.injectWriteFailure) {
      ASSERT_FALSE(db_.NewQuery("DROP TRIGGER notes_fail_INSERT").Execute().error());
      ASSERT_FALSE(db_.NewQuery("DROP TRIGGER notes_fail_UPDATE").Execute().error());
    }
    // For a stored note this means that both old documents are still there and the new upload is
    // gone; for a new record, before is empty.
    EXPECT_EQ(folderFiles(prepared), before);
    if (!c.existing) {
      EXPECT_FALSE(folderExists(prepared));
    }
  }
}

TEST_F(RecordFormTest, RemovedFilesGoOnlyAfterTheCommit) {
  Record stored = storedNote();
  RecordUpsert form(stored);
  ASSERT_FALSE(form.Load(json::object{{"docs", json::array{"two_bbbbbbbbbb.txt"}}}, {}));
  std::set<std::string> seenInside;
  // The check runs after the form is prepared but before the commit, so it sees one_aaaaaaaaaa.txt
  // still on disk though the record no longer lists it.
  ASSERT_FALSE(form.Submit(db_, Context::Background(), [&](const Db&, const Record&) {
    seenInside = folderFiles(stored);
    return Error{};
  }));
  EXPECT_EQ(seenInside, (std::set<std::string>{"one_aaaaaaaaaa.txt", "two_bbbbbbbbbb.txt"}));
  EXPECT_EQ(folderFiles(stored), (std::set<std::string>{"two_bbbbbbbbbb.txt"}));
  auto reread = FindRecordById(db_, notes_, stored.Id());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(PrintedForm(reread->Get("docs")), "[two_bbbbbbbbbb.txt]");
}

TEST(UploadNames, Table) {
  struct Case {
    std::string in;
    std::string base;  // what comes before "_<10 random>"
    std::string ext;   // after the last ".", empty for none
  };
  // Both slash and backslash end a directory part, dots inside the base are removed, and the base
  // and extension are cut at 100 and 10 characters. The literal with \x7f is split because the
  // escape would otherwise take in the following b as a hex digit.
  const Case cases[] = {
      {"../../evil", "evil", ""},
      {"..\\evil.exe", "evil", "exe"},
      {"/etc/passwd", "passwd", ""},
      {"C:\\Windows\\win.ini", "win", "ini"},
      {"CON.txt", "CON", "txt"},
      {std::string(300, 'a') + ".png", std::string(100, 'a'), "png"},
      {"a\x01\x1f\x7f" "b\n.t\rxt", "ab", "txt"},
      {".bashrc", "file", "bashrc"},
      {"...", "file", ""},
      {"photo.JPEG", "photo", "jpeg"},
      {"x.verylongextension1", "x", "verylongex"},
      {"名前.pdf", "file", "pdf"},
      {"a.b.c", "ab", "c"},
      {"", "file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = UploadName(c.in);
    // CON.txt passes here because the random suffix makes the part before the dot something other
    // than the reserved name.
    EXPECT_FALSE(ValidateStorageSegment(got)) << got;
    const std::string want_tail = c.ext.empty() ? "" : "." + c.ext;
    // The 11 is the underscore and ten random characters: photo.JPEG gives 5 + 11 + 5 = 21
    // characters, ending in .jpeg.
    ASSERT_EQ(got.size(), c.base.size() + 11 + want_tail.size()) << got;
    EXPECT_EQ(got.substr(0, c.base.size() + 1), c.base + "_");
    for (char ch : got.substr(c.base.size() + 1, 10)) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'));
    EXPECT_EQ(got.substr(c.base.size() + 11), want_tail);
  }
  EXPECT_NE(UploadName("a.txt"), UploadName("a.txt"));
}

TEST(SniffContentType, Table) {
  struct Case {
    std::string data;
    std::string want;
  };
  // The WEBP sample contains NUL bytes, so its full length of 16 is given. SVG markup is reported
  // as plain text, not as an image.
  const Case cases[] = {
      {std::string(kPNG), "image/png"},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"%PDF-1.7", "application/pdf"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SniffContentType(c.data), c.want);
  }
  EXPECT_TRUE(ContentTypeAllowed("text/plain; charset=utf-8", {"Text/Plain"}));
  EXPECT_FALSE(ContentTypeAllowed("text/html; charset=utf-8", {"text/plain"}));
}

}  // namespace
}  // namespace kiln::db
