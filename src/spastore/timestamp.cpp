/*
 * Turns time text into a Timestamp and back, and lets JSON records hold one as a string. The codec
 * adds no text rules of its own: Read hands the string to ParseTimestamp and Write takes what
 * FormatTimestamp gives. The offset travels beside the instant in both directions.
 */
#include "spastore/timestamp.h"

#include <string>

namespace slot::spastore {

kiln::Result<Timestamp> ParseTimestamp(std::string_view text) {
  // The shared parser drops fraction digits past the ninth; here they are refused.
  constexpr size_t kFractionStart = 20;  // after "YYYY-MM-DDTHH:MM:SS."
  // Text that is too short or has no '.' at index 19 skips the count and is left to the parser to
  // judge.
  if (text.size() > kFractionStart && text[kFractionStart - 1] == '.') {
    size_t digits = 0;
    while (kFractionStart + digits < text.size() && text[kFractionStart + digits] >= '0' &&
           text[kFractionStart + digits] <= '9') {
      ++digits;
    }
    if (digits > 9) {
      return kiln::Error::New("parsing time \"" + std::string(text) + "\": more than nine fraction digits",
                              kiln::ErrorKind::kInvalid);
    }
  }
  auto z = kiln::ParseRFC3339Zoned(text);
  if (!z.ok()) return z.error();
  return Timestamp{z->time, z->offset_seconds};
}

std::string FormatTimestamp(const Timestamp& t) { return kiln::FormatRFC3339Nano(t.time, t.offset_seconds); }

}  // namespace slot::spastore

namespace kiln::json {

Error Codec<slot::spastore::Timestamp>::Read(Reader& r, slot::spastore::Timestamp& v) {
  const char c = r.Peek();
  // Null returns before v is assigned, so v keeps what the caller put there.
  if (c == 'n' && r.ConsumeNull()) return {};
  if (c != '"') return r.Mismatch(kName);
  std::string text;
  KILN_TRY(r.ReadString(text));
  auto t = slot::spastore::ParseTimestamp(text);
  if (!t.ok()) return r.TypeError("string \"" + text + "\"", kName);
  v = *t;
  return {};
}

void Codec<slot::spastore::Timestamp>::Write(Writer& w, const slot::spastore::Timestamp& v) {
  w.String(slot::spastore::FormatTimestamp(v));
}

}  // namespace kiln::json
