/*
 * Wraps the simulated upstream so a client test can script replies, run a client against it and
 * read back what was sent. Construction starts the server, and Config() passes its address and
 * credentials to the client under test. Requests are read back after the client calls return, with
 * calls() leaving out the token requests that journal() keeps.
 */
#pragma once

// The simulated upstream with the few shorthands the client tests use.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "sim/upstream.h"

namespace slot::upstream::testing {

using sim::Endpoint;

class FakeUpstream {
 public:
  // EXPECT does not abort, so a failed start marks the test failed while construction goes on.
  FakeUpstream() { EXPECT_FALSE(sim.Start()); }

  // Replies with `status` and `body` on requests matching `pattern` (any method).
  void Answer(const std::string& pattern, int status, std::string body, std::vector<sim::Header> headers = {}) {
    // The handler keeps its own copies, so one script answers repeated requests.
    sim.Handle("*", pattern, [status, body, headers](const sim::Request&) {
      return sim::Response{status, headers, body};
    });
  }
  void On(const std::string& pattern, sim::Handler h) { sim.Handle("*", pattern, std::move(h)); }
  void FailToken(int status) { sim.Fail(Endpoint::kClientToken, status, R"({"error":"refused"})"); }

  int tokenCalls() const { return static_cast<int>(sim.Count(Endpoint::kClientToken)); }
  // Requests other than the token call, in arrival order.
  std::vector<sim::Request> calls() const {
    std::vector<sim::Request> out;
    for (auto& r : sim.Requests()) {
      if (r.endpoint != Endpoint::kClientToken) out.push_back(r);
    }
    return out;
  }
  std::vector<sim::Request> journal() const { return sim.Requests(); }
  std::string base() const { return sim.BaseURL(); }
  // Read this after the client has fetched its token, since it reflects the latest one.
  std::string bearer() const { return "Bearer " + sim.LastMachineToken(); }

  config::Config Config(std::int64_t maxResponse = 1 << 20) const {
    config::Config c;
    c.QEVABaseURL = base();
    c.ClientID = sim.ClientID();
    c.ClientSecret = sim.ClientSecret();
    c.RequestTimeout = std::chrono::seconds(20);
    c.MaxResponseSize = maxResponse;
    c.AllowInsecure = true;
    return c;
  }

  sim::Upstream sim;
};

inline bool Has(const sim::Request& r, std::string_view name) { return r.HeaderValue(name).has_value(); }

}  // namespace slot::upstream::testing
