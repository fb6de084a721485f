#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"

namespace kiln::app {

// The base of every hook event: a handler continues the chain with Next().
class HookEvent {
 public:
  virtual ~HookEvent() = default;
  // Runs the rest of the chain (and the framework's own step at its end) and returns its result.
  Error Next() { return next_ ? next_() : Error(); }

 private:
  template <class E>
  friend class Hook;
  std::function<Error()> next_;
};

// An ordered chain of handlers: lower priorities run first, equal priorities in bind order. Each
// handler decides whether and when the rest of the chain runs by calling e.Next(); the step given
// to Trigger is innermost. An exception from a handler is turned into an error here, so none
// leaves the hook.
template <class E>
class Hook {
 public:
  using Func = std::function<Error(E&)>;
  struct Handler {
    std::string id;
    int priority = 0;
    Func func;
  };

  // Returns the handler's id (a generated one when none is given).
  std::string Bind(Handler h) {
    std::lock_guard lock(mu_);
    if (h.id.empty()) h.id = "__hook" + std::to_string(++seq_);
    std::string id = h.id;
    handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(),
                                   [&](const Handler& x) { return x.id == id; }),
                    handlers_.end());
    handlers_.push_back(std::move(h));
    std::stable_sort(handlers_.begin(), handlers_.end(),
                     [](const Handler& a, const Handler& b) { return a.priority < b.priority; });
    return id;
  }
  std::string BindFunc(Func fn) { return Bind(Handler{"", 0, std::move(fn)}); }

  void Unbind(std::string_view id) {
    std::lock_guard lock(mu_);
    handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(),
                                   [&](const Handler& x) { return x.id == id; }),
                    handlers_.end());
  }

  size_t Length() const {
    std::lock_guard lock(mu_);
    return handlers_.size();
  }

  Error Trigger(E& e, Func last = {}) const {
    std::vector<Handler> hs;
    {
      std::lock_guard lock(mu_);
      hs = handlers_;
    }
    size_t i = 0;
    std::function<Error()> step = [&]() -> Error {
      const Func* f = nullptr;
      if (i < hs.size()) {
        f = &hs[i++].func;
      } else if (i == hs.size()) {
        ++i;
        f = &last;
      }
      if (f == nullptr || !*f) return {};
      try {
        return (*f)(e);
      } catch (const std::exception& ex) {
        return Error::New(std::string("hook handler threw: ") + ex.what());
      } catch (...) {
        return Error::New("hook handler threw");
      }
    };
    HookEvent& base = e;
    auto saved = std::move(base.next_);
    base.next_ = step;
    Error err = step();
    base.next_ = std::move(saved);
    return err;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Handler> handlers_;
  uint64_t seq_ = 0;
};

}  // namespace kiln::app
