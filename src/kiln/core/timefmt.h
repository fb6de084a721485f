#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "kiln/core/result.h"

namespace kiln {

// An instant with nanosecond precision over the years 0000 to 9999 and beyond. A 64-bit count of
// nanoseconds (std::chrono::sys_time<nanoseconds>) only spans 1678-2262, which misses the zero
// time (0001-01-01T00:00:00Z) that stored records and the wire use for "never"; Time covers it.
// A default-constructed Time is that zero time.
class Time {
 public:
  using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

  constexpr Time() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): every sys_time is a Time.
  Time(SysNanos t);
  // Any other precision of the system clock (100 ns on Windows, seconds, milliseconds).
  template <class D, std::enable_if_t<!std::is_same_v<D, std::chrono::nanoseconds>, int> = 0>
  Time(std::chrono::sys_time<D> t)  // NOLINT(google-explicit-constructor)
      : Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)) {}
  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) { return Time(sec, nsec); }
  static Time FromUnixMilli(int64_t ms) { return Time(floorDiv(ms, 1000), floorMod(ms, 1000) * 1000000); }
  static Time Now();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Milliseconds since the Unix epoch, rounded toward negative infinity.
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  // The instant as a sys_time, clamped to its range (the zero time becomes its minimum).
  SysNanos Sys() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;  // saturates at the int64 range

  // Calendar fields in UTC (offset_seconds 0) or at a fixed offset east of UTC.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanosecond;
  };
  Civil ToCivil(int offset_seconds = 0) const;
  // Builds a Time from calendar fields at a fixed offset; fields out of range are normalized.
  static Time FromCivil(const Civil& c, int offset_seconds = 0);

  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr std::strong_ordering operator<=>(const Time&, const Time&) = default;

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  constexpr Time(int64_t sec, int64_t nsec)
      : sec_(sec + floorDiv(nsec, 1000000000)), nsec_(static_cast<int32_t>(floorMod(nsec, 1000000000))) {}
  static constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
  static constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// RFC 3339 date and time: "2006-01-02T15:04:05Z", with an optional fraction of one or more digits
// after "." (digits beyond the ninth are dropped) and "Z" or a numeric offset "+07:00"/"-07:00".
// The letters "T" and "Z" must be upper case, as the upstream writes them.
Result<Time> ParseRFC3339(std::string_view s);

// The same parse, also giving the offset the text was written at.
struct ZonedTime {
  Time time;
  int offset_seconds = 0;  // east of UTC; 0 for "Z"
};
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);

// UTC in RFC 3339 with nanoseconds, trailing zeros of the fraction dropped (no fraction when it is
// zero) and "Z": "2026-12-17T20:28:24.5Z", "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// The same instant written at a fixed offset east of UTC: the local calendar fields and "+07:00"
// or "-03:30" ("Z" for offset 0). Offsets are whole minutes below 24 hours; seconds are dropped.
std::string FormatRFC3339Nano(const Time& t, int offset_seconds);

// The current time, for code that does not take a Clock.
inline Time Now() { return Time::Now(); }

// A source of the current time, so tests can step time instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};
// The system's real-time clock.
const Clock& SystemClock();

// A clock that only moves when told to; for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1767225600)) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace kiln
