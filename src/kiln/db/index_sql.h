#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/result.h"

namespace kiln::db {

// A parsed index statement. Index statements come from the upstream, from apps and from the slot
// itself, so they are never executed as given: they are parsed by this strict grammar and the
// canonical rendering is executed instead.
//
//   CREATE [UNIQUE] INDEX [IF NOT EXISTS] <ident> ON <ident> ( <item> {, <item>} )
//   item := ( <ident> | <fn> ) [COLLATE (NOCASE|BINARY|RTRIM)] [ASC|DESC]
//   fn   := (json_extract | json_type | julianday | lower) ( arg {, arg} )
//   arg  := <ident> | <fn> | '<string literal>'
//
// Identifiers are bare names or "…", `…`, […] quoted; keywords ignore case. Partial indexes
// (WHERE) and anything after the closing parenthesis are refused.
struct IndexExpr {
  enum class Kind { kColumn, kFunction, kString };
  Kind kind = Kind::kColumn;
  std::string text;  // column name, lower-case function name, or the literal's value
  std::vector<IndexExpr> args;
};

struct IndexItem {
  IndexExpr expr;
  std::string collate;  // "", "NOCASE", "BINARY" or "RTRIM"
  std::string order;    // "", "ASC" or "DESC"
};

struct IndexStatement {
  bool unique = false;
  std::string name;
  std::string table;
  // Byte range of the table identifier in the original text (to rewrite it on a rename).
  size_t tableBegin = 0;
  size_t tableEnd = 0;
  std::vector<IndexItem> items;

  // Every column the statement refers to, in order of appearance.
  std::vector<std::string> Columns() const;
  // The canonical SQL, on `table` (the collection's current name), every identifier quoted.
  std::string Render(std::string_view table) const;
};

Result<IndexStatement> ParseIndexStatement(std::string_view sql);

// The statement text with its ON table replaced by newTable, everything else byte for byte.
Result<std::string> RenameIndexTable(std::string_view sql, std::string_view newTable);

}  // namespace kiln::db
