#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "config/internal.h"
#include "testing/temp_dir.h"

namespace slot::config {
namespace {

using testing::TempDir;

TEST(ApplyFile, Table) {
  using Vars = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string name;
    std::string content;
    Vars before;  // environment before the file is applied
    std::string wantErr;
    Vars want;  // expected values afterwards (nullopt: absent)
  };
  const Case cases[] = {
      {"key and value trimmed", "  A  =  b c  \n", {}, "", {{"A", "b c"}}},
      {"further = kept, quotes kept",
       "A=\"x=y\"\nB='z'\n",
       {},
       "",
       {{"A", "\"x=y\""}, {"B", "'z'"}}},
      {"empty value", "A=\n", {}, "", {{"A", ""}}},
      {"CRLF lines", "A=1\r\nB=2\r\n", {}, "", {{"A", "1"}, {"B", "2"}}},
      {"last line without line break", "A=1\nB=2", {}, "", {{"A", "1"}, {"B", "2"}}},
      {"comments and blanks skipped",
       "# A=1\n   # B=2\n  \t \n\nC=3\n",
       {},
       "",
       {{"A", std::nullopt}, {"B", std::nullopt}, {"C", "3"}}},
      {"environment value kept", "A=file\n", {{"A", "env"}}, "", {{"A", "env"}}},
      {"empty environment value kept", "A=file\n", {{"A", ""}}, "", {{"A", ""}}},
      {"a repeated key keeps its first value", "A=1\nA=2\n", {}, "", {{"A", "1"}}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "A=1\n",
       {},
       "",
       {{"A", "1"}}},
      {"empty key passed over", "=x\nA=1\n", {}, "", {{"", std::nullopt}, {"A", "1"}}},
      {"line without =, counted after comments",
       "# one\n\nBAD\nA=1\n",
       {},
       "配置第3行格式无效",
       {{"A", std::nullopt}}},
      {"earlier lines stay applied", "A=1\nB\n", {}, "配置第2行格式无效", {{"A", "1"}}},
      {"longest line",
       "A=" + std::string(65533, 'v') + "\nB=1\n",
       {},
       "",
       {{"A", std::string(65533, 'v')}, {"B", "1"}}},
      {"longest CRLF line",
       "A=" + std::string(65532, 'v') + "\r\n",
       {},
       "",
       {{"A", std::string(65532, 'v')}}},
      {"longest last line without break",
       "A=" + std::string(65533, 'v'),
       {},
       "",
       {{"A", std::string(65533, 'v')}}},
      {"line too long",
       "X=1\nA=" + std::string(65534, 'v') + "\nB=1\n",
       {},
       "配置第2行过长",
       {{"X", "1"}, {"A", std::nullopt}, {"B", std::nullopt}}},
      {"last line too long",
       "A=" + std::string(65534, 'v'),
       {},
       "配置第1行过长",
       {{"A", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.Write("slot.env", c.content);
    kiln::MemoryEnv vars;
    for (const auto& [k, v] : c.before) {
      if (v) {
        ASSERT_FALSE(vars.Set(k, *v));
      }
    }
    kiln::Error err = applyFile(path, vars);
    EXPECT_EQ(err.Text(), c.wantErr);
    for (const auto& [k, v] : c.want) EXPECT_EQ(vars.Lookup(k), v) << k;
  }
}

TEST(ApplyFile, UnreadableFile) {
  TempDir dir;
  kiln::MemoryEnv vars;
  kiln::Error err = applyFile(dir / "missing.env", vars);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("读取配置文件: ", 0), 0u) << err.Text();

  std::filesystem::create_directory(dir / "dir.env");
  err = applyFile(dir / "dir.env", vars);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("读取配置文件: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace slot::config
