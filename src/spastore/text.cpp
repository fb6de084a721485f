#include "kiln/core/ascii.h"
#include "kiln/core/crypto.h"
#include "kiln/json/reader.h"
#include "spastore/internal.h"

namespace slot::spastore {

namespace {

// The largest state, receipt, ledger entry or job payload: the limit of the payload column.
constexpr size_t kMaxDocument = 262144;

}  // namespace

std::string hash(std::string_view text) { return kiln::Sha256Hex(text); }

bool validJSON(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxDocument) return false;
  kiln::json::Reader r(bytes);
  if (r.Peek() != '{') return false;
  return !r.SkipValue() && !r.ExpectEnd();
}

bool isHexKey(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (kiln::HexDigitValue(c) < 0) return false;
  }
  return true;
}

}  // namespace slot::spastore
