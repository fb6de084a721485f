#include "kiln/core/unicase.h"

#include <algorithm>
#include <iterator>

#include "kiln/core/utf8.h"

namespace kiln {

namespace {

struct CasePair {
  char32_t from;
  char32_t to;
};

#include "kiln/core/unicase_tables.inc"

template <size_t N>
char32_t lookup(const CasePair (&table)[N], char32_t r) {
  const auto* end = std::end(table);
  const auto* it = std::lower_bound(std::begin(table), end, r,
                                    [](const CasePair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == r ? it->to : r;
}

// Appends each valid code point of `s` mapped through `map` to `out`, copying invalid bytes
// unchanged.
template <class Map>
void appendMapped(std::string& out, std::string_view s, Map map) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A run of ASCII is written in one step: both mappings take A-Z to a-z and keep every other
      // ASCII byte, which is most of what is ever mapped.
      size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
      const size_t at = out.size();
      out.resize(at + (end - i));
      char* dst = out.data() + at;
      for (size_t k = i; k < end; ++k) {
        const char b = s[k];
        *dst++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      }
      i = end;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size <= 1) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    AppendRune(out, map(d.rune));
    i += d.size;
  }
}

template <class Map>
std::string mapUTF8(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  appendMapped(out, s, map);
  return out;
}

}  // namespace

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  return lookup(kSimpleLower, r);
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
  return lookup(kSimpleFold, r);
}

std::string LowerUTF8(std::string_view s) { return mapUTF8(s, SimpleLower); }

void AppendLowerUTF8(std::string& out, std::string_view s) { appendMapped(out, s, SimpleLower); }

std::string FoldUTF8(std::string_view s) { return mapUTF8(s, SimpleFold); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (SimpleFold(ca) != SimpleFold(cb)) return false;
      ++i, ++j;
      continue;
    }
    const DecodedRune da = DecodeRune(a.substr(i)), db = DecodeRune(b.substr(j));
    const bool badA = da.rune == kRuneError && da.size <= 1;
    const bool badB = db.rune == kRuneError && db.size <= 1;
    if (badA || badB) {
      // An invalid byte only matches the same invalid byte.
      if (!(badA && badB) || ca != cb) return false;
    } else if (SimpleFold(da.rune) != SimpleFold(db.rune)) {
      return false;
    }
    i += badA ? 1 : da.size;
    j += badB ? 1 : db.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kiln
