#pragma once

#include <cstddef>

#include "kiln/core/error.h"

namespace kiln::json {

// What went wrong while decoding; carried as the payload of every decode error (ErrorKind::kInvalid),
// so callers can tell malformed input from trailing data or an undeclared member without reading text.
enum class DecodeErrorKind {
  kSyntax,        // not JSON (also: unexpected end of input, nesting too deep)
  kTrailingData,  // a complete value followed by something other than white space
  kUnknownField,  // strict mode: a member the record does not declare
  kType,          // valid JSON of the wrong shape for the target (string for an integer, 1.5 for an int)
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::kSyntax;
  std::size_t offset = 0;  // byte offset in the input where the problem was found
};

// True when `err` carries a decode error of `kind` anywhere in its chain.
bool IsDecodeError(const Error& err, DecodeErrorKind kind);

// Nesting limit for every reader and writer in this package. Deeper documents are refused rather than
// risking the stack; no document this system exchanges comes anywhere near it.
inline constexpr int kMaxDepth = 1000;

}  // namespace kiln::json
