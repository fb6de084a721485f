/*
 * Answers a request with a file: it works out the type, fills in the headers the handler left
 * unset, then decides between 304, 416, a single byte range and the whole file. ServeFile drives
 * the rest, and its order matters: the disposition is derived from the Content-Type, the
 * conditions are tested against the ETag in the reply, and a range is looked at only when they
 * have not ended in 304. A condition or range that cannot be parsed leads to the full file, not to
 * an error.
 */
#include "kiln/http/file_serve.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kiln/core/ascii.h"
#include "kiln/core/parse.h"

namespace kiln::http {

namespace {

constexpr std::string_view kFileCacheControl = "max-age=2592000, stale-while-revalidate=86400";
// How much of a file the signature test reads.
constexpr size_t kSniffBytes = 512;

// `magic` has to stand at byte offset `at` of the file for `type` to apply. A magic holding NUL
// needs an explicit length, as the icon entry has, because a plain literal would end at its first
// NUL.
struct Signature {
  std::string_view magic;
  size_t at;
  std::string_view type;
};

// Signatures that identify a format on their own; text formats are left to the extension.
constexpr std::array<Signature, 16> kSignatures = {{
    {"\x89PNG\r\n\x1a\n", 0, "image/png"},
    {"\xff\xd8\xff", 0, "image/jpeg"},
    {"GIF87a", 0, "image/gif"},
    {"GIF89a", 0, "image/gif"},
    {"WEBP", 8, "image/webp"},
    {std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon"},
    {"BM", 0, "image/bmp"},
    {"%PDF-", 0, "application/pdf"},
    {"PK\x03\x04", 0, "application/zip"},
    {"\x1f\x8b\x08", 0, "application/gzip"},
    {"ID3", 0, "audio/mpeg"},
    {"OggS", 0, "audio/ogg"},
    {"ftyp", 4, "video/mp4"},
    {"\x1a\x45\xdf\xa3", 0, "video/webm"},
    {"wOFF", 0, "font/woff"},
    {"wOF2", 0, "font/woff2"},
}};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<Extension, 30> kExtensions = {{
    {"png", "image/png"},        {"jpg", "image/jpeg"},           {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},          {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},     {"svg", "image/svg+xml"},        {"avif", "image/avif"},
    {"pdf", "application/pdf"},  {"zip", "application/zip"},      {"gz", "application/gzip"},
    {"json", "application/json"}, {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"}, {"xml", "text/xml; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
    {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},            {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},        {"webm", "video/webm"},          {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"wasm", "application/wasm"},    {"bin", "application/octet-stream"},
    {"md", "text/markdown; charset=utf-8"},
}};

// Whether the start of a text file is an SVG or HTML document, which must never be taken for a
// harmless type by its extension.
std::optional<std::string_view> markupType(std::string_view head) {
  size_t i = 0;
  if (head.substr(0, 3) == "\xef\xbb\xbf") i = 3;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  const std::string start = ToLowerASCII(head.substr(i));
  if (start.rfind("<svg", 0) == 0) return "image/svg+xml";
  // An XML prolog alone does not settle the type, since other XML starts the same way: `<svg` has
  // to follow within the bytes given. Other XML matches nothing here and is left to the extension.
  const bool prolog = start.rfind("<?xml", 0) == 0 || start.rfind("<!doctype svg", 0) == 0;
  if (prolog && start.find("<svg") != std::string::npos) {
    return "image/svg+xml";
  }
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<iframe"}) {
    if (start.rfind(tag, 0) == 0) return "text/html; charset=utf-8";
  }
  return std::nullopt;
}

std::string mediaType(std::string_view contentType) {
  std::string t = ToLowerASCII(contentType.substr(0, contentType.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  return t;
}

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unix) {
  const Time::Civil c = Time::FromUnix(unix).ToCivil();
  // Rounds down also before 1970, where plain division would round toward zero: -1 becomes -86400
  // / 86400 = -1, the last day of 1969. For 784111777 the result is 9075, and (9075 % 7 + 11) % 7
  // = 0 picks "Sun". The 11 is 4 for Thursday plus 7 to keep a negative remainder from giving a
  // negative index.
  const int64_t days = (unix >= 0 ? unix : unix - 86399) / 86400;
  const auto weekday = static_cast<size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], c.day, kMonths[c.month - 1], c.year,
                     c.hour, c.minute, c.second);
}

// Reads exactly `n` digits and leaves `i` just behind them, so calls chain with the separator
// checks. On false, `out` holds a partial number.
bool readDigits(std::string_view s, size_t& i, size_t n, int& out) {
  out = 0;
  for (size_t k = 0; k < n; ++k, ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The IMF-fixdate form only; anything else reads as absent, which makes a condition not apply.
std::optional<int64_t> parseHTTPDate(std::string_view s) {
  s = TrimSpace(s);
  // The length is checked first, so the indexing below stays inside the view: day at 5, month at
  // 8, year at 12, time from 17 to 24, then " GMT". The weekday name is not compared.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s.substr(25) != " GMT") return std::nullopt;
  size_t i = 5;
  Time::Civil c{};
  int day = 0;
  int year = 0;
  if (!readDigits(s, i, 2, day) || s[i++] != ' ') return std::nullopt;
  std::string_view mon = s.substr(i, 3);
  int month = 0;
  for (size_t m = 0; m < kMonths.size(); ++m) {
    if (kMonths[m] == mon) month = static_cast<int>(m) + 1;
  }
  i += 3;
  if (month == 0 || s[i++] != ' ' || !readDigits(s, i, 4, year) || s[i++] != ' ') return std::nullopt;
  if (!readDigits(s, i, 2, c.hour) || s[i++] != ':' || !readDigits(s, i, 2, c.minute) || s[i++] != ':' ||
      !readDigits(s, i, 2, c.second)) {
    return std::nullopt;
  }
  if (day < 1 || day > 31 || c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  c.year = year;
  c.month = month;
  c.day = day;
  return Time::FromCivil(c).Unix();
}

// Drops the weak marker, so W/"a" and "a" compare as equal, as a weak comparison requires.
std::string_view opaqueTag(std::string_view tag) {
  tag = TrimSpace(tag);
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

// If-None-Match: a list of entity tags compared weakly, or "*".
bool noneMatchHits(std::string_view header, std::string_view etag) {
  size_t from = 0;
  while (from <= header.size()) {
    const size_t comma = std::min(header.find(',', from), header.size());
    const std::string_view tag = TrimSpace(header.substr(from, comma - from));
    if (tag == "*" || (!tag.empty() && opaqueTag(tag) == opaqueTag(etag))) return true;
    from = comma + 1;
  }
  return false;
}

// If-Range holds when it names the current entity tag exactly (a strong one) or the file's date.
bool ifRangeHolds(std::string_view header, std::string_view etag, int64_t mtime) {
  header = TrimSpace(header);
  if (header.empty()) return true;
  // A value that looks like an entity tag is decided here and not tried as a date. A weak tag on
  // either side fails, because pieces of two merely equivalent files must not be joined.
  if (header.front() == '"' || header.substr(0, 2) == "W/") return header == etag && etag.substr(0, 2) != "W/";
  auto date = parseHTTPDate(header);
  return date && *date == mtime;
}

// Accepts digits only; empty text, a sign or a blank gives nullopt. Digits after a clamp are still
// checked, and the clamped value stays above the limit, so it clamps again instead of wrapping.
std::optional<uint64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // A count beyond any file clamps: it can only mean "to the end" or "past the end".
    if (v > (UINT64_MAX - 9) / 10) {
      v = UINT64_MAX;
      continue;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

// What a Range header asks of a file of `size` bytes.
struct RangeAsk {
  // kWhole means the Range header is ignored and the full file sent; `range` has a meaning only
  // for kOne.
  enum Kind { kWhole, kOne, kUnsatisfiable } kind = kWhole;
  ByteRange range;
};

// For a file of 1000 bytes, "bytes=0-99" gives {0, 100}, "bytes=900-" gives {900, 100},
// "bytes=-200" gives {800, 200} and "bytes=1000-" is unsatisfiable. Malformed input, such as
// "bytes=5-2" or another unit, gives kWhole.
RangeAsk parseRange(std::string_view header, uint64_t size) {
  header = TrimSpace(header);
  if (header.size() < 6 || ToLowerASCII(header.substr(0, 6)) != "bytes=") return {};
  std::string_view specs = header.substr(6);
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (from <= specs.size()) {
    const size_t comma = std::min(specs.find(',', from), specs.size());
    const std::string_view part = TrimSpace(specs.substr(from, comma - from));
    if (!part.empty()) parts.push_back(part);
    from = comma + 1;
  }
  // Several ranges get the whole file: one body, no multipart framing for the client to undo.
  if (parts.size() != 1) return {};
  const std::string_view part = parts.front();
  const size_t dash = part.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view a = TrimSpace(part.substr(0, dash));
  const std::string_view b = TrimSpace(part.substr(dash + 1));
  RangeAsk ask;
  // No first number: the last `b` bytes are wanted. A suffix longer than the file is cut to its
  // size, so the subtraction cannot wrap.
  if (a.empty()) {
    auto suffix = parseCount(b);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeAsk::kUnsatisfiable, {}};
    const uint64_t n = std::min(*suffix, size);
    return {RangeAsk::kOne, {size - n, n}};
  }
  auto first = parseCount(a);
  if (!first) return {};
  uint64_t last = UINT64_MAX;
  if (!b.empty()) {
    auto l = parseCount(b);
    if (!l || *l < *first) return {};
    last = *l;
  }
  // Comes before `size - 1`, which would wrap for an empty file: there any `first` is already past
  // the end.
  if (*first >= size) return {RangeAsk::kUnsatisfiable, {}};
  last = std::min(last, size - 1);
  return {RangeAsk::kOne, {*first, last - *first + 1}};
}

void setIfMissing(Headers& h, std::string_view name, std::string_view value) {
  if (!h.Has(name)) (void)h.Set(name, value);
}

}  // namespace

std::string DetectContentType(std::string_view head, std::string_view name) {
  for (const Signature& s : kSignatures) {
    if (head.size() >= s.at + s.magic.size() && head.substr(s.at, s.magic.size()) == s.magic) {
      // "WEBP" counts only inside a RIFF container.
      if (s.at == 8 && head.substr(0, 4) != "RIFF") continue;
      return std::string(s.type);
    }
  }
  if (auto markup = markupType(head)) return std::string(*markup);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = ToLowerASCII(name.substr(dot + 1));
    for (const Extension& e : kExtensions) {
      if (e.ext == ext) return std::string(e.type);
    }
  }
  return "application/octet-stream";
}

std::string ContentDisposition(std::string_view contentType, std::string_view name) {
  const std::string media = mediaType(contentType);
  const bool inlineSafe = media.rfind("image/", 0) == 0 && media != "image/svg+xml";
  std::string out = inlineSafe ? "inline" : "attachment";
  if (name.empty()) return out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fallback;
  std::string encoded;
  // Works on bytes, not characters: a two-byte UTF-8 letter becomes "__" in the plain name and two
  // %XX groups in the encoded one. The type is unsigned because, where char is signed, bytes above
  // 0x7f would turn negative and index before kHex.
  for (unsigned char c : name) {
    const bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '\\';
    fallback.push_back(plain ? static_cast<char>(c) : '_');
    const bool attrChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attrChar && c != 0) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  return out + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

Error ServeFile(RequestEvent& e, ReadOnlyFile file, std::string_view name) {
  Headers& h = e.Response().Header();
  const uint64_t size = file.Size();
  const int64_t mtime = file.ModTime().Unix();

  if (!h.Has("Content-Type")) {
    std::string head(static_cast<size_t>(std::min<uint64_t>(size, kSniffBytes)), '\0');
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the head is full. A failed
    // or empty read ends it, and the type is then judged from what arrived.
    while (got < head.size()) {
      auto n = file.ReadAt(got, head.data() + got, head.size() - got);
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    head.resize(got);
    (void)h.Set("Content-Type", DetectContentType(head, name));
  }
  // Reads the Content-Type back, so this has to follow the step above; a type set by the handler
  // decides the disposition too.
  setIfMissing(h, "Content-Disposition", ContentDisposition(h.Get("Content-Type"), name));
  setIfMissing(h, "Cache-Control", kFileCacheControl);
  setIfMissing(h, "X-Content-Type-Options", "nosniff");
  setIfMissing(h, "Last-Modified", httpDate(mtime));
  // Size, second and nanosecond in hex, for instance "3e8-2ebc98a1.0" for 1000 bytes at 784111777.
  // The nanoseconds can tell apart two writes within one second, which Last-Modified cannot.
  setIfMissing(h, "ETag", fmt::format("\"{:x}-{:x}.{:x}\"", size, mtime, file.ModTime().Nanosecond()));
  // Read back because the handler may have set its own tag, and copied because Get returns a view
  // into the fields, which the later Set calls can invalidate.
  const std::string etag(h.Get("ETag"));

  const Request& req = e.Request();
  const std::string_view noneMatch = req.Header("If-None-Match");
  bool notModified = false;
  // If-None-Match takes precedence: when it is present and misses, If-Modified-Since is not
  // consulted.
  if (!noneMatch.empty()) {
    notModified = noneMatchHits(noneMatch, etag);
  } else if (auto since = parseHTTPDate(req.Header("If-Modified-Since"))) {
    notModified = mtime <= *since;
  }
  if (notModified) return e.Response().Send(304, {});

  (void)h.Set("Accept-Ranges", "bytes");
  // `file` is moved from here on; its size and modification time were taken before. The body
  // starts as the whole file and is narrowed below for a range.
  FileBody body{std::move(file), 0, size};
  const std::string_view range = req.Header("Range");
  if (req.Method() == "GET" && !range.empty() && ifRangeHolds(req.Header("If-Range"), etag, mtime)) {
    const RangeAsk ask = parseRange(range, size);
    if (ask.kind == RangeAsk::kUnsatisfiable) {
      (void)h.Set("Content-Range", fmt::format("bytes */{}", size));
      return e.Response().Send(416, {});
    }
    // Content-Range names the last byte inclusively while the body takes a length: {0, 100} of
    // 1000 bytes is announced as "bytes 0-99/1000".
    if (ask.kind == RangeAsk::kOne) {
      (void)h.Set("Content-Range",
                  fmt::format("bytes {}-{}/{}", ask.range.first, ask.range.first + ask.range.length - 1, size));
      body.offset = ask.range.first;
      body.length = ask.range.length;
      return e.Response().SendFile(206, std::move(body));
    }
  }
  return e.Response().SendFile(200, std::move(body));
}

}  // namespace kiln::http
