#include "kiln/core/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace kiln {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  Error err;
  std::list<std::weak_ptr<State>> children;
  std::list<std::function<void()>> callbacks;
  std::list<std::weak_ptr<State>>::iterator in_parent;
  bool registered_in_parent = false;

  void cancel(const Error& why) {
    std::list<std::function<void()>> cbs;
    std::list<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      err = why;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel(why);
    }
    for (auto& cb : cbs) cb();
  }

  Error errNow() const {
    for (const State* s = this; s != nullptr; s = s->parent.get()) {
      {
        std::lock_guard lock(s->mu);
        if (s->cancelled) return s->err;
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
  std::list<std::function<void()>>::iterator it;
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
    if (!s->cancelled) s->callbacks.erase(impl_->it);
  }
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
      s_->callbacks.push_back(std::move(fn));
      reg.impl_ = std::make_unique<Registration::Impl>();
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
