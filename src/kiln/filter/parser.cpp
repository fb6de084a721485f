/*
 * Turns filter text into a tree and sort text into a list of terms, without consulting a schema or
 * the values of parameters. Filters are read by recursive descent: parseOr calls parseAnd, which
 * calls parseUnary, which either re-enters parseOr for a parenthesis or reads operand, operator,
 * operand. These methods share one cursor that only moves forward and one count of comparisons,
 * while the nesting depth is passed down as an argument. The first error ends the parse and
 * travels up unchanged. Sorts are split at commas without that cursor, but use the same path
 * rules.
 */
#include "kiln/filter/parser.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "kiln/core/ascii.h"
#include "kiln/filter/errors.h"

namespace kiln::filter {
namespace {

// The white space the filter language allows between tokens.
constexpr std::string_view kFilterSpace = " \t\n\r";
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, so the locale has no say and bytes from 0x80 up never fit in a name.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Keeps error texts readable and bounded whatever the input holds.
std::string excerpt(std::string_view text, std::size_t pos) {
  // The clamp keeps substr from throwing when the position lies past the end.
  std::string_view rest = text.substr(pos < text.size() ? pos : text.size());
  if (rest.empty()) return "end of text";
  std::string out = "\"";
  for (char c : rest.substr(0, 16)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (rest.size() > 16) out += "...";
  out += "\"";
  return out;
}

Error syntaxError(std::string_view text, std::size_t pos, std::string_view what) {
  return ErrSyntax().WrapAs(
      fmt::format("invalid filter syntax: {} at {}", what, excerpt(text, pos)));
}

// Splits "a.b.c" into names, each [A-Za-z_][A-Za-z0-9_]*.
std::optional<std::vector<std::string>> splitPath(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view seg = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
    // An empty segment comes from "", ".a", "a..b" or "a."; in the last case start equals the
    // size, which substr allows.
    if (seg.empty() || !isNameStart(seg[0])) return std::nullopt;
    for (char c : seg) {
      if (!isNameChar(c)) return std::nullopt;
    }
    out.emplace_back(seg);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

class Parser {
 public:
  Parser(std::string_view text, const ParseLimits& limits) : text_(text), limits_(limits) {}

  Result<Expr> Run() {
    // Checked before any parsing, so the length bounds the work done below.
    if (text_.size() > limits_.maxText) {
      return ErrLimit().WrapAs(fmt::format("filter too complex: longer than {} bytes", limits_.maxText));
    }
    Expr e;
    if (Error err = parseOr(e, 0)) return err;
    // parseOr stops at the first token that cannot continue the expression, so leftovers such as
    // the ")" in "a=1)" have to be refused here.
    skipSpace();
    if (pos_ != text_.size()) return syntaxError(text_, pos_, "unexpected text");
    return e;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  // Skips white space even when the token does not match, so a failed try may move pos_, though
  // never past a visible character.
  bool consume(std::string_view token) {
    skipSpace();
    if (text_.substr(pos_, token.size()) == token) {
      pos_ += token.size();
      return true;
    }
    return false;
  }

  // A single operand passes through unwrapped, which keeps kOr nodes at two or more children. As
  // parseAnd reads each operand, "a=1 || b=2 && c=3" becomes kOr[a=1, kAnd[b=2, c=3]], and a chain
  // of "||" makes one flat node.
  Error parseOr(Expr& out, int depth) {
    Expr first;
    KILN_TRY(parseAnd(first, depth));
    if (!consume("||")) {
      out = std::move(first);
      return {};
    }
    out = Expr{};
    out.kind = Expr::Kind::kOr;
    out.children.push_back(std::move(first));
    do {
      Expr next;
      KILN_TRY(parseAnd(next, depth));
      out.children.push_back(std::move(next));
    } while (consume("||"));
    return {};
  }

  Error parseAnd(Expr& out, int depth) {
    Expr first;
    KILN_TRY(parseUnary(first, depth));
    if (!consume("&&")) {
      out = std::move(first);
      return {};
    }
    out = Expr{};
    out.kind = Expr::Kind::kAnd;
    out.children.push_back(std::move(first));
    do {
      Expr next;
      KILN_TRY(parseUnary(next, depth));
      out.children.push_back(std::move(next));
    } while (consume("&&"));
    return {};
  }

  Error parseUnary(Expr& out, int depth) {
    if (consume("(")) {
      // Bounds the recursion and so the stack. With a limit of 64, the 64th nested parenthesis
      // passes and the 65th fails; groups side by side do not add up.
      if (depth + 1 > limits_.maxDepth) {
        return ErrLimit().WrapAs(
            fmt::format("filter too complex: more than {} nested parentheses", limits_.maxDepth));
      }
      KILN_TRY(parseOr(out, depth + 1));
      if (!consume(")")) return syntaxError(text_, pos_, "expected \")\"");
      return {};
    }
    // Counted over the whole text, inside parentheses too, and before the operands are read: with
    // a limit of 200 the 201st comparison fails at its start.
    if (++comparisons_ > limits_.maxExpressions) {
      return ErrLimit().WrapAs(
          fmt::format("filter too complex: more than {} expressions", limits_.maxExpressions));
    }
    out = Expr{};
    out.kind = Expr::Kind::kCompare;
    KILN_TRY(parseOperand(out.left));
    KILN_TRY(parseOp(out));
    KILN_TRY(parseOperand(out.right));
    return {};
  }

  Error parseOp(Expr& out) {
    skipSpace();
    // Kept so that an error shows the text from the "?" on. White space may follow the "?", so "a
    // ? = 1" reads as "a ?= 1".
    std::size_t at = pos_;
    out.any = consume("?");
    skipSpace();
    // Longest operators first.
    static constexpr std::pair<std::string_view, Op> kOps[] = {
        {"!=", Op::kNeq}, {">=", Op::kGte},     {"<=", Op::kLte}, {"!~", Op::kNotLike},
        {"=", Op::kEq},   {">", Op::kGt},       {"<", Op::kLt},   {"~", Op::kLike},
    };
    // The first match wins: if ">" stood before ">=", "a>=1" would take ">" and then fail on "="
    // as an operand.
    for (const auto& [token, op] : kOps) {
      if (text_.substr(pos_, token.size()) == token) {
        pos_ += token.size();
        out.op = op;
        return {};
      }
    }
    return syntaxError(text_, at, "expected a comparison operator");
  }

  Error parseOperand(Operand& out) {
    skipSpace();
    if (pos_ >= text_.size()) return syntaxError(text_, pos_, "expected a value or field");
    char c = text_[pos_];
    if (c == '\'' || c == '"') return parseString(out);
    // A minus counts only directly before a digit, so "-5" is a number while "- 5" and "-a" are
    // refused.
    if (isDigit(c) || (c == '-' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
      return parseNumber(out);
    }
    if (c == '{') return parseParam(out);
    if (isNameStart(c)) return parsePath(out);
    return syntaxError(text_, pos_, "expected a value or field");
  }

  Error parseString(Operand& out) {
    std::size_t start = pos_;
    char quote = text_[pos_++];
    std::string s;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == quote) {
        out.kind = Operand::Kind::kValue;
        out.value = std::move(s);
        return {};
      }
      // The escaped byte is taken as it is, past the quote test above, so \' does not end the text
      // and \n yields the letter n. A backslash at the very end leaves the text unterminated.
      if (c == '\\') {
        if (pos_ >= text_.size()) break;
        c = text_[pos_++];
      }
      s += c;
    }
    return syntaxError(text_, start, "unterminated text");
  }

  Error parseNumber(Operand& out) {
    std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    bool decimal = false;
    // The dot is taken only with a digit after it; in "1." it stays behind and the next check
    // refuses it.
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && isDigit(text_[pos_ + 1])) {
      decimal = true;
      ++pos_;
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    // Refuses whatever runs on from the digits, such as "12abc", "1e5" or "1.2.3".
    if (pos_ < text_.size() && (isNameChar(text_[pos_]) || text_[pos_] == '.')) {
      return syntaxError(text_, start, "malformed number");
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    out.kind = Operand::Kind::kValue;
    if (!decimal) {
      // 9223372036854775807 still fits; one more is out of range and falls through to the double
      // below.
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        out.value = n;
        return {};
      }
      // Too large for 64 bits: keep it as a floating-point number, as SQLite would.
    }
    // from_chars ignores the locale, so "." is the decimal point everywhere. A number too large
    // for a double ends as malformed.
    double d = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return syntaxError(text_, start, "malformed number");
    }
    out.value = d;
    return {};
  }

  // Reads the name only; whether it has a value is not checked here. The name may begin with a
  // digit, as in "{:1}", but no white space may stand inside the braces.
  Error parseParam(Operand& out) {
    std::size_t start = pos_;
    if (text_.substr(pos_, 2) != "{:") return syntaxError(text_, start, "expected \"{:\"");
    pos_ += 2;
    std::size_t nameStart = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    if (pos_ == nameStart || pos_ >= text_.size() || text_[pos_] != '}') {
      return syntaxError(text_, start, "malformed parameter");
    }
    out.kind = Operand::Kind::kParam;
    out.param = std::string(text_.substr(nameStart, pos_ - nameStart));
    ++pos_;
    return {};
  }

  Error parsePath(Operand& out) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && (isNameChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    std::string_view word = text_.substr(start, pos_ - start);
    // The whole dotted word is compared, case included: "true.x" and "TRUE" are paths, while a
    // field named "true", "false" or "null" cannot be named on its own.
    if (word == "true" || word == "false") {
      out.kind = Operand::Kind::kValue;
      out.value = (word == "true");
      return {};
    }
    if (word == "null") {
      out.kind = Operand::Kind::kValue;
      out.value = nullptr;
      return {};
    }
    auto path = splitPath(word);
    if (!path) return syntaxError(text_, start, "malformed field path");
    if (path->size() > limits_.maxSegments) {
      return ErrLimit().WrapAs(
          fmt::format("filter too complex: a path of more than {} names", limits_.maxSegments));
    }
    out.kind = Operand::Kind::kPath;
    out.path = std::move(*path);
    return {};
  }

  // Both this view and the limits reference belong to the caller and must outlive the parser;
  // ParseFilter uses it as a temporary within one call.
  std::string_view text_;
  const ParseLimits& limits_;
  std::size_t pos_ = 0;
  int comparisons_ = 0;
};

}  // namespace

Result<Expr> ParseFilter(std::string_view text, const ParseLimits& limits) {
  return Parser(text, limits).Run();
}

Result<std::vector<SortTerm>> ParseSort(std::string_view text, std::size_t maxTerms,
                                        std::size_t maxSegments) {
  std::vector<SortTerm> terms;
  std::size_t start = 0;
  // start equals the size for empty text or after a trailing comma, which gives one more blank
  // term. After the last term it is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view term = TrimASCII(text.substr(start, comma - start), kFilterSpace);
    start = comma + 1;
    if (term.empty()) continue;
    SortTerm t;
    // Only the first sign sets the direction: "-+a" is descending, "+-a" ascending. A term of
    // signs alone leaves an empty name, which splitPath refuses.
    t.descending = term.front() == '-';
    std::size_t signs = term.find_first_not_of("+-");
    std::string_view name = signs == std::string_view::npos ? std::string_view{} : term.substr(signs);
    auto path = splitPath(name);
    if (!path) {
      // The subtraction gives the term's offset because the trimmed term is still a view into
      // text.
      return ErrSyntax().WrapAs(
          fmt::format("invalid sort: {}", excerpt(text, static_cast<std::size_t>(term.data() - text.data()))));
    }
    if (path->size() > maxSegments) {
      return ErrLimit().WrapAs(fmt::format("sort too complex: a path of more than {} names", maxSegments));
    }
    if (terms.size() >= maxTerms) {
      return ErrLimit().WrapAs(fmt::format("sort too complex: more than {} fields", maxTerms));
    }
    t.path = std::move(*path);
    terms.push_back(std::move(t));
  }
  return terms;
}

}  // namespace kiln::filter
