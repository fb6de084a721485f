/*
 * Cuts request paths and query strings into pieces, converts percent escapes both ways, compares
 * and parses short texts, and makes random record ids. Text is split at its separators before it
 * is decoded, so an escaped separator stays inside its piece. SplitRawPath returns its segments
 * still encoded, while ParseQuery passes each name and value through PercentDecode.
 */
#include "sim/http_util.h"

#include <charconv>

#include "kiln/core/ascii.h"

#include "sim/token.h"

namespace slot::sim::detail {
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = kiln::HexDigitValue(text[i + 1]);
      int lo = kiln::HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2B" gives 2 * 16 + 11 = 43, a "+", and the continue skips the plus rule below, so an
        // escaped plus survives form decoding.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string PercentEncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 above 0x7F; 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Empty segments are kept: "/a//b/" gives "a", "", "b", "", and both "" and "/" give one empty
// segment.
std::vector<std::string> SplitRawPath(std::string_view raw_path) {
  std::vector<std::string> out;
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = raw_path.find('/', start);
    out.emplace_back(raw_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "a=1&&b=x+y&c" gives (a, 1), (b, "x y") and (c, ""): order and repeated names are kept, empty
// parts are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= raw_query.size() && !raw_query.empty()) {
    std::size_t amp = raw_query.find('&', start);
    std::string_view part =
        raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(PercentDecode(part, true), "");
      } else {
        out.emplace_back(PercentDecode(part.substr(0, eq), true), PercentDecode(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

bool IEquals(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<long long> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first character it cannot use, so the pointer check rejects "12x"; a
  // number beyond long long comes back as an error.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

std::string NewRecordID() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = RandomBytes(15);
  std::string out;
  // One random byte yields one character: byte 40 gives 40 % 36 = 4, an "e".
  for (unsigned char c : raw) out.push_back(kDigits[c % 36]);
  return out;
}

}  // namespace slot::sim::detail
