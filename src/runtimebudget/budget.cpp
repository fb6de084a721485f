/*
 * Derives a soft memory budget from the container limit and an outside setting, then watches the
 * process against it. Start computes the budget, gives half of it to SQLite as a soft heap limit
 * and launches a thread that calls Tick every 60 seconds until the destructor cancels it. File
 * reads, figures and relief go through the injected Deps, with the system versions defined here.
 * The budget is set before the thread starts, so Tick reads it without a lock.
 */
#include "runtimebudget/budget.h"


#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "kiln/core/context.h"
#include "kiln/core/env.h"
#include "kiln/core/log.h"
#include "kiln/core/parse.h"
#include "kiln/db/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#include <malloc.h>
#include <psapi.h>
#include <tlhelp32.h>
#endif

namespace slot::runtimebudget {
namespace {

constexpr int64_t kMaxContainerLimit = (int64_t{1} << 60) - 1;
constexpr auto kTickInterval = std::chrono::seconds(60);

// Accepts text only when all of it, after trimming, is one decimal number that fits 64 bits:
// "4096\n" gives 4096, while "max" or "12 MB" gives none.
std::optional<int64_t> parseDecimal(std::string_view text) {
  text = kiln::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

#if defined(__linux__)
int64_t linuxResidentBytes() {
  auto statm = readWholeFile("/proc/self/statm");
  if (!statm) return 0;
  std::istringstream in(*statm);
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  // The second field of statm counts pages, hence the multiplication by the page size.
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

int64_t linuxThreads() {
  auto status = readWholeFile("/proc/self/status");
  if (!status) return 1;
  auto pos = status->find("\nThreads:");
  if (pos == std::string::npos) return 1;
  // The 9 skips the newline and "Threads:"; matching from the newline ties the search to the start
  // of a line.
  auto v = parseDecimal(std::string_view(*status).substr(pos + 9, status->find('\n', pos + 1) - pos - 9));
  return v && *v > 0 ? *v : 1;
}
#endif

Stats systemStats() {
  Stats s;
#if defined(__GLIBC__)
  struct mallinfo2 mi = mallinfo2();
  // Blocks mapped on their own are not part of the arena figures, so hblkhd is added to both sums.
  s.heap_live_bytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  s.heap_inuse_bytes = static_cast<int64_t>(mi.arena + mi.hblkhd);
#endif
#if defined(__linux__)
  s.sys_retained_bytes = linuxResidentBytes();
  s.threads = linuxThreads();
#elif defined(_WIN32)
  HEAP_SUMMARY summary{};
  summary.cb = sizeof(summary);
  if (HeapSummary(GetProcessHeap(), 0, &summary)) {
    s.heap_live_bytes = static_cast<int64_t>(summary.cbAllocated);
    s.heap_inuse_bytes = static_cast<int64_t>(summary.cbCommitted);
  }
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof(pmc))) {
    s.sys_retained_bytes = static_cast<int64_t>(pmc.PrivateUsage);
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    int64_t n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      // The snapshot lists the threads of the whole system, so other processes' threads are
      // filtered out by owner.
      if (te.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snap);
    s.threads = n > 0 ? n : 1;
  }
#endif
  return s;
}

void systemRelieve() {
  // SQLite lets go of its caches first, so that the allocator call below can return that memory
  // too.
  kiln::db::ReleaseMemory();
#if defined(__GLIBC__)
  malloc_trim(0);
#elif defined(_WIN32)
  _heapmin();
#endif
}

}  // namespace

void ConfigureAllocator() {
#if defined(__GLIBC__)
  // Setting the threshold also turns off its dynamic adjustment.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReturnFreeMemory() { systemRelieve(); }

int64_t ReadLimit(const FileReader& read) {
  for (const char* path : {kCgroupV2Limit, kCgroupV1Limit}) {
    auto text = read(path);
    if (!text) continue;
    auto v = parseDecimal(*text);
    // A file without a usable number, such as a v2 file saying "max", falls through to the next
    // path, and finally to 0.
    if (v && *v >= 1 && *v <= kMaxContainerLimit) return *v;
  }
  return 0;
}

int64_t LimitFor(int64_t containerLimit) {
  if (containerLimit <= 0) return kDefaultBudget;
  // Dividing before multiplying avoids overflow, and the remainder term keeps the result exact:
  // 1003 gives 4 * 200 + 12 / 5 = 802.
  return 4 * (containerLimit / 5) + (4 * (containerLimit % 5)) / 5;
}

int64_t ApplyOutside(int64_t budget, std::optional<int64_t> outside) {
  if (outside && *outside > 0 && *outside < budget) return *outside;
  return budget;
}

std::optional<int64_t> ParseOutsideLimit(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = parseDecimal(*text);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

struct Budget::Monitor {
  kiln::Context ctx;
  kiln::CancelFunc cancel;
  std::thread thread;
};

Budget::Deps Budget::SystemDeps() {
  Deps d;
  d.read_file = readWholeFile;
  d.outside_limit = [] { return kiln::OsEnv().Lookup(kOutsideLimitVariable); };
  d.stats = systemStats;
  d.relieve = systemRelieve;
  return d;
}

Budget::Budget(Deps deps) : deps_(std::move(deps)) {}

Budget::~Budget() {
  if (monitor_) {
    // The monitor loop ends only through its context, so the cancel must come before the join,
    // which also waits for a running Tick that still uses this object.
    monitor_->cancel();
    if (monitor_->thread.joinable()) monitor_->thread.join();
  }
}

// Call it once per Budget: replacing a Monitor whose thread is still joinable would terminate the
// process.
void Budget::Start() {
  container_ = ReadLimit(deps_.read_file);
  // The outside value can only lower the budget: with no container limit and 1 GiB from outside,
  // the budget is 1 GiB and SQLite's share 512 MiB.
  limit_ = ApplyOutside(LimitFor(container_), ParseOutsideLimit(deps_.outside_limit()));
  // SQLite's page caches are the process's largest discretionary memory; half the budget keeps
  // room for requests, responses and the catalogs. The soft limit makes SQLite shrink its caches,
  // it never fails an allocation.
  kiln::db::SetSoftHeapLimit(limit_ / 2);
  kiln::log::Info("同步进程内存预算", {{"memory_limit_bytes", limit_}, {"container_limit_bytes", container_}});

  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  monitor_ = std::make_unique<Monitor>(Monitor{ctx, cancel, {}});
  monitor_->thread = std::thread([this, ctx = ctx] {
    while (ctx.WaitFor(kTickInterval)) Tick();
  });
}

void Budget::Tick() {
  Stats s = deps_.stats();
  // Relief runs only above the budget, not at it. The figures logged below were taken before the
  // relief, so its effect shows at the next tick.
  if (s.sys_retained_bytes > limit_) {
    deps_.relieve();
    ++reliefCount_;
  }
  kiln::log::Info("同步进程内存", {{"heap_live_bytes", s.heap_live_bytes},
                                   {"heap_inuse_bytes", s.heap_inuse_bytes},
                                   {"sys_retained_bytes", s.sys_retained_bytes},
                                   {"gc_count", reliefCount_},
                                   {"threads", s.threads}});
}

}  // namespace slot::runtimebudget
