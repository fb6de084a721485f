// The attack side of soak.sh: for a bounded time, against one loopback port only, holds
//  - SLOW connections that declare a 1,000,000-byte body on the password login and send one byte of
//    it every 10 s,
//  - IDLE kept-alive connections, each idle after one GET /healthz,
//  - BIG connections that post BIG_MIB MiB bodies to the password login as fast as they can,
// from the loopback source addresses 127.0.0.2 and up. A connection that ends is opened again
// after a pause (1 s, 100 ms for BIG), so the load stays at its size without becoming a flood.
//
//   kiln_http_soak_attack PORT SECONDS SLOW IDLE BIG BIG_MIB
//
// Prints what it did and the replies it got, by kind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Kind { kSlow, kIdle, kBig };
const char* kindName(Kind k) { return k == Kind::kSlow ? "slow" : k == Kind::kIdle ? "idle" : "big"; }

struct Conn {
  Kind kind;
  int fd = -1;
  std::string out;    // bytes still to send now
  int64_t body_left = 0;  // body bytes not yet queued (BIG)
  Clock::time_point next;  // when to reconnect, or when the next slow byte is due
  std::string in;
  bool replied = false;
};

struct Stats {
  int connects = 0;
  int connect_failures = 0;
  int ended_by_server = 0;
  std::map<int, int> statuses;
};

int port = 0;
int sourceCounter = 0;

int dial() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Source addresses 127.0.0.2 .. 127.0.0.201 in turn: more connections than one address has ports.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(2 + (sourceCounter++ % 200)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string header(Kind k, int64_t bigBytes) {
  if (k == Kind::kIdle) return "GET /healthz HTTP/1.1\r\nHost: slot\r\n\r\n";
  int64_t len = k == Kind::kSlow ? 1000000 : bigBytes;
  return "POST /api/qeva/v1/auth/password HTTP/1.1\r\nHost: slot\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(len) + "\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s PORT SECONDS SLOW IDLE BIG BIG_MIB\n", argv[0]);
    return 2;
  }
  port = std::atoi(argv[1]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  const int slow = std::atoi(argv[3]);
  const int idle = std::atoi(argv[4]);
  const int big = std::atoi(argv[5]);
  const int64_t bigBytes = static_cast<int64_t>(std::atoi(argv[6])) << 20;

  std::vector<Conn> conns;
  for (int i = 0; i < idle; ++i) conns.push_back({Kind::kIdle});
  for (int i = 0; i < slow; ++i) conns.push_back({Kind::kSlow});
  for (int i = 0; i < big; ++i) conns.push_back({Kind::kBig});
  std::map<Kind, Stats> stats;
  const std::string chunk(1 << 16, ' ');

  int ep = epoll_create1(0);
  const auto start = Clock::now();
  const auto end = start + seconds;
  for (auto& c : conns) c.next = start;

  auto closeConn = [&](Conn& c, std::chrono::milliseconds pause) {
    if (c.fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
    }
    c.fd = -1;
    c.in.clear();
    c.out.clear();
    c.next = Clock::now() + pause;
  };
  auto open = [&](Conn& c) {
    c.fd = dial();
    if (c.fd < 0) {
      ++stats[c.kind].connect_failures;
      c.next = Clock::now() + 1s;
      return;
    }
    ++stats[c.kind].connects;
    c.out = header(c.kind, bigBytes);
    c.body_left = c.kind == Kind::kBig ? bigBytes : 0;
    if (c.kind == Kind::kSlow) c.out += "{";
    c.replied = false;
    c.next = Clock::now() + 10s;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  auto flush = [&](Conn& c) {
    while (c.fd >= 0) {
      if (c.out.empty() && c.body_left > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(c.body_left, static_cast<int64_t>(chunk.size())));
        c.out.assign(chunk.data(), n);
        c.body_left -= static_cast<int64_t>(n);
      }
      if (c.out.empty()) return;
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINPROGRESS || errno == ENOTCONN) return;
        ++stats[c.kind].ended_by_server;
        return closeConn(c, c.kind == Kind::kBig ? 100ms : 1000ms);
      }
      c.out.erase(0, static_cast<size_t>(n));
    }
  };

  std::vector<epoll_event> events(1024);
  char buf[16384];
  while (Clock::now() < end) {
    const auto now = Clock::now();
    for (auto& c : conns) {
      if (c.fd < 0 && now >= c.next) {
        open(c);
      } else if (c.fd >= 0 && c.kind == Kind::kSlow && !c.replied && now >= c.next) {
        c.out += " ";
        c.next = now + 10s;
        flush(c);
      }
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      auto& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.fd < 0) continue;
      if (events[i].events & EPOLLOUT) flush(c);
      if (c.fd < 0 || !(events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      ssize_t r = recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        if (!c.replied && c.in.size() >= 12 && c.in.rfind("HTTP/1.1 ", 0) == 0) {
          c.replied = true;
          ++stats[c.kind].statuses[std::atoi(c.in.c_str() + 9)];
          if (c.kind == Kind::kIdle) {
            // Stay connected and idle; stop watching for writes.
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.ptr = &c;
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          } else {
            closeConn(c, c.kind == Kind::kBig ? 100ms : 1000ms);
          }
        }
        if (c.in.size() > 65536) c.in.clear();
        continue;
      }
      if (r < 0 && errno == EAGAIN) continue;
      ++stats[c.kind].ended_by_server;
      closeConn(c, c.kind == Kind::kBig ? 100ms : 1000ms);
    }
  }
  for (auto& c : conns) closeConn(c, 0ms);
  close(ep);
  for (auto& [k, s] : stats) {
    std::printf("attack %-4s: %d connections (%d failed to connect), %d ended by the server, replies:", kindName(k),
                s.connects, s.connect_failures, s.ended_by_server);
    for (auto& [status, count] : s.statuses) std::printf(" %d x%d", status, count);
    std::printf("\n");
  }
  return 0;
}
