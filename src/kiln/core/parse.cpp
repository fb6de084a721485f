/*
 * Converts durations, integers, floating-point numbers and booleans between text and values, and
 * trims white space. The parsers for durations and integers build the magnitude in an unsigned
 * 64-bit number capped at 2^63 and apply the sign last, so that the smallest int64 can be read.
 * FormatDuration fills a buffer from its end towards its start, because digits come out lowest
 * first. FormatFloat takes the shortest digits in exponent form and moves the decimal point
 * itself. Parse errors quote the text as the caller passed it.
 */
#include "kiln/core/parse.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kiln/core/utf8.h"

namespace kiln {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (d.rune == kRuneError || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

Error invalidDuration(std::string_view orig) {
  return Error::New("invalid duration " + quoted(orig), ErrorKind::kInvalid);
}

constexpr uint64_t kMaxAbs = uint64_t{1} << 63;  // magnitude of INT64_MIN

// Consumes leading digits. False on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so x * 10 plus a digit can't wrap in 64 bits and the check after
    // it sees the true value: 9223372036854775808 passes, 9223372036854775809 fails.
    if (x > kMaxAbs / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxAbs) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; digits that no longer fit are ignored, they are far below a
// nanosecond.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still consumed, or the caller would find them where it expects the unit.
    if (overflow) continue;
    if (x > (kMaxAbs - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxAbs) {
      overflow = true;
      continue;
    }
    // x and scale grow together, so the fraction is x / scale: the digits "25" give 25 and 100.
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and "-0" passes too because the sign is already
  // gone. A sign with nothing after it fails on the next line.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(orig);
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalidDuration(orig);
    // pre and post record digits before and after the point. One side is enough, so "1.s" and
    // ".5s" are valid while ".s" is not.
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return invalidDuration(orig);
    // The unit runs up to the next digit or point, so "1h30m" yields "h" and leaves "30m". A sign
    // inside the text becomes part of the unit: "1h-3m" fails with the unknown unit "h-".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return Error::New("missing unit in duration " + quoted(orig), ErrorKind::kInvalid);
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return Error::New("unknown unit " + quoted(u) + " in duration " + quoted(orig),
                        ErrorKind::kInvalid);
    }
    // Dividing the limit instead of multiplying v detects the overflow before it can happen.
    if (v > kMaxAbs / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy here: the fraction of the largest unit is below
      // 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxAbs) return invalidDuration(orig);
    }
    total += v;
    if (total > kMaxAbs) return invalidDuration(orig);
  }
  if (neg) {
    // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
    if (total == kMaxAbs) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  // The positive range ends one lower, at 2^63 - 1.
  if (total > kMaxAbs - 1) return invalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction v/10^prec into the end of buf, dropping trailing zeros; returns the new
// start and the integer part.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Once a nonzero digit is seen, every later one is written, so only trailing zeros vanish: v =
    // 1050 with prec 3 writes ".05" and leaves 1 as the integer part. If all the digits are zero,
    // the point is left out too.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so zero needs its own digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text is that of the smallest value, "-2562047h47m16.854775808s", 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest int64,
  // whose negation would overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    // Below one second the unit shrinks so that the value keeps a leading digit.
    int prec = 0;
    buf[--w] = 's';
    // Keeps a place in front of the "s" for the prefix letter, which each branch below fills in.
    // Zero returns before the place is used.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The micro sign takes two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // u goes in by value and comes back as the integer part: 1500 ns with prec 3 becomes "1.5µs".
    w = fmtFrac(buf, w, u, prec, u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Smaller units are written even when they are zero once a larger one follows, so 3600 s
    // prints as "1h0m0s". Hours are the largest unit and aren't reduced further.
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// A whole number below a million prints as its digits (zero keeps its sign through the general
// form): written at `buf`, answering the end, or nullptr for any other number.
char* smallWhole(char* buf, char* end, double v) {
  // The range tests must come before the cast, because converting a double that doesn't fit int64
  // is undefined. NaN fails them as well.
  if (v != 0 && v > -1e6 && v < 1e6 && v == static_cast<double>(static_cast<int64_t>(v))) {
    return std::to_chars(buf, end, static_cast<int64_t>(v)).ptr;
  }
  return nullptr;
}

}  // namespace

void AppendFormatFloat(std::string& out, double v) {
  char buf[24];
  if (char* end = smallWhole(buf, buf + sizeof buf, v)) {
    out.append(buf, end);
  } else {
    out += FormatFloat(v);
  }
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (char* end = smallWhole(buf, buf + sizeof buf, v)) return std::string(buf, end);
  // Without a precision argument to_chars writes the shortest digits that read back to the same
  // value. That takes at most 24 characters for a double, so the buffer can't run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)dd".
  const size_t e = sci.find('e');
  // The buffer is not NUL-terminated: parse only the exponent's own characters.
  int exp = 0;
  const char* expBegin = sci.data() + e + 1;
  // from_chars accepts a minus sign but not a plus sign.
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  if (exp < 0) {
    // "1.5e-04" has exponent -4 and digits "15", so three zeros follow the point: "0.00015".
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    // Nonzero whole numbers below a million have already returned, so what arrives here is zero:
    // "0e+00" gives "0", and negative zero keeps its sign as "-0".
    out.append(digits).append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // "1.2345e+02" has exponent 2, so three digits go before the point: "123.45".
    out.append(digits, 0, static_cast<size_t>(exp) + 1).push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return Error::New("invalid integer " + quoted(orig), ErrorKind::kInvalid);
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  uint64_t v = 0;
  const uint64_t limit = neg ? kMaxAbs : kMaxAbs - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return invalid();
    const auto digit = static_cast<uint64_t>(c - '0');
    // The test v * 10 + digit > limit, rearranged so that nothing overflows. With v =
    // 922337203685477580 and digit 8 the bound is 922337203685477579 for a positive number, which
    // fails, and 922337203685477580 for a negative one, which passes.
    if (v > (limit - digit) / 10) {
      return Error::New("integer out of range " + quoted(orig), ErrorKind::kInvalid);
    }
    v = v * 10 + digit;
  }
  if (neg) {
    if (v == kMaxAbs) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(v);
  }
  return static_cast<int64_t>(v);
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace kiln
