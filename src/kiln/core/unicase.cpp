#include "kiln/core/unicase.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// The code points below U+10000 that a table maps, one bit each: most texts hold only code points
// that map to themselves, which this answers without a search of the table.
struct Marks {
  std::array<uint64_t, 0x10000 / 64> bits{};
  bool maps(char32_t r) const { return r >= 0x10000 || ((bits[r >> 6] >> (r & 63)) & 1) != 0; }
};

template <size_t N>
constexpr Marks marksOf(const CasePair (&table)[N]) {
  Marks m;
  for (const CasePair& p : table) {
    if (p.from < 0x10000) m.bits[p.from >> 6] |= uint64_t{1} << (p.from & 63);
  }
  return m;
}

constexpr Marks kLowerMarks = marksOf(kSimpleLower);
constexpr Marks kFoldMarks = marksOf(kSimpleFold);

// Eight ASCII bytes with A-Z lowered, all at once. Each byte is below 0x80, so adding to it never
// carries into the next: the high bit of each sum tells whether the byte is >= 'A' or > 'Z'.
inline uint64_t lowerASCII8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const uint64_t atLeastA = w + (0x80 - 'A') * kOnes;
  const uint64_t aboveZ = w + (0x80 - 'Z' - 1) * kOnes;
  return w | (((atLeastA & ~aboveZ) & kHigh) >> 2);
}

// The position of the first byte at or after `from` in `s` that is not ASCII, or s.size(), read
// eight bytes at a time.
inline size_t asciiEnd(std::string_view s, size_t from) {
  constexpr uint64_t kHigh = 0x8080808080808080;
  const size_t n = s.size();
  size_t i = from;
  if constexpr (std::endian::native != std::endian::little) {
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (const uint64_t high = w & kHigh; high != 0) return i + static_cast<size_t>(std::countr_zero(high) / 8);
  }
  if (i == n) return n;
  // Fewer than eight bytes are left: read them padded with zeros.
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, n - i);
  if (const uint64_t high = w & kHigh; high != 0) return i + static_cast<size_t>(std::countr_zero(high) / 8);
  return n;
}

// Appends the ASCII bytes `s` with A-Z lowered to `out`.
inline void appendLowerASCII(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + s.size());
  char* dst = out.data() + at;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    w = lowerASCII8(w);
    std::memcpy(dst + i, &w, 8);
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    w = lowerASCII8(w);
    std::memcpy(dst + i, &w, s.size() - i);
  }
}

// Appends each valid code point of `s` mapped through `map` to `out`, copying invalid bytes
// unchanged. `marks` tells which code points `map` may change.
template <class Map>
void appendMapped(std::string& out, std::string_view s, Map map, const Marks& marks) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // A run of ASCII is written in one step: both mappings take A-Z to a-z and keep every other
      // ASCII byte, which is most of what is ever mapped.
      const size_t end = asciiEnd(s, i + 1);
      appendLowerASCII(out, s.substr(i, end - i));
      i = end;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size <= 1) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (marks.maps(d.rune)) {
      AppendRune(out, map(d.rune));
    } else {
      // A valid sequence is the only encoding of its code point: its own bytes are what
      // encoding the unchanged code point would write.
      out.append(s.data() + i, d.size);
    }
    i += d.size;
  }
}

template <class Map>
std::string mapUTF8(std::string_view s, Map map, const Marks& marks) {
  std::string out;
  out.reserve(s.size());
  appendMapped(out, s, map, marks);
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

std::string LowerUTF8(std::string_view s) { return mapUTF8(s, SimpleLower, kLowerMarks); }

void AppendLowerUTF8(std::string& out, std::string_view s) { appendMapped(out, s, SimpleLower, kLowerMarks); }

std::string FoldUTF8(std::string_view s) { return mapUTF8(s, SimpleFold, kFoldMarks); }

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
