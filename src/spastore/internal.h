#pragma once

// Helpers shared by the spa store's own files (and its tests); other packages use store.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"
#include "kiln/db/record.h"
#include "kiln/json/reader.h"
#include "kiln/json/record.h"
#include "spastore/records.h"

namespace slot::spastore {

class Store;

// The collections, in the order they are created.
inline constexpr std::string_view kStayAccounts = "misc_spa_stay_accounts";
inline constexpr std::string_view kOperations = "misc_spa_operations";
inline constexpr std::string_view kLedger = "misc_spa_ledger";
inline constexpr std::string_view kJobs = "misc_spa_jobs";
inline constexpr std::string_view kHotelSettings = "misc_spa_hotel_settings";
inline constexpr std::string_view kValveBindings = "misc_spa_valve_bindings";
inline constexpr std::string_view kGrantAttempts = "misc_spa_grant_attempts";
inline constexpr std::string_view kPresenceObservations = "misc_spa_presence_observations";
inline constexpr std::array<std::string_view, 8> kCollections = {
    kStayAccounts, kOperations, kLedger, kJobs, kHotelSettings, kValveBindings, kGrantAttempts, kPresenceObservations};

// The pseudo room of a hotel's own rows.
inline constexpr std::string_view kHotelRoom = "_hotel";

// Record keys of the state rows.
inline constexpr std::string_view kAccountKey = "account";
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kBindingKey = "binding";
inline constexpr std::string_view kPresenceKey = "presence";

// Versions stay below 2^52, so they are exact in any JSON client that reads numbers as doubles.
inline constexpr int64_t kMaxVersion = 4503599627370495;

// "spa schema upgrade required": the check pass of ensureSchema found something to create.
const kiln::Error& errSchemaUpgradeRequired();
// A plain validation failure with the given text.
kiln::Error invalid(std::string_view text);

// The lower-case hexadecimal SHA-256 of the text.
std::string hash(std::string_view text);
// 1 to 262144 bytes of valid JSON whose first non-blank character is "{".
bool validJSON(std::string_view bytes);
// 64 hexadecimal digits of either case (32 bytes).
bool isHexKey(std::string_view text);

// 64 lower-case hexadecimal digits: cycle ids as filters and the feed compare them.
bool isLowerHex64(std::string_view text);
// One of the twelve valve result statuses the store recognises.
bool knownValveStatus(std::string_view status);
// A page cursor: one or more ASCII digits (leading zeros allowed, no sign, no blank) with a value
// from 1 to 9223372036854775807.
std::optional<int64_t> parseCursor(std::string_view text);
// a + b into sum; false when the result would pass the int64 range.
inline bool addChecked(int64_t a, int64_t b, int64_t& sum) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (b > 0 ? a > kMax - b : a < kMin - b) return false;
  sum = a + b;
  return true;
}

// Decodes a spa document: member names matched exactly, in either mode.
template <class T>
kiln::Result<T> decodeExact(std::string_view text, kiln::json::Mode mode = kiln::json::Mode::kLenient) {
  return kiln::json::Decode<T>(text, mode, kiln::json::KeyMatch::kExact);
}

// The wanted definition of one of the eight collections: its fields and its index statements.
kiln::db::Collection spaCollection(std::string_view name);

// Checks the eight collections; with allowCreate, creates the missing ones and upgrades the
// ledger's indexes, else stops with errSchemaUpgradeRequired at the first thing to do.
kiln::Error ensureSchema(const kiln::db::Db& app, bool allowCreate);

// The one row of the collection with this hotel, room and key; kiln::db::ErrNoRows() when none.
kiln::Result<kiln::db::Record> find(const kiln::db::Db& app, std::string_view collection, std::string_view hotelID,
                                    std::string_view roomID, std::string_view key);
// Inserts a row through the validating save.
kiln::Error save(const kiln::db::Db& app, std::string_view collection, std::string_view hotelID,
                 std::string_view roomID, int64_t version, std::string_view key, std::string_view payload,
                 std::string_view digest);

// Integer and JSON fields of a stored row.
int64_t intField(const kiln::db::Record& r, std::string_view field);
// The JSON text of a JSON field; "" when the column holds no value.
std::string jsonField(const kiln::db::Record& r, std::string_view field);

// The binding-state rules and the relay uniqueness query, inside a binding commit's transaction.
kiln::Error validateBindingTransaction(const kiln::db::Db& txApp, const Commit& c);

// Writes the "valve_result" ledger entry of a report on a job, when it changes the outcome.
kiln::Error appendJobHistory(const Store& txStore, const kiln::db::Record& job, std::string_view result, bool done,
                             kiln::Time now);

// ---- grant proposals ----

// A recorded proposal: the commit as received and when it was first prepared.
struct grantProposal {
  Commit Proposed;
  kiln::Time CreatedAt;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("commit", &grantProposal::Proposed), j::Field("created_at", &grantProposal::CreatedAt));
  }
};

// The canonical text of a proposal, whose hash is its key; an error when a member cannot be written.
kiln::Result<std::string> grantCanonicalText(const Commit& c);
// Checks a commit against the daily-advance conditions and returns the parts of its attempt that
// depend on the commit alone (id, stay, cycles, seconds).
kiln::Result<GrantAttempt> grantProjection(const Commit& c);
// The attempt of a recorded proposal, judged against the store's current state.
kiln::Result<GrantAttempt> inspectGrant(const Store& store, const grantProposal& p);

// ---- presence ----

// Whether a presence event of this type, previous state and status is one ObservePresence writes.
bool validPresenceEvent(std::string_view eventType, std::string_view previousState, std::string_view status);

// ---- history and summary ----

// The parsed window of a history filter (zero times when not given), after every filter rule.
struct historyWindow {
  std::optional<Timestamp> From;
  std::optional<Timestamp> To;
};
kiln::Result<historyWindow> times(const HistoryFilter& f);

// The overlap of a span and a window in nanoseconds; 0 when they do not overlap.
int64_t overlapNS(kiln::Time spanStart, kiln::Time spanEnd, kiln::Time windowStart, kiln::Time windowEnd);

// A window bound as SQL compares it: UTC RFC 3339, moved by delta and kept inside the range SQLite
// reads (a text past it reads as NULL and would empty the result).
std::string sqlTimeBound(kiln::Time t, std::chrono::nanoseconds delta);

}  // namespace slot::spastore
