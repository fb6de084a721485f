#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace slot::replica {

// A text replaced as a whole and read from any thread. "Unset" (nothing ever stored) differs from
// an empty text: the probes show some of these texts only once something was stored.
class SharedText {
 public:
  void Store(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    value_ = std::move(text);
  }
  std::optional<std::string> Load() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  // The text, empty when unset.
  std::string Text() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_.value_or(std::string());
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

}  // namespace slot::replica
