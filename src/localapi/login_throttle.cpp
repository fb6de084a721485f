/*
 * Slows repeated login failures with counters kept in two maps, one keyed by peer and user name
 * together, one by user name alone. Admit either refuses with a wait or hands out an Attempt that
 * holds a pending slot on its pair. The Attempt gives the slot back through finish, with a
 * failure, a success or no verdict. One mutex guards both maps, and idle entries are swept only
 * during Admit.
 */
#include "localapi/login_throttle.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "kiln/core/ascii.h"

namespace slot::localapi {

namespace {

enum Outcome { kNone, kFailed, kSucceeded };

// Rounds up, so a caller who waits the whole seconds given never returns too early: 0.6 s becomes
// 1 s and 1.2 s becomes 2 s.
std::chrono::seconds ceilSeconds(std::chrono::nanoseconds d) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
}

}  // namespace

// The moved-from attempt loses its owner; otherwise both destructors would report and the pending
// count would drop twice.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(other.owner_), pair_(std::move(other.pair_)), user_(std::move(other.user_)),
      retryAfter_(other.retryAfter_) {
  other.owner_ = nullptr;
}

// Returns the pending slot of an attempt that never reported; after Failed or Succeeded the owner
// is already null and this does nothing.
LoginThrottle::Attempt::~Attempt() { finish(kNone); }

void LoginThrottle::Attempt::Failed() { finish(kFailed); }

void LoginThrottle::Attempt::Succeeded() { finish(kSucceeded); }

void LoginThrottle::Attempt::finish(int outcome) {
  if (owner_ == nullptr) return;
  owner_->finish(pair_, user_, outcome);
  owner_ = nullptr;
}

// With the default options 5 failures give 1 s, 6 give 2 s, 9 give 16 s, and 10 reach 32 s, cut to
// 30 s. The loop stops once the ceiling is reached, so a large failure count cannot overflow the
// duration.
std::chrono::nanoseconds LoginThrottle::pairDelay(int failures) const {
  if (failures < opts_.free_failures) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds d = opts_.first_delay;
  for (int i = opts_.free_failures; i < failures && d < opts_.max_delay; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, opts_.max_delay);
}

LoginThrottle::Attempt LoginThrottle::Admit(std::string_view peer, std::string_view user) {
  const kiln::Time now = clock_.Now();
  std::string pairKey = std::string(peer) + '\n' + std::string(user);
  std::lock_guard lock(mu_);
  // Must run before the references below are taken, because erasing an entry would leave them
  // dangling.
  if (pairs_.size() + users_.size() > opts_.max_entries) sweepLocked(now);
  Pair& p = pairs_[pairKey];
  p.last_seen = now;
  User& u = users_[std::string(user)];
  u.last_seen = now;
  while (!u.failures.empty() && now.Sub(u.failures.front()) > opts_.user_window) u.failures.pop_front();

  std::chrono::nanoseconds wait(0);
  // Pending attempts count as if they had failed: 3 failures and 2 pending already use up the 5
  // free ones.
  if (p.failures + p.pending >= opts_.free_failures) {
    if (p.pending > 0) {
      // One attempt at a time once the free ones are spent: a burst sent side by side would
      // otherwise pass before any of its failures is counted.
      wait = opts_.first_delay;
    } else {
      auto elapsed = now.Sub(p.last_failure);
      auto delay = pairDelay(p.failures);
      if (elapsed < delay) wait = delay - elapsed;
    }
  }
  // The per-user brake is asked only when the pair brake lets the attempt through. Without
  // admitted_once, the interval would be measured from a last_admitted that was never set.
  if (wait.count() == 0 && static_cast<int>(u.failures.size()) >= opts_.user_failures && u.admitted_once) {
    auto elapsed = now.Sub(u.last_admitted);
    if (elapsed < opts_.user_interval) wait = opts_.user_interval - elapsed;
  }
  // A refused attempt has no owner, so it takes no slot and its end reports nothing. It also
  // leaves last_admitted alone, so retries do not push the interval further out.
  if (wait.count() > 0) return Attempt(nullptr, {}, {}, ceilSeconds(wait));
  ++p.pending;
  u.last_admitted = now;
  u.admitted_once = true;
  return Attempt(this, std::move(pairKey), std::string(user), std::chrono::seconds(0));
}

void LoginThrottle::finish(const std::string& pair, const std::string& user, int outcome) {
  const kiln::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = pairs_.find(pair);
  if (it == pairs_.end()) return;
  Pair& p = it->second;
  if (p.pending > 0) --p.pending;
  if (outcome == kSucceeded) {
    // Other attempts of this pair may still be running; the entry stays until the last one ends,
    // or their failures would find no entry and go uncounted.
    p.failures = 0;
    if (p.pending == 0) pairs_.erase(it);
    return;
  }
  if (outcome != kFailed) return;
  ++p.failures;
  p.last_failure = now;
  // Creates the entry anew if a sweep dropped it while the attempt was running, as users have no
  // pending count to hold them.
  User& u = users_[user];
  u.last_seen = now;
  u.failures.push_back(now);
  // Only whether the most recent failures fall within the window matters.
  while (static_cast<int>(u.failures.size()) > opts_.user_failures) u.failures.pop_front();
}

void LoginThrottle::sweepLocked(kiln::Time now) {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    // A pending pair is kept however old it is, because its attempt still has to find it in
    // finish.
    if (it->second.pending == 0 && now.Sub(it->second.last_seen) > opts_.user_window) {
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = users_.begin(); it != users_.end();) {
    if (now.Sub(it->second.last_seen) > opts_.user_window) {
      it = users_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string LoginPeer(std::string_view remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  std::string_view host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Malformed JSON, a body that is not an object and a name that is not a string all give the empty
// name; the error-code overload of parse reports bad input without throwing.
std::string LoginUserName(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  auto it = v.get_object().find("username");
  if (it == v.get_object().end() || !it->value().is_string()) return {};
  return kiln::ToLowerASCII(std::string_view(it->value().get_string()));
}

}  // namespace slot::localapi
