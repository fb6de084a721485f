/*
 * Keeps a register of running tasks and logs what they are doing when a schema application
 * outlasts its time limit. A Scope adds its entry on construction, updates the step as work goes
 * on and removes the entry on destruction, all under the registry's mutex. The watchdog thread
 * waits on a cancellable context and calls Dump only if the full time passes.
 */
#include "store/watchdog.h"

#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kiln/core/log.h"

namespace slot::store {

ActivityRegistry::Scope::Scope(ActivityRegistry& reg, std::string_view task, std::string_view step) : reg_(reg) {
  std::lock_guard lock(reg_.mu_);
  // Step and the destructor reuse this iterator, so entries_ must be a container whose iterators
  // survive the inserts and erases of other scopes.
  it_ = reg_.entries_.insert(reg_.entries_.end(), Entry{std::string(task), std::string(step)});
}

ActivityRegistry::Scope::~Scope() {
  std::lock_guard lock(reg_.mu_);
  reg_.entries_.erase(it_);
}

void ActivityRegistry::Scope::Step(std::string_view step) {
  std::lock_guard lock(reg_.mu_);
  it_->step.assign(step);
}

std::string ActivityRegistry::Dump(size_t maxBytes) const {
  // Grouped in order of first appearance, like identical stacks in a stack dump.
  std::vector<std::pair<std::string, int>> groups;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, size_t> index;
    for (const auto& e : entries_) {
      std::string line = e.step.empty() ? e.task : e.task + ": " + e.step;
      // Two "sync: read" entries and one "load" give "2 x sync: read", then "1 x load".
      auto [it, fresh] = index.emplace(line, groups.size());
      if (fresh) {
        groups.emplace_back(std::move(line), 1);
      } else {
        ++groups[it->second].second;
      }
    }
  }
  std::string out;
  for (const auto& [line, count] : groups) {
    std::string entry = std::to_string(count) + " x " + line + "\n";
    if (out.size() + entry.size() > maxBytes) {
      // A line that alone exceeds the limit is cut rather than dropped, so the dump never ends up
      // empty while tasks exist.
      if (out.empty()) out = entry.substr(0, maxBytes);
      break;
    }
    out += entry;
  }
  return out;
}

ActivityRegistry& Activities() {
  static ActivityRegistry reg;
  return reg;
}

std::function<void()> watchSchemaApply(const WatchdogOptions& opts) {
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  auto wait = opts.wait ? opts.wait : [](const kiln::Context& c, std::chrono::nanoseconds d) { return c.WaitFor(d); };
  ActivityRegistry* reg = opts.registry ? opts.registry : &Activities();
  auto output = opts.output ? opts.output : [](std::string_view line) { kiln::log::Plain(line); };
  const auto after = opts.after;

  // std::function needs a copyable callable and std::thread is not copyable, hence the shared_ptr.
  // The stop operation must run before its last copy goes, since destroying a joinable thread
  // terminates the process.
  auto worker = std::make_shared<std::thread>([ctx = ctx, wait, reg, output, after] {
    if (!wait(ctx, after)) return;
    output("同步结构应用超过30秒，当前函数栈：\n" + reg->Dump(kWatchdogDumpLimit));
  });
  return [cancel = cancel, worker] {
    cancel();
    if (worker->joinable()) worker->join();
  };
}

}  // namespace slot::store
