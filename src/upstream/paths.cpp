/*
 * Turns caller-supplied names, paths and queries into text that can go into a URL. Single segments
 * and form values are escaped byte by byte; a whole path is split at "/", and each part is
 * decoded, checked and escaped again; a raw query is mostly kept. Results are already escaped, so
 * passing one through `EscapeSegment` or `FormEscape` again would turn "%" into "%25".
 */
#include "upstream/paths.h"
#include "kiln/core/ascii.h"

#include <fmt/format.h>

namespace slot::upstream {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool keptInSegment(char c) {
  return unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
}

// Takes an unsigned byte because a negative `char` would index outside `kHex`. 0xE9 gives digits
// 14 and 9, so "%E9".
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

kiln::Error invalidPath(std::string_view why) {
  return kiln::Error::New(fmt::format("invalid upstream path: {}", why), kiln::ErrorKind::kInvalid);
}

}  // namespace

std::string EscapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keptInSegment(c)) {
      out.push_back(c);
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

kiln::Result<std::string> Segment(std::string_view argument) {
  if (argument.empty() || argument == "." || argument == "..") {
    return invalidPath("empty, \".\" or \"..\" segment");
  }
  return EscapeSegment(argument);
}

std::string FormEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string FormQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // After the first pair `out` holds at least "=", so the separator appears even if that pair
    // was empty.
    if (!out.empty()) out.push_back('&');
    out += FormEscape(k);
    out.push_back('=');
    out += FormEscape(v);
  }
  return out;
}

kiln::Result<std::string> CheckedPath(std::string_view path) {
  if (path.substr(0, kAPIPrefix.size()) != kAPIPrefix) {
    return invalidPath(fmt::format("must begin with {}", kAPIPrefix));
  }
  std::string out;
  out.reserve(path.size());
  // Drops the leading "/", which the prefix guarantees. The bare prefix itself is refused later,
  // as its last segment is empty.
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    std::string seg;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '%') {
        // Two digits must follow inside this segment: "%4" fails with 0 + 2 >= 2, "%41" passes
        // with 2 < 3.
        if (i + 2 >= raw.size()) return invalidPath("bad escape");
        int hi = kiln::HexDigitValue(raw[i + 1]);
        int lo = kiln::HexDigitValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return invalidPath("bad escape");
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      if (isControl(static_cast<unsigned char>(c))) return invalidPath("control character");
      seg.push_back(c);
    }
    if (seg.empty() || seg == "." || seg == "..") return invalidPath("empty, \".\" or \"..\" segment");
    out.push_back('/');
    // A decoded "/" stays inside its segment: "a%2Fb" is held as "a/b" and leaves as "a%2Fb"
    // again, not as two segments.
    out += EscapeSegment(seg);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

kiln::Result<std::string> CheckedQuery(std::string_view rawQuery) {
  std::string out;
  out.reserve(rawQuery.size());
  for (char c : rawQuery) {
    auto u = static_cast<unsigned char>(c);
    if (isControl(u) || c == '#') {
      return kiln::Error::New("invalid upstream query: control character or \"#\"", kiln::ErrorKind::kInvalid);
    }
    // "%" is not touched, so existing escapes survive: "a b%20c" becomes "a%20b%20c".
    if (c == ' ' || u >= 0x80) {
      appendEscaped(out, u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace slot::upstream
