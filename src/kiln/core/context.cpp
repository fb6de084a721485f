#include "kiln/core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kiln {

// A registered callback. Once cancellation has taken it from the state, `done` tells a
// registration that is going away whether the callback is still running on another thread.
struct CallbackEntry {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread::id runner;
};

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  // Set once `cancelled` and `err` are, for checks that take no lock while nothing is cancelled.
  std::atomic<bool> cancelledSeen{false};
  Error err;
  std::list<std::weak_ptr<State>> children;
  std::list<std::shared_ptr<CallbackEntry>> callbacks;
  std::list<std::weak_ptr<State>>::iterator in_parent;
  bool registered_in_parent = false;

  void cancel(const Error& why) {
    std::list<std::shared_ptr<CallbackEntry>> cbs;
    std::list<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      err = why;
      cancelledSeen.store(true, std::memory_order_release);
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel(why);
    }
    // Every taken callback is marked as run by this thread before any runs, so a callback that
    // drops another's registration does not wait for itself.
    for (auto& cb : cbs) {
      std::lock_guard lock(cb->mu);
      cb->runner = std::this_thread::get_id();
    }
    for (auto& cb : cbs) {
      cb->fn();
      {
        std::lock_guard lock(cb->mu);
        cb->done = true;
      }
      cb->cv.notify_all();
    }
  }

  Error errNow() const {
    for (const State* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancelledSeen.load(std::memory_order_acquire)) {
        std::lock_guard lock(s->mu);
        return s->err;
      }
    }
    if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded();
    return {};
  }

  ~State() {
    if (parent && registered_in_parent) {
      std::lock_guard lock(parent->mu);
      if (!parent->cancelled) parent->children.erase(in_parent);
    }
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  std::list<std::shared_ptr<CallbackEntry>>::iterator it;
  std::shared_ptr<CallbackEntry> entry;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));  // unregisters the current callback
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    if (!s->cancelled) {
      s->callbacks.erase(impl_->it);
      return;
    }
  }
  // Cancellation took the callback: like std::stop_callback, wait until it has finished unless it
  // is running on this very thread, so nothing it uses is freed under it.
  auto& cb = *impl_->entry;
  std::unique_lock lock(cb.mu);
  if (cb.runner == std::this_thread::get_id()) return;
  cb.cv.wait(lock, [&] { return cb.done; });
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Context::WithCancelResult Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  Error parentErr;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) {
      parentErr = s_->err;
    } else {
      s_->children.push_front(child);
      child->in_parent = s_->children.begin();
      child->registered_in_parent = true;
    }
  }
  if (parentErr) child->cancel(parentErr);
  return {Context(child), CancelFunc(child)};
}

Context::WithCancelResult Context::WithDeadline(Clock::time_point deadline) const {
  auto r = WithCancel();
  if (!r.ctx.s_->deadline || deadline < *r.ctx.s_->deadline) r.ctx.s_->deadline = deadline;
  return r;
}

Context::WithCancelResult Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

bool Context::Done() const { return static_cast<bool>(s_->errNow()); }

Error Context::Err() const { return s_->errNow(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool deadlineFirst = s_->deadline && *s_->deadline < until;
  auto limit = deadlineFirst ? *s_->deadline : until;
  std::unique_lock lock(s_->mu);
  // Cancellation of an ancestor reaches this state through the children list, so waiting on
  // this state's own flag is enough.
  bool cancelled = s_->cv.wait_until(lock, limit, [&] { return s_->cancelled; });
  if (cancelled) return false;
  return !deadlineFirst;
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait(lock, [&] { return s_->cancelled; });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      auto entry = std::make_shared<CallbackEntry>();
      entry->fn = std::move(fn);
      s_->callbacks.push_back(entry);
      reg.impl_ = std::make_unique<Registration::Impl>();
      reg.impl_->entry = std::move(entry);
      reg.impl_->state = s_;
      reg.impl_->it = std::prev(s_->callbacks.end());
      return reg;
    }
  }
  fn();
  return reg;
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(ErrCanceled());
}

}  // namespace kiln
