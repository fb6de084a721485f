#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kiln/core/timefmt.h"

namespace slot::localapi {

// A local brake on failed password logins, in memory and per process. Every login is forwarded
// as the terminal, so an upstream that locks accounts or limits a terminal would let any caller
// lock users or the whole site out; failures are slowed here before they get that far.
//
// Two brakes, neither a lock-out:
// - per caller and user (the peer address with the user name): the first few failures are free,
//   then each attempt waits a delay that doubles per failure up to a ceiling; a success clears it;
// - per user across all callers: after many failures within a window, one attempt per interval,
//   so a busy reverse proxy in front of many users, or an attacker, never locks anyone out.
class LoginThrottle {
 public:
  struct Options {
    int free_failures = 5;
    std::chrono::seconds first_delay{1};
    std::chrono::seconds max_delay{30};
    int user_failures = 50;
    std::chrono::seconds user_window{600};
    std::chrono::milliseconds user_interval{1000};
    // Entries idle longer than the user window are dropped once this many are held.
    std::size_t max_entries = 100000;
  };

  // One admitted or refused attempt. An admitted attempt reports its outcome once; one that ends
  // without a report (the upstream could not be reached) counts as neither.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    ~Attempt();

    bool Refused() const { return retryAfter_.count() > 0; }
    // How long a refused caller should wait; at least a second.
    std::chrono::seconds RetryAfter() const { return retryAfter_; }
    // The upstream refused the credentials.
    void Failed();
    // The upstream accepted them: the caller's failures with this user are forgotten.
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string pair, std::string user, std::chrono::seconds retry)
        : owner_(owner), pair_(std::move(pair)), user_(std::move(user)), retryAfter_(retry) {}
    void finish(int outcome);

    LoginThrottle* owner_;
    std::string pair_;
    std::string user_;
    std::chrono::seconds retryAfter_;
  };

  explicit LoginThrottle(const kiln::Clock& clock) : LoginThrottle(clock, Options{}) {}
  LoginThrottle(const kiln::Clock& clock, Options opts) : clock_(clock), opts_(opts) {}
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // `peer` is the caller's address without the port; `user` the login name as sent.
  Attempt Admit(std::string_view peer, std::string_view user);

 private:
  struct Pair {
    int failures = 0;
    int pending = 0;
    kiln::Time last_failure;
    kiln::Time last_seen;
  };
  struct User {
    std::deque<kiln::Time> failures;  // within the window, oldest first
    kiln::Time last_admitted;
    bool admitted_once = false;
    kiln::Time last_seen;
  };

  void finish(const std::string& pair, const std::string& user, int outcome);
  void sweepLocked(kiln::Time now);
  std::chrono::nanoseconds pairDelay(int failures) const;

  const kiln::Clock& clock_;
  const Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Pair> pairs_;
  std::unordered_map<std::string, User> users_;
};

// The caller's address of a request's remote address ("host:port", IPv6 without brackets).
std::string LoginPeer(std::string_view remoteAddr);
// The user name of a login body (`username`, compared without regard to ASCII case); empty when
// the body names none.
std::string LoginUserName(std::string_view body);

}  // namespace slot::localapi
