/*
 * Tests the rule for a valid spa token and how ApplySPA reconciles the token in spa-service.json
 * with the one in the environment. The file may be absent, in which case a non-empty token in the
 * environment is still checked. When both exist they have to be equal, and an empty variable
 * counts as not set. A refusal leaves the environment and the file's mode as they were; a
 * successful run narrows the file's permissions to its owner.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "config/config.h"
#include "config/internal.h"
#include "testing/temp_dir.h"

namespace slot::config {
namespace {

using testing::TempDir;

// The version is inserted as raw JSON, so a caller can pass "1.0" or a quoted "1" to get the wrong
// type. The token is not escaped and must contain no quotes or backslashes.
std::string spaJSON(std::string_view token, std::string_view version = "1") {
  return R"({"version":)" + std::string(version) + R"(,"service_token":")" + std::string(token) +
         R"("})";
}

TEST(ValidSPAToken, Table) {
  struct Case {
    std::string token;
    bool want;
  };
  // The length must be 32 to 256 bytes, both ends included. The rows with a blank or control
  // character stay within that range, so the character alone decides. The zero byte is added as a
  // one-byte string because a plain literal would end there.
  const Case cases[] = {
      {std::string(31, 'a'), false},
      {std::string(32, 'a'), true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      // Bytes count, not characters: 31 characters in 32 bytes pass.
      {"\u00e9" + std::string(30, 'a'), true},
      {std::string(31, 'a') + " ", false},
      {std::string(31, 'a') + "\t", false},
      {std::string(20, 'a') + "\r" + std::string(20, 'a'), false},
      {std::string(20, 'a') + "\n" + std::string(20, 'a'), false},
      {std::string(20, 'a') + std::string(1, '\0') + std::string(20, 'a'), false},
  };
  for (const Case& c : cases) {
    // Traces the length rather than the token, as some tokens hold control characters.
    SCOPED_TRACE(c.token.size());
    EXPECT_EQ(validSPAToken(c.token), c.want);
  }
}

TEST(ApplySPA, Table) {
  const std::string token(40, 't');
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;  // writes spa-service.json or not
    // Without a value the variable is not set at all, which is distinct from being set to an empty
    // string.
    std::optional<std::string> envBefore;
    std::string wantErr;
    std::optional<std::string> wantEnv;
  };
  // Captures the content by copy, because the returned function runs later, when the parameter no
  // longer exists.
  auto file = [](std::string content) {
    return [content](const TempDir& d) { d.Write(kSPAFileName, content); };
  };
  auto none = [](const TempDir&) {};
  // Two texts separate two stages: this one for a file that cannot be read or decoded, such as a
  // link, an oversized file or a member of the wrong type, and the next for decoded content whose
  // version or token is not acceptable.
  const std::string cannotRead = "cannot read SPA service configuration";
  const std::string invalidFile = "invalid SPA service configuration";
  const Case cases[] = {
      {"no file, no env", none, std::nullopt, "", std::nullopt},
      {"no file, empty env", none, "", "", ""},
      {"no file, valid env kept", none, token, "", token},
      {"no file, 31-byte env", none, std::string(31, 'x'), "invalid SPA service credential",
       std::string(31, 'x')},
      {"no file, env with surrounding blank", none, " " + token, "invalid SPA service credential",
       " " + token},
      {"file sets env", file(spaJSON(token)), std::nullopt, "", token},
      {"file with 256-byte token", file(spaJSON(std::string(256, 'z'))), std::nullopt, "",
       std::string(256, 'z')},
      {"file with 257-byte token", file(spaJSON(std::string(257, 'z'))), std::nullopt, invalidFile,
       std::nullopt},
      {"file token not trimmed", file(spaJSON(token + " ")), std::nullopt, invalidFile,
       std::nullopt},
      {"file version 2", file(spaJSON(token, "2")), std::nullopt, invalidFile, std::nullopt},
      {"file version missing", file(R"({"service_token":")" + token + R"("})"), std::nullopt,
       invalidFile, std::nullopt},
      {"equal env accepted", file(spaJSON(token)), token, "", token},
      {"empty env replaced", file(spaJSON(token)), "", "", token},
      {"conflict", file(spaJSON(token)), std::string(40, 'o'),
       "SPA service configuration conflict; existing credential preserved", std::string(40, 'o')},
      {"version as text", file(spaJSON(token, R"("1")")), std::nullopt, cannotRead, std::nullopt},
      {"version as fraction", file(spaJSON(token, "1.0")), std::nullopt, cannotRead, std::nullopt},
      {"unknown member", file(R"({"version":1,"service_token":")" + token + R"(","x":0})"),
       std::nullopt, cannotRead, std::nullopt},
      {"second value", file(spaJSON(token) + "{}"), std::nullopt, cannotRead, std::nullopt},
      {"not JSON", file("version=1"), std::nullopt, cannotRead, std::nullopt},
      {"member names without regard to case",
       file(R"({"Version":1,"SERVICE_TOKEN":")" + token + R"("})"), std::nullopt, "", token},
      {"byte-order mark", file("\xEF\xBB\xBF" + spaJSON(token)), std::nullopt, "", token},
      {"65536 bytes", file([&] {
         auto s = spaJSON(token);
         // Pads with line feeds, which JSON allows after a value, so the file has exactly the
         // largest permitted size and still decodes.
         s.resize(65536, '\n');
         return s;
       }()),
       std::nullopt, "", token},
      {"65537 bytes", file([&] {
         auto s = spaJSON(token);
         // One byte more and still valid JSON, so the size is the only reason for the refusal.
         s.resize(65537, '\n');
         return s;
       }()),
       std::nullopt, cannotRead, std::nullopt},
      {"directory", [](const TempDir& d) { std::filesystem::create_directory(d / kSPAFileName); },
       std::nullopt, cannotRead, std::nullopt},
#ifndef _WIN32
      {"link",
       [&](const TempDir& d) {
         // The target is a valid file, so being a link is what gets it refused.
         std::filesystem::create_symlink(d.Write("real.json", spaJSON(token)), d / kSPAFileName);
       },
       std::nullopt, cannotRead, std::nullopt},
      // A dangling link exists as a directory entry, so the file counts as present.
      {"dangling link with a bad env token",
       [](const TempDir& d) { std::filesystem::create_symlink(d / "gone.json", d / kSPAFileName); },
       "short", cannotRead, "short"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    kiln::MemoryEnv vars;
    if (c.envBefore) {
      ASSERT_FALSE(vars.Set(kSPAServiceTokenKey, *c.envBefore));
    }
    // Success gives an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(ApplySPA(vars, dir.path()).Text(), c.wantErr);
    // Checked after refusals as well: in those rows the expected value equals the one before the
    // call, so a failed run must not alter the variable.
    EXPECT_EQ(vars.Lookup(kSPAServiceTokenKey), c.wantEnv);
  }
}

#ifndef _WIN32
TEST(ApplySPA, RestrictsTheFileToItsOwner) {
  TempDir dir;
  const auto path = dir.Write(kSPAFileName, spaJSON(std::string(32, 'q')));
  // Set explicitly, so the starting mode does not depend on how the file was created.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  // Both tokens are 32 bytes and valid, so the refusal comes from the conflict. This run has to
  // come first, since the successful one below changes the mode.
  kiln::MemoryEnv conflicting{{std::string(kSPAServiceTokenKey), std::string(32, 'r')}};
  ASSERT_TRUE(ApplySPA(conflicting, dir.path()));
  EXPECT_EQ(testing::ModeOf(path), 0644u) << "a refused file keeps its mode";

  // A new environment without the token, so the same file is now accepted and its mode drops from
  // 0644 to 0600.
  kiln::MemoryEnv vars;
  ASSERT_FALSE(ApplySPA(vars, dir.path()));
  EXPECT_EQ(testing::ModeOf(path), 0600u);
}
#endif

}  // namespace
}  // namespace slot::config
