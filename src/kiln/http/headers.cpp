/*
 * Stores header fields in one flat list and finds them by a linear scan that ignores ASCII case,
 * which keeps order and duplicates. Get and Values hand out views into the stored strings, so a
 * later change to the list can invalidate them.
 */
#include "kiln/http/headers.h"
#include "kiln/core/ascii.h"

#include <algorithm>

namespace kiln::http {

namespace {

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

const Error& errBadHeader() {
  static const Error& e = Error::Immortal("invalid header field", ErrorKind::kInvalid);
  return e;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Unequal lengths end here, which also keeps the index within `b`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  // all_of holds for an empty range, so the empty name needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), tokenChar);
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

Error Headers::Set(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) return errBadHeader();
  // Runs after the checks, so a refused call leaves the old values in place. `name` and `value`
  // must not view this object's own fields, because Del erases and shifts fields before the copies
  // are made. The new field goes to the end of the list.
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
  return {};
}

Error Headers::Add(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) return errBadHeader();
  fields_.emplace_back(std::string(name), std::string(value));
  return {};
}

void Headers::Del(std::string_view name) {
  // remove_if moves the kept fields forward in their order and erase cuts off the rest; without a
  // match nothing changes.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace kiln::http
