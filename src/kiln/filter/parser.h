#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/result.h"
#include "kiln/filter/value.h"

namespace kiln::filter {

// Comparison operators. A leading "?" in the text sets `Comparison::any` instead of adding kinds.
enum class Op { kEq, kNeq, kGt, kGte, kLt, kLte, kLike, kNotLike };

struct Operand {
  enum class Kind { kValue, kParam, kPath };
  Kind kind = Kind::kValue;
  Value value;                    // kValue: a literal
  std::string param;              // kParam: the name inside "{:...}"
  std::vector<std::string> path;  // kPath: field names joined by "." in the text
};

struct Expr {
  enum class Kind { kAnd, kOr, kCompare };
  Kind kind = Kind::kCompare;
  std::vector<Expr> children;  // kAnd, kOr: two or more
  // kCompare:
  Operand left;
  Op op = Op::kEq;
  bool any = false;
  Operand right;
};

struct ParseLimits {
  std::size_t maxText = 16 * 1024;
  int maxDepth = 64;          // nested parentheses
  int maxExpressions = 200;   // comparisons
  std::size_t maxSegments = 6;  // names in one path
};

// Parses a filter such as "a.b = {:x} && (c != '' || d ?~ 'y')". Grammar:
//   or := and { "||" and } ;  and := unary { "&&" unary } ;  unary := "(" or ")" | operand OP operand
//   OP := ["?"] ( "=" | "!=" | ">" | ">=" | "<" | "<=" | "~" | "!~" )
//   operand := 'text' | "text" | number | true | false | null | {:name} | name { "." name }
// Texts take \' \" \\ escapes; numbers are -?digits[.digits]. Anything else is refused, so macros
// ("@..."), modifiers (":..."), brackets and comments never reach the compiler.
Result<Expr> ParseFilter(std::string_view text, const ParseLimits& limits = {});

struct SortTerm {
  std::vector<std::string> path;
  bool descending = false;
};

// Parses a sort such as "-a,+b, c.d": terms split at ",", trimmed, blank ones skipped; the name is
// the term without all its leading "+" and "-", descending when the term begins with "-".
Result<std::vector<SortTerm>> ParseSort(std::string_view text, std::size_t maxTerms = 8,
                                        std::size_t maxSegments = 6);

}  // namespace kiln::filter
