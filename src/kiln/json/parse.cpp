#include "kiln/json/parse.h"

#include <boost/json.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "kiln/json/errors.h"
#include "kiln/json/reader.h"
#include "kiln/json/record.h"

namespace kiln::json {
namespace {

Error pushNumber(Reader& r, boost::json::value_stack& st) {
  Reader::Number n;
  KILN_TRY(r.ReadNumber(n));
  const char* end = n.text.data() + n.text.size();
  if (n.integral) {
    std::int64_t i = 0;
    auto res = std::from_chars(n.text.data(), end, i);
    if (res.ec == std::errc() && res.ptr == end) {
      st.push_int64(i);
      return {};
    }
    std::uint64_t u = 0;
    res = std::from_chars(n.text.data(), end, u);
    if (res.ec == std::errc() && res.ptr == end) {
      st.push_uint64(u);
      return {};
    }
  }
  double d = 0;
  if (!detail::ParseFloating(n.text, d)) return r.TypeError(std::string("number ").append(n.text), "double");
  st.push_double(d);
  return {};
}

// Pushes the next value onto `st`. The value stack builds every object and array once, at its final
// size; a repeated key keeps its last value.
Error pushValue(Reader& r, boost::json::value_stack& st, std::string& scratch) {
  switch (r.Peek()) {
    case '{': {
      KILN_TRY(r.BeginObject());
      std::size_t n = 0;
      for (;;) {
        bool more = false;
        std::string_view key;
        KILN_TRY(r.NextMember(more, key));
        if (!more) break;
        st.push_key(key);
        KILN_TRY(pushValue(r, st, scratch));
        ++n;
      }
      st.push_object(n);
      return {};
    }
    case '[': {
      KILN_TRY(r.BeginArray());
      std::size_t n = 0;
      for (;;) {
        bool more = false;
        KILN_TRY(r.NextElement(more));
        if (!more) break;
        KILN_TRY(pushValue(r, st, scratch));
        ++n;
      }
      st.push_array(n);
      return {};
    }
    case '"': {
      std::string_view s;
      KILN_TRY(r.ReadStringView(s, scratch));
      st.push_string(s);
      return {};
    }
    case 't':
    case 'f': {
      bool b = false;
      KILN_TRY(r.ReadBool(b));
      st.push_bool(b);
      return {};
    }
    case 'n':
      if (r.ConsumeNull()) {
        st.push_null();
        return {};
      }
      break;
    default:
      break;
  }
  const char c = r.Peek();
  if (c == '-' || (c >= '0' && c <= '9')) return pushNumber(r, st);
  // Not a value: the reader describes what it found.
  return r.SkipValue();
}

struct Builder {
  boost::json::value_stack stack;
  std::string scratch;
};

Error readValue(Reader& r, boost::json::value& out, Builder& b) {
  b.stack.reset(out.storage());
  KILN_TRY(pushValue(r, b.stack, b.scratch));
  out = b.stack.release();
  return {};
}

}  // namespace

Error ReadValue(Reader& r, boost::json::value& out) {
  // Every record of a page may hold a generic object; reusing the builder's buffers saves growing them
  // again each time. A nested call (a codec reading a document while one is being read) gets its own.
  thread_local Builder cached;
  thread_local bool busy = false;
  if (busy) {
    Builder own;
    return readValue(r, out, own);
  }
  busy = true;
  Error err = readValue(r, out, cached);
  busy = false;
  return err;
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
