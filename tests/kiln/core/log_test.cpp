/*
 * Checks the text the logger writes and which calls reach its sink. CapturedLog swaps in a sink
 * that stores lines, so whole lines with their timestamps can be matched by pattern. FormatRecord
 * gives the record without a timestamp, so attribute formatting is compared exactly.
 */
#include "kiln/core/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace kiln::log {
namespace {

using namespace std::chrono_literals;

// Captures the lines of the logger for one test and restores the previous sink and level.
class CapturedLog {
 public:
  CapturedLog() {
    // SetSink hands back the sink it replaces. The new one holds this object's address, so it must
    // be taken out again before the object dies.
    previous_ = SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~CapturedLog() {
    SetSink(std::move(previous_));
    // The level is not saved beforehand: it goes to kInfo whatever it was, so a test that lowers
    // it does not affect the next.
    SetLevel(Level::kInfo);
  }
  // Reads without a lock, so threads that log must be joined first.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  Sink previous_;
  std::vector<std::string> lines_;
};

TEST(Log, GoldenInfoLine) {
  CapturedLog cap;
  Info("同步进程内存预算", {{"memory_limit_bytes", int64_t{805306368}},
                            {"container_limit_bytes", uint64_t{1073741824}}});
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(cap.Lines()[0],
                             R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO 同步进程内存预算 )"
                             R"(memory_limit_bytes=\d+ container_limit_bytes=\d+)"))
      << cap.Lines()[0];
}

TEST(Log, DebugIsHiddenAtTheDefaultLevel) {
  CapturedLog cap;
  Debug("hidden");
  Info("shown");
  Warn("warned");
  Error("failed");
  Plain("plain text");
  // Of the five calls only Debug is dropped. Plain passes too, and its line has no level word.
  ASSERT_EQ(cap.Lines().size(), 4u);
  EXPECT_NE(cap.Lines()[0].find(" INFO shown"), std::string::npos);
  EXPECT_NE(cap.Lines()[1].find(" WARN warned"), std::string::npos);
  EXPECT_NE(cap.Lines()[2].find(" ERROR failed"), std::string::npos);
  EXPECT_TRUE(RE2::FullMatch(cap.Lines()[3], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plain text)"))
      << cap.Lines()[3];
  SetLevel(Level::kDebug);
  Debug("now shown");
  ASSERT_EQ(cap.Lines().size(), 5u);
  EXPECT_NE(cap.Lines()[4].find(" DEBUG now shown"), std::string::npos);
}

TEST(Log, AttributeValues) {
  struct Case {
    std::string want;
    std::string got;
  };
  // Inside kiln::log the plain name Error is the logging function, so the type needs its
  // namespace.
  const kiln::Error err = Wrap("同步qeva_space_rooms", kiln::Error::New("QEVA HTTP 503: busy"));
  // A value is quoted if it is empty or holds a space, "=", a quote, a control character, an
  // invalid byte or the wide space U+3000. A lone backslash or Chinese text stays bare. Within
  // quotes such characters are escaped, so a record stays on one line. Durations use the largest
  // fitting units, as in 1h30m0s for 90 minutes, and an empty Error prints as <nil>.
  const Case cases[] = {
      {"INFO m k=v", FormatRecord(Level::kInfo, "m", {{"k", "v"}})},
      {"INFO m k=\"\"", FormatRecord(Level::kInfo, "m", {{"k", ""}})},
      {"INFO m k=\"a b\"", FormatRecord(Level::kInfo, "m", {{"k", "a b"}})},
      {"INFO m k=\"a=b\"", FormatRecord(Level::kInfo, "m", {{"k", "a=b"}})},
      {R"(INFO m k="say \"hi\"")", FormatRecord(Level::kInfo, "m", {{"k", "say \"hi\""}})},
      {R"(INFO m k="a\nb\tc")", FormatRecord(Level::kInfo, "m", {{"k", "a\nb\tc"}})},
      {R"(INFO m k=a\b)", FormatRecord(Level::kInfo, "m", {{"k", "a\\b"}})},
      {R"(INFO m k="\xff")", FormatRecord(Level::kInfo, "m", {{"k", "\xff"}})},
      {R"(INFO m k="a\u3000b")", FormatRecord(Level::kInfo, "m", {{"k", "a\u3000b"}})},
      {"INFO m k=房间", FormatRecord(Level::kInfo, "m", {{"k", std::string("房间")}})},
      {"INFO m n=-5 u=7 b=true f=false",
       FormatRecord(Level::kInfo, "m", {{"n", -5}, {"u", 7u}, {"b", true}, {"f", false}})},
      {"INFO m d=0.25 e=1e+06", FormatRecord(Level::kInfo, "m", {{"d", 0.25}, {"e", 1e6}})},
      {"INFO m elapsed=1.234s wait=850ms long=1h30m0s",
       FormatRecord(Level::kInfo, "m", {{"elapsed", 1234ms}, {"wait", 850ms}, {"long", 90min}})},
      {"INFO m error=\"同步qeva_space_rooms: QEVA HTTP 503: busy\"",
       FormatRecord(Level::kInfo, "m", {{"error", err}})},
      {"INFO m error=<nil>", FormatRecord(Level::kInfo, "m", {{"error", kiln::Error()}})},
      {"INFO 同步写入阶段耗时 table=qeva_space_rooms records=20000 wait_ms=-1 failed=false",
       FormatRecord(Level::kInfo, "同步写入阶段耗时",
                    {{"table", "qeva_space_rooms"}, {"records", size_t{20000}}, {"wait_ms", -1},
                     {"failed", false}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Log, ConcurrentLinesDoNotInterleave) {
  CapturedLog cap;
  std::vector<std::thread> threads;
  // Four threads with 200 lines each give 800. The sink appends to a plain vector, so the logger
  // has to call it from one thread at a time; otherwise lines would be lost or the vector damaged.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap.Lines().size(), 800u);
  for (const auto& line : cap.Lines()) {
    // The two \S+ stand for date and time. The whole line must match, so text mixed in from
    // another thread fails the test.
    EXPECT_TRUE(RE2::FullMatch(line, R"(\S+ \S+ INFO line thread=\d i=\d+)")) << line;
  }
}

}  // namespace
}  // namespace kiln::log
