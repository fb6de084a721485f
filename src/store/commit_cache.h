#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>

#include "kiln/core/result.h"
#include "kiln/db/db.h"

namespace slot::store {

// One value derived from committed data, kept until the database commits again. The commit
// generation is read before the value is loaded and the value is kept under that generation, so a
// commit that races with the load leaves the value marked old and the next caller loads it again:
// a caller never gets a value older than the last commit that finished before its call. Load
// failures are not kept.
template <class T>
class CommitCached {
 public:
  kiln::Result<std::shared_ptr<const T>> Get(const kiln::db::Db& db, const std::function<kiln::Result<T>()>& load) {
    const uint64_t gen = db.CommitGeneration();
    {
      std::lock_guard lock(mu_);
      if (value_ && gen_ == gen) return value_;
    }
    auto loaded = load();
    if (!loaded.ok()) return loaded.error();
    auto value = std::make_shared<const T>(std::move(*loaded));
    std::lock_guard lock(mu_);
    if (!value_ || gen >= gen_) {
      value_ = value;
      gen_ = gen;
    }
    return value;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const T> value_;
  uint64_t gen_ = 0;
};

// Answers by key derived from committed data (a request's lookups), kept until the database
// commits again under the same rule as CommitCached. At most `room` answers are kept: a full map
// is emptied rather than grown. Only what `load` gives is kept; a load that fails (or that the
// caller does not want kept, see Keep) leaves nothing behind.
template <class T>
class CommitKeyed {
 public:
  explicit CommitKeyed(size_t room) : room_(room) {}

  struct Loaded {
    T value;
    bool keep = true;  // false: an answer of this call only (a failure of the moment)
  };

  std::shared_ptr<const T> Get(const kiln::db::Db& db, std::string_view key, const std::function<Loaded()>& load) {
    const uint64_t gen = db.CommitGeneration();
    {
      std::lock_guard lock(mu_);
      if (gen_ == gen) {
        auto it = values_.find(key);
        if (it != values_.end()) return it->second;
      }
    }
    Loaded loaded = load();
    auto value = std::make_shared<const T>(std::move(loaded.value));
    if (!loaded.keep) return value;
    std::lock_guard lock(mu_);
    if (gen > gen_) {
      values_.clear();
      gen_ = gen;
    }
    if (gen == gen_) {
      if (values_.size() >= room_) values_.clear();
      values_.insert_or_assign(std::string(key), value);
    }
    return value;
  }

 private:
  const size_t room_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const T>, std::less<>> values_;
  uint64_t gen_ = 0;
};

}  // namespace slot::store
