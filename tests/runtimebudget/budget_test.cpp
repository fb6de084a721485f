/*
 * Checks how a memory budget is derived from container limit files and an outside setting, how the
 * running budget reacts to memory figures, and how the allocator treats large blocks. File
 * contents, figures and the relief action are passed in as functions, so the first two tests need
 * no real container. The last one configures the real allocator of the process and measures it.
 */
#include "runtimebudget/budget.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <map>
#include <regex>

#include "kiln/core/log.h"

namespace slot::runtimebudget {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(MemoryBudget, RuleTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::string> outside;
    // 0 stands for no usable limit, and the budget is then 2147483648. Otherwise it is four fifths
    // of the limit, rounded down: 7 gives 5.6 and so 5, and 4 GiB gives 3435973836. A valid
    // outside limit can lower that result but not raise it.
    int64_t container;
    int64_t budget;
  };
  const Case cases[] = {
      {"no files", {}, std::nullopt, 0, 2147483648},
      {"v2 max", {{kCgroupV2Limit, "max\n"}}, std::nullopt, 0, 2147483648},
      {"v2 1000", {{kCgroupV2Limit, "1000\n"}}, std::nullopt, 1000, 800},
      {"v2 7", {{kCgroupV2Limit, "7"}}, std::nullopt, 7, 5},
      {"2^60 is no limit", {{kCgroupV2Limit, "1152921504606846976"}}, std::nullopt, 0, 2147483648},
      {"2^60-1 is a limit",
       {{kCgroupV2Limit, "1152921504606846975"}},
       std::nullopt,
       1152921504606846975,
       922337203685477580},
      {"v2 unusable, v1 used", {{kCgroupV2Limit, "max"}, {kCgroupV1Limit, " 5000 \n"}}, std::nullopt, 5000, 4000},
      {"zero and negative passed over", {{kCgroupV2Limit, "0"}, {kCgroupV1Limit, "-5"}}, std::nullopt, 0, 2147483648},
      {"outside 1 GiB under 4 GiB container", {{kCgroupV2Limit, std::to_string(4 * kGiB)}}, "1073741824", 4 * kGiB, kGiB},
      {"outside 8 GiB above", {{kCgroupV2Limit, std::to_string(4 * kGiB)}}, std::to_string(8 * kGiB), 4 * kGiB, 3435973836},
      {"outside garbage ignored", {}, "lots", 0, 2147483648},
      {"outside zero ignored", {}, "0", 0, 2147483648},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path absent from the map reads as nullopt, the same answer as for a missing file, so a
    // case lists just the files it needs.
    FileReader read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ReadLimit(read), c.container);
    EXPECT_EQ(ApplyOutside(LimitFor(ReadLimit(read)), ParseOutsideLimit(c.outside)), c.budget);
  }
}

TEST(MemoryBudget, StartLogsBudgetAndTickRelievesAboveIt) {
  std::vector<std::string> lines;
  kiln::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  int relieved = 0;
  // The retained 900 bytes exceed the budget of 800 (four fifths of 1000), so the first tick
  // relieves; at 100 the second does not. The logged gc_count is 1 both times although this struct
  // says 0, because the budget counts its own reliefs.
  Stats stats{100, 200, 900, 0, 3};
  Budget::Deps deps;
  deps.read_file = [](const std::string& path) -> std::optional<std::string> {
    if (path == kCgroupV2Limit) return "1000";
    return std::nullopt;
  };
  deps.outside_limit = [] { return std::optional<std::string>(); };
  deps.stats = [&] { return stats; };
  deps.relieve = [&] { ++relieved; };
  {
    Budget budget(deps);
    budget.Start();
    EXPECT_EQ(budget.Limit(), 800);
    budget.Tick();
    stats.sys_retained_bytes = 100;
    budget.Tick();
  }
  // The sink writes into the local `lines`, so it is removed before an assertion can leave the
  // test early.
  kiln::log::SetSink(nullptr);

  EXPECT_EQ(relieved, 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO 同步进程内存预算 memory_limit_bytes=800 container_limit_bytes=1000\n?$)")))
      << lines[0];
  EXPECT_NE(lines[1].find("INFO 同步进程内存 heap_live_bytes=100 heap_inuse_bytes=200 sys_retained_bytes=900 gc_count=1 threads=3"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("gc_count=1 threads=3"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace slot::runtimebudget

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// (The address sanitizer brings an allocator of its own.)
// Left alone, the allocator raises its mapping threshold when the first large block is freed, and
// the next block of that size then stays in the heap after it is freed. Configured, every large
// block is mapped for itself, however many came before.
TEST(MemoryBudget, LargeBlocksStayMappedAfterOneWasFreed) {
  slot::runtimebudget::ConfigureAllocator();
  constexpr size_t kBlock = 4 << 20;
  for (int round = 0; round < 3; ++round) {
    // hblkhd is the number of bytes in blocks mapped one by one. A block taken from the heap would
    // leave it unchanged and fail the first comparison; rounds after the first show that an
    // earlier free changed nothing.
    const size_t before = mallinfo2().hblkhd;
    // volatile keeps the compiler from dropping the writes, and with them the allocation.
    auto* block = static_cast<volatile char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    block[0] = 1;
    block[kBlock - 1] = 1;
    EXPECT_GE(mallinfo2().hblkhd, before + kBlock) << "round " << round;
    std::free(const_cast<char*>(block));
    EXPECT_LT(mallinfo2().hblkhd, before + kBlock) << "round " << round;
  }
}
#endif
