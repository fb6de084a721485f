/*
 * Writes small configuration files into a temporary directory, runs applyFile on them with an
 * in-memory environment, and checks three results: the variables afterwards, the error text and
 * the logged warnings. Each table row gets its own directory and environment, so no value carries
 * over from one row to the next. Lines take effect one at a time from the top, and a variable that
 * already exists wins over the file. The log sink is state shared by the whole process, so the
 * warning test swaps it in around a single call and puts the old one back.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/internal.h"
#include "kiln/core/log.h"
#include "testing/temp_dir.h"

namespace slot::config {
namespace {

using testing::TempDir;

// An existing variable blocks the file's value even when it is empty, and a repeated key keeps its
// first value by the same rule: after A=1 has been applied, A exists and A=2 changes nothing. A
// bad line stops the run without undoing the lines before it.
TEST(ApplyFile, Table) {
  using Vars = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string name;
    std::string content;
    Vars before;  // environment before the file is applied
    // Compared in full against the error's text; an empty string stands for success.
    std::string wantErr;
    Vars want;  // expected values afterwards (nullopt: absent)
  };
  // The long rows pin the line limit at 65535 bytes before the line feed. "A=" plus 65533 bytes is
  // 65535 and passes; with CRLF the carriage return counts too, so 65532 is the longest value
  // there. "A=" plus 65534 bytes is 65536 and is refused, whether or not a line break follows.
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
      // An entry without a value is left unset, which is a different starting point from an entry
      // holding an empty string.
      if (v) {
        ASSERT_FALSE(vars.Set(k, *v));
      }
    }
    kiln::Error err = applyFile(path, vars);
    EXPECT_EQ(err.Text(), c.wantErr);
    // Comparing optionals keeps an absent variable apart from an empty one, so the row expecting
    // "" for A fails if A was not set at all.
    for (const auto& [k, v] : c.want) EXPECT_EQ(vars.Lookup(k), v) << k;
  }
}

TEST(ApplyFile, UnreadableFile) {
  TempDir dir;
  kiln::MemoryEnv vars;
  kiln::Error err = applyFile(dir / "missing.env", vars);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("读取配置文件: ", 0), 0u) << err.Text();

  // A directory exists and may even open on some platforms, yet it has to give the same error
  // prefix as a missing file.
  std::filesystem::create_directory(dir / "dir.env");
  err = applyFile(dir / "dir.env", vars);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("读取配置文件: ", 0), 0u) << err.Text();
}

// A key the slot does not read is still put into the environment, and logged as a warning with
// its line number so that a misspelt key does not go unnoticed.
TEST(ApplyFile, UnknownKeysAreWarnedWithTheirLine) {
  struct Case {
    std::string name;
    std::string content;
    // The '@' stands for the file's path, which is not known until the temporary directory exists.
    std::vector<std::string> wantLines;  // the warnings, without date and time
  };
  const Case cases[] = {
      {"known keys only", "QEVA_BASE_URL=https://h\nSYNC_POLL_INTERVAL=1m\nhttps_proxy=http://p\n", {}},
      {"misspelt key",
       "# comment\nQEVA_BASE_URL=https://h\n\nSYNC_POLL_INTERVALL=1m\n",
       {"WARN configuration file holds an unknown setting key=SYNC_POLL_INTERVALL line=4 file=@"}},
      {"case matters", "sync_poll_interval=1m\n", {"WARN configuration file holds an unknown setting key=sync_poll_interval line=1 file=@"}},
      {"each unknown line", "A=1\nQEVA_CLIENT_ID=t\nB=2",
       {"WARN configuration file holds an unknown setting key=A line=1 file=@", "WARN configuration file holds an unknown setting key=B line=3 file=@"}},
      {"repeated known key", "QEVA_CLIENT_ID=a\nQEVA_CLIENT_ID=b\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.Write("slot.env", c.content);
    std::vector<std::string> lines;
    // The sink holds a reference to lines and copies each message, because a string_view need not
    // outlive the call.
    kiln::log::Sink old = kiln::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
    kiln::MemoryEnv vars;
    kiln::Error err = applyFile(path, vars);
    // Restored before the first assertion: a failing ASSERT returns from the test at once, and the
    // sink would then refer to a destroyed vector.
    kiln::log::SetSink(std::move(old));
    EXPECT_FALSE(err) << err.Text();
    // Has to stop the test on a mismatch, since the loop indexes both vectors with the same
    // counter.
    ASSERT_EQ(lines.size(), c.wantLines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string want = c.wantLines[i];
      want.replace(want.find('@'), 1, path.string());
      // The date and time come first: "2006/01/02 15:04:05 ".
      EXPECT_EQ(lines[i].substr(20), want);
    }
    // An unknown key still takes effect: the row with A=1 must find it set, and the other rows
    // must find A absent.
    EXPECT_EQ(vars.Lookup("A"), c.content.find("A=1") != std::string::npos ? std::optional<std::string>("1")
                                                                           : std::nullopt);
  }
}

}  // namespace
}  // namespace slot::config
