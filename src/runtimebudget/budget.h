#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace slot::runtimebudget {

// Container limit files, read in this order.
inline constexpr const char* kCgroupV2Limit = "/sys/fs/cgroup/memory.max";
inline constexpr const char* kCgroupV1Limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
// The budget without a container limit.
inline constexpr int64_t kDefaultBudget = 2147483648;
// Environment variable carrying a soft limit set from outside before start (decimal bytes).
inline constexpr const char* kOutsideLimitVariable = "SLOT_SOFT_MEMORY_LIMIT";

using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The container memory limit in bytes, or 0 when neither file holds a value in [1, 2^60 - 1].
int64_t ReadLimit(const FileReader& read);
// Four fifths of the container limit, rounded down without overflow; kDefaultBudget for 0.
int64_t LimitFor(int64_t containerLimit);
// An outside soft limit lower than the budget (and above 0) becomes the budget.
int64_t ApplyOutside(int64_t budget, std::optional<int64_t> outside);
// The outside soft limit from the variable's text; absent, unreadable or not positive → none.
std::optional<int64_t> ParseOutsideLimit(const std::optional<std::string>& text);

// Sets how the allocator serves large blocks, once, before any thread starts: a block of 128 KiB
// or more (a page body, a page's records, a catalog build's text block) is mapped for itself and
// unmapped when freed. Left to itself the allocator raises that threshold after the first such
// block is freed, and from then on keeps freed large blocks in the heap of the thread that used
// them, where they stay resident after the sync pass is over.
void ConfigureAllocator();

// Releases SQLite's caches and returns the allocator's free memory to the system (what a relief
// cycle does), for callers that just freed much memory at once.
void ReturnFreeMemory();

// Figures logged by the monitor.
struct Stats {
  int64_t heap_live_bytes = 0;     // bytes handed out by the allocator
  int64_t heap_inuse_bytes = 0;    // bytes of the allocator's arenas and mappings in use
  int64_t sys_retained_bytes = 0;  // resident memory held from the system
  int64_t relief_count = 0;        // relief cycles run (caches released, free memory returned)
  int64_t threads = 1;             // threads of the process
};

// The process's soft memory limit. The process holds one; nothing refuses memory when it is
// passed: the monitor then releases SQLite's caches and returns free heap to the system.
class Budget {
 public:
  struct Deps {
    FileReader read_file;
    std::function<std::optional<std::string>()> outside_limit;  // the variable's text, if set
    std::function<Stats()> stats;
    std::function<void()> relieve;  // releases caches and returns free memory to the system
  };
  // Production dependencies: real files, the process environment, allocator and /proc figures.
  static Deps SystemDeps();

  explicit Budget(Deps deps);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Computes and applies the budget, logs it and starts the 60-second monitor.
  void Start();
  // One monitor tick: logs the figures and runs a relief cycle when resident memory passed the budget.
  void Tick();

  int64_t Limit() const { return limit_; }
  int64_t ContainerLimit() const { return container_; }

 private:
  Deps deps_;
  int64_t limit_ = kDefaultBudget;
  int64_t container_ = 0;
  int64_t reliefCount_ = 0;
  struct Monitor;
  std::unique_ptr<Monitor> monitor_;
};

}  // namespace slot::runtimebudget
