#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

namespace slot::store {

// What each long-lived task of the process is doing right now. C++ offers no portable dump of
// every thread's stack, so the tasks say what they are doing instead, and a stuck schema
// application logs this register (the watchdog).
class ActivityRegistry {
  struct Entry {
    std::string task;
    std::string step;
  };

 public:
  // One task's entry, removed when the scope ends. The task changes its step as it goes.
  class Scope {
   public:
    Scope(ActivityRegistry& reg, std::string_view task, std::string_view step = {});
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    void Step(std::string_view step);

   private:
    ActivityRegistry& reg_;
    std::list<Entry>::iterator it_;
  };

  // Every task with its current step; identical lines are grouped with their count, as in
  // "2 x sync: apply page table=qeva_rooms". At most maxBytes bytes, cut on a line boundary.
  std::string Dump(size_t maxBytes) const;

 private:
  friend class Scope;
  mutable std::mutex mu_;
  std::list<Entry> entries_;
};

// The registry the slot's own tasks report to.
ActivityRegistry& Activities();

}  // namespace slot::store
