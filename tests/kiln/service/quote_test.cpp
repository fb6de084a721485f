/*
 * Checks that arguments quoted for a Windows command line are read back as the same list, and that
 * control words match exactly. QuoteWindowsArg and SplitWindowsCommandLine must agree on the
 * backslash rules, so the first test joins and splits while the table fixes the quoted form.
 */
#include <gtest/gtest.h>

#include "kiln/service/service.h"

namespace kiln::service {
namespace {

TEST(WindowsArgs, QuotedArgumentsReadBackUnchanged) {
  const std::vector<std::string> args = {
      R"(C:\Program Files\QEVA\slot.exe)",
      "--config",
      R"(C:\ProgramData\QEVA Slot\slot.env)",
      R"(C:\trailing\)",
      R"(C:\with space\trailing\)",
      R"(say "hi")",
      R"(a\"b)",
      R"(\\server\share\)",
      "",
      "酒店 配置\\slot.env",
      "plain",
      "tab\there",
  };
  std::string line;
  for (const auto& a : args) {
    // One blank separates the arguments, so an empty one survives only because it is quoted as "".
    if (!line.empty()) line += ' ';
    line += QuoteWindowsArg(a);
  }
  EXPECT_EQ(SplitWindowsCommandLine(line), args) << line;
}

TEST(WindowsArgs, QuotingTable) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {R"(C:\x\)", R"(C:\x\)"},  // no blank: left alone, backslashes are literal
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteWindowsArg(c.in), c.want);
  }
}

TEST(WindowsArgs, ControlWordsAreExactAndCaseSensitive) {
  for (auto w : {"install", "uninstall", "start", "stop", "restart"}) EXPECT_TRUE(IsControlWord(w)) << w;
  for (auto w : {"Install", "STOP", "", "--build-info", "serve"}) EXPECT_FALSE(IsControlWord(w)) << w;
}

}  // namespace
}  // namespace kiln::service
