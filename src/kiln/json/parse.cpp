#include "kiln/json/parse.h"

#include <boost/json.hpp>

#include <charconv>
#include <string>

#include "kiln/json/errors.h"
#include "kiln/json/reader.h"
#include "kiln/json/record.h"

namespace kiln::json {
namespace {

Error readNumber(Reader& r, boost::json::value& out) {
  Reader::Number n;
  KILN_TRY(r.ReadNumber(n));
  const char* end = n.text.data() + n.text.size();
  if (n.integral) {
    std::int64_t i = 0;
    auto res = std::from_chars(n.text.data(), end, i);
    if (res.ec == std::errc() && res.ptr == end) {
      out = i;
      return {};
    }
    std::uint64_t u = 0;
    res = std::from_chars(n.text.data(), end, u);
    if (res.ec == std::errc() && res.ptr == end) {
      out = u;
      return {};
    }
  }
  double d = 0;
  if (!detail::ParseFloating(n.text, d)) return r.TypeError(std::string("number ").append(n.text), "double");
  out = d;
  return {};
}

Error readValue(Reader& r, boost::json::value& out, std::string& scratch) {
  switch (r.Peek()) {
    case '{': {
      auto& obj = out.emplace_object();
      KILN_TRY(r.BeginObject());
      for (;;) {
        bool more = false;
        std::string_view key;
        KILN_TRY(r.NextMember(more, key));
        if (!more) return {};
        // A repeated key keeps its first position and its last value.
        KILN_TRY(readValue(r, obj[key], scratch));
      }
    }
    case '[': {
      auto& arr = out.emplace_array();
      KILN_TRY(r.BeginArray());
      for (;;) {
        bool more = false;
        KILN_TRY(r.NextElement(more));
        if (!more) return {};
        KILN_TRY(readValue(r, arr.emplace_back(nullptr), scratch));
      }
    }
    case '"': {
      std::string_view s;
      KILN_TRY(r.ReadStringView(s, scratch));
      out.emplace_string().assign(s);
      return {};
    }
    case 't':
    case 'f': {
      bool b = false;
      KILN_TRY(r.ReadBool(b));
      out = b;
      return {};
    }
    case 'n':
      if (r.ConsumeNull()) {
        out = nullptr;
        return {};
      }
      break;
    default:
      break;
  }
  const char c = r.Peek();
  if (c == '-' || (c >= '0' && c <= '9')) return readNumber(r, out);
  // Not a value: the reader describes what it found.
  return r.SkipValue();
}

}  // namespace

Error ReadValue(Reader& r, boost::json::value& out) {
  std::string scratch;
  return readValue(r, out, scratch);
}

Result<boost::json::value> Parse(std::string_view text) {
  Reader r(text);
  boost::json::value v;
  KILN_TRY(ReadValue(r, v));
  KILN_TRY(r.ExpectEnd());
  return v;
}

bool IsDecodeError(const Error& err, DecodeErrorKind kind) {
  const auto* d = err.As<DecodeError>();
  return d != nullptr && d->kind == kind;
}

}  // namespace kiln::json
