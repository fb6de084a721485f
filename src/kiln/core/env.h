#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/core/error.h"

namespace kiln {

// The process environment behind an interface, so configuration and the internal services can be
// tested without touching the real environment. A variable that is absent differs from one that
// holds the empty text.
class Env {
 public:
  virtual ~Env() = default;
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  virtual Error Set(std::string_view name, std::string_view value) = 0;
  virtual Error Unset(std::string_view name) = 0;

  // The value, or the empty text when absent.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(std::string()); }
};

// The real process environment. Names and values are UTF-8; on Windows they are converted to
// UTF-16 and names compare without regard to case, as the system does.
Env& OsEnv();

// An environment held in memory, for tests and for callers that want a private copy.
class MemoryEnv : public Env {
 public:
  MemoryEnv() = default;
  MemoryEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  std::optional<std::string> Lookup(std::string_view name) const override;
  Error Set(std::string_view name, std::string_view value) override;
  Error Unset(std::string_view name) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace kiln
