#include "kiln/json/record.h"
#include "kiln/core/ascii.h"

#include <boost/json.hpp>

#include <charconv>

namespace kiln::json {
namespace detail {
namespace {

// Equal without regard to letter case. Besides ASCII letters, the Kelvin sign (U+212A) in the input
// matches "k" and the long s (U+017F) matches "s", the only non-ASCII characters that fold to ASCII.
bool foldEqual(std::string_view declared, std::string_view input) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < declared.size() && j < input.size()) {
    const char a = declared[i];
    const char b = input[j];
    if (static_cast<unsigned char>(b) < 0x80) {
      if (ToLowerASCII(a) != ToLowerASCII(b)) return false;
      ++i;
      ++j;
      continue;
    }
    if (ToLowerASCII(a) == 'k' && input.substr(j, 3) == "\xE2\x84\xAA") {
      ++i;
      j += 3;
      continue;
    }
    if (ToLowerASCII(a) == 's' && input.substr(j, 2) == "\xC5\xBF") {
      ++i;
      j += 2;
      continue;
    }
    if (a != b) return false;
    ++i;
    ++j;
  }
  return i == declared.size() && j == input.size();
}

template <class F>
bool parseFloating(std::string_view text, F& out) {
  F v{};
  const char* end = text.data() + text.size();
  const auto res = std::from_chars(text.data(), end, v);
  if (res.ptr != end) return false;
  if (res.ec == std::errc()) {
    out = v;
    return true;
  }
  if (res.ec != std::errc::result_out_of_range) return false;
  // Too small to represent reads as zero; too large is refused.
  const auto e = text.find_first_of("eE");
  if (e == std::string_view::npos || e + 1 >= text.size() || text[e + 1] != '-') return false;
  out = text.front() == '-' ? -F(0) : F(0);
  return true;
}

}  // namespace

std::size_t FindField(const std::string_view* keys, std::size_t n, std::string_view key, std::size_t hint,
                      KeyMatch match) {
  // Members usually arrive in declaration order, so the field after the last match is tried first.
  if (hint < n && keys[hint] == key) return hint;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  if (match == KeyMatch::kExact) return n;
  for (std::size_t i = 0; i < n; ++i) {
    if (foldEqual(keys[i], key)) return i;
  }
  return n;
}

bool ParseFloating(std::string_view text, double& out) { return parseFloating(text, out); }
bool ParseFloating(std::string_view text, float& out) { return parseFloating(text, out); }

}  // namespace detail

Error Codec<boost::json::value>::Read(Reader& r, boost::json::value& v) { return ReadValue(r, v); }

Error Codec<boost::json::object>::Read(Reader& r, boost::json::object& v) {
  v.clear();
  const char c = r.Peek();
  if (c != '{') {
    if (c == 'n' && r.ConsumeNull()) return {};
    return r.Mismatch(kName);
  }
  boost::json::value doc(std::move(v));
  KILN_TRY(ReadValue(r, doc));
  v = std::move(doc.get_object());
  return {};
}

}  // namespace kiln::json
