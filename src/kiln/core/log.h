#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kiln/core/error.h"

namespace kiln::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value attribute of a log line.
class Attr {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                             kiln::Error>;

  Attr(std::string_view key, std::string_view v) : key_(key), value_(std::string(v)) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(std::string(v ? v : "")) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  Attr(std::string_view key, T v) : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }
  Attr(std::string_view key, double v) : key_(key), value_(v) {}
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Attr(std::string_view key, const kiln::Error& e) : key_(key), value_(e) {}

  const std::string& Key() const { return key_; }
  const Value& GetValue() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

// Lines go to one sink, standard error by default. The sink gets each line without its line
// break and is called under the logger's mutex, so lines never interleave.
using Sink = std::function<void(std::string_view line)>;
// Replaces the sink; an empty function restores standard error. Returns the previous sink.
Sink SetSink(Sink sink);
// Lines below this level are dropped; the default is kInfo.
void SetLevel(Level level);
Level GetLevel();

// "2006/01/02 15:04:05 INFO message key=value key2=value2" in local time. Values that are empty or
// hold blanks, "=", quotes or control characters are written quoted with escapes.
void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kError, msg, attrs);
}

// A plain line: "2006/01/02 15:04:05 text", printed at every level.
void Plain(std::string_view line);
// The same line followed by key=value attributes, written as Write writes them.
void Plain(std::string_view line, std::initializer_list<Attr> attrs);

// The text form of one line without the date and time, for tests and other sinks:
// "INFO message key=value".
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

}  // namespace kiln::log
