/*
 * Converts points in time between seconds plus nanoseconds, calendar fields and RFC 3339 text, and
 * supplies a system clock and a settable one. Calendar work goes through a day number counted from
 * 1970-01-01; floor division splits off the days, so times before 1970 still get a time of day
 * from 0 to 86399 seconds. The parser checks the ranges of its fields itself, because FromCivil
 * doesn't reject odd values but carries them over. ManualClock's methods share one mutex around
 * the stored time.
 */
#include "kiln/core/timefmt.h"

#include <limits>

namespace kiln {
namespace {

constexpr int64_t kNanosPerSec = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm, exact for any int64
// year in range).
constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day falls at the very end.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the truncating division round down
  // for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t y;
  int m, d;
};

constexpr Ymd civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days within the era, so that dividing by 365 doesn't run
  // into the next year at the end of a cycle.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
  // next calendar year, hence the year adjustment in the return.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

// Compilation fails if the date arithmetic and the header's constant stop agreeing.
static_assert(daysFromCivil(1, 1, 1) * 86400 == Time::kZeroUnix);

// Rounds down where plain division rounds towards zero: -1 by 86400 gives -1, not 0.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

}  // namespace

Time::Time(SysNanos t) {
  const int64_t n = t.time_since_epoch().count();
  // Rounding down keeps the nanoseconds non-negative: -1 ns becomes second -1 with 999999999 ns.
  sec_ = floorDiv(n, kNanosPerSec);
  nsec_ = static_cast<int32_t>(n - sec_ * kNanosPerSec);
}

Time Time::Now() {
  return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Time::SysNanos Time::Sys() const {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSec;
  constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min() / kNanosPerSec;
  // The clock type holds about 292 years either side of 1970; times beyond that clamp to its ends.
  // The boundary second clamps as well, because its nanoseconds might not fit.
  if (sec_ >= kMaxSec) return SysNanos::max();
  if (sec_ <= kMinSec) return SysNanos::min();
  return SysNanos(std::chrono::nanoseconds(sec_ * kNanosPerSec + nsec_));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // For a negative d the remainder is negative too, so the nanosecond sum passed on may lie below
  // zero or above a full second.
  return Time(sec_ + n / kNanosPerSec, int64_t{nsec_} + n % kNanosPerSec);
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ds = sec_ - earlier.sec_;
  const int64_t dn = int64_t{nsec_} - earlier.nsec_;
  // Clamping starts one second early because dn can add or take away almost a second.
  if (ds > kMax / kNanosPerSec - 1) return std::chrono::nanoseconds(kMax);
  if (ds < kMin / kNanosPerSec + 1) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(ds * kNanosPerSec + dn);
}

Time::Civil Time::ToCivil(int offset_seconds) const {
  const int64_t s = sec_ + offset_seconds;
  const int64_t days = floorDiv(s, 86400);
  const int64_t secOfDay = s - days * 86400;
  const Ymd ymd = civilFromDays(days);
  return Civil{ymd.y,
               ymd.m,
               ymd.d,
               static_cast<int>(secOfDay / 3600),
               static_cast<int>(secOfDay / 60 % 60),
               static_cast<int>(secOfDay % 60),
               nsec_};
}

Time Time::FromCivil(const Civil& c, int offset_seconds) {
  // Normalize the month first so that daysFromCivil sees 1..12.
  int64_t y = c.year + floorDiv(c.month - 1, 12);
  // Month 14 becomes February of the next year, and month 0 becomes December of the year before.
  const int64_t m = c.month - 1 - floorDiv(c.month - 1, 12) * 12 + 1;
  // The day is counted from the first of the month, so day 0 or 32 runs into the neighbouring
  // month. Hours, minutes and seconds carry over the same way in the sum below.
  const int64_t days = daysFromCivil(y, m, 1) + c.day - 1;
  const int64_t sec = days * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second -
                      offset_seconds;
  return Time(sec, c.nanosecond);
}

namespace {

// Reads exactly n digits with no sign allowed, and leaves out untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto z = ParseRFC3339Zoned(s);
  if (!z.ok()) return z.error();
  return z->time;
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Error::New("parsing time \"" + std::string(s) + "\": " + std::string(why),
                      ErrorKind::kInvalid);
  };
  // 2006-01-02T15:04:05
  int year, month, day, hour, minute, second;
  // The length test must stay ahead of the direct indexing, which reaches up to s[16].
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad("not RFC 3339");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  // The month must be checked first, since daysIn uses it as a table index.
  if (day < 1 || day > daysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first fraction digit counts 100000000 ns, so ".5" gives 500000000. After nine digits
      // scale is zero and further digits are skipped, which cuts off rather than rounds.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (pos + 6 > s.size() || !digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // East of UTC is positive: "+02:00" gives 7200, which FromCivil subtracts to reach UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  return ZonedTime{
      Time::FromCivil(Time::Civil{year, month, day, hour, minute, second, static_cast<int32_t>(nanos)}, offset),
      offset};
}

std::string FormatRFC3339Nano(const Time& t) { return FormatRFC3339Nano(t, 0); }

std::string FormatRFC3339Nano(const Time& t, int offset_seconds) {
  // Whole minutes only, within a day: what the parser can produce and the text can hold.
  offset_seconds = offset_seconds / 60 * 60;
  if (offset_seconds <= -86400 || offset_seconds >= 86400) offset_seconds = 0;
  // The fields use the same rounded offset as the suffix, so the text still names the same
  // instant: 5430 s is written as "+01:30" with the fields shifted by 5400 s.
  const Time::Civil c = t.ToCivil(offset_seconds);
  char buf[64];
  size_t n = 0;
  // Digits come out lowest first, so they are collected in tmp, padded with zeros and copied in
  // reverse. v must not be negative, which is why a year's sign is handled separately below.
  auto put = [&](int64_t v, int width) {
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (k < width) tmp[k++] = '0';
    while (k > 0) buf[n++] = tmp[--k];
  };
  int64_t year = c.year;
  if (year < 0) {
    buf[n++] = '-';
    year = -year;
  }
  put(year, 4);
  buf[n++] = '-';
  put(c.month, 2);
  buf[n++] = '-';
  put(c.day, 2);
  buf[n++] = 'T';
  put(c.hour, 2);
  buf[n++] = ':';
  put(c.minute, 2);
  buf[n++] = ':';
  put(c.second, 2);
  if (c.nanosecond != 0) {
    buf[n++] = '.';
    // All nine digits are written, then trailing zeros are cut: 500000000 leaves ".5". The value
    // isn't zero here, so the cutting stops before the point.
    put(c.nanosecond, 9);
    while (buf[n - 1] == '0') --n;
  }
  if (offset_seconds == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = offset_seconds < 0 ? '-' : '+';
    const int minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    put(minutes / 60, 2);
    buf[n++] = ':';
    put(minutes % 60, 2);
  }
  return std::string(buf, n);
}

const Clock& SystemClock() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // exits.
  static const SystemClockImpl clock;
  return clock;
}

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Reading and writing under one lock means that concurrent advances all count.
  now_ = now_.Add(d);
}

}  // namespace kiln
