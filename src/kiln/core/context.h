#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "kiln/core/error.h"

namespace kiln {

// A cancellation context: a tree of cancellable scopes with optional deadlines. Cancelling a
// context cancels every context derived from it. Copies share the same scope.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context Background();

  // A child that is cancelled when `cancel` runs or when this context ends.
  struct WithCancelResult;
  WithCancelResult WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  WithCancelResult WithDeadline(Clock::time_point deadline) const;
  WithCancelResult WithTimeout(Clock::duration timeout) const;

  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits for `d` or until the context ends. True when the full time elapsed, false when the
  // context ended first.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context ends (or its deadline passes).
  void Wait() const;

  // Runs `fn` once when this context is cancelled (not when only its deadline passes unnoticed:
  // deadlines are observed by Done, Err and the waits). If already cancelled, runs at once.
  // The callback is removed when the returned registration is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels its context; safe to call more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace kiln
