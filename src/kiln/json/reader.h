#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/json/errors.h"

namespace kiln::json {

// How a record decoder treats what the record does not declare.
enum class Mode {
  kLenient,  // members the record does not declare are skipped
  kStrict,   // such members are refused with "json: unknown field ..."
};

// How a record decoder matches member names to the names it declares.
enum class KeyMatch {
  kFoldCase,  // an exact match first, else a match without regard to letter case
  kExact,     // only an exact match; "Version" is then undeclared for a field "version"
};

// A pull reader over one JSON text. The record binder drives it; a hand-written Codec can too.
//
// Every Read/Skip call first skips white space. Strings come out as valid UTF-8: escapes are resolved
// and invalid bytes (or lone surrogate escapes) become U+FFFD. Errors carry a DecodeError payload.
class Reader {
 public:
  explicit Reader(std::string_view text, Mode mode = Mode::kLenient, KeyMatch keys = KeyMatch::kFoldCase)
      : text_(text), mode_(mode), keys_(keys) {}

  Mode mode() const { return mode_; }
  KeyMatch keyMatch() const { return keys_; }
  std::size_t offset() const { return pos_; }

  // The next significant byte, or '\0' at the end of the input.
  char Peek() {
    skipSpace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Consumes a `null` literal when one comes next.
  bool ConsumeNull();

  // Expects a string.
  Error ReadString(std::string& out);
  // Expects a string; `out` views the input when the string needs no decoding, else `scratch`.
  Error ReadStringView(std::string_view& out, std::string& scratch);
  // Expects true or false.
  Error ReadBool(bool& out);
  // A number literal exactly as written. `integral` is false when it has a fraction or an exponent.
  struct Number {
    std::string_view text;
    bool integral = true;
  };
  Error ReadNumber(Number& out);

  // Skips one complete value, checking its syntax.
  Error SkipValue();
  // Skips one complete value and returns its bytes exactly as they stand in the input.
  Error CaptureValue(std::string_view& raw);
  // Appends one complete value compacted (insignificant white space removed) with the writer's
  // escaping of strings; number literals are kept as written.
  Error CompactValue(std::string& out);

  // Objects:
  //   KILN_TRY(r.BeginObject());
  //   for (;;) {
  //     bool more = false;
  //     std::string_view key;
  //     KILN_TRY(r.NextMember(more, key));
  //     if (!more) break;
  //     ...read or skip the member's value...
  //   }
  // `key` stays valid until the next NextMember call.
  Error BeginObject();
  Error NextMember(bool& more, std::string_view& key);
  // Arrays: the same loop with NextElement.
  Error BeginArray();
  Error NextElement(bool& more);

  // After the top-level value only white space may follow.
  Error ExpectEnd();

  // Field path used in type-error texts ("items.name"). Push before reading a member, pop after.
  void PushField(std::string_view key) { path_.push_back(key); }
  void PopField() { path_.pop_back(); }

  // Error builders.
  Error SyntaxError(std::string_view what) const;
  // "json: cannot decode <found> into field "<path>" of type <type>".
  Error TypeError(std::string_view found, std::string_view type) const;
  // A type error describing the value that comes next (not consumed).
  Error Mismatch(std::string_view type);
  Error UnknownField(std::string_view key) const;

 private:
  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  // Scans a string at pos_ ('"'); `content` is the raw text between the quotes; `plain` is true when
  // it holds neither escapes nor non-ASCII bytes (so it can be used as it stands).
  Error scanString(std::string_view& content, bool& plain);
  Error scanNumber(Number& out);
  Error scanLiteral(std::string_view word);
  Error enter();
  template <class Sink>
  Error walk(Sink& sink);

  std::string_view text_;
  std::size_t pos_ = 0;
  Mode mode_;
  KeyMatch keys_;
  int depth_ = 0;
  bool first_ = false;  // inside a container, before its first member or element
  std::string keyBuf_;
  std::string walkStack_;
  std::vector<std::string_view> path_;
};

}  // namespace kiln::json
