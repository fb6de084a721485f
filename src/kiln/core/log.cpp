/*
 * Formats log lines and hands them to a replaceable sink, or to stderr when none is set. Write
 * drops records below the current level, then joins a local timestamp, the level name, the message
 * and key=value attributes; Plain skips both the level and its check. Every line ends in emit,
 * where one mutex covers both the choice of sink and the delivery, so lines do not interleave.
 * Attribute text is quoted and escaped when needed, to keep each pair readable as one token.
 */
#include "kiln/core/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "kiln/core/nil.h"
#include "kiln/core/parse.h"
#include "kiln/core/timefmt.h"
#include "kiln/core/utf8.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kiln::log {
namespace {

// A function-local static is built on first use, so logging also works from the initialisers of
// other globals.
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

Sink& sinkSlot() {
  static Sink sink;
  return sink;
}

// Atomic, so the level check in Write needs no lock.
std::atomic<int> gLevel{static_cast<int>(Level::kInfo)};

void writeStderr(std::string_view line) {
#ifdef _WIN32
  // The console shows the Chinese messages only when it decodes UTF-8.
  static const bool once = [] {
    SetConsoleOutputCP(CP_UTF8);
    return true;
  }();
  (void)once;
#endif
  // Line and newline are joined first so that they go out in a single write.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

// The sink runs with the mutex held, so it must not log or call SetSink itself: the mutex is not
// recursive and the thread would deadlock.
void emit(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (sinkSlot()) {
    sinkSlot()(line);
  } else {
    writeStderr(line);
  }
}

// "2006/01/02 15:04:05 " in local time.
std::string stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// Rejects control characters and the invisible ones: soft hyphen, byte order mark, zero-width
// characters, and the direction marks that can reorder the text around them.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F)) {
    return false;
  }
  return true;
}

bool needsQuoting(std::string_view s) {
  // An empty value is written as "" so that the equals sign is not left with nothing after it.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError || IsSpace(d.rune) || !printable(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (b < 0x20 || b == 0x7F) {
            // Control bytes without a short escape become two hex digits: 0x1B is written as \x1b.
            out.append("\\x").push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // An error rune of size 1 is taken as a byte that did not decode, and that raw byte is shown:
    // 0xFF becomes \xff. Stepping by d.size then resumes at the next byte.
    if (d.rune == kRuneError && d.size == 1) {
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (d.rune != ' ' && (IsSpace(d.rune) || !printable(d.rune))) {
      char buf[12];
      std::snprintf(buf, sizeof buf, d.rune > 0xFFFF ? "\\U%08x" : "\\u%04x",
                    static_cast<unsigned>(d.rune));
      out.append(buf);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// The visitor picks an overload by the type held. Strings, floating-point numbers and errors pass
// through the quoting check; integers, booleans and durations are appended bare. An empty error
// prints as kNilText.
void appendValue(std::string& out, const Attr::Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { appendText(out, s); }
    void operator()(int64_t n) const { out.append(std::to_string(n)); }
    void operator()(uint64_t n) const { out.append(std::to_string(n)); }
    void operator()(double d) const { appendText(out, FormatFloat(d)); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(std::chrono::nanoseconds d) const { out.append(FormatDuration(d)); }
    void operator()(const kiln::Error& e) const { appendText(out, e ? e.Text() : kNilText); }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace

// Returns the previous sink so that a caller can restore it later; an empty sink sends lines back
// to stderr. Because emit holds the same mutex, the swap waits for a line still being delivered.
Sink SetSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  Sink old = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return old;
}

void SetLevel(Level level) { gLevel.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(gLevel.load()); }

namespace {

void appendAttrs(std::string& out, std::initializer_list<Attr> attrs) {
  for (const Attr& a : attrs) {
    out.push_back(' ');
    appendText(out, a.Key());
    out.push_back('=');
    appendValue(out, a.GetValue());
  }
}

}  // namespace

// A warning "slow" with key path and text value "a b" becomes WARN slow path="a b". The message
// itself is copied unquoted, and no timestamp is added here.
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out = levelName(level);
  out.push_back(' ');
  out.append(msg);
  appendAttrs(out, attrs);
  return out;
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Checked before any formatting, so dropped records cost little. The comparison relies on
  // Level's values rising with severity.
  if (static_cast<int>(level) < gLevel.load()) return;
  emit(stamp() + FormatRecord(level, msg, attrs));
}

void Plain(std::string_view line) { emit(stamp().append(line)); }

void Plain(std::string_view line, std::initializer_list<Attr> attrs) {
  std::string out = stamp().append(line);
  appendAttrs(out, attrs);
  emit(out);
}

}  // namespace kiln::log
