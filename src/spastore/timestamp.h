#pragma once

#include <string>
#include <string_view>

#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/json/record.h"

namespace slot::spastore {

// A time as the billing service writes it: the instant and the offset it was written at, so it is
// written back the way it came ("2026-03-01T08:00:00+08:00" stays at +08:00). The default value is
// the zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  kiln::Time time;
  int offset_seconds = 0;

  bool IsZero() const { return time.IsZero(); }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits after ".", then "Z" or
// "+hh:mm"/"-hh:mm"; "T" and "Z" upper case. A "," before the fraction or a tenth fraction digit
// is refused rather than read differently than the billing service meant.
kiln::Result<Timestamp> ParseTimestamp(std::string_view text);
// RFC 3339 with nanoseconds at the value's own offset, trailing zeros of the fraction dropped and
// no fraction when it is zero.
std::string FormatTimestamp(const Timestamp& t);

}  // namespace slot::spastore

// JSON: a string as ParseTimestamp reads it (null leaves the zero time), written by FormatTimestamp.
template <>
struct kiln::json::Codec<slot::spastore::Timestamp> {
  static constexpr std::string_view kName = "time";
  static kiln::Error Read(Reader& r, slot::spastore::Timestamp& v);
  static void Write(Writer& w, const slot::spastore::Timestamp& v);
  static bool IsEmpty(const slot::spastore::Timestamp& v) { return v.IsZero(); }
};
