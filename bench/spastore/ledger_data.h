#pragma once

// The entries of the bench ledger of 1,000,000 entries: 2 hotels ("h0", "h1") x 500 rooms ("r0"
// ...) x 100 days from 2026-01-01, 10 entries per room and day. Shared by the store's and the
// spa route's benchmarks.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "kiln/core/timefmt.h"

namespace slot::spabench {

inline constexpr int kHotels = 2;
inline constexpr int kRooms = 500;
inline constexpr int kDays = 100;
inline const kiln::Time kFirstDay = kiln::Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z

inline std::string dayText(int day, int64_t secondsIntoDay) {
  return kiln::FormatRFC3339Nano(kFirstDay.Add(std::chrono::seconds(int64_t{day} * 86400 + secondsIntoDay)));
}

inline std::string id15(int64_t n) { return fmt::format("{:015d}", n); }

// The entry j (0..9) of a room and day. Actors: consumption "meter" (40 %), daily_grant
// "scheduler" (20 %), valve_result "system" (30 %), manual_recharge "staff-<day % 5>" (1 % each),
// api_recharge "api" (5 %). Valve statuses: "opened", "closed", "send_failed" (10 % each).
inline std::string entry(int day, int room, int j) {
  const int64_t slot = int64_t{room} * 120 + j * 10;  // seconds into the day, distinct per room
  switch (j) {
    case 0:
    case 3:
    case 5:
    case 8: {
      const int64_t start = 3600 + slot + j * 3600;
      const int64_t overrun = (j == 8) ? 60 : 0;
      return fmt::format(
          R"({{"kind":"consumption","stay_id":"stay-{}-{}","start":"{}","end":"{}","at":"{}","duration_ns":600000000000,"overrun_ns":{},"seconds":{},"actor":"meter"}})",
          room, day, dayText(day, start), dayText(day, start + 600), dayText(day, start + 600),
          overrun * 1000000000, -(600 - overrun));
    }
    case 1:
    case 6:
      return fmt::format(
          R"({{"kind":"daily_grant","stay_id":"stay-{}-{}","cycle_id":"c{}","at":"{}","seconds":3600,"actor":"scheduler"}})",
          room, day, day, dayText(day, slot + j));
    case 2:
    case 4:
    case 7: {
      static const char* statuses[] = {"opened", "closed", "send_failed"};
      return fmt::format(
          R"({{"kind":"valve_result","at":"{}","status":"{}","confirmed":true,"done":true,"attempts":1,"job_id":"job-{}-{}-{}","actor":"system","action":"open","reason":"charge"}})",
          dayText(day, slot + j), statuses[(j == 2) ? 0 : (j == 4) ? 1 : 2], room, day, j);
    }
    default:
      if (room % 2 == 0) {
        return fmt::format(
            R"({{"kind":"manual_recharge","at":"{}","seconds":1800,"actor":"staff-{}","reason":"desk"}})",
            dayText(day, slot + j), day % 5);
      }
      return fmt::format(
          R"({{"kind":"api_recharge","at":"{}","seconds":1800,"actor":"api","source_app":"shop","external_order_no":"ord-{}-{}"}})",
          dayText(day, slot + j), room, day);
  }
}

}  // namespace slot::spabench
