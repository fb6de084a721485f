// The HTTP server with the framework's health route and a catalog-like event stream, for run.sh.
//
//   kiln_http_bench_server PORT
//
// GET  /api/health        the framework's health reply
// GET  /bench/events      an event stream: "data: N" at once, then one frame per publication,
//                         a heartbeat every 20 s
// POST /bench/publish     publishes the next N to every open stream
// GET  /bench/files/NAME   the file NAME of the folder FILES_DIR through the framework's file
//                          serving (ranges, conditional requests), when FILES_DIR is set
//
// IO_THREADS and MIN_WORKERS in the environment override the server's defaults.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kiln/http/file_serve.h"
#include "kiln/http/health.h"
#include "kiln/http/interrupt.h"
#include "kiln/http/server.h"

namespace {

using namespace kiln;
using namespace kiln::http;

// Subscriptions in the shape the catalog publisher keeps them: a waker per stream.
class Publisher {
 public:
  uint64_t Subscribe(StreamWaker w) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    subs_.emplace(id, std::move(w));
    return id;
  }
  void Unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    subs_.erase(id);
  }
  void Publish() {
    std::lock_guard lock(mu_);
    ++version_;
    for (auto& [id, w] : subs_) w.Wake();
  }
  uint64_t Version() const { return version_.load(); }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, StreamWaker> subs_;
  uint64_t next_ = 0;
  std::atomic<uint64_t> version_{1};
};

}  // namespace

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "8090";
  Publisher pub;
  Router r;
  BindHealthRoute(r);
  r.GET("/bench/events", [&pub](RequestEvent& e) -> Error {
    (void)e.Response().Header().Set("Content-Type", "text/event-stream");
    (void)e.Response().Header().Set("Cache-Control", "no-store");
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    StreamOptions o;
    o.tick = std::chrono::seconds(20);
    o.on_close = [&pub, id] { pub.Unsubscribe(id->load()); };
    return e.Stream(o, [&pub, id](StreamWriter& w, const StreamWake& wake) -> Error {
      if (wake.start) id->store(pub.Subscribe(w.Waker()));
      w.SetWriteTimeout(std::chrono::seconds(10));
      if (wake.start || wake.woken) w.Write("event: bench\ndata: " + std::to_string(pub.Version()) + "\n\n");
      if (wake.tick) w.Write(": heartbeat\n\n");
      return {};
    });
  });
  r.POST("/bench/publish", [&pub](RequestEvent& e) -> Error {
    pub.Publish();
    return e.NoContent();
  });

  if (const char* dir = std::getenv("FILES_DIR")) {
    r.GET("/bench/files/{name}", [root = std::string(dir)](RequestEvent& e) -> Error {
      const std::string name = e.PathValue("name");
      if (name.find_first_of("/\\") != std::string::npos) return e.NoContent(404);
      auto f = ReadOnlyFile::Open(std::filesystem::path(root) / name);
      if (!f.ok()) return e.NoContent(404);
      return ServeFile(e, std::move(*f), name);
    });
  }

  ServerOptions opts;
  opts.address = "127.0.0.1:" + port;
  if (const char* v = std::getenv("IO_THREADS")) opts.io_threads = std::strtoul(v, nullptr, 10);
  if (const char* v = std::getenv("MIN_WORKERS")) opts.min_workers = std::strtoul(v, nullptr, 10);
  Server server(r, opts);
  if (Error err = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  InterruptWatcher watcher([&] {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop; });
  lock.unlock();
  Error err = server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(20)).ctx);
  std::printf("shutdown: %s\n", err ? err.Text().c_str() : "ok");
  return 0;
}
