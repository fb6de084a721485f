/*
 * Splits a request target at its first "?" into path and query, and decodes the path both as a
 * whole and segment by segment. A path that is malformed or holds a dot segment or NUL fails the
 * whole target, while the query is kept raw and ParseQuery later drops just the pairs it cannot
 * decode. SegmentsMatch compares the decoded segments with a literal pattern.
 */
#include "kiln/http/target.h"
#include "kiln/core/ascii.h"

namespace kiln::http {

namespace {

std::optional<std::string> decode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%41" has size 3 and passes at i = 0, giving 4 * 16 + 1 = 65,
      // "A"; "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  // `<=` lets the empty piece after a trailing "/" be visited; the step past the end then stops
  // the loop. Only whole segments count, so "a..b" passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

const Error& errBadTarget() {
  static const Error& e = Error::Immortal("invalid request path", ErrorKind::kInvalid);
  return e;
}

}  // namespace

std::optional<std::string> DecodePercent(std::string_view s) { return decode(s, false); }

std::optional<std::string> DecodeQueryComponent(std::string_view s) { return decode(s, true); }

Result<Target> ParseTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return errBadTarget();
  Target t;
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  auto decoded = DecodePercent(rawPath);
  if (!decoded) return errBadTarget();
  if (decoded->find('\0') != std::string::npos) return errBadTarget();
  // The decoded check catches "/a/%2e%2e/b" and also "/x%2F..%2Fy", where the dots become a
  // segment only once "%2F" is a "/".
  if (hasDotSegment(rawPath) || hasDotSegment(*decoded)) return errBadTarget();
  // Each segment decodes on its own; the whole path decoded, every piece does.
  size_t start = 1;
  // "/a%2Fb/c" gives "a/b" and "c"; "/a/" gives "a" and an empty segment, and "/" a single empty
  // one.
  while (true) {
    size_t end = rawPath.find('/', start);
    std::string_view raw = rawPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    t.segments.push_back(*DecodePercent(raw));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  t.raw_path = std::string(rawPath);
  t.path = std::move(*decoded);
  return t;
}

bool SegmentsMatch(const std::vector<std::string>& segments, std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return false;
  pattern.remove_prefix(1);
  size_t i = 0;
  while (true) {
    size_t end = pattern.find('/');
    std::string_view want = pattern.substr(0, end);
    // For "/a/b/" the empty piece comes at i = 2, so three or more segments are needed. For "/" it
    // comes at i = 0 and matches just the single empty segment.
    if (end == std::string_view::npos) {
      // The last piece: empty after a trailing "/" asks for any further segment.
      if (want.empty() && i > 0) return segments.size() > i;
      return segments.size() == i + 1 && segments[i] == want;
    }
    if (i >= segments.size() || segments[i] != want) return false;
    pattern.remove_prefix(end + 1);
    ++i;
  }
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    // Moved on before the `continue`s below, so a skipped piece cannot stall the loop.
    start = end + 1;
    if (piece.empty()) continue;
    // Split before decoding, so an encoded "&" or "=" stays inside its name or value. "a=b=c"
    // gives "a" and "b=c"; "a" alone has an empty value.
    size_t eq = piece.find('=');
    auto name = DecodeQueryComponent(piece.substr(0, eq));
    auto value = DecodeQueryComponent(eq == std::string_view::npos ? std::string_view{}
                                                                   : piece.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace kiln::http
