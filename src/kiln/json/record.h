#pragma once

// The record binder: declarative field descriptors per record type, decoding JSON text straight into
// the record (no intermediate document) and encoding it back in declaration order.
//
//   struct Table {
//     std::string name;
//     std::int64_t version = 0;
//     std::vector<std::string> tags;
//     static constexpr auto JsonFields() {
//       namespace j = kiln::json;
//       return j::Fields(j::Field("name", &Table::name), j::Field("version", &Table::version),
//                        j::Field("tags", &Table::tags, j::kOmitEmpty));
//     }
//   };
//   kiln::Result<Table> t = kiln::json::Decode<Table>(text, kiln::json::Mode::kStrict);
//   kiln::Result<std::string> s = kiln::json::Encode(*t);
//
// A `static constexpr auto kJsonFields = Fields(...)` data member works as well as JsonFields(); the
// function form is the portable one (some compilers refuse member pointers into a class that is still
// being defined, and local classes cannot have static data members).
//
// Decoding rules:
// - Members are matched to fields by exact key first, else by key without regard to letter case
//   (KeyMatch::kExact turns the second step off, for documents that other readers look up by exact
//   name, such as SQL JSON paths).
//   Undeclared members are skipped (Mode::kLenient) or refused (Mode::kStrict, "json: unknown field").
// - Only white space may follow the document.
// - A repeated member: the last one wins.
// - null gives the field's zero value (empty string, 0, false, empty list or map, absent optional);
//   a missing member leaves the field as it was.
// - Integer fields take only integral numbers within their range: 1.0, 1e2 and "1" are refused.
// - Strings are valid UTF-8 afterwards (invalid bytes become U+FFFD).
//
// Supported member types: std::string, bool, integers, float/double, std::vector<T>,
// std::map<std::string, T> (written in key order), std::optional<T> (absent or null <-> nullopt,
// written as null), nested records, RawJson (exact bytes), boost::json::value and boost::json::object
// (generic, map-like values: written with sorted keys). Other types plug in by specializing
// kiln::json::Codec<T> with Read, Write, IsEmpty and kName as below.
//
// Encoding: fields in declaration order; a field flagged kOmitEmpty is left out when it holds an empty
// string, false, 0, an empty list or map, an absent optional, empty RawJson or a null value.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/json/parse.h"
#include "kiln/json/raw.h"
#include "kiln/json/reader.h"
#include "kiln/json/write.h"

namespace kiln::json {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1u << 0;

template <class C, class M>
struct FieldSpec {
  using Member = M;
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return FieldSpec<C, M>{key, member, flags};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// How one type is read and written. Specialize for types of your own:
//   template <> struct kiln::json::Codec<MyType> {
//     static constexpr std::string_view kName = "...";        // used in type-error texts
//     static Error Read(Reader& r, MyType& v);                 // also handles null
//     static void Write(Writer& w, const MyType& v);
//     static bool IsEmpty(const MyType& v);                    // for kOmitEmpty
//   };
template <class T>
struct Codec;

namespace detail {

template <class T>
concept HasFieldsMember = requires { T::kJsonFields; };
template <class T>
concept HasFieldsFunction = requires { T::JsonFields(); };

template <class T>
constexpr auto FieldsOf() {
  if constexpr (HasFieldsMember<T>) {
    return T::kJsonFields;
  } else {
    return T::JsonFields();
  }
}

// Index of the field for `key` among `keys` (exact match first, trying `hint` before the others, then
// without regard to case unless `match` is kExact), or n when none matches.
std::size_t FindField(const std::string_view* keys, std::size_t n, std::string_view key, std::size_t hint,
                      KeyMatch match = KeyMatch::kFoldCase);

// Underflowing literals read as zero; overflowing ones are refused.
bool ParseFloating(std::string_view text, double& out);
bool ParseFloating(std::string_view text, float& out);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    if constexpr (sizeof(T) == 8) return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    if constexpr (sizeof(T) == 8) return "uint64";
  }
  return "integer";
}

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

}  // namespace detail

// A type with field descriptors.
template <class T>
concept Record = detail::HasFieldsMember<T> || detail::HasFieldsFunction<T>;

template <>
struct Codec<std::string> {
  static constexpr std::string_view kName = "string";
  static Error Read(Reader& r, std::string& v) {
    if (r.Peek() == 'n' && r.ConsumeNull()) {
      v.clear();
      return {};
    }
    return r.ReadString(v);
  }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kName = "bool";
  static Error Read(Reader& r, bool& v) {
    if (r.Peek() == 'n' && r.ConsumeNull()) {
      v = false;
      return {};
    }
    return r.ReadBool(v);
  }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool IsEmpty(bool v) { return !v; }
};

template <detail::Integer T>
struct Codec<T> {
  static constexpr std::string_view kName = detail::IntName<T>();
  static Error Read(Reader& r, T& v) {
    const char c = r.Peek();
    if (c == 'n' && r.ConsumeNull()) {
      v = 0;
      return {};
    }
    if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(kName);
    Reader::Number n;
    KILN_TRY(r.ReadNumber(n));
    if (n.integral) {
      const char* end = n.text.data() + n.text.size();
      const auto res = std::from_chars(n.text.data(), end, v);
      if (res.ec == std::errc() && res.ptr == end) return {};
    }
    return r.TypeError(std::string("number ").append(n.text), kName);
  }
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<std::int64_t>(v));
    } else {
      w.Uint(static_cast<std::uint64_t>(v));
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
  requires std::is_same_v<T, double> || std::is_same_v<T, float>
struct Codec<T> {
  static constexpr std::string_view kName = std::is_same_v<T, double> ? "double" : "float";
  static Error Read(Reader& r, T& v) {
    const char c = r.Peek();
    if (c == 'n' && r.ConsumeNull()) {
      v = 0;
      return {};
    }
    if (c != '-' && (c < '0' || c > '9')) return r.Mismatch(kName);
    Reader::Number n;
    KILN_TRY(r.ReadNumber(n));
    if (detail::ParseFloating(n.text, v)) return {};
    return r.TypeError(std::string("number ").append(n.text), kName);
  }
  static void Write(Writer& w, T v) {
    if constexpr (std::is_same_v<T, double>) {
      w.Double(v);
    } else {
      w.Float(v);
    }
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static constexpr std::string_view kName = "array";
  static Error Read(Reader& r, std::vector<T, A>& v) {
    v.clear();
    const char c = r.Peek();
    if (c != '[') {
      if (c == 'n' && r.ConsumeNull()) return {};
      return r.Mismatch(kName);
    }
    KILN_TRY(r.BeginArray());
    for (;;) {
      bool more = false;
      KILN_TRY(r.NextElement(more));
      if (!more) return {};
      if constexpr (std::is_same_v<T, bool>) {
        bool b = false;
        KILN_TRY(Codec<bool>::Read(r, b));
        v.push_back(b);
      } else {
        KILN_TRY(Codec<T>::Read(r, v.emplace_back()));
      }
    }
  }
  static void Write(Writer& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> {
  using Map = std::map<std::string, T, Cmp, A>;
  static constexpr std::string_view kName = "map";
  static Error Read(Reader& r, Map& v) {
    v.clear();
    const char c = r.Peek();
    if (c != '{') {
      if (c == 'n' && r.ConsumeNull()) return {};
      return r.Mismatch(kName);
    }
    KILN_TRY(r.BeginObject());
    for (;;) {
      bool more = false;
      std::string_view key;
      KILN_TRY(r.NextMember(more, key));
      if (!more) return {};
      auto [it, inserted] = v.try_emplace(std::string(key));
      if (!inserted) it->second = T{};
      KILN_TRY(Codec<T>::Read(r, it->second));
    }
  }
  static void Write(Writer& w, const Map& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Write(w, e);
    }
    w.EndObject();
  }
  static bool IsEmpty(const Map& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kName = Codec<T>::kName;
  static Error Read(Reader& r, std::optional<T>& v) {
    if (r.Peek() == 'n' && r.ConsumeNull()) {
      v.reset();
      return {};
    }
    return Codec<T>::Read(r, v.emplace());
  }
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <>
struct Codec<RawJson> {
  static constexpr std::string_view kName = "raw JSON";
  static Error Read(Reader& r, RawJson& v) {
    std::string_view raw;
    KILN_TRY(r.CaptureValue(raw));
    v.text.assign(raw);
    return {};
  }
  static void Write(Writer& w, const RawJson& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  }
  static bool IsEmpty(const RawJson& v) { return v.empty(); }
};

template <>
struct Codec<boost::json::value> {
  static constexpr std::string_view kName = "value";
  static Error Read(Reader& r, boost::json::value& v);
  static void Write(Writer& w, const boost::json::value& v) { w.Value(v, KeyOrder::kSorted); }
  static bool IsEmpty(const boost::json::value& v) { return v.is_null(); }
};

template <>
struct Codec<boost::json::object> {
  static constexpr std::string_view kName = "object";
  static Error Read(Reader& r, boost::json::object& v);
  static void Write(Writer& w, const boost::json::object& v) { w.Value(v, KeyOrder::kSorted); }
  static bool IsEmpty(const boost::json::object& v) { return v.empty(); }
};

template <Record T>
struct Codec<T> {
  static constexpr auto kFields = detail::FieldsOf<T>();
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;
  static constexpr std::string_view kName = "object";

  static Error Read(Reader& r, T& v) {
    const char c = r.Peek();
    if (c != '{') {
      if (c == 'n' && r.ConsumeNull()) {
        v = T{};
        return {};
      }
      return r.Mismatch(kName);
    }
    static constexpr auto keys = keyTable(std::make_index_sequence<kCount>{});
    static constexpr auto readers = readerTable(std::make_index_sequence<kCount>{});
    KILN_TRY(r.BeginObject());
    std::bitset<kCount> seen;
    std::size_t hint = 0;
    for (;;) {
      bool more = false;
      std::string_view key;
      KILN_TRY(r.NextMember(more, key));
      if (!more) return {};
      const std::size_t i = detail::FindField(keys.data(), kCount, key, hint, r.keyMatch());
      if (i == kCount) {
        if (r.mode() == Mode::kStrict) return r.UnknownField(key);
        KILN_TRY(r.SkipValue());
        continue;
      }
      hint = i + 1;
      const bool repeated = seen.test(i);
      seen.set(i);
      KILN_TRY(readers[i](r, v, repeated));
    }
  }

  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (writeField(w, v, f), ...); }, kFields);
    w.EndObject();
  }

  static bool IsEmpty(const T&) { return false; }

 private:
  using ReadFn = Error (*)(Reader&, T&, bool);

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kCount> keyTable(std::index_sequence<I...>) {
    return {std::get<I>(kFields).key...};
  }
  template <std::size_t... I>
  static constexpr std::array<ReadFn, kCount> readerTable(std::index_sequence<I...>) {
    return {&readField<I>...};
  }

  template <std::size_t I>
  static Error readField(Reader& r, T& v, bool repeated) {
    constexpr auto f = std::get<I>(kFields);
    using M = typename std::remove_const_t<decltype(f)>::Member;
    M& m = v.*(f.member);
    if (repeated) m = M{};
    r.PushField(f.key);
    KILN_TRY(Codec<M>::Read(r, m));
    r.PopField();
    return {};
  }

  template <class F>
  static void writeField(Writer& w, const T& v, const F& f) {
    using M = typename F::Member;
    const M& m = v.*(f.member);
    if ((f.flags & kOmitEmpty) != 0 && Codec<M>::IsEmpty(m)) return;
    w.Key(f.key);
    Codec<M>::Write(w, m);
  }
};

// Decodes `text` over `out`: members present replace the fields they match, others keep their value.
// On failure `out` may be partly filled.
template <class T>
Error DecodeInto(std::string_view text, T& out, Mode mode = Mode::kLenient, KeyMatch keys = KeyMatch::kFoldCase) {
  Reader r(text, mode, keys);
  KILN_TRY(Codec<T>::Read(r, out));
  return r.ExpectEnd();
}

template <class T>
Result<T> Decode(std::string_view text, Mode mode = Mode::kLenient, KeyMatch keys = KeyMatch::kFoldCase) {
  T v{};
  KILN_TRY(DecodeInto(text, v, mode, keys));
  return v;
}

// Decodes a document as if it were written out and decoded again (so a double 1.0 fits an integer).
template <class T>
Result<T> DecodeValue(const boost::json::value& doc, Mode mode = Mode::kLenient) {
  Result<std::string> text = Write(doc);
  if (!text.ok()) return text.error();
  return Decode<T>(*text, mode);
}

// Appends the JSON text of `v`.
template <class T>
Error EncodeTo(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::Write(w, v);
  return w.error();
}

template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  KILN_TRY(EncodeTo(out, v));
  return out;
}

// The document `v` encodes to.
template <class T>
Result<boost::json::value> ToValue(const T& v) {
  Result<std::string> text = Encode(v);
  if (!text.ok()) return text.error();
  return Parse(*text);
}

}  // namespace kiln::json
