#pragma once

#include <functional>
#include <memory>

namespace kiln::http {

// While it lives, SIGINT and SIGTERM (Ctrl+C and a console close on Windows) call `fn` on a thread
// of its own instead of ending the process. A second signal calls it again.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> fn);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiln::http
