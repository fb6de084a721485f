#pragma once

#include <string_view>

#include "kiln/core/error.h"
#include "kiln/core/timefmt.h"
#include "kiln/json/record.h"

// RFC 3339 timestamps: read from a JSON string (null leaves the zero time), written in UTC with
// nanoseconds. One specialization for the whole program, so every package that reads or writes a
// kiln::Time member includes this header.
template <>
struct kiln::json::Codec<kiln::Time> {
  static constexpr std::string_view kName = "time";
  static kiln::Error Read(Reader& r, kiln::Time& v);
  static void Write(Writer& w, const kiln::Time& v);
  static bool IsEmpty(const kiln::Time& v) { return v.IsZero(); }
};

// The same, keeping the offset the text was written at: written back at that offset
// ("2026-12-17T16:00:00+08:00" stays at +08:00), for values a caller passes on as it received them.
template <>
struct kiln::json::Codec<kiln::ZonedTime> {
  static constexpr std::string_view kName = "time";
  static kiln::Error Read(Reader& r, kiln::ZonedTime& v);
  static void Write(Writer& w, const kiln::ZonedTime& v);
  static bool IsEmpty(const kiln::ZonedTime& v) { return v.time.IsZero(); }
};
