/*
 * Gives one caller at a time ownership of a table name. Acquire finds or creates the name's entry
 * under the map mutex, then waits on the entry's own mutex and condition variable; Release clears
 * the flag and wakes the waiters. The map mutex is dropped before any wait, so a busy table
 * doesn't hold up callers for others.
 */
#include "replica/table_locks.h"

namespace slot::replica {

TableLocks::Held& TableLocks::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Release();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void TableLocks::Held::Release() {
  if (!lock_) return;
  {
    std::lock_guard<std::mutex> g(lock_->mu);
    lock_->held = false;
  }
  lock_->cv.notify_all();
  lock_.reset();
}

kiln::Result<TableLocks::Held> TableLocks::Acquire(const kiln::Context& ctx, std::string_view table) {
  std::shared_ptr<Lock> l;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = locks_.find(table);
    if (it == locks_.end()) it = locks_.emplace(std::string(table), std::make_shared<Lock>()).first;
    l = it->second;
  }
  // Notifying under the entry's mutex keeps a cancellation from slipping in between a waiter's
  // context check and its wait, where the wakeup would be lost.
  auto reg = ctx.OnCancel([l] {
    std::lock_guard<std::mutex> g(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(l->mu);
  ++l->waiting;
  for (;;) {
    if (kiln::Error err = ctx.Err()) {
      --l->waiting;
      return err;
    }
    if (!l->held) break;
    if (auto d = ctx.Deadline()) {
      l->cv.wait_until(lock, *d);
    } else {
      l->cv.wait(lock);
    }
  }
  --l->waiting;
  l->held = true;
  return Held(l);
}

int TableLocks::Waiting(std::string_view table) {
  std::shared_ptr<Lock> l;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = locks_.find(table);
    if (it == locks_.end()) return 0;
    l = it->second;
  }
  std::lock_guard<std::mutex> g(l->mu);
  return l->waiting;
}

}  // namespace slot::replica
