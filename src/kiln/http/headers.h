#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/error.h"

namespace kiln::http {

// HTTP header fields in arrival order. Names compare without regard to ASCII case; a name may
// occur more than once.
class Headers {
 public:
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name`. A name that is not a token, or a value holding CR, LF or NUL,
  // is refused and nothing changes: such a value would split the header block on the wire.
  Error Set(std::string_view name, std::string_view value);
  Error Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

  // For parsers that have already checked what they store.
  void AppendUnchecked(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace kiln::http
