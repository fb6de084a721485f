/*
 * Checks which names may stand as one segment of a storage key, then drives a file store through
 * upload, existence check, read and prefix delete. The store keeps a key as a path below its root,
 * here inside a temporary directory. A returned error tests as true, so ASSERT_FALSE around a call
 * means that it succeeded.
 */
#include "kiln/db/filesystem.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kiln::db {
namespace {

TEST(ValidateStorageSegment, Table) {
  struct Case {
    std::string in;
    bool ok;
  };
  // A name of 255 bytes passes and one of 256 fails. The NUL case gives its length, 3, because a
  // bare literal would end at the NUL and test only "a".
  const Case cases[] = {
      {"photo_1.png", true}, {"房间.jpg", true}, {"a b.txt", true}, {".hidden", true}, {"COM10", true},
      {"console.txt", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
      {"a:b", false}, {"a*b", false}, {"a?b", false}, {"a\"b", false}, {"a<b", false}, {"a|b", false},
      {"CON", false}, {"con", false}, {"nul.txt", false}, {"COM1", false}, {"lpt9.log", false}, {"aux ", false},
      {"name.", false}, {"name ", false}, {std::string("a\0b", 3), false}, {"a\nb", false}, {"\x7f", false},
      {std::string(256, 'a'), false}, {std::string(255, 'a'), true}, {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(!ValidateStorageSegment(c.in), c.ok);
  }
}

TEST(Filesystem, UploadExistsReadDelete) {
  testing::TempDir dir;
  Filesystem fs(dir.path() / "storage");
  const std::string key = "pbc_rooms/abc123/房间_1.png";
  auto exists = fs.Exists(key);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  ASSERT_FALSE(fs.Upload("first", key));
  ASSERT_FALSE(fs.Upload("second", key));  // replaces
  EXPECT_TRUE(*fs.Exists(key));
  EXPECT_EQ(*fs.Read(key), "second");
  // No temporary files are left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "storage" / "pbc_rooms" / "abc123")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  for (std::string_view bad : {"pbc_rooms/abc123", "pbc_rooms/../x/y", "pbc_rooms/abc/CON", "a/b/c/d", "/a/b/c", "a//c"}) {
    SCOPED_TRACE(bad);
    // A malformed key is an error here, not a plain false as for a missing file.
    EXPECT_FALSE(fs.Exists(bad).ok());
    EXPECT_TRUE(fs.Upload("x", bad));
  }
  ASSERT_FALSE(fs.DeletePrefix("pbc_rooms/abc123"));
  EXPECT_FALSE(*fs.Exists(key));
  EXPECT_TRUE(fs.DeletePrefix("pbc_rooms/.."));
}

}  // namespace
}  // namespace kiln::db
