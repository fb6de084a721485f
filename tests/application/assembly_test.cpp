/*
 * Brings up the whole slot application against a simulated upstream and a temporary data
 * directory, and checks which components come up, which go down and in what order. The fixture's
 * hooks record named lifecycle events in trace_, which the tests wait on or compare. Where a
 * server is meant to run, Start blocks on a second thread, the test waits for "manager started",
 * ends the run through Handle()->Shutdown and joins. Where start-up is meant to fail, Start is
 * called on the test's own thread because it returns by itself.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "application/application.h"
#include "kiln/core/log.h"
#include "replica/manager.h"
#include "sim/upstream.h"
#include "testing/temp_dir.h"

namespace slot::application {
namespace {

using namespace std::chrono_literals;

class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE ends the set-up if the
    // upstream cannot start.
    ASSERT_FALSE(up_.Start());
    cfg_.File = (dir_.path() / "slot.env").string();
    // Port 0 lets the kernel pick a free port, so runs do not collide; tests that connect ask the
    // server for the real one.
    cfg_.HTTPAddress = "127.0.0.1:0";
    cfg_.DataDir = (dir_.path() / "kl_data").string();
    cfg_.QEVABaseURL = up_.BaseURL();
    cfg_.ClientID = up_.ClientID();
    cfg_.ClientSecret = up_.ClientSecret();
    cfg_.SessionKey = std::string(32, 'k');
    cfg_.RequestTimeout = 20s;
    // One hour is far beyond the longest wait in these tests (30 s), so no periodic poll falls
    // into a run.
    cfg_.PollInterval = 1h;
    cfg_.PageSize = 20000;
    cfg_.MaxRequestSize = 41943040;
    cfg_.MaxResponseSize = 33554432;
    cfg_.AllowInsecure = true;
    cfg_.LocalTablePrefix = "tav3_";
    // The sink can be called from the application's threads, hence the lock; the view is copied
    // into a string.
    kiln::log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    // The sink captures the fixture, so it has to be removed before the fixture is destroyed.
    kiln::log::SetSink(nullptr);
    up_.Stop();
  }

  Hooks hooks() {
    Hooks h;
    // Called by the application as it passes each stage; the notify wakes a test blocked in
    // waitFor.
    h.trace = [this](std::string_view what) {
      std::lock_guard lock(mu_);
      trace_.emplace_back(what);
      cv_.notify_all();
    };
    h.app_options = [](kiln::app::Options& o) { o.handle_signals = false; };
    return h;
  }
  // The predicate looks at the whole trace under the lock, so an event recorded before the call is
  // found too. After 30 s without it the result is false.
  bool waitFor(std::string_view what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return std::find(trace_.begin(), trace_.end(), what) != trace_.end(); });
  }
  // Returns a copy taken under the lock, so a comparison works on a list that no longer changes.
  std::vector<std::string> trace() {
    std::lock_guard lock(mu_);
    return trace_;
  }

  testing::TempDir dir_;
  sim::Upstream up_;
  config::Config cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> trace_, logs_;
};

TEST_F(AssemblyTest, ServesInOrderAndTerminatesReplicationThenMainThenSession) {
  auto slot = New("0.1.0-test", cfg_, hooks());
  // Written by the run thread and read after join(), which orders the two accesses without a lock.
  kiln::Error runErr;
  std::thread run([&] { runErr = slot->Start(); });
  ASSERT_TRUE(waitFor("manager started"));
  auto [ctx, cancel] = kiln::Context::Background().WithTimeout(20s);
  // Shutdown is what makes the blocked Start return; without it the join below would wait for
  // good.
  EXPECT_FALSE(slot->Handle()->Shutdown(ctx));
  cancel();
  run.join();
  EXPECT_FALSE(runErr) << runErr.Text();
  EXPECT_EQ(trace(), (std::vector<std::string>{"client", "session-runtime", "store", "manager", "verifier", "api",
                                               "manager started", "stop replication", "release session database"}));
  // The main database records no event of its own in the trace, so its teardown is checked through
  // its state.
  EXPECT_FALSE(slot->Database().IsBootstrapped());
  bool logged = false;
  // The match stops at "elapsed_ms=" because the number after it differs from run to run.
  for (const auto& l : logs_) logged |= l.find("INFO 独立登录会话存储已就绪 elapsed_ms=") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(AssemblyTest, FailedSessionDatabaseFailsServeBeforeTheManager) {
  Hooks h = hooks();
  // Takes the place of opening the session database, so the failure needs no real disk fault.
  h.open_session_runtime = [](const kiln::db::Instance&) -> kiln::Result<std::unique_ptr<kiln::db::Instance>> {
    return kiln::Error::New("disk full");
  };
  auto slot = New("0.1.0-test", cfg_, h);
  kiln::Error err = slot->Start();
  ASSERT_TRUE(err);
  // The cause is kept behind a prefix naming the failed step, joined by ": ".
  EXPECT_EQ(err.Text(), "初始化独立登录会话存储: disk full");
  EXPECT_EQ(slot->Manager(), nullptr);
  // Neither "session-runtime" nor "release session database" may appear: what was not opened is
  // not released.
  EXPECT_EQ(trace(), std::vector<std::string>{"client"});
}

TEST_F(AssemblyTest, AddressInUseFailsTheRunAndNeverStartsTheManager) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port in addr is still zero, so bind picks a free one and getsockname below reads it back
  // in network byte order.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A listening socket makes a second bind to the port fail on Linux even if that one sets
  // SO_REUSEADDR.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  cfg_.HTTPAddress = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto slot = New("0.1.0-test", cfg_, hooks());
  // fd stays open until Start has returned, so the port is taken during the whole attempt.
  kiln::Error err = slot->Start();
  ::close(fd);
  ASSERT_TRUE(err);
  auto t = trace();
  EXPECT_EQ(std::find(t.begin(), t.end(), "manager started"), t.end());
  // Components built before the listen failed must still be torn down, which this event shows.
  EXPECT_NE(std::find(t.begin(), t.end(), "release session database"), t.end());
  EXPECT_FALSE(slot->Database().IsBootstrapped());
}

// A request that ignores the stop is still running when the run has ended; the slot is then
// destroyed around it, and nothing the request can reach may go away before it ends.
TEST_F(AssemblyTest, ARequestStillRunningAtDestructionOutlivesNoComponent) {
  auto slot = New("0.1.0-test", cfg_, hooks());
  // The handler uses these locals by reference. They are declared after slot and would be
  // destroyed before it, so the test resets slot explicitly at its end while they still exist.
  std::mutex hm;
  std::condition_variable hcv;
  bool entered = false, release = false;
  slot->App().Router().GET("/api/slot/v1/hold", [&](kiln::http::RequestEvent& e) -> kiln::Error {
    replica::Manager* m = slot->Manager();
    {
      std::unique_lock l(hm);
      entered = true;
      hcv.notify_all();
      // Waits for the test's flag alone and does not look at the request's context, which is how
      // the request ignores the stop.
      hcv.wait(l, [&] { return release; });
    }
    // Calling into the manager many times stretches the handler's work across the slot's
    // destruction, so a manager destroyed too early would be used here.
    for (int i = 0; i < 200000; ++i) (void)m->Ready();
    return e.NoContent(204);
  });
  kiln::Error runErr;
  std::thread run([&] { runErr = slot->Start(); });
  ASSERT_TRUE(waitFor("manager started"));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(slot->App().Server()->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string req = "GET /api/slot/v1/hold HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  {
    std::unique_lock l(hm);
    // Shutdown must not begin until the handler holds the request, or there would be nothing left
    // to outlast it.
    ASSERT_TRUE(hcv.wait_for(l, 30s, [&] { return entered; }));
  }
  auto [ctx, cancel] = kiln::Context::Background().WithTimeout(100ms);
  // The handler is still held, so the 100 ms run out and Shutdown has to report an error.
  EXPECT_TRUE(slot->Handle()->Shutdown(ctx));
  cancel();
  // The join comes before the release: the run has to end even though the request has not.
  run.join();
  {
    std::lock_guard l(hm);
    release = true;
    hcv.notify_all();
  }
  // Destroys the slot right after the handler was let go, so the destructor and the loop over
  // Ready() can overlap.
  slot.reset();
  ::close(fd);
}

TEST_F(AssemblyTest, TheGateHandsTheCollectionsPathToTheNativeAPI) {
  auto slot = New("0.1.0-test", cfg_, hooks());
  kiln::Error runErr;
  std::thread run([&] { runErr = slot->Start(); });
  ASSERT_TRUE(waitFor("manager started"));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(slot->App().Server()->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // "Connection: close" makes the server close after its reply, which ends the recv loop below
  // with 0. No credentials are sent, so a refusal is expected.
  const std::string req = "GET /api/collections HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The native API's own refusal, not the gate's 404.
  EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"code":401,"data":{},"message":"Authentication required."})"), std::string::npos) << reply;

  auto [ctx, cancel] = kiln::Context::Background().WithTimeout(20s);
  EXPECT_FALSE(slot->Handle()->Shutdown(ctx));
  cancel();
  run.join();
  EXPECT_FALSE(runErr) << runErr.Text();
}

// Start is not called here: Shutdown has no run to end and must return without error, and the slot
// is then destroyed unserved.
TEST_F(AssemblyTest, ShutdownBeforeServingSucceeds) {
  auto slot = New("0.1.0-test", cfg_, hooks());
  auto [ctx, cancel] = kiln::Context::Background().WithTimeout(1s);
  EXPECT_FALSE(slot->Handle()->Shutdown(ctx));
  cancel();
}

}  // namespace
}  // namespace slot::application
