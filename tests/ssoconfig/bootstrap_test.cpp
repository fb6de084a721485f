/*
 * Tests Apply, which reads a bootstrap JSON file from a directory and puts its settings into an
 * environment. Each case builds a temporary directory and an in-memory environment, so the
 * process's own variables stay untouched. Content, the kind and size of the file, and its
 * permission bits are tested separately. Besides the result or error text, the tests look at the
 * variable afterwards, because a refusal must leave it as it was.
 */
#include "ssoconfig/bootstrap.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

#include "testing/temp_dir.h"

namespace slot::ssoconfig {
namespace {

using testing::TempDir;

// Passed to Apply as the list of permitted keys; one key outside it makes Apply refuse the file,
// even beside a permitted one.
constexpr std::array<std::string_view, 1> kAllowed{kServiceTokenKey};
const std::string kToken = "sso-token-0123456789abcdefghijklmnopqrstuv";

// Inserts the settings as raw JSON text, so rows can pass wrong types or an empty object.
std::string bootstrapJSON(std::string_view settings) {
  return R"({"version":1,"settings":)" + std::string(settings) + "}";
}

TEST(SSOBootstrap, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> file;       // content of sso-bootstrap.json; none: no file
    std::optional<std::string> envBefore;  // SLOT_SSO_SERVICE_TOKEN before Apply
    std::string wantErr;                   // empty: success
    std::optional<std::string> wantEnv;    // SLOT_SSO_SERVICE_TOKEN after Apply
    // Compared on success alone, so refused rows may leave it out. It is false when there was no
    // file.
    bool wantApplied = false;
  };
  const std::string tokenSetting = R"({"SLOT_SSO_SERVICE_TOKEN":")" + kToken + R"("})";
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, "", std::nullopt, false},
      {"no file keeps env", std::nullopt, "x", "", "x", false},
      {"applied", bootstrapJSON(tokenSetting), std::nullopt, "", kToken, true},
      {"equal env accepted", bootstrapJSON(tokenSetting), kToken, "", kToken, true},
      {"empty env replaced", bootstrapJSON(tokenSetting), "", "", kToken, true},
      {"conflict", bootstrapJSON(tokenSetting), "other",
       "SSO configuration conflict for SLOT_SSO_SERVICE_TOKEN; existing value preserved", "other"},
      {"short token accepted here", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":"t"})"),
       std::nullopt, "", "t", true},
      {"version 2", R"({"version":2,"settings":)" + tokenSetting + "}", std::nullopt,
       "invalid SSO bootstrap version or settings"},
      {"version missing", R"({"settings":)" + tokenSetting + "}", std::nullopt,
       "invalid SSO bootstrap version or settings"},
      {"settings empty", bootstrapJSON("{}"), std::nullopt,
       "invalid SSO bootstrap version or settings"},
      {"settings missing", R"({"version":1})", std::nullopt,
       "invalid SSO bootstrap version or settings"},
      {"settings null", R"({"version":1,"settings":null})", std::nullopt,
       "invalid SSO bootstrap version or settings"},
      {"key not allowed", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":"t","OTHER":"x"})"),
       std::nullopt, "invalid SSO bootstrap setting"},
      {"blank value", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":"  \t"})"), std::nullopt,
       "invalid SSO bootstrap setting"},
      {"surrounding blanks", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":" tok "})"), std::nullopt,
       "invalid SSO bootstrap setting"},
      {"line break inside", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":"a\nb"})"), std::nullopt,
       "invalid SSO bootstrap setting"},
      {"carriage return inside", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":"a\rb"})"),
       std::nullopt, "invalid SSO bootstrap setting"},
      {"NUL inside", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":"a\u0000b"})"), std::nullopt,
       "invalid SSO bootstrap setting"},
      {"value not a text", bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":5})"), std::nullopt,
       "invalid SSO configuration JSON"},
      {"unknown member", R"({"version":1,"settings":)" + tokenSetting + R"(,"extra":true})",
       std::nullopt, "invalid SSO configuration JSON"},
      {"version as fraction", R"({"version":1.0,"settings":)" + tokenSetting + "}", std::nullopt,
       "invalid SSO configuration JSON"},
      {"version as text", R"({"version":"1","settings":)" + tokenSetting + "}", std::nullopt,
       "invalid SSO configuration JSON"},
      {"not an object", "[]", std::nullopt, "invalid SSO configuration JSON"},
      {"empty file", "", std::nullopt, "invalid SSO configuration JSON"},
      {"second value", bootstrapJSON(tokenSetting) + " {}", std::nullopt,
       "invalid trailing SSO configuration data"},
      {"trailing white space", bootstrapJSON(tokenSetting) + " \r\n\t", std::nullopt, "", kToken,
       true},
      {"byte-order mark", "\xEF\xBB\xBF" + bootstrapJSON(tokenSetting), std::nullopt, "", kToken,
       true},
      {"member names without regard to case", R"({"VERSION":1,"Settings":)" + tokenSetting + "}",
       std::nullopt, "", kToken, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // No file and an empty file differ: the first succeeds with false, the second is refused as
    // invalid JSON.
    if (c.file) dir.Write(kBootstrapFileName, *c.file);
    kiln::MemoryEnv env;
    // Set is skipped for none, so that an unset variable and an empty one remain separate cases.
    if (c.envBefore) {
      ASSERT_FALSE(env.Set(kServiceTokenKey, *c.envBefore));
    }
    kiln::Result<bool> applied = Apply(env, dir.path(), kAllowed);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(applied.ok()) << applied.error().Text();
      EXPECT_EQ(*applied, c.wantApplied);
    } else {
      // Must hold before error() is read on the next line.
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error().Text(), c.wantErr);
    }
    // Runs for both outcomes. In the conflict row it proves that "other" is still there, and in
    // the remaining refused rows that the variable was not created.
    EXPECT_EQ(env.Lookup(kServiceTokenKey), c.wantEnv);
  }
}

// Pads a valid file with trailing white space to exactly `size` bytes.
std::string paddedTo(std::size_t size) {
  std::string text = bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":")" + kToken + R"("})");
  // Grows the text with blanks, which are allowed after the value, so size alone decides the
  // outcome. A size below the length of the JSON would cut it instead.
  text.resize(size, ' ');
  return text;
}

TEST(SSOBootstrap, FileShapes) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string wantErr;
  };
  const std::string valid = bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":")" + kToken + R"("})");
  // The limit is inclusive: 65536 bytes pass and 65537 do not. A link is refused even when its
  // target is valid, and a dangling one is an error rather than being taken for a missing file,
  // which would succeed.
  const Case cases[] = {
      {"65536 bytes", [](const TempDir& d) { d.Write(kBootstrapFileName, paddedTo(65536)); }, ""},
      {"65537 bytes", [](const TempDir& d) { d.Write(kBootstrapFileName, paddedTo(65537)); },
       "SSO configuration is too large"},
      {"directory",
       [](const TempDir& d) { std::filesystem::create_directory(d / kBootstrapFileName); },
       "SSO configuration must be a regular file"},
#ifndef _WIN32
      {"link to a valid file",
       [&](const TempDir& d) {
         // Write returns the path of the file it made, which becomes the link's target. Only the
         // link carries the name Apply looks for.
         std::filesystem::create_symlink(d.Write("real.json", valid), d / kBootstrapFileName);
       },
       "SSO configuration must be a regular file"},
      {"dangling link",
       [](const TempDir& d) {
         // Creating a link does not require its target to exist.
         std::filesystem::create_symlink(d / "nowhere.json", d / kBootstrapFileName);
       },
       "SSO configuration must be a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    kiln::MemoryEnv env;
    kiln::Result<bool> applied = Apply(env, dir.path(), kAllowed);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(applied.ok()) << applied.error().Text();
      EXPECT_EQ(env.Lookup(kServiceTokenKey), kToken);
    } else {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error().Text(), c.wantErr);
      // A file refused for its shape must not have set the variable.
      EXPECT_EQ(env.Lookup(kServiceTokenKey), std::nullopt);
    }
  }
}

#ifndef _WIN32
// Checks that Apply narrows the file's mode to 0600 on success and leaves it alone on refusal.
// Left out on Windows, which lacks these POSIX permission bits.
TEST(SSOBootstrap, RestrictedToOwnerOnlyWhenApplied) {
  TempDir dir;
  const auto path = dir.Write(kBootstrapFileName,
                              bootstrapJSON(R"({"SLOT_SSO_SERVICE_TOKEN":")" + kToken + R"("})"));
  // Starts from a mode open to group and others, so that a change is visible whatever mode the
  // file was created with.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  // A differing value forces the conflict, so Apply refuses a file that is itself valid.
  kiln::MemoryEnv env{{std::string(kServiceTokenKey), "different"}};
  ASSERT_FALSE(Apply(env, dir.path(), kAllowed).ok());
  EXPECT_EQ(testing::ModeOf(path), 0644u) << "a refused file keeps its mode";

  kiln::MemoryEnv clean;
  ASSERT_TRUE(Apply(clean, dir.path(), kAllowed).ok());
  EXPECT_EQ(testing::ModeOf(path), 0600u);

  // Every start restricts it again.
  std::filesystem::permissions(path, std::filesystem::perms(0664));
  // The environment already holds the token from the first run, so this goes through the
  // equal-value case and must still restrict the file.
  ASSERT_TRUE(Apply(clean, dir.path(), kAllowed).ok());
  EXPECT_EQ(testing::ModeOf(path), 0600u);
}
#endif

}  // namespace
}  // namespace slot::ssoconfig
