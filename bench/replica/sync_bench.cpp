// One first pass of a generated site of about 200,000 records from the simulated upstream over
// loopback: records per second, the peak resident memory of the slot's side and its resident
// memory once the pass is over. The upstream runs in a child process so that its own records do
// not count against the slot.
//
//   replica_sync_bench [RECORDS] [PAGE_DELAY_MS] [catalog [IDLE_SECONDS]]
//
// With "catalog", a device service token is configured and the manager runs its own tasks, the
// runtime catalog loop among them, as the process does on a real site: the figures then include
// the catalog's build, checkpoint and publication, the resident memory IDLE_SECONDS (60) after
// the catalog is published, and the encoded size and a digest of the published entries.
// PAGE_DELAY_MS holds every page reply of the upstream that long before it is sent, to stand for
// an upstream that serves pages slowly (fetch and apply then overlap).
// Besides the rate, it prints the slot side's CPU time over the pass (all its threads; the
// upstream is another process) and, from the pass's page log, the pages and the summed time the
// pass waited for pages, downloaded files and applied pages. With SYNC_BENCH_PAGES set in the
// environment, the pass's info lines (one per page and schema step) go to stderr as well.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kiln/core/log.h"
#include "kiln/db/db.h"
#include "kiln/db/query.h"
#include "replica/manager.h"
#include "runtimebudget/budget.h"
#include "sim/site.h"
#include "sim/upstream.h"
#include "store/store.h"
#include "upstream/client.h"

namespace {

// The resident set in MB from /proc (Linux).
double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peakMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// User plus system CPU seconds of this process (every thread).
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The sums of the per-page figures of the pass's "page committed" log lines.
struct PageLog {
  std::mutex mu;
  long long pages = 0, fetchMs = 0, fileMs = 0, applyMs = 0;

  static long long field(std::string_view line, std::string_view key) {
    const std::string k = " " + std::string(key) + "=";
    const size_t at = line.find(k);
    return at == std::string_view::npos ? 0 : std::atoll(std::string(line.substr(at + k.size(), 20)).c_str());
  }
  void Take(std::string_view line) {
    if (line.find(" apply_ms=") == std::string_view::npos) return;
    std::lock_guard<std::mutex> g(mu);
    ++pages;
    fetchMs += field(line, "fetch_ms");
    fileMs += field(line, "file_ms");
    applyMs += field(line, "apply_ms");
  }
};

bool readLine(int fd, std::string& out) {
  out.clear();
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    out.push_back(c);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long long records = argc > 1 ? std::atoll(argv[1]) : 200000;
  const long long pageDelayMs = argc > 2 ? std::atoll(argv[2]) : 0;
  const bool withCatalog = argc > 3 && std::string(argv[3]) == "catalog";
  const long long idleSeconds = argc > 4 ? std::atoll(argv[4]) : 60;
  int toParent[2], toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) return 1;
  // Forked before any thread exists.
  const pid_t pid = fork();
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    slot::sim::Upstream up;
    slot::sim::BuildSite(up, {.size = slot::sim::SiteSizeForRecords(records)});
    if (pageDelayMs > 0) {
      slot::sim::FaultRule slow;
      slow.endpoint = slot::sim::Endpoint::kPage;
      slow.fault.delay = std::chrono::milliseconds(pageDelayMs);
      up.AddFault(slow);
    }
    if (up.Start()) _exit(1);
    const std::string info = up.BaseURL() + "\n" + up.ClientID() + "\n" + up.ClientSecret() + "\n";
    if (write(toParent[1], info.data(), info.size()) != static_cast<ssize_t>(info.size())) _exit(1);
    char c;
    while (read(toChild[0], &c, 1) > 0) {
    }
    up.Stop();
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  slot::runtimebudget::ConfigureAllocator();  // as the process does first thing
  std::string url, id, secret;
  if (!readLine(toParent[0], url) || !readLine(toParent[0], id) || !readLine(toParent[0], secret)) return 1;

  // Info lines are read for the page figures; only warnings and errors are printed.
  PageLog pageLog;
  const bool printPages = std::getenv("SYNC_BENCH_PAGES") != nullptr;
  kiln::log::SetSink([&pageLog, printPages](std::string_view line) {
    if (line.find(" WARN ") == std::string_view::npos && line.find(" ERROR ") == std::string_view::npos) {
      pageLog.Take(line);
      if (printPages) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  const auto dir = std::filesystem::temp_directory_path() / ("replica-sync-bench-" + std::to_string(getpid()));
  int rc = 0;
  {
    kiln::db::InstanceConfig ic;
    ic.dataDir = dir;
    kiln::db::Instance instance(ic);
    if (instance.Bootstrap() || slot::store::Ensure(instance.Root())) return 1;
    auto st = slot::store::Store::New(instance.Root(), std::string(32, 'k'));
    if (!st.ok()) return 1;
    slot::config::Config cfg;
    cfg.QEVABaseURL = url;
    cfg.ClientID = id;
    cfg.ClientSecret = secret;
    cfg.RequestTimeout = std::chrono::seconds(120);
    cfg.MaxResponseSize = 64 << 20;
    cfg.AllowInsecure = true;
    cfg.PageSize = 20000;
    auto client = std::make_shared<slot::upstream::Client>(cfg);
    auto store = std::make_shared<slot::store::Store>(*st);
    const double before = residentMB();
    if (withCatalog) cfg.IoTServiceToken = std::string(48, 't');
    slot::replica::ManagerOptions options;
    options.memoryFreed = [] { slot::runtimebudget::ReturnFreeMemory(); };  // as the process does
    slot::replica::Manager m(client, store, "", cfg, options);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    double seconds = 0, cpu = 0;
    if (withCatalog) {
      m.Start(kiln::Context::Background());
      while (!m.Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpu = cpuSeconds() - cpuStart;
      const double syncedRSS = residentMB();
      while (!m.Catalog().Version().Ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double published = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("catalog published   %.2f s after the start (%.2fx the sync time)\n", published, published / seconds);
      std::printf("resident at ready   %.1f MB\n", syncedRSS);
      std::printf("resident published  %.1f MB\n", residentMB());
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
      std::printf("resident %llds later %.1f MB\n", idleSeconds, residentMB());
      std::error_code walErr;
      const auto wal = std::filesystem::file_size(dir / (std::string(kiln::db::kMainDatabaseFile) + "-wal"), walErr);
      std::printf("write-ahead log     %.1f MB\n", walErr ? 0.0 : static_cast<double>(wal) / (1024.0 * 1024.0));
      // What the idle figure is held against: the published entry texts; and a digest of them (FNV-1a
      // over the texts in page order), to compare the bytes of two builds of the slot.
      const slot::runtimecatalog::Version v = m.Catalog().Version();
      std::size_t entries = 0, bytes = 0;
      unsigned long long digest = 14695981039346656037ULL;
      std::string cursor;
      for (;;) {
        auto page = m.Catalog().Page(v.PublisherEpoch, v.Revision, cursor);
        if (!page.ok()) break;
        for (std::string_view item : page->Items) {
          bytes += item.size();
          for (unsigned char ch : item) digest = (digest ^ ch) * 1099511628211ULL;
          digest = (digest ^ 0x0a) * 1099511628211ULL;
        }
        entries += page->Items.size();
        if (page->NextCursor.empty()) break;
        cursor = page->NextCursor;
      }
      std::printf("catalog entries     %zu, %.1f MB encoded, digest %016llx\n", entries,
                  static_cast<double>(bytes) / (1024.0 * 1024.0), digest);
      m.Stop();
    } else {
      slot::replica::SyncPass pass(slot::replica::SyncPassParts{.client = client, .store = store, .cfg = cfg});
      kiln::Error err = pass.SyncAll(kiln::Context::Background());
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpu = cpuSeconds() - cpuStart;
      if (err) {
        std::fprintf(stderr, "pass failed: %s\n", err.Text().c_str());
        rc = 1;
      }
    }
    long long synced = 0;
    if (auto states = store->Tables(); states.ok()) {
      for (const auto& s : *states) {
        auto n = instance.Root().NewQuery("SELECT COUNT(*) AS n FROM " + kiln::db::QuoteIdentUnchecked(s.Table)).One();
        if (n.ok()) synced += n->Int("n");
      }
    }
    std::printf("records synced      %lld in %.2f s\n", synced, seconds);
    std::printf("records per second  %.0f\n", static_cast<double>(synced) / seconds);
    std::printf("slot CPU in the pass %.2f s (%.0f records per CPU second)\n", cpu, static_cast<double>(synced) / cpu);
    {
      std::lock_guard<std::mutex> g(pageLog.mu);
      std::printf("pages               %lld: waited for pages %lld ms, files %lld ms, applied %lld ms\n",
                  pageLog.pages, pageLog.fetchMs, pageLog.fileMs, pageLog.applyMs);
    }
    std::printf("resident before     %.1f MB\n", before);
    std::printf("peak resident       %.1f MB\n", peakMB());
    std::printf("resident when idle  %.1f MB\n", residentMB());
#ifdef __GLIBC__
    // How much of that the allocator merely keeps for reuse.
    malloc_trim(0);
    std::printf("idle after trim     %.1f MB\n", residentMB());
#endif
  }
  close(toChild[1]);
  waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  kiln::log::SetSink({});
  return rc;
}
