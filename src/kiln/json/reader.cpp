#include "kiln/json/reader.h"
#include "kiln/core/ascii.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "kiln/core/result.h"
#include "kiln/json/utf8.h"

namespace kiln::json {
namespace {

// 1 for bytes that end a plain run inside a string: '"', '\\', control characters and non-ASCII.
constexpr std::array<std::uint8_t, 256> kStringStop = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) ? 1 : 0;
  return t;
}();

unsigned hex4(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 4) | static_cast<unsigned>(HexDigitValue(p[i]));
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decodes syntax-checked string content: escapes resolved, invalid UTF-8 and lone surrogates as U+FFFD.
void decodeString(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p != '\\' && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    if (*p >= 0x80) {
      const int n = detail::Utf8SeqLen(p, end);
      if (n == 0) {
        out.append(detail::kReplacementChar);
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
      }
      continue;
    }
    const char e = static_cast<char>(p[1]);
    p += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: {  // 'u'
        unsigned cp = hex4(reinterpret_cast<const char*>(p));
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const unsigned lo = hex4(reinterpret_cast<const char*>(p + 2));
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        detail::AppendUtf8(out, cp);
      }
    }
  }
}

std::string quoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

struct NullSink {
  void Char(char) {}
  void String(std::string_view) {}
  void Text(std::string_view) {}
};

struct CompactSink {
  std::string& out;
  void Char(char c) { out.push_back(c); }
  void String(std::string_view content) {
    out.push_back('"');
    detail::AppendRawStringContent(out, content);
    out.push_back('"');
  }
  void Text(std::string_view t) { out.append(t); }
};

}  // namespace

bool Reader::ConsumeNull() {
  skipSpace();
  if (text_.size() - pos_ >= 4 && std::memcmp(text_.data() + pos_, "null", 4) == 0) {
    pos_ += 4;
    return true;
  }
  return false;
}

Error Reader::SyntaxError(std::string_view what) const {
  return Error::WithPayload(fmt::format("json: syntax error at offset {}: {}", pos_, what),
                            DecodeError{DecodeErrorKind::kSyntax, pos_}, ErrorKind::kInvalid);
}

Error Reader::TypeError(std::string_view found, std::string_view type) const {
  std::string text;
  if (path_.empty()) {
    text = fmt::format("json: cannot decode {} into value of type {}", found, type);
  } else {
    text = fmt::format("json: cannot decode {} into field \"{}\" of type {}", found, fmt::join(path_, "."), type);
  }
  return Error::WithPayload(std::move(text), DecodeError{DecodeErrorKind::kType, pos_}, ErrorKind::kInvalid);
}

Error Reader::Mismatch(std::string_view type) {
  // Malformed input is reported as such, not as a value of the wrong type.
  const char c = Peek();
  const std::size_t start = pos_;
  KILN_TRY(SkipValue());
  const std::string_view value = text_.substr(start, pos_ - start);
  pos_ = start;
  switch (c) {
    case '"': return TypeError("string", type);
    case '{': return TypeError("object", type);
    case '[': return TypeError("array", type);
    case 't':
    case 'f': return TypeError("bool", type);
    case 'n': return TypeError("null", type);
    default: return TypeError(fmt::format("number {}", value), type);
  }
}

Error Reader::UnknownField(std::string_view key) const {
  return Error::WithPayload(fmt::format("json: unknown field \"{}\"", key),
                            DecodeError{DecodeErrorKind::kUnknownField, pos_}, ErrorKind::kInvalid);
}

Error Reader::scanString(std::string_view& content, bool& plain) {
  const std::size_t n = text_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  plain = true;
  for (;;) {
    // Plain ASCII runs dominate real payloads; test eight bytes at a time for anything that stops one.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      const std::uint64_t stop = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
      if ((stop & kHigh) != 0) break;
      i += 8;
    }
    while (i < n && kStringStop[s[i]] == 0) ++i;
    if (i >= n) {
      pos_ = n;
      return SyntaxError("unexpected end of input in string");
    }
    const unsigned char c = s[i];
    if (c == '"') break;
    if (c >= 0x80) {
      plain = false;
      ++i;
      continue;
    }
    if (c < 0x20) {
      pos_ = i;
      return SyntaxError(fmt::format("invalid character {} in string literal", quoteChar(static_cast<char>(c))));
    }
    // backslash
    plain = false;
    if (i + 1 >= n) {
      pos_ = n;
      return SyntaxError("unexpected end of input in string escape");
    }
    const char e = static_cast<char>(s[i + 1]);
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else if (e == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (i + 2 + k >= n) {
          pos_ = n;
          return SyntaxError("unexpected end of input in string escape");
        }
        if (HexDigitValue(static_cast<char>(s[i + 2 + k])) < 0) {
          pos_ = i + 2 + k;
          return SyntaxError("invalid character in \\u hexadecimal character escape");
        }
      }
      i += 6;
    } else {
      pos_ = i + 1;
      return SyntaxError(fmt::format("invalid character {} in string escape code", quoteChar(e)));
    }
  }
  content = text_.substr(start, i - start);
  pos_ = i + 1;
  return {};
}

Error Reader::scanNumber(Number& out) {
  const std::size_t n = text_.size();
  const char* s = text_.data();
  const std::size_t start = pos_;
  std::size_t i = pos_;
  out.integral = true;
  if (i < n && s[i] == '-') ++i;
  if (i >= n) {
    pos_ = i;
    return SyntaxError("unexpected end of input in numeric literal");
  }
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    pos_ = i;
    return SyntaxError(fmt::format("invalid character {} in numeric literal", quoteChar(s[i])));
  }
  if (i < n && s[i] == '.') {
    ++i;
    out.integral = false;
    if (i >= n || !isDigit(s[i])) {
      pos_ = i;
      return SyntaxError("invalid character after decimal point in numeric literal");
    }
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    out.integral = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) {
      pos_ = i;
      return SyntaxError("invalid character in exponent of numeric literal");
    }
    while (i < n && isDigit(s[i])) ++i;
  }
  out.text = text_.substr(start, i - start);
  pos_ = i;
  return {};
}

Error Reader::scanLiteral(std::string_view word) {
  if (text_.size() - pos_ >= word.size() && text_.compare(pos_, word.size(), word) == 0) {
    pos_ += word.size();
    return {};
  }
  // Point at the first byte that differs.
  std::size_t i = 0;
  while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
  pos_ += i;
  if (pos_ >= text_.size()) return SyntaxError("unexpected end of input in literal");
  return SyntaxError(fmt::format("invalid character {} in literal {}", quoteChar(text_[pos_]), word));
}

Error Reader::ReadString(std::string& out) {
  if (Peek() != '"') return Mismatch("string");
  std::string_view content;
  bool plain = false;
  KILN_TRY(scanString(content, plain));
  if (plain) {
    out.assign(content);
  } else {
    decodeString(content, out);
  }
  return {};
}

Error Reader::ReadStringView(std::string_view& out, std::string& scratch) {
  if (Peek() != '"') return Mismatch("string");
  std::string_view content;
  bool plain = false;
  KILN_TRY(scanString(content, plain));
  if (plain) {
    out = content;
  } else {
    decodeString(content, scratch);
    out = scratch;
  }
  return {};
}

Error Reader::ReadBool(bool& out) {
  const char c = Peek();
  if (c == 't') {
    KILN_TRY(scanLiteral("true"));
    out = true;
    return {};
  }
  if (c == 'f') {
    KILN_TRY(scanLiteral("false"));
    out = false;
    return {};
  }
  return Mismatch("bool");
}

Error Reader::ReadNumber(Number& out) {
  const char c = Peek();
  if (c != '-' && !isDigit(c)) return Mismatch("number");
  return scanNumber(out);
}

Error Reader::enter() {
  if (depth_ >= kMaxDepth) return SyntaxError("exceeded max depth");
  ++depth_;
  ++pos_;
  first_ = true;
  return {};
}

Error Reader::BeginObject() {
  if (Peek() != '{') return Mismatch("object");
  return enter();
}

Error Reader::BeginArray() {
  if (Peek() != '[') return Mismatch("array");
  return enter();
}

Error Reader::NextMember(bool& more, std::string_view& key) {
  char c = Peek();
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    more = false;
    return {};
  }
  if (!first_) {
    if (c != ',') {
      if (c == '\0') return SyntaxError("unexpected end of input in object");
      return SyntaxError(fmt::format("invalid character {} after object key:value pair", quoteChar(c)));
    }
    ++pos_;
    c = Peek();
  }
  first_ = false;
  if (c != '"') {
    if (c == '\0') return SyntaxError("unexpected end of input in object");
    return SyntaxError(fmt::format("invalid character {} looking for beginning of object key string", quoteChar(c)));
  }
  std::string_view content;
  bool plain = false;
  KILN_TRY(scanString(content, plain));
  if (plain) {
    key = content;
  } else {
    decodeString(content, keyBuf_);
    key = keyBuf_;
  }
  c = Peek();
  if (c != ':') {
    if (c == '\0') return SyntaxError("unexpected end of input in object");
    return SyntaxError(fmt::format("invalid character {} after object key", quoteChar(c)));
  }
  ++pos_;
  more = true;
  return {};
}

Error Reader::NextElement(bool& more) {
  char c = Peek();
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    more = false;
    return {};
  }
  if (!first_) {
    if (c != ',') {
      if (c == '\0') return SyntaxError("unexpected end of input in array");
      return SyntaxError(fmt::format("invalid character {} after array element", quoteChar(c)));
    }
    ++pos_;
  }
  first_ = false;
  more = true;
  return {};
}

Error Reader::ExpectEnd() {
  const char c = Peek();
  if (pos_ >= text_.size()) return {};
  return Error::WithPayload(
      fmt::format("json: invalid character {} after top-level value at offset {}", quoteChar(c), pos_),
      DecodeError{DecodeErrorKind::kTrailingData, pos_}, ErrorKind::kInvalid);
}

// One complete value, iteratively (no recursion, so hostile nesting cannot exhaust the stack).
template <class Sink>
Error Reader::walk(Sink& sink) {
  std::string& stack = walkStack_;
  stack.clear();
  const auto key = [&]() -> Error {
    const char c = Peek();
    if (c != '"') {
      if (c == '\0') return SyntaxError("unexpected end of input in object");
      return SyntaxError(fmt::format("invalid character {} looking for beginning of object key string", quoteChar(c)));
    }
    std::string_view content;
    bool plain = false;
    KILN_TRY(scanString(content, plain));
    sink.String(content);
    const char colon = Peek();
    if (colon != ':') {
      if (colon == '\0') return SyntaxError("unexpected end of input in object");
      return SyntaxError(fmt::format("invalid character {} after object key", quoteChar(colon)));
    }
    ++pos_;
    sink.Char(':');
    return {};
  };
  for (;;) {
    // A value.
    const char c = Peek();
    switch (c) {
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        ++pos_;
        sink.Char(c);
        if (Peek() == close) {
          ++pos_;
          sink.Char(close);
          break;
        }
        if (depth_ + static_cast<int>(stack.size()) >= kMaxDepth) return SyntaxError("exceeded max depth");
        stack.push_back(c);
        if (c == '{') KILN_TRY(key());
        continue;
      }
      case '"': {
        std::string_view content;
        bool plain = false;
        KILN_TRY(scanString(content, plain));
        sink.String(content);
        break;
      }
      case 't':
        KILN_TRY(scanLiteral("true"));
        sink.Text("true");
        break;
      case 'f':
        KILN_TRY(scanLiteral("false"));
        sink.Text("false");
        break;
      case 'n':
        KILN_TRY(scanLiteral("null"));
        sink.Text("null");
        break;
      default: {
        if (c != '-' && !isDigit(c)) {
          if (c == '\0') return SyntaxError("unexpected end of input");
          return SyntaxError(fmt::format("invalid character {} looking for beginning of value", quoteChar(c)));
        }
        Number num;
        KILN_TRY(scanNumber(num));
        sink.Text(num.text);
      }
    }
    // After a value: close containers until one continues.
    for (;;) {
      if (stack.empty()) return {};
      const char d = Peek();
      const bool inObject = stack.back() == '{';
      if (d == ',') {
        ++pos_;
        sink.Char(',');
        if (inObject) KILN_TRY(key());
        break;
      }
      if (d == (inObject ? '}' : ']')) {
        ++pos_;
        sink.Char(d);
        stack.pop_back();
        continue;
      }
      if (d == '\0') return SyntaxError(inObject ? "unexpected end of input in object" : "unexpected end of input in array");
      return SyntaxError(fmt::format("invalid character {} after {}", quoteChar(d),
                                     inObject ? "object key:value pair" : "array element"));
    }
  }
}

Error Reader::SkipValue() {
  NullSink sink;
  return walk(sink);
}

Error Reader::CaptureValue(std::string_view& raw) {
  skipSpace();
  const std::size_t start = pos_;
  NullSink sink;
  KILN_TRY(walk(sink));
  raw = text_.substr(start, pos_ - start);
  return {};
}

Error Reader::CompactValue(std::string& out) {
  CompactSink sink{out};
  return walk(sink);
}

}  // namespace kiln::json
