/*
 * Checks and converts the texts the store takes in: statuses, cursors, hexadecimal keys and JSON
 * documents. The functions keep no state and report a refusal as false or an empty optional, which
 * leaves the choice of error to the caller.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "kiln/core/ascii.h"
#include "kiln/core/crypto.h"
#include "kiln/json/reader.h"
#include "spastore/internal.h"

namespace slot::spastore {

namespace {

// The largest state, receipt, ledger entry or job payload: the limit of the payload column.
constexpr size_t kMaxDocument = 262144;

// The result statuses the store recognises, in their documented order.
constexpr std::array<std::string_view, 12> kValveResultStatuses = {
    "awaiting_feedback", "opened", "closed", "superseded", "access_revoked", "authorization_unavailable",
    "state_unavailable", "send_failed", "send_unconfirmed", "unconfirmed_no_resend", "device_state_unknown",
    "invalid_or_legacy_task"};

}  // namespace

bool knownValveStatus(std::string_view status) {
  return std::find(kValveResultStatuses.begin(), kValveResultStatuses.end(), status) != kValveResultStatuses.end();
}

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<int64_t> parseCursor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, so v cannot overflow: at 922337203685477580 a further 7 gives the
    // int64 maximum, and an 8 is refused.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Zero is refused, also when written "000".
  if (v < 1) return std::nullopt;
  return v;
}

std::string hash(std::string_view text) { return kiln::Sha256Hex(text); }

bool validJSON(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxDocument) return false;
  kiln::json::Reader r(bytes);
  // Only an object is accepted; an array or a bare value is valid JSON but stops here.
  if (r.Peek() != '{') return false;
  // Both calls return an error on failure, and ExpectEnd refuses text after the object.
  return !r.SkipValue() && !r.ExpectEnd();
}

bool isHexKey(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Either letter case passes, unlike in isLowerHex64.
    if (kiln::HexDigitValue(c) < 0) return false;
  }
  return true;
}

}  // namespace slot::spastore
