// Opens many event streams to the bench server on loopback, publishes one event and measures how
// long it takes to reach every stream.
//
//   kiln_http_sse_clients PORT STREAMS SERVER_PID
//
// Prints the time until all streams were open, the server's resident memory with every stream
// open, and the delivery times of the published event (p50, p99, max) measured from the moment
// just before the publish request is sent.
//
// For other servers, through the environment: SSE_PATH (stream path, default /bench/events),
// SSE_AUTHORIZATION (an "Authorization" value sent with every stream request), SSE_OPEN_MARK and
// SSE_DELIVERED_MARK (the text that shows the first frame and the published one arrived; default
// "data: 1\n" and "data: 2\n"), SSE_PUBLISH_PATH (default /bench/publish).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  int fd = -1;
  bool sent = false;
  bool open = false;       // the first frame arrived
  bool delivered = false;  // the published frame arrived
  Clock::time_point at;
  std::string buf;
};

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r < 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

bool publish(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return false;
  const std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  bool ok = write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  char tmp[512];
  while (read(fd, tmp, sizeof tmp) > 0) {
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT STREAMS SERVER_PID\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int n = std::atoi(argv[2]);
  int pid = std::atoi(argv[3]);
  std::vector<Stream> streams(n);
  int ep = epoll_create1(0);
  const std::string auth = envOr("SSE_AUTHORIZATION", "");
  const std::string req = "GET " + envOr("SSE_PATH", "/bench/events") + " HTTP/1.1\r\nHost: b\r\n" +
                          (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + "\r\n";
  const std::string openMark = envOr("SSE_OPEN_MARK", "data: 1\n");
  const std::string deliveredMark = envOr("SSE_DELIVERED_MARK", "data: 2\n");
  const std::string publishPath = envOr("SSE_PUBLISH_PATH", "/bench/publish");

  auto start = Clock::now();
  int opened = 0, delivered = 0, dialed = 0, failed = 0;
  bool published = false;
  Clock::time_point t0;
  const int kPendingCap = 256;  // keeps the listener's backlog from overflowing
  epoll_event events[1024];
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    while (dialed < n && dialed - opened - failed < kPendingCap) {
      int fd = dial(port);
      if (fd < 0) {
        ++failed;
        ++dialed;
        continue;
      }
      streams[dialed].fd = fd;
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(dialed);
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      ++dialed;
    }
    if (!published && opened + failed == n) {
      auto ready = Clock::now();
      std::printf("streams open: %d of %d (failed %d) in %.2f s\n", opened, n, failed,
                  std::chrono::duration<double>(ready - start).count());
      std::printf("server resident memory with streams open: %.1f MiB\n", rssKiB(pid) / 1024.0);
      std::fflush(stdout);
      t0 = Clock::now();
      published = true;
      if (!publish(port, publishPath)) {
        std::fprintf(stderr, "publish failed\n");
        return 1;
      }
    }
    if (published && delivered == opened) break;
    int k = epoll_wait(ep, events, 1024, 100);
    for (int i = 0; i < k; ++i) {
      Stream& s = streams[events[i].data.u32];
      if ((events[i].events & EPOLLOUT) && !s.sent) {
        s.sent = write(s.fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = events[i].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char tmp[4096];
        ssize_t got;
        while ((got = read(s.fd, tmp, sizeof tmp)) > 0) s.buf.append(tmp, static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          if (!s.open) ++failed;
          epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        }
        if (!s.open && s.buf.find(openMark) != std::string::npos) {
          s.open = true;
          ++opened;
        }
        if (s.open && !s.delivered && s.buf.find(deliveredMark) != std::string::npos) {
          s.delivered = true;
          s.at = Clock::now();
          ++delivered;
        }
        if (s.buf.size() > 8192) s.buf.erase(0, s.buf.size() - 4096);
      }
    }
  }
  std::vector<double> ms;
  for (const auto& s : streams) {
    if (s.delivered) ms.push_back(std::chrono::duration<double, std::milli>(s.at - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    if (ms.empty()) return -1.0;
    size_t i = static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  };
  std::printf("delivered: %zu of %d streams\n", ms.size(), opened);
  std::printf("delivery time: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.5), pct(0.99), pct(1.0));
  std::printf("server resident memory after delivery: %.1f MiB\n", rssKiB(pid) / 1024.0);
  for (auto& s : streams) {
    if (s.fd >= 0) close(s.fd);
  }
  return ms.size() == static_cast<size_t>(n) ? 0 : 1;
}
