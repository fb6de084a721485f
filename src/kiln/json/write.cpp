/*
 * Serializes values as JSON text appended to a caller's string. Document values recurse through
 * appendValue and appendObject, which send strings and numbers to the same Append functions that
 * callers can use directly. Text already in JSON form takes another path: AppendRaw has a Reader
 * check and compact it. A failed AppendValue leaves its partial output in the string, while
 * AppendRaw cuts the string back to its earlier length.
 */
#include "kiln/json/write.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "kiln/json/errors.h"
#include "kiln/json/reader.h"
#include "kiln/json/utf8.h"

namespace kiln::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence (or a bad byte).
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // The characters "<", ">" and "&" are legal in JSON strings but are escaped here too.
    // AppendString's eight-byte scan tests for the same set, so the two must change together.
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = 1;
    } else if (c >= 0x80) {
      t[c] = 2;
    }
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// Handles the multi-byte sequence (or bad byte) at p; returns how many bytes it consumed and whether
// it must be written escaped (with `esc` set) rather than copied.
inline int multiByte(const unsigned char* p, const unsigned char* end, const char*& esc) {
  const int n = detail::Utf8SeqLen(p, end);
  if (n == 0) {
    esc = "\\ufffd";
    return 1;
  }
  if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    esc = p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    return 3;
  }
  esc = nullptr;
  return n;
}

template <class F>
Error appendFloating(std::string& out, F v) {
  // JSON has no form for NaN or infinities. Both are refused before anything is appended.
  if (std::isnan(v)) return Error::New("json: unsupported value: NaN", ErrorKind::kInvalid);
  if (std::isinf(v)) return Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf", ErrorKind::kInvalid);
  char buf[64];
  const F a = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as 0e+00. At the
  // upper limit, 1e20 is written as 1 and twenty zeros, but 1e21 as 1e+21.
  const bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  // Without a precision, to_chars gives the shortest digits that read back as the same F. The
  // limits above keep fixed notation short enough for buf, so res.ec is not examined.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = res.ptr;
  if (exponent) {
    // "1e-07" -> "1e-7": one exponent digit is enough.
    const std::ptrdiff_t n = end - buf;
    // Only a two-digit negative exponent with a leading zero matches. In 1e-10 the digit before
    // the last is 1, and in 1e-100 the "e" sits one place further left. Positive exponents start
    // at 21 and have no zero to drop.
    if (n >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  out.append(buf, static_cast<std::size_t>(end - buf));
  return {};
}

Error appendValue(std::string& out, const boost::json::value& v, KeyOrder order, int depth);

Error appendObject(std::string& out, const boost::json::object& obj, KeyOrder order, int depth) {
  out.push_back('{');
  bool first = true;
  const auto member = [&](const boost::json::key_value_pair& kv) -> Error {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, kv.key());
    out.push_back(':');
    return appendValue(out, kv.value(), order, depth + 1);
  };
  // Pointers are sorted rather than members, so the const object keeps its own order. Nested
  // objects are sorted in turn because order is passed down.
  if (order == KeyOrder::kSorted && obj.size() > 1) {
    std::vector<const boost::json::key_value_pair*> sorted;
    sorted.reserve(obj.size());
    for (const auto& kv : obj) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* kv : sorted) {
      if (Error err = member(*kv)) return err;
    }
  } else {
    for (const auto& kv : obj) {
      if (Error err = member(kv)) return err;
    }
  }
  out.push_back('}');
  return {};
}

Error appendValue(std::string& out, const boost::json::value& v, KeyOrder order, int depth) {
  // Bounds the recursion. The outermost value has depth 0, so a value at exactly kMaxDepth is
  // still written.
  if (depth > kMaxDepth) return Error::New("json: unsupported value: nesting too deep", ErrorKind::kInvalid);
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return {};
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return {};
    case boost::json::kind::int64:
      AppendInt(out, v.get_int64());
      return {};
    case boost::json::kind::uint64:
      AppendUint(out, v.get_uint64());
      return {};
    case boost::json::kind::double_:
      return AppendDouble(out, v.get_double());
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      return {};
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = appendValue(out, e, order, depth + 1)) return err;
      }
      out.push_back(']');
      return {};
    }
    case boost::json::kind::object:
      return appendObject(out, v.get_object(), order, depth);
  }
  return {};
}

}  // namespace

namespace detail {

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int n = Utf8SeqLen(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string FixUtf8(std::string_view s) {
  std::string out;
  // A replacement turns one byte into three, so the spare eight bytes cover four of them before
  // the string has to grow.
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    const int n = Utf8SeqLen(p, end);
    if (n == 0) {
      out.append(kReplacementChar);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    }
  }
  return out;
}

void AppendRawStringContent(std::string& out, std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const auto* end = p + content.size();
  // Bytes from run up to p are accepted but not yet copied. They are flushed in one append before
  // each replacement and once at the end, so run must move past whatever was replaced.
  const auto* run = p;
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == '<' || c == '>' || c == '&') {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        appendEscape(out, c);
        run = ++p;
      } else if (c == '\\') {
        p += 2;  // an escape is kept as written; its second byte is never special here
      } else {
        ++p;
      }
      continue;
    }
    const char* esc = nullptr;
    const int n = multiByte(p, end, esc);
    if (esc != nullptr) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out.append(esc);
      run = p + n;
    }
    p += n;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
}

}  // namespace detail

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    // Plain ASCII dominates; skip it eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      // Copying through memcpy avoids an unaligned or wrongly typed read. The tests below look at
      // each byte separately, so byte order does not matter.
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      // A byte that needs attention gets its high bit set in stop. Bytes from 0x80 up have it
      // already, and those below 0x20 wrap when 0x20 is subtracted: 0x1F becomes 0xFF, while "A"
      // (0x41) becomes 0x21.
      std::uint64_t stop = w | (w - kOnes * 0x20);
      for (const unsigned char special : {'"', '\\', '<', '>', '&'}) {
        const std::uint64_t x = w ^ (kOnes * special);
        // The XOR turns a matching byte into zero, and (0x00 - 1) & ~0x00 has its high bit set. A
        // borrow can wrongly flag a neighbouring byte, but only when a real match lies in the same
        // block, so no block is skipped or stopped in error.
        stop |= (x - kOnes) & ~x;
      }
      // The block is not advanced here. The code below handles one byte or sequence, then the
      // outer loop tries eight bytes again from the new position.
      if ((stop & kHigh) != 0) break;
      p += 8;
    }
    // The fast loop can stop exactly at the end, where reading *p would overrun the input.
    if (p >= end) break;
    const unsigned char c = *p;
    const std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      appendEscape(out, c);
      run = ++p;
      continue;
    }
    const char* esc = nullptr;
    const int n = multiByte(p, end, esc);
    if (esc != nullptr) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out.append(esc);
      run = p + n;
    }
    // A valid sequence stays in the pending run and is copied with its neighbours.
    p += n;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

Error AppendDouble(std::string& out, double v) { return appendFloating(out, v); }
// Floats are not widened to double first: 0.1f is written as 0.1, not 0.10000000149011612.
Error AppendFloat(std::string& out, float v) { return appendFloating(out, v); }

Error AppendValue(std::string& out, const boost::json::value& v, KeyOrder order) {
  return appendValue(out, v, order, 0);
}

Error AppendValue(std::string& out, const boost::json::object& v, KeyOrder order) {
  return appendObject(out, v, order, 0);
}

Error AppendRaw(std::string& out, std::string_view json) {
  const std::size_t mark = out.size();
  Reader r(json);
  Error err = r.CompactValue(out);
  // CompactValue stops after one value, so this refuses trailing content such as the 2 in "1 2".
  if (!err) err = r.ExpectEnd();
  if (err) {
    // Compaction may have appended part of the value before failing. Cutting back to mark keeps
    // the caller's earlier text and nothing else.
    out.resize(mark);
    std::string_view cause = err.Text();
    // Drops the cause's own prefix so that "json: " does not appear twice in the combined message.
    if (cause.substr(0, 6) == "json: ") cause.remove_prefix(6);
    return err.WrapAs(fmt::format("json: invalid raw JSON: {}", cause));
  }
  return {};
}

Result<std::string> Write(const boost::json::value& v, KeyOrder order) {
  std::string out;
  KILN_TRY(AppendValue(out, v, order));
  return out;
}

void SortKeys(boost::json::object& obj) {
  std::vector<boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  // Using the same storage lets the final move assignment take over the new table instead of
  // copying it. The members pointers refer into obj, so obj is replaced only after every value has
  // been moved out. Nested objects keep their order.
  boost::json::object sorted(obj.size(), obj.storage());
  for (auto* kv : members) sorted.emplace(kv->key(), std::move(kv->value()));
  obj = std::move(sorted);
}

}  // namespace kiln::json
