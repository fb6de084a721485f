/*
 * Runs whole App instances on the loopback address and checks the order of startup, serving and
 * shutdown. A Wired registers callbacks and hooks that append lines to its Trace, and the tests
 * compare that trace with an expected sequence. Start blocks while the instance serves, so a test
 * that needs a live server runs it through std::async and waits on the Signal before it uses the
 * port. Shutdown or SIGINT ends the run, and the future then yields what Start returned.
 */
#include "kiln/app/app.h"

#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "kiln/http/test_client.h"

namespace kiln::app {
namespace {

using namespace std::chrono_literals;

// A one-shot latch: set_ never goes back to false, so a Wait that comes after Set returns true at
// once. Wait gives false if 20 seconds pass first.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mu_);  // notified under the lock: the waiter may destroy it once it wakes
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Lines may be added on the thread that runs Start and read on the test thread, so both sides
// lock. Get returns a copy, which can be compared without the lock.
struct Trace {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::string tempDir(const std::string& name) {
  // The name keeps two instances in one process apart, the process id keeps parallel runs apart.
  // The directory is removed but not created here, so a test can check that the App makes it.
  auto p = std::filesystem::temp_directory_path() / ("kiln_app_test_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p.string();
}

// An instance wired the way the slot wires its own: databases opened by the storage layer's
// callback, a bootstrap step after the framework's, a serve hook that records the server, and two
// terminate handlers that nest around the release of the main database.
struct Wired {
  explicit Wired(std::string name, bool signals = false) {
    Options o;
    o.data_dir = tempDir(name);
    o.handle_signals = signals;
    o.open_databases = [this](App&) -> Error {
      trace.Add("open");
      // Read when the callback runs, so a test can still set open_err between construction and
      // Start.
      return open_err;
    };
    o.release_databases = [this](App&) -> Error {
      trace.Add("release main");
      return {};
    };
    app = std::make_unique<App>(o);
    app->SetServeAddress("127.0.0.1:0");
    app->OnBootstrap().BindFunc([this](BootstrapEvent& e) -> Error {
      // Next goes first, so this line lands after the inner bootstrap work; if that fails, the
      // line is missing from the trace.
      KILN_TRY(e.Next());
      trace.Add("slot bootstrap");
      return {};
    });
    app->OnServe().BindFunc([this](ServeEvent& e) -> Error {
      trace.Add("serve setup");
      // Bound first, so it is the outer handler: it records only after Next has returned, which
      // puts "release session" last, behind "cancel replication" and "release main".
      e.app->OnTerminate().BindFunc([this](TerminateEvent& te) -> Error {
        Error err = te.Next();
        trace.Add("release session");
        return err;
      });
      e.app->OnTerminate().BindFunc([this](TerminateEvent& te) -> Error {
        trace.Add("cancel replication");
        return te.Next();
      });
      Error err = e.Next();
      if (err) {
        trace.Add("serve failed");
        return err;
      }
      // The port is stored before Set, whose lock makes it visible to the thread that returns from
      // Wait.
      port = e.server->Port();
      trace.Add("listening");
      serving.Set();
      return {};
    });
  }
  ~Wired() { std::filesystem::remove_all(app->DataDir()); }

  std::unique_ptr<App> app;
  Trace trace;
  Error open_err;
  Signal serving;
  uint16_t port = 0;
};

TEST(AppStart, ServesUntilShutdownThenTerminatesInOrder) {
  Wired w("serve");
  auto run = std::async(std::launch::async, [&] { return w.app->Start(); });
  ASSERT_TRUE(w.serving.Wait());
  EXPECT_TRUE(w.app->IsBootstrapped());
  EXPECT_TRUE(std::filesystem::is_directory(w.app->DataDir()));
  auto r = http::testclient::Do(w.port, "GET", "/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  EXPECT_FALSE(w.app->Shutdown(Context::Background().WithTimeout(20s).ctx));
  // get() waits for Start to return, so the trace is complete before it is compared.
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(w.app->IsBootstrapped());
  const std::vector<std::string> want = {"open",  "slot bootstrap", "serve setup", "listening",
                                         "cancel replication", "release main", "release session"};
  EXPECT_EQ(w.trace.Get(), want);
}

TEST(AppStart, BootstrapFailureIsReturnedAndNothingServes) {
  Wired w("bootfail");
  w.open_err = Error::New("disk full");
  Error err = w.app->Start();
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(w.trace.Get(), std::vector<std::string>{"open"});
  EXPECT_EQ(w.app->Server(), nullptr);
}

TEST(AppStart, BindFailureRunsTerminateAndReturnsNoError) {
  Wired holder("holder");
  auto run1 = std::async(std::launch::async, [&] { return holder.app->Start(); });
  ASSERT_TRUE(holder.serving.Wait());

  Wired w("bindfail");
  // The holder still listens on this port, so the bind must fail. Only the serve hook sees that
  // error; Start itself returns none.
  w.app->SetServeAddress("127.0.0.1:" + std::to_string(holder.port));
  EXPECT_FALSE(w.app->Start());
  const std::vector<std::string> want = {"open", "slot bootstrap", "serve setup", "serve failed",
                                         "cancel replication", "release main", "release session"};
  EXPECT_EQ(w.trace.Get(), want);

  EXPECT_FALSE(holder.app->Shutdown(Context::Background().WithTimeout(20s).ctx));
  EXPECT_FALSE(run1.get());
}

TEST(AppStart, ShutdownBeforeServingSucceedsAtOnce) {
  Wired w("early");
  EXPECT_FALSE(w.app->Shutdown(Context::Background().WithTimeout(1s).ctx));
}

TEST(AppStart, AnInterruptShutsDownAndTerminates) {
  Wired w("sigint", /*signals=*/true);
  auto run = std::async(std::launch::async, [&] { return w.app->Start(); });
  ASSERT_TRUE(w.serving.Wait());
  // Raised only after serving is signalled: without a handler in place, SIGINT would end the whole
  // test process.
  std::raise(SIGINT);
  EXPECT_FALSE(run.get());
  auto t = w.trace.Get();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "release session");
  EXPECT_FALSE(w.app->IsBootstrapped());
}

TEST(AppBootstrap, ResetReleasesOnceAndBootstrapReopens) {
  Wired w("reset");
  ASSERT_FALSE(w.app->Bootstrap());
  ASSERT_FALSE(w.app->Bootstrap());  // a second bootstrap releases what the first opened
  EXPECT_FALSE(w.app->ResetBootstrapState());
  EXPECT_FALSE(w.app->ResetBootstrapState());
  // The second Bootstrap adds the first "release main" and the first reset adds the last one. The
  // second reset finds nothing open and adds no line.
  const std::vector<std::string> want = {"open", "slot bootstrap", "release main", "open", "slot bootstrap",
                                         "release main"};
  EXPECT_EQ(w.trace.Get(), want);
}

}  // namespace
}  // namespace kiln::app
