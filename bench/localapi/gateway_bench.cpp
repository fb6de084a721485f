// The upgrade-asset gateway against a direct pass-through call to the simulated upstream, and a
// 16 MiB reply relayed through it.
//   ./localapi_gateway_bench
// The gateway runs through the in-process runner: what it adds is the handler's own work (the
// allow list, the checks, the permit and the relay), not the local socket.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "sim/upstream.h"
#include "upstream/client.h"

namespace {

struct NoReplica : slot::localapi::ReplicationStatus {
  void Trigger() override {}
  bool Ready() const override { return true; }
  kiln::Error WaitForVersions(const kiln::Context&, const std::map<std::string, std::int64_t>&) override { return {}; }
  boost::json::object ProbeStatus() const override { return {}; }
  boost::json::object Status() const override { return {}; }
};

constexpr size_t kLarge = 16u << 20;

struct Bed {
  Bed() {
    if (auto err = up.Start()) {
      std::fprintf(stderr, "sim: %s\n", err.Text().c_str());
      std::abort();
    }
    up.Handle("GET", "/api/qeva/v1/hotels", [](const slot::sim::Request&) {
      slot::sim::Response r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = std::string(1024, 'x');
      return r;
    });
    up.Handle("GET", "/api/qeva/v1/upgrade-files/{id}/download", [](const slot::sim::Request&) {
      slot::sim::Response r;
      r.headers = {{"Content-Type", "application/octet-stream"}};
      r.body = std::string(kLarge, 'f');
      return r;
    });
    slot::config::Config cfg;
    cfg.QEVABaseURL = up.BaseURL();
    cfg.ClientID = up.ClientID();
    cfg.ClientSecret = up.ClientSecret();
    cfg.RequestTimeout = std::chrono::seconds(60);
    cfg.MaxResponseSize = 32 << 20;
    cfg.AllowInsecure = true;
    client = std::make_unique<slot::upstream::Client>(cfg);
    slot::localapi::APIDeps d;
    d.client = client.get();
    d.replica = &replica;
    api = std::make_unique<slot::localapi::API>(d);
    api->Register(router);
  }
  kiln::http::InProcessReply Get(std::string target) {
    kiln::http::InProcessRequest r;
    r.target = std::move(target);
    r.headers = {{"Authorization", "Bearer caller"}, {"X-QEVA-Source", "bench"}};
    return kiln::http::ServeInProcess(router, r);
  }

  slot::sim::Upstream up;
  NoReplica replica;
  std::unique_ptr<slot::upstream::Client> client;
  std::unique_ptr<slot::localapi::API> api;
  kiln::http::Router router;
};

Bed& bed() {
  static Bed* b = new Bed();
  return *b;
}

void BM_ProxyDirect1KiB(benchmark::State& state) {
  Bed& b = bed();
  slot::upstream::ProxyRequest req;
  req.Token = "caller";
  req.Source = "bench";
  for (auto _ : state) {
    auto r = b.client->Proxy(kiln::Context::Background(), "GET", "/api/qeva/v1/hotels", "", req);
    if (!r.ok() || r->Body.size() != 1024) state.SkipWithError("direct call failed");
  }
}
BENCHMARK(BM_ProxyDirect1KiB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Gateway1KiB(benchmark::State& state) {
  Bed& b = bed();
  for (auto _ : state) {
    auto r = b.Get("/api/slot/v1/upgrade-assets/hotels");
    if (r.status != 200 || r.body.size() != 1024) state.SkipWithError("gateway call failed");
  }
}
BENCHMARK(BM_Gateway1KiB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Peak resident growth is a high-water mark for the whole process, and the simulated upstream
// runs in this process with its own copies of the reply. So the direct call runs first: its
// growth is the upstream's and the client's share, and what the gateway adds on top is its own.
long directPeakKiB = 0;

void BM_ProxyDirect16MiB(benchmark::State& state) {
  Bed& b = bed();
  slot::upstream::ProxyRequest req;
  req.Token = "caller";
  req.Source = "bench";
  const long before = maxRSSKiB();
  for (auto _ : state) {
    auto r = b.client->Proxy(kiln::Context::Background(), "GET", "/api/qeva/v1/upgrade-files/f1/download", "", req);
    if (!r.ok() || r->Body.size() != kLarge) state.SkipWithError("direct call failed");
  }
  directPeakKiB = maxRSSKiB();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLarge));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(directPeakKiB - before) / 1024.0;
}
BENCHMARK(BM_ProxyDirect16MiB)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Gateway16MiBRelay(benchmark::State& state) {
  Bed& b = bed();
  for (auto _ : state) {
    auto r = b.Get("/api/slot/v1/upgrade-assets/upgrade-files/f1/download");
    if (r.status != 200 || r.body.size() != kLarge) state.SkipWithError("relay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLarge));
  state.counters["growth_over_direct_MiB"] = static_cast<double>(maxRSSKiB() - directPeakKiB) / 1024.0;
}
BENCHMARK(BM_Gateway16MiBRelay)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
