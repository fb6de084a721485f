#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kiln/core/timefmt.h"

namespace slot::store {

// Table sync statuses.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusSyncing = "syncing";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusRetired = "retired";

// Written to a table's last error when the manifest no longer lists it.
inline constexpr std::string_view kRetiredNote = "QEVA终端清单已移除，保留结构和数据供Relation退役";

// The sync state of one mirrored table (one row of slot_table_states).
struct State {
  std::string Table;
  int64_t Applied = 0;
  int64_t Target = 0;
  std::string Cursor;
  std::string Status;
  std::string LastError;
  kiln::Time LastSync;  // the zero time when the table never became ready

  friend bool operator==(const State&, const State&) = default;
};

// The JSON form the table and status routes write: member names as keys, in member order,
// LastSync in RFC 3339 UTC.
boost::json::object StateToJSON(const State& s);

// Every table state by table name.
using StateMap = std::map<std::string, State, std::less<>>;

}  // namespace slot::store
