#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "kiln/core/error.h"
#include "kiln/core/result.h"

namespace kiln::json {

// The JSON writer used for everything this system emits. Boost.JSON's own serializer is not used: it
// prints 5.0 as "5E0" and escapes none of "<", ">", "&".
//
// Strings: '"', '\\' and control characters are escaped (\b \f \n \r \t, else \u00XX), and so are "<",
// ">", "&", U+2028 and U+2029 (\u003c style, lower-case hex), so that output can sit inside HTML and
// script text. Invalid UTF-8 bytes are written as \ufffd, one per bad byte.
// Numbers: integers in full 64-bit precision; integral doubles below 1e21 without fraction or exponent;
// other doubles as the shortest text that reads back to the same value, plain for 1e-6 <= |v| < 1e21
// and in exponent form ("1e-7", "1.5e+300") otherwise. NaN and infinities are an encoding error.

// How object members are ordered on output.
enum class KeyOrder {
  kInsertion,  // as stored: struct-like objects keep the order they were built in
  kSorted,     // ascending byte order of the keys, at every level: map-like objects
};

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// Appends a number; an error (and nothing appended) for NaN or an infinity.
Error AppendDouble(std::string& out, double v);
// The same rules at single precision (shortest text that reads back to the same float).
Error AppendFloat(std::string& out, float v);
// Appends a document compactly.
Error AppendValue(std::string& out, const boost::json::value& v, KeyOrder order = KeyOrder::kInsertion);
Error AppendValue(std::string& out, const boost::json::object& v, KeyOrder order = KeyOrder::kInsertion);
// Appends pre-encoded JSON text compacted: insignificant white space removed, strings given the
// escapes above (escapes already present are kept as written), numbers kept as written. Refuses text
// that is not exactly one JSON value.
Error AppendRaw(std::string& out, std::string_view json);

// A document as compact JSON text.
Result<std::string> Write(const boost::json::value& v, KeyOrder order = KeyOrder::kInsertion);
// Map-like documents (record exports, envelopes): keys sorted at every level.
inline Result<std::string> WriteSorted(const boost::json::value& v) { return Write(v, KeyOrder::kSorted); }

// Rebuilds `obj` with its members in ascending byte order of their keys (this level only), for
// producers that build a map-like object to be written in insertion order inside other content.
void SortKeys(boost::json::object& obj);

// A streaming writer over a string buffer; places commas and colons itself. The first encoding
// failure is kept in error(); the text written after it is not meaningful.
//
//   std::string out;
//   Writer w(out);
//   w.BeginObject();
//   w.Key("data");  w.Raw(item);
//   w.Key("request_id");  w.String(id);
//   w.EndObject();
//   if (w.error()) ...
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  void BeginObject() {
    separate();
    out_->push_back('{');
  }
  void EndObject() {
    out_->push_back('}');
    comma_ = true;
  }
  void BeginArray() {
    separate();
    out_->push_back('[');
  }
  void EndArray() {
    out_->push_back(']');
    comma_ = true;
  }
  // A member name; the next call writes its value.
  void Key(std::string_view key) {
    separate();
    AppendString(*out_, key);
    out_->push_back(':');
  }

  void String(std::string_view s) {
    separate();
    AppendString(*out_, s);
    comma_ = true;
  }
  void Int(std::int64_t v) {
    separate();
    AppendInt(*out_, v);
    comma_ = true;
  }
  void Uint(std::uint64_t v) {
    separate();
    AppendUint(*out_, v);
    comma_ = true;
  }
  void Bool(bool v) {
    separate();
    out_->append(v ? "true" : "false");
    comma_ = true;
  }
  void Null() {
    separate();
    out_->append("null");
    comma_ = true;
  }
  void Double(double v) {
    separate();
    keep(AppendDouble(*out_, v));
    comma_ = true;
  }
  void Float(float v) {
    separate();
    keep(AppendFloat(*out_, v));
    comma_ = true;
  }
  void Value(const boost::json::value& v, KeyOrder order = KeyOrder::kInsertion) {
    separate();
    keep(AppendValue(*out_, v, order));
    comma_ = true;
  }
  void Value(const boost::json::object& v, KeyOrder order = KeyOrder::kInsertion) {
    separate();
    keep(AppendValue(*out_, v, order));
    comma_ = true;
  }
  // Pre-encoded JSON, compacted as AppendRaw does.
  void Raw(std::string_view json) {
    separate();
    keep(AppendRaw(*out_, json));
    comma_ = true;
  }

  const Error& error() const { return err_; }
  std::string& out() { return *out_; }

 private:
  void separate() {
    if (comma_) out_->push_back(',');
    comma_ = false;
  }
  void keep(Error err) {
    if (err && !err_) err_ = std::move(err);
  }

  std::string* out_;
  bool comma_ = false;
  Error err_;
};

}  // namespace kiln::json
