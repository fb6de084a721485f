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
