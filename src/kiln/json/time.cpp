/*
 * Binds the two timestamp types to JSON strings: both reads share one helper that assigns only
 * after the text has parsed, so a refused string leaves the target untouched.
 */
#include "kiln/json/time.h"

#include <string>

namespace kiln::json {

namespace {

// A JSON string read as RFC 3339; null leaves the value as it was.
Error readZoned(Reader& r, ZonedTime& v, std::string_view name) {
  const char c = r.Peek();
  if (c == 'n' && r.ConsumeNull()) return {};
  if (c != '"') return r.Mismatch(name);
  std::string text;
  KILN_TRY(r.ReadString(text));
  Result<ZonedTime> t = ParseRFC3339Zoned(text);
  if (!t.ok()) return r.TypeError("string \"" + text + "\"", name);
  v = *t;
  return {};
}

}  // namespace

Error Codec<Time>::Read(Reader& r, Time& v) {
  // Seeding with v lets a null, which the helper skips, hand back the same time. The parsed offset
  // is dropped afterwards.
  ZonedTime z{v, 0};
  KILN_TRY(readZoned(r, z, kName));
  v = z.time;
  return {};
}

void Codec<Time>::Write(Writer& w, const Time& v) { w.String(FormatRFC3339Nano(v)); }

Error Codec<ZonedTime>::Read(Reader& r, ZonedTime& v) { return readZoned(r, v, kName); }

void Codec<ZonedTime>::Write(Writer& w, const ZonedTime& v) { w.String(FormatRFC3339Nano(v.time, v.offset_seconds)); }

}  // namespace kiln::json
