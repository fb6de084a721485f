#pragma once

#include <cstdint>
#include <functional>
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

}  // namespace slot::store
