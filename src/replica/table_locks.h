#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kiln/core/context.h"
#include "kiln/core/result.h"

namespace slot::replica {

// One lock per table name, made on first use and kept for the life of the process. A pass and
// the authorization catch-up of a login meet here: at most one of them works on a table at a time,
// and a waiter gives up when its context ends (a login's deadline, the manager's stop).
class TableLocks {
  struct Lock;

 public:
  // Holds one table's lock; releases it once when destroyed or when Release is called.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : lock_(std::move(o.lock_)) {}
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }
    void Release();

   private:
    friend class TableLocks;
    explicit Held(std::shared_ptr<Lock> l) : lock_(std::move(l)) {}
    std::shared_ptr<Lock> lock_;
  };

  // Waits for the table's lock; the context's error when it ends first.
  kiln::Result<Held> Acquire(const kiln::Context& ctx, std::string_view table);
  // How many callers wait for the table's lock right now; for tests.
  int Waiting(std::string_view table);

 private:
  struct Lock {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int waiting = 0;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lock>, std::less<>> locks_;
};

}  // namespace slot::replica
