#include "kiln/json/time.h"

#include <string>

namespace kiln::json {

Error Codec<Time>::Read(Reader& r, Time& v) {
  const char c = r.Peek();
  if (c == 'n' && r.ConsumeNull()) return {};
  if (c != '"') return r.Mismatch(kName);
  std::string text;
  KILN_TRY(r.ReadString(text));
  Result<Time> t = ParseRFC3339(text);
  if (!t.ok()) return r.TypeError("string \"" + text + "\"", kName);
  v = *t;
  return {};
}

void Codec<Time>::Write(Writer& w, const Time& v) { w.String(FormatRFC3339Nano(v)); }

}  // namespace kiln::json
