/*
 * Runs the owner-file helpers against real files in a temporary directory that each filesystem
 * test makes for itself. ReadRegularFile is driven by a table pairing a path and an optional size
 * limit with the expected fault, ProtectOwnerOnly is checked through the file mode it leaves
 * behind, and the UTF-8 path conversion by a round trip. The link and mode cases are compiled only
 * where _WIN32 is not defined.
 */
#include "ssoconfig/owner_file.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace slot::ssoconfig {
namespace {

using testing::TempDir;

TEST(ReadRegularFile, Faults) {
  TempDir dir;
  // Ten bytes, so a limit of 10 still reads the file and 9 gives kTooLarge.
  const auto file = dir.Write("plain.txt", "0123456789");
  std::filesystem::create_directory(dir / "sub");
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::optional<std::uint64_t> limit;
    std::optional<FileFault> want;  // none: read
  };
  std::vector<Case> cases = {
      {"plain", file, std::nullopt, std::nullopt},
      {"at the limit", file, 10, std::nullopt},
      {"over the limit", file, 9, FileFault::kTooLarge},
      {"missing", dir / "none.txt", std::nullopt, FileFault::kMissing},
      {"directory", dir / "sub", std::nullopt, FileFault::kNotRegular},
  };
#ifndef _WIN32
  std::filesystem::create_symlink(file, dir / "link.txt");
  std::filesystem::create_symlink(dir / "none.txt", dir / "dangling.txt");
  cases.push_back({"link", dir / "link.txt", std::nullopt, FileFault::kNotRegular});
  // Nothing exists at the target, yet the fault is kNotRegular and not kMissing: the link itself
  // is judged.
  cases.push_back({"dangling link", dir / "dangling.txt", std::nullopt, FileFault::kNotRegular});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiln::Result<std::string> got = ReadRegularFile(c.path, c.limit);
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, "0123456789");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(FaultOf(got.error()), c.want) << got.error().Text();
    }
  }
}

#ifndef _WIN32
TEST(ProtectOwnerOnly, SetsModeAndRefusesLinks) {
  TempDir dir;
  const auto file = dir.Write("f.json", "{}");
  // Set outright, so the umask cannot alter the starting mode.
  std::filesystem::permissions(file, std::filesystem::perms(0666));
  std::filesystem::create_symlink(file, dir / "link.json");

  kiln::Error err = ProtectOwnerOnly(dir / "link.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(testing::ModeOf(file), 0666u) << "a link's target is never changed";

  ASSERT_FALSE(ProtectOwnerOnly(file));
  EXPECT_EQ(testing::ModeOf(file), 0600u);

  err = ProtectOwnerOnly(dir / "none.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("chmod ", 0), 0u) << err.Text();
}
#endif

TEST(PathText, RoundTripsUTF8) {
  const std::string text = "配置/slot.env";
  EXPECT_EQ(PathToUTF8(PathFromUTF8(text)), text);
}

}  // namespace
}  // namespace slot::ssoconfig
