#include "kiln/json/parse.h"

#include <boost/json.hpp>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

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

// Reused buffers: the decoded text of a string, and a stack of the members of the objects being read
// (each object is built once at its end, at its final size, instead of growing member by member).
struct Scratch {
  std::string text;
  std::vector<std::pair<std::string, boost::json::value>> members;
};

Error readValue(Reader& r, boost::json::value& out, Scratch& scratch) {
  switch (r.Peek()) {
    case '{': {
      KILN_TRY(r.BeginObject());
      const std::size_t first = scratch.members.size();
      for (;;) {
        bool more = false;
        std::string_view key;
        KILN_TRY(r.NextMember(more, key));
        if (!more) break;
        // Nested objects use the stack above this entry and give it back, so its index stays valid
        // (a reference would not survive the stack growing).
        const std::size_t at = scratch.members.size();
        scratch.members.emplace_back(std::string(key), nullptr);
        boost::json::value v;
        KILN_TRY(readValue(r, v, scratch));
        scratch.members[at].second = std::move(v);
      }
      auto& obj = out.emplace_object();
      obj.reserve(scratch.members.size() - first);
      for (std::size_t i = first; i < scratch.members.size(); ++i) {
        // A repeated key keeps its first position and its last value.
        obj.insert_or_assign(scratch.members[i].first, std::move(scratch.members[i].second));
      }
      scratch.members.resize(first);
      return {};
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
      KILN_TRY(r.ReadStringView(s, scratch.text));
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
  // Records of a page each hold a generic object; reusing the buffers saves their growth every time.
  thread_local Scratch cached;
  thread_local bool busy = false;
  if (busy) {
    Scratch scratch;
    return readValue(r, out, scratch);
  }
  busy = true;
  Error err = readValue(r, out, cached);
  cached.members.clear();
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
