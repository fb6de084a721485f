/*
 * Drives the program's entry point with fakes for everything it depends on and checks exit status,
 * output and log lines. EntryTest::deps() hands Main callbacks that record their calls in the
 * fixture or return an error set by the test. Server and service manager are shared fakes behind
 * forwarding wrappers, so a test can steer them while Main owns its own objects. Main blocks while
 * a server runs, so tests that stop one do it from a second thread, after runs shows that Run was
 * entered.
 */
#include "cmd/entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#endif

#include "kiln/core/log.h"

namespace slot::cmd {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// Writes past a small file-size limit; exits 0 when the write failed instead of killing the process.
[[noreturn]] void writePastTheFileSizeLimit() {
  // By default SIGXFSZ ends a process that writes past its limit; once it is ignored, the write
  // fails with EFBIG instead.
  IgnoreFileSizeSignal();
  rlimit lim{};
  // Lowering the hard limit as well cannot be undone by an ordinary process, so this has to run in
  // a child.
  lim.rlim_cur = lim.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  FILE* f = std::tmpfile();
  std::string block(8192, 'x');
  size_t n = std::fwrite(block.data(), 1, block.size(), f);
  // stdio may hold data back until the flush, so the failure can show as a short count from fwrite
  // or as an error here. The 8192 bytes are twice the limit, so one of the two must occur.
  bool full = std::fflush(f) != 0 && errno == EFBIG;
  std::_Exit(n < block.size() || full ? 0 : 1);
}

TEST(IgnoreFileSizeSignal, AWritePastTheLimitFailsInsteadOfEndingTheProcess) {
  // In this style the child runs the test binary afresh instead of going on from a bare fork,
  // which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writePastTheFileSizeLimit(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(ParseArgs, Table) {
  struct Case {
    std::vector<std::string> in;
    std::string path;
    std::vector<std::string> words;
  };
  // The last --config wins, even when it is empty: "--config=a" followed by "--config=" gives "".
  // A --config with no value after it stays among the words, and words keep their case and order.
  const Case cases[] = {
      {{}, "", {}},
      {{"--config", "a.env", "--config", "b.env"}, "b.env", {}},
      {{"--config=x.env"}, "x.env", {}},
      {{"--config=a", "--config="}, "", {}},
      {{"start", "--config"}, "", {"start", "--config"}},
      {{"--config"}, "", {"--config"}},
      {{"--config", "c.env", "--build-info"}, "c.env", {"--build-info"}},
      {{"Install", "--config=d"}, "d", {"Install"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    Args a = parseArgs(c.in);
    EXPECT_EQ(a.config_path, c.path);
    EXPECT_EQ(a.words, c.words);
  }
}

// A server whose run lasts until it is shut down, or fails at once.
class FakeServer : public Server {
 public:
  kiln::Error run_error;
  bool stream_open = false;  // an open stream keeps shutdown waiting until its deadline
  // Atomic because stopper threads poll it while Run is entered on another thread.
  std::atomic<int> runs{0};

  kiln::Error Run() override {
    // Counted before the wait, so a Shutdown can arrive in between; it is not lost, because
    // stopped_ is a flag checked under the lock.
    ++runs;
    if (run_error) return run_error;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return {};
  }
  kiln::Error Shutdown(const kiln::Context& ctx) override {
    // Waits for the context to end and returns its error without setting stopped_, so Run stays
    // blocked.
    if (stream_open) {
      ctx.Wait();
      return ctx.Err();
    }
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class FakeService : public kiln::service::Manager {
 public:
  kiln::service::Definition def;
  std::vector<std::string> controlled;
  kiln::Error control_error;
  bool as_service = false;
  bool stop_requested_before_start = false;

  kiln::Error Control(std::string_view word) override {
    // A refused word is not added to controlled, so the list holds the accepted ones.
    if (control_error) return control_error;
    controlled.emplace_back(word);
    return {};
  }
  bool StartedByServiceManager() override { return as_service; }
  kiln::Error RunDispatcher(kiln::service::Program& p) override {
    // Models a stop that comes before the program was started: Stop is called without any Start.
    if (stop_requested_before_start) return p.Stop();
    p.Start();
    std::unique_lock lock(mu_);
    // Either a stop from the test or a failure reported by the program ends the dispatcher.
    cv_.wait(lock, [&] { return stop_ || failed_; });
    // A reported failure wins over a stop request and returns without calling Stop.
    if (failed_) return failure_;
    // The program is called without the lock, since a ReportFailure during Stop would need mu_
    // again.
    lock.unlock();
    return p.Stop();
  }
  void ReportFailure(kiln::Error err) override {
    std::lock_guard lock(mu_);
    failed_ = true;
    failure_ = err;
    cv_.notify_all();
  }
  void RequestStop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, failed_ = false;
  kiln::Error failure_;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiln::log::SetSink([this](std::string_view l) { logs_.emplace_back(l); });
    server_ = std::make_shared<FakeServer>();
    service_ = std::make_shared<FakeService>();
  }
  void TearDown() override { kiln::log::SetSink(nullptr); }

  Deps deps() {
    Deps d;
    d.start_memory_budget = [this] { budget_started_ = true; };
    d.load_config = [this](std::string_view path) -> kiln::Result<config::Config> {
      // Recorded before the error check, so a test sees the path even when loading fails.
      loaded_path_ = std::string(path);
      if (config_error_) return config_error_;
      config::Config c;
      // Differs from the paths the tests pass, which shows whether a later step uses the loaded
      // configuration or the command line.
      c.File = "/etc/qeva/slot.env";
      return c;
    };
    d.new_server = [this](const std::string& version, const config::Config&) -> std::unique_ptr<Server> {
      version_seen_ = version;
      // The test keeps its own reference to the fake; the entry gets a forwarding wrapper.
      struct Fwd : Server {
        // Shared ownership keeps the fake alive for a run that outlasts Main.
        std::shared_ptr<FakeServer> s;
        kiln::Error Run() override { return s->Run(); }
        kiln::Error Shutdown(const kiln::Context& c) override { return s->Shutdown(c); }
      };
      auto f = std::make_unique<Fwd>();
      f->s = server_;
      return f;
    };
    d.new_service = [this](kiln::service::Definition def)
        -> kiln::Result<std::unique_ptr<kiln::service::Manager>> {
      if (service_error_) return service_error_;
      // Kept on the shared fake, so the definition can be inspected after Main has destroyed its
      // wrapper.
      service_->def = def;
      struct Fwd : kiln::service::Manager {
        std::shared_ptr<FakeService> s;
        kiln::Error Control(std::string_view w) override { return s->Control(w); }
        kiln::Error RunDispatcher(kiln::service::Program& p) override { return s->RunDispatcher(p); }
        bool StartedByServiceManager() override { return s->StartedByServiceManager(); }
        void ReportFailure(kiln::Error e) override { s->ReportFailure(e); }
      };
      auto f = std::make_unique<Fwd>();
      f->s = service_;
      return std::unique_ptr<kiln::service::Manager>(std::move(f));
    };
    d.build_info_json = [] { return std::string("{\"build_time\":\"t\"}\n"); };
    d.version = [] { return std::string("0.1.0-20261217-dev"); };
    d.out = &out_;
    // Short, so the test that lets a stop run past its deadline ends quickly.
    d.stop_deadline = 50ms;
    return d;
  }
  int run(std::vector<std::string> args) { return Main(args, deps()); }

  std::ostringstream out_;
  std::vector<std::string> logs_;
  std::shared_ptr<FakeServer> server_;
  std::shared_ptr<FakeService> service_;
  kiln::Error config_error_, service_error_;
  bool budget_started_ = false;
  // A marker no test passes as a path, so "not loaded" can be told from "loaded with an empty
  // path".
  std::string loaded_path_ = "<not loaded>";
  std::string version_seen_;
};

TEST_F(EntryTest, BuildInfoAndVersionRunNothingElse) {
  // With loading set to fail, status 0 also shows that these words do not depend on a
  // configuration.
  config_error_ = kiln::Error::New("no configuration");
  EXPECT_EQ(run({"--config", "x", "--build-info"}), 0);
  EXPECT_EQ(out_.str(), "{\"build_time\":\"t\"}\n");
  for (const char* w : {"version", "--version"}) {
    out_.str("");
    EXPECT_EQ(run({w}), 0);
    EXPECT_EQ(out_.str(), "0.1.0-20261217-dev\n");
  }
  EXPECT_FALSE(budget_started_);
  EXPECT_EQ(loaded_path_, "<not loaded>");
}

TEST_F(EntryTest, ControlWordsNeedAConfigurationAndReportCompletion) {
  EXPECT_EQ(run({"install", "--config", "a.env", "--config=b.env"}), 0);
  EXPECT_EQ(loaded_path_, "b.env");
  EXPECT_TRUE(budget_started_);
  EXPECT_EQ(out_.str(), "install completed\n");
  EXPECT_EQ(service_->controlled, std::vector<std::string>{"install"});
  EXPECT_EQ(service_->def.name, "QEVASyncSlot");
  // The service is registered with the File of the loaded configuration, not with the "b.env"
  // given on the command line.
  EXPECT_EQ(service_->def.arguments, (std::vector<std::string>{"--config", "/etc/qeva/slot.env"}));
  EXPECT_EQ(server_->runs, 0);
}

// Fails one stage at a time, in the order in which Main reaches them: configuration, control word,
// service manager.
TEST_F(EntryTest, FailuresEndWithStatusOne) {
  config_error_ = kiln::Error::New("QEVA_BASE_URL必须配置");
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_TRUE(service_->controlled.empty());
  ASSERT_FALSE(logs_.empty());
  EXPECT_NE(logs_.back().find("QEVA_BASE_URL必须配置"), std::string::npos);

  // Cleared so that the next run gets past loading and reaches the control error.
  config_error_ = {};
  service_->control_error = kiln::Error::New("access denied");
  EXPECT_EQ(run({"stop"}), 1);

  service_error_ = kiln::Error::New("no service manager");
  EXPECT_EQ(run({}), 1);
}

// A configuration refusal keeps its text and names its key as a field of the same line; a
// refusal without a key is the bare text.
TEST_F(EntryTest, ConfigurationRefusalNamesItsKey) {
  struct Case {
    kiln::Error err;
    std::string wantTail;
  };
  const Case cases[] = {
      {kiln::Error::WithPayload(std::string("超时、轮询、分页或响应上限配置无效"),
                                config::RefusedKey{"SYNC_POLL_INTERVAL"}, kiln::ErrorKind::kInvalid),
       " 超时、轮询、分页或响应上限配置无效 key=SYNC_POLL_INTERVAL"},
      {kiln::Error::New("配置第3行格式无效"), " 配置第3行格式无效"},
  };
  for (const Case& c : cases) {
    logs_.clear();
    config_error_ = c.err;
    EXPECT_EQ(run({}), 1);
    ASSERT_EQ(logs_.size(), 1u);
    // Guards the subtraction below: on a shorter line it would wrap around and substr would throw.
    ASSERT_GE(logs_[0].size(), c.wantTail.size());
    EXPECT_EQ(logs_[0].substr(logs_[0].size() - c.wantTail.size()), c.wantTail);
    // Date and time, then the text: no level word in between.
    EXPECT_EQ(logs_[0].size(), 19 + c.wantTail.size()) << logs_[0];
  }
}

// Control words are matched by case, so "Install" controls nothing and the server runs until the
// stopper ends it.
TEST_F(EntryTest, CapitalisedWordStartsTheServerInTheForeground) {
  server_->run_error = {};
  std::thread stopper([this] {
    while (server_->runs == 0) std::this_thread::yield();
    // Goes straight to the fake, so Run returns without error and Main ends with status 0.
    auto [ctx, cancel] = kiln::Context::Background().WithTimeout(1s);
    (void)server_->Shutdown(ctx);
    cancel();
  });
  EXPECT_EQ(run({"Install"}), 0);
  stopper.join();
  EXPECT_TRUE(service_->controlled.empty());
  EXPECT_EQ(version_seen_, "0.1.0-20261217-dev");
}

TEST_F(EntryTest, ForegroundRunErrorEndsWithStatusOne) {
  server_->run_error = kiln::Error::New("listen tcp 127.0.0.1:8090: address already in use");
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(logs_.back().find("address already in use"), std::string::npos);
}

TEST_F(EntryTest, UnderTheServiceManager) {
  service_->as_service = true;

  // A stop before anything runs succeeds.
  service_->stop_requested_before_start = true;
  // The dispatcher returns the result of Stop, which must not be an error although no server was
  // run.
  EXPECT_EQ(run({}), 0);
  service_->stop_requested_before_start = false;

  // An ordinary stop.
  std::thread stopper([this] {
    while (server_->runs == 0) std::this_thread::yield();
    // Sent once Run was entered, so this stop goes through the program to a server that is
    // running.
    service_->RequestStop();
  });
  EXPECT_EQ(run({}), 0);
  stopper.join();
}

TEST_F(EntryTest, ServiceStopPastItsDeadlineFails) {
  service_->as_service = true;
  // Shutdown now lasts until the 50 ms stop deadline and returns the context's error, which has to
  // become status 1.
  server_->stream_open = true;
  std::thread stopper([this] {
    while (server_->runs == 0) std::this_thread::yield();
    service_->RequestStop();
  });
  EXPECT_EQ(run({}), 1);
  stopper.join();
  EXPECT_NE(logs_.back().find("deadline"), std::string::npos) << logs_.back();
  // The first stop left Run waiting. With the flag cleared, the second Shutdown sets stopped_ and
  // that run can finish.
  server_->stream_open = false;
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  (void)server_->Shutdown(ctx);  // let the detached run end
  cancel();
}

// The fake dispatcher waits for a stop or a reported failure. No stop is sent here, so Main
// returns because the failed run was passed to ReportFailure.
TEST_F(EntryTest, ServiceThatCannotServeReportsStopped) {
  service_->as_service = true;
  server_->run_error = kiln::Error::New("listen tcp: address already in use");
  EXPECT_EQ(run({}), 1);
  bool logged = false;
  // All lines are searched, since the message need not be the last one logged.
  for (const auto& l : logs_) logged |= l.find("slot server stopped: listen tcp") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace slot::cmd
