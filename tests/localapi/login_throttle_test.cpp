/*
 * Moves a manual clock by hand and checks when the login throttle admits an attempt, when it
 * refuses, and which wait it reports. Admit hands out an attempt that the test then settles as
 * failed or succeeded, or drops without a verdict. Tables of steps cover one caller with one user;
 * further tests cover the brake per user, attempts still unsettled, and how peer and user name are
 * read.
 */
#include "localapi/login_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace slot::localapi {
namespace {

using namespace std::chrono_literals;

enum class Report { kFailed, kSucceeded, kNothing };

struct Step {
  std::chrono::milliseconds advance;  // before the attempt
  std::string peer;
  std::string user;
  Report report;                          // for an admitted attempt
  std::optional<std::chrono::seconds> refused;  // the Retry-After expected, or admitted
};

// Runs the steps on a fresh throttle with a still clock; `repeat` copies of a step run in a row.
void run(const std::vector<std::pair<int, Step>>& steps, LoginThrottle::Options opts = {}) {
  kiln::ManualClock clock;
  LoginThrottle t(clock, opts);
  int n = 0;
  for (const auto& [repeat, s] : steps) {
    for (int i = 0; i < repeat; ++i, ++n) {
      SCOPED_TRACE("attempt " + std::to_string(n) + " " + s.peer + "/" + s.user);
      clock.Advance(s.advance);
      auto a = t.Admit(s.peer, s.user);
      // A mismatch leaves only this run, so the remaining cases of the table still execute.
      ASSERT_EQ(a.Refused(), s.refused.has_value());
      if (s.refused) {
        EXPECT_EQ(a.RetryAfter(), *s.refused);
        // A refused attempt gets no verdict, whatever report its step names.
        continue;
      }
      if (s.report == Report::kFailed) a.Failed();
      if (s.report == Report::kSucceeded) a.Succeeded();
    }
  }
}

TEST(LoginThrottle, PerCallerAndUser) {
  const auto F = Report::kFailed;
  const auto S = Report::kSucceeded;
  const auto N = Report::kNothing;
  struct Case {
    std::string name;
    std::vector<std::pair<int, Step>> steps;
  };
  // In the doubling case the sixth failure sets a wait of 2s: one second later 1s is left, one
  // more and the attempt passes. Then come 4s, 8s, 16s, and 30s in place of 32s.
  const Case cases[] = {
      {"five failures are free, the sixth waits a second",
       {{5, {0ms, "10.0.0.1", "alice", F, {}}}, {1, {0ms, "10.0.0.1", "alice", F, 1s}}}},
      {"the delay doubles per failure up to thirty seconds",
       {{5, {0ms, "p", "alice", F, {}}},
        {1, {1s, "p", "alice", F, {}}},
        {1, {1s, "p", "alice", F, 1s}},
        {1, {1s, "p", "alice", F, {}}},
        {1, {4s, "p", "alice", F, {}}},
        {1, {8s, "p", "alice", F, {}}},
        {1, {16s, "p", "alice", F, {}}},
        {1, {0ms, "p", "alice", F, 30s}},
        {1, {30s, "p", "alice", F, {}}},
        {1, {29s, "p", "alice", F, 1s}}}},
      {"another caller or another user is not slowed",
       {{5, {0ms, "p1", "alice", F, {}}},
        {1, {0ms, "p2", "alice", F, {}}},
        {1, {0ms, "p1", "bob", F, {}}},
        {1, {0ms, "p1", "alice", F, 1s}}}},
      {"a success clears the caller's failures",
       {{5, {0ms, "p", "alice", F, {}}},
        {1, {1s, "p", "alice", S, {}}},
        {5, {0ms, "p", "alice", F, {}}},
        {1, {0ms, "p", "alice", F, 1s}}}},
      {"an attempt that reached no verdict counts as nothing",
       {{10, {0ms, "p", "alice", N, {}}}, {5, {0ms, "p", "alice", F, {}}}, {1, {0ms, "p", "alice", F, 1s}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.steps);
  }
}

TEST(LoginThrottle, UserBrakeIsSoft) {
  kiln::ManualClock clock;
  LoginThrottle t(clock);
  // One failure per caller stays below the five free ones, so what slows the user below is the
  // count over all callers.
  for (int i = 0; i < 50; ++i) t.Admit("peer" + std::to_string(i), "alice").Failed();
  // One attempt a second, from any caller, however many fail; never a lock-out.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    clock.Advance(1s);
    // A fresh caller has no failures of its own; its failure here makes the next caller wait a
    // full second.
    auto first = t.Admit("fresh" + std::to_string(round), "alice");
    EXPECT_FALSE(first.Refused());
    first.Failed();
    auto second = t.Admit("other", "alice");
    ASSERT_TRUE(second.Refused());
    EXPECT_EQ(second.RetryAfter(), 1s);
    EXPECT_FALSE(t.Admit("other", "bob").Refused());
  }
  // Once the failures leave the ten-minute window, the brake is off.
  clock.Advance(601s);
  EXPECT_FALSE(t.Admit("x", "alice").Refused());
  // The attempt from "x" got no verdict, so it adds nothing that could hold back "y".
  EXPECT_FALSE(t.Admit("y", "alice").Refused());
}

TEST(LoginThrottle, ABurstSentSideBySideIsCountedBeforeItPasses) {
  kiln::ManualClock clock;
  LoginThrottle t(clock);
  std::vector<LoginThrottle::Attempt> running;
  for (int i = 0; i < 5; ++i) {
    running.push_back(t.Admit("p", "alice"));
    EXPECT_FALSE(running.back().Refused());
  }
  // Nothing has failed yet: the five unsettled attempts already use up the free ones.
  auto sixth = t.Admit("p", "alice");
  EXPECT_TRUE(sixth.Refused());
  for (auto& a : running) a.Failed();
  EXPECT_TRUE(t.Admit("p", "alice").Refused());
}

TEST(LoginThrottle, PeerAndUserNameOfARequest) {
  EXPECT_EQ(LoginPeer("10.1.2.3:5555"), "10.1.2.3");
  // The last colon separates the port, also in an IPv6 address without brackets.
  EXPECT_EQ(LoginPeer("::1:5555"), "::1");
  EXPECT_EQ(LoginPeer("[::1]:5555"), "::1");
  EXPECT_EQ(LoginUserName(R"({"username":"Alice","password":"x"})"), "alice");
  EXPECT_EQ(LoginUserName(R"({"password":"x"})"), "");
  EXPECT_EQ(LoginUserName("username=alice"), "");
}

}  // namespace
}  // namespace slot::localapi
