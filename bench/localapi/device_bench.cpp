// The device service's catalog and snapshot routes, through the local API in process:
//   SnapshotPage       - one page of 500 from a revision of 100,000 entries (an offset in the
//                        middle); the route, the page and its encoding
//   ChangePageFirst    - the first change page between two revisions of 100,000 entries that
//                        differ in 10,000 (the change keys are computed by this request)
//   ChangePageCached   - the same page again (the publisher keeps the change keys of a pair)
//   AuthSnapshotRelay  - the authorization snapshot route relaying a 16 MiB upstream reply from a
//                        bare loopback upstream (bytes/s over the reply); with arg 1 also the peak
//                        resident growth of one call, in MiB
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "runtimecatalog/publisher.h"
#include "upstream/client.h"

namespace {

namespace rc = slot::runtimecatalog;
namespace http = kiln::http;

const std::string kToken = "bench-device-token-0123456789abcdef";

rc::View view(int generation, int n, int changed) {
  rc::View v;
  v.SourceInstance = "bench";
  v.SourceGeneration = 1;
  v.ManifestVersion = generation;
  v.TerminalID = "term";
  v.AppCode = "APP";
  v.TableVersions = rc::VersionMap{{"qeva_space_rooms", generation}};
  v.Entries.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    rc::Entry e;
    e.Entity = "qeva_space_rooms";
    e.Data = boost::json::object{{"id", "room" + std::to_string(1000000 + i)},
                                 {"rooms_name", "Room " + std::to_string(i)},
                                 {"rooms_floor", "floor" + std::to_string(i / 40)},
                                 {"rooms_rev", i < changed ? generation : 0}};
    v.Entries.push_back(std::move(e));
  }
  return v;
}

std::unique_ptr<slot::localapi::API> newAPI(rc::Publisher* catalog, slot::upstream::Client* client) {
  slot::localapi::APIDeps d;
  d.iotToken = kToken;
  d.catalog = catalog;
  d.dictionaryCatalog = catalog;
  d.client = client;
  return std::make_unique<slot::localapi::API>(d);
}

http::InProcessReply get(const http::Router& r, std::string target) {
  http::InProcessRequest req;
  req.target = std::move(target);
  req.headers = {{"Authorization", "Bearer " + kToken}};
  return http::ServeInProcess(r, req);
}

void SnapshotPage(benchmark::State& state) {
  rc::Publisher pub;
  if (pub.Publish(view(1, 100000, 0))) state.SkipWithError("publish");
  auto api = newAPI(&pub, nullptr);
  http::Router r;
  api->Register(r);
  const rc::Version v = pub.Version();
  const std::string target = "/api/slot/v1/runtime-catalog/snapshot?publisher_epoch=" + v.PublisherEpoch +
                             "&revision=" + v.Revision + "&cursor=" + v.PublisherEpoch + "%3A" + v.Revision +
                             "%3A50000";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rep = get(r, target);
    if (rep.status != 200) state.SkipWithError("status");
    bytes = rep.body.size();
    benchmark::DoNotOptimize(rep.body.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SnapshotPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

std::string changesTarget(const rc::Version& base, const rc::Version& target) {
  return "/api/slot/v1/runtime-catalog/changes?publisher_epoch=" + target.PublisherEpoch +
         "&base_revision=" + base.Revision + "&revision=" + target.Revision;
}

void ChangePageFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pub = std::make_unique<rc::Publisher>();
    (void)pub->Publish(view(1, 100000, 10000));
    const rc::Version base = pub->Version();
    (void)pub->Publish(view(2, 100000, 10000));
    const rc::Version target = pub->Version();
    auto api = newAPI(pub.get(), nullptr);
    http::Router r;
    api->Register(r);
    state.ResumeTiming();
    auto rep = get(r, changesTarget(base, target));
    if (rep.status != 200) state.SkipWithError("status");
    benchmark::DoNotOptimize(rep.body.data());
    state.PauseTiming();
    api.reset();
    pub.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(ChangePageFirst)->Unit(benchmark::kMillisecond)->Iterations(5);

void ChangePageCached(benchmark::State& state) {
  rc::Publisher pub;
  (void)pub.Publish(view(1, 100000, 10000));
  const rc::Version base = pub.Version();
  (void)pub.Publish(view(2, 100000, 10000));
  const rc::Version target = pub.Version();
  auto api = newAPI(&pub, nullptr);
  http::Router r;
  api->Register(r);
  const std::string url = changesTarget(base, target);
  for (auto _ : state) {
    auto rep = get(r, url);
    if (rep.status != 200) state.SkipWithError("status");
    benchmark::DoNotOptimize(rep.body.data());
  }
}
BENCHMARK(ChangePageCached)->Unit(benchmark::kMillisecond);

// Peak resident memory since the last reset, and the reset (Linux: clear_refs "5").
long peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
// Freed heap is handed back first, so that the growth counts what the call itself takes.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A 16 MiB snapshot: versions of the six tables and a long device list.
std::string bigSnapshot() {
  std::string s = R"({"data":{"versions":{"qeva_device_iot_types":1,"qeva_device_models":2},"devices":[)";
  for (int i = 0; s.size() < (16u << 20) - 200; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":"dev)" + std::to_string(i) + R"(","secret_hash":"0123456789abcdef0123456789abcdef","ratio":1.10})";
  }
  s += R"(]},"generated_at":1767225600})";
  return s;
}

// A bare upstream on loopback that answers every request from bytes built once: the client token,
// and the snapshot for everything else. It allocates nothing per request, so the resident growth of
// a call is the slot's own.
class StaticUpstream {
 public:
  explicit StaticUpstream(std::string snapshot) {
    const std::string token = R"({"data":{"access_token":"mt_bench","expires_in":3600}})";
    token_ = head(token.size()) + token;
    snapshot_ = head(snapshot.size()) + snapshot;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StaticUpstream() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string head(std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  }
  void run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t body = 0;
      if (auto p = in.find("Content-Length: "); p != std::string::npos && p < end) body = std::stoul(in.substr(p + 16));
      while (in.size() < end + 4 + body) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string& reply = in.find("client-token") < end ? token_ : snapshot_;
      in.erase(0, end + 4 + body);
      for (std::size_t off = 0; off < reply.size();) {
        ssize_t n = write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string token_, snapshot_;
  std::thread thread_;
};

void AuthSnapshotRelay(benchmark::State& state) {
  const bool measureMemory = state.range(0) == 1;
  const std::string body = bigSnapshot();
  StaticUpstream up(body);
  slot::config::Config cfg;
  cfg.QEVABaseURL = up.BaseURL();
  cfg.ClientID = "bench";
  cfg.ClientSecret = "bench";
  cfg.RequestTimeout = std::chrono::seconds(60);
  cfg.MaxResponseSize = 32 << 20;
  cfg.AllowInsecure = true;
  slot::upstream::Client client(cfg);
  rc::Publisher pub;
  auto api = newAPI(&pub, &client);
  http::Router r;
  api->Register(r);
  // Warm: the machine token and the connection.
  if (auto rep = get(r, "/api/slot/v1/iot/auth-snapshot"); rep.status != 200) state.SkipWithError("status");

  double growthMiB = 0;
  for (auto _ : state) {
    long before = 0;
    if (measureMemory) {
      state.PauseTiming();
      resetPeak();
      before = rssKiB();
      state.ResumeTiming();
    }
    {
      auto rep = get(r, "/api/slot/v1/iot/auth-snapshot");
      if (rep.status != 200) state.SkipWithError("status");
      benchmark::DoNotOptimize(rep.body.data());
    }
    if (measureMemory) {
      state.PauseTiming();
      growthMiB = std::max(growthMiB, static_cast<double>(peakKiB() - before) / 1024.0);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["reply_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  if (measureMemory) state.counters["peak_growth_MiB"] = growthMiB;
}
// Arg 0: throughput; arg 1: the peak resident growth of each call (freed memory trimmed first).
BENCHMARK(AuthSnapshotRelay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
