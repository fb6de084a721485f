/*
 * Checks the registry of running steps and the watchdog that dumps it when applying schemas takes
 * too long. The tests replace the watchdog's wait and output functions through WatchdogOptions, so
 * no real time passes and the log lines land in a Lines object. What the wait function returns
 * decides the outcome: true leads to a dump, false to silence.
 */
#include "store/watchdog.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/store.h"
#include "store_test_util.h"

namespace slot::store {
namespace {

using testing::StoreTest;
using testing::TwoCollections;

// The sink captures this object by pointer, so the object must outlive the watchdog that holds the
// sink. The lock is there because the watchdog waits while the application runs, so its output can
// come from another thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
};

TEST(ActivityRegistry, GroupsIdenticalStepsAndCapsTheDump) {
  ActivityRegistry reg;
  {
    // The first two scopes agree in name and step and are counted as one line. Leaving the block
    // ends all three, which empties the dump.
    ActivityRegistry::Scope a(reg, "sync", "table=qeva_rooms");
    ActivityRegistry::Scope b(reg, "sync", "table=qeva_rooms");
    ActivityRegistry::Scope c(reg, "events");
    EXPECT_EQ(reg.Dump(1000), "2 x sync: table=qeva_rooms\n1 x events\n");
    c.Step("reading");
    EXPECT_EQ(reg.Dump(1000), "2 x sync: table=qeva_rooms\n1 x events: reading\n");
  }
  EXPECT_EQ(reg.Dump(1000), "");

  std::vector<std::unique_ptr<ActivityRegistry::Scope>> many;
  for (int i = 0; i < 5000; ++i) {
    // Distinct names prevent grouping. Each line takes 52 to 55 bytes, so cutting at a whole line
    // leaves the dump less than 100 bytes under the limit.
    many.push_back(std::make_unique<ActivityRegistry::Scope>(reg, "task" + std::to_string(i), std::string(40, 's')));
  }
  const std::string dump = reg.Dump(kWatchdogDumpLimit);
  EXPECT_LE(dump.size(), kWatchdogDumpLimit);
  EXPECT_GT(dump.size(), kWatchdogDumpLimit - 100);
  EXPECT_EQ(dump.back(), '\n');
}

TEST_F(StoreTest, SlowSchemaApplicationLogsOneDump) {
  Lines out;
  ActivityRegistry reg;
  WatchdogOptions opts;
  opts.registry = &reg;
  opts.output = out.Sink();
  // The 30 s pass at once.
  opts.wait = [](const kiln::Context&, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(30));
    return true;
  };
  ASSERT_FALSE(store_->WithSchemaWatchdog(opts).ApplySchemas("terminal.schema.v1", TwoCollections()));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].rfind("同步结构应用超过30秒，当前函数栈：\n1 x schema apply", 0), 0u) << out.lines[0];
  EXPECT_EQ(reg.Dump(100), "") << "the application's entry is gone";
}

TEST_F(StoreTest, FastSchemaApplicationLogsNothing) {
  Lines out;
  WatchdogOptions opts;
  opts.output = out.Sink();
  bool stopped = false;
  opts.wait = [&](const kiln::Context& ctx, std::chrono::nanoseconds) {
    // Blocks until the application cancels the context; without that cancellation the test would
    // hang here.
    ctx.Wait();  // until the stop
    stopped = true;
    return false;
  };
  ASSERT_FALSE(store_->WithSchemaWatchdog(opts).ApplySchemas("terminal.schema.v1", TwoCollections()));
  EXPECT_TRUE(stopped) << "the stop waits for the watchdog";
  EXPECT_TRUE(out.lines.empty());
  // A failing application stops it too.
  stopped = false;
  EXPECT_TRUE(store_->WithSchemaWatchdog(opts).ApplySchemas("terminal.schema.v0", TwoCollections()));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(out.lines.empty());
}

}  // namespace
}  // namespace slot::store
