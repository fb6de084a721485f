/*
 * Parses CREATE INDEX text by recursive descent and writes it back as normalised SQL. One Parser
 * moves a single cursor over the text: Parse drives the statement, expr reads a column or a nested
 * call, and the token helpers skip leading blanks themselves. The parsed result holds decoded
 * names and literals, so rendering has to quote and escape them again. RenameIndexTable goes
 * another way: it parses only to check the text and find the table's byte range, then splices the
 * original string.
 */
#include "kiln/db/index_sql.h"

#include <fmt/format.h>

#include "kiln/db/query.h"

namespace kiln::db {

namespace {

Error bad(std::string_view what) { return Error::New(fmt::format("invalid index statement: {}", what), ErrorKind::kInvalid); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Holds a view of the text, not a copy, so the text must outlive the parser. The cursor is not
// reset, so an instance serves for a single Parse call.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<IndexStatement> Parse() {
    IndexStatement st;
    KILN_TRY(keyword("CREATE"));
    if (peekKeyword("UNIQUE")) {
      (void)keyword("UNIQUE");
      st.unique = true;
    }
    KILN_TRY(keyword("INDEX"));
    // IF NOT EXISTS is accepted but not recorded in the result, so Render does not write it back.
    if (peekKeyword("IF")) {
      KILN_TRY(keyword("IF"));
      KILN_TRY(keyword("NOT"));
      KILN_TRY(keyword("EXISTS"));
    }
    auto name = ident();
    if (!name.ok()) return name.error();
    st.name = *name;
    KILN_TRY(keyword("ON"));
    // Blanks are skipped before the start is noted, so the range begins at the name or its opening
    // quote. For ON "a" (x) it covers the three bytes "a", quotes included.
    skipSpace();
    st.tableBegin = pos_;
    auto table = ident();
    if (!table.ok()) return table.error();
    st.tableEnd = pos_;
    st.table = *table;
    KILN_TRY(punct('('));
    while (true) {
      IndexItem item;
      // Depth 0 marks the top of an item, where expr refuses a string literal.
      auto e = expr(0);
      if (!e.ok()) return e.error();
      item.expr = std::move(*e);
      if (peekKeyword("COLLATE")) {
        (void)keyword("COLLATE");
        // A quoted collation name gives an empty word here and is refused like an unknown one.
        auto c = word();
        std::string u = upper(c);
        if (u != "NOCASE" && u != "BINARY" && u != "RTRIM") return bad("unknown collation");
        item.collate = u;
      }
      if (peekKeyword("ASC")) {
        (void)keyword("ASC");
        item.order = "ASC";
      } else if (peekKeyword("DESC")) {
        (void)keyword("DESC");
        item.order = "DESC";
      }
      st.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        // A trailing comma is an error: the next round calls expr, which finds no name before the
        // ')'.
        ++pos_;
        continue;
      }
      break;
    }
    KILN_TRY(punct(')'));
    skipSpace();
    if (peekKeyword("WHERE")) return bad("partial indexes are not supported");
    if (pos_ != s_.size()) return bad("unexpected text after the column list");
    return st;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  // Returns the longest run of name characters, which may start with a digit or be empty. It
  // reports no error, so callers must judge the result.
  std::string_view word() {
    skipSpace();
    size_t b = pos_;
    while (pos_ < s_.size() && isIdentChar(s_[pos_])) ++pos_;
    return s_.substr(b, pos_ - b);
  }

  // Compares a whole word, so INDEXED does not match INDEX. The cursor goes back to where it was,
  // before any skipped blanks.
  bool peekKeyword(std::string_view kw) {
    size_t save = pos_;
    bool ok = upper(word()) == kw;
    pos_ = save;
    return ok;
  }

  // kw must be in upper case, as only the input is folded. Calls that drop the result follow a
  // successful peekKeyword for the same word and so cannot fail.
  Error keyword(std::string_view kw) {
    if (upper(word()) != kw) return bad(fmt::format("expected {}", kw));
    return {};
  }

  Error punct(char c) {
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != c) return bad(fmt::format("expected '{}'", c));
    ++pos_;
    return {};
  }

  Result<std::string> ident() {
    skipSpace();
    if (pos_ >= s_.size()) return bad("expected a name");
    char open = s_[pos_];
    char close = open == '"' ? '"' : open == '`' ? '`' : open == '[' ? ']' : '\0';
    std::string out;
    if (close != '\0') {
      ++pos_;
      while (true) {
        if (pos_ >= s_.size()) return bad("unterminated name");
        char c = s_[pos_++];
        if (c == close) {
          // A doubled quote stands for one quote character and does not end the name. ']' has no
          // such escape, so the first one closes.
          if (close != ']' && pos_ < s_.size() && s_[pos_] == close) {
            ++pos_;
            out.push_back(c);
            continue;
          }
          break;
        }
        out.push_back(c);
      }
    } else {
      // Only bare names are held to this rule: "1a" in quotes passes the check further down, while
      // bare 1a stops here.
      if (!isIdentStart(open)) return bad("expected a name");
      out = std::string(word());
    }
    // Names end up as table, index and column names: only plain names are accepted even when
    // quoted.
    if (out.empty()) return bad("empty name");
    for (char c : out) {
      if (!isIdentChar(c)) return bad("names may hold only letters, digits and underscores");
    }
    return out;
  }

  // depth counts the enclosing calls, and the limit bounds the recursion. Eight nested calls
  // around a column put the column at depth 8, which passes; a ninth puts it at depth 9 and fails.
  Result<IndexExpr> expr(int depth) {
    if (depth > 8) return bad("expression nested too deeply");
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      if (depth == 0) return bad("a literal is not an index column");
      ++pos_;
      IndexExpr e;
      e.kind = IndexExpr::Kind::kString;
      while (true) {
        if (pos_ >= s_.size()) return bad("unterminated string");
        char c = s_[pos_++];
        // SQLite stops reading a statement at a NUL byte, so one inside a literal would cut the
        // rendered SQL short.
        if (c == '\0') return bad("NUL in string");
        if (c == '\'') {
          // Two quotes in a row decode to one: 'it''s' becomes it's, and renderExpr doubles the
          // quote again.
          if (pos_ < s_.size() && s_[pos_] == '\'') {
            ++pos_;
            e.text.push_back('\'');
            continue;
          }
          break;
        }
        e.text.push_back(c);
      }
      return e;
    }
    size_t save = pos_;
    auto name = ident();
    if (!name.ok()) return name.error();
    skipSpace();
    // A quoted name is taken as a column even before a '('. So "lower"(x) does not become a call,
    // and Parse then fails on the parenthesis.
    bool quoted = s_[save] == '"' || s_[save] == '`' || s_[save] == '[';
    if (!quoted && pos_ < s_.size() && s_[pos_] == '(') {
      std::string fn = lower(*name);
      if (fn != "json_extract" && fn != "json_type" && fn != "julianday" && fn != "lower") {
        return bad(fmt::format("function {} is not allowed", *name));
      }
      ++pos_;
      IndexExpr e;
      e.kind = IndexExpr::Kind::kFunction;
      e.text = fn;
      while (true) {
        // At least one argument is required: for lower() this call meets the ')' and reports a
        // missing name.
        auto a = expr(depth + 1);
        if (!a.ok()) return a.error();
        e.args.push_back(std::move(*a));
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        break;
      }
      KILN_TRY(punct(')'));
      return e;
    }
    IndexExpr e;
    e.kind = IndexExpr::Kind::kColumn;
    e.text = std::move(*name);
    return e;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Visits arguments from left to right, which keeps the columns in the order written.
void collectColumns(const IndexExpr& e, std::vector<std::string>& out) {
  if (e.kind == IndexExpr::Kind::kColumn) out.push_back(e.text);
  for (const auto& a : e.args) collectColumns(a, out);
}

// The function name goes out unquoted, which relies on expr having admitted only its four fixed
// names.
void renderExpr(const IndexExpr& e, std::string& out) {
  switch (e.kind) {
    case IndexExpr::Kind::kColumn:
      out += QuoteIdentUnchecked(e.text);
      break;
    case IndexExpr::Kind::kString:
      out.push_back('\'');
      for (char c : e.text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      out.push_back('\'');
      break;
    case IndexExpr::Kind::kFunction:
      out += e.text;
      out.push_back('(');
      for (size_t i = 0; i < e.args.size(); ++i) {
        if (i) out.push_back(',');
        renderExpr(e.args[i], out);
      }
      out.push_back(')');
      break;
  }
}

}  // namespace

// Repeats are kept: (a, lower(a)) gives a twice.
std::vector<std::string> IndexStatement::Columns() const {
  std::vector<std::string> out;
  for (const auto& it : items) collectColumns(it.expr, out);
  return out;
}

// The parsed table name is not used, only onTable. With onTable u, create unique index i on t (a
// collate nocase desc) gives CREATE UNIQUE INDEX "i" ON "u" ("a" COLLATE NOCASE DESC).
std::string IndexStatement::Render(std::string_view onTable) const {
  std::string out = unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  out += QuoteIdentUnchecked(name);
  out += " ON ";
  out += QuoteIdentUnchecked(onTable);
  out += " (";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    renderExpr(items[i].expr, out);
    if (!items[i].collate.empty()) out += " COLLATE " + items[i].collate;
    if (!items[i].order.empty()) out += " " + items[i].order;
  }
  out += ")";
  return out;
}

Result<IndexStatement> ParseIndexStatement(std::string_view sql) { return Parser(sql).Parse(); }

Result<std::string> RenameIndexTable(std::string_view sql, std::string_view newTable) {
  auto st = ParseIndexStatement(sql);
  if (!st.ok()) return st.error();
  std::string out(sql.substr(0, st->tableBegin));
  // A collection name may begin with a digit, which a bare name here may not: such a name is
  // written quoted so the stored text still parses.
  if (!newTable.empty() && isIdentStart(newTable.front())) {
    out += newTable;
  } else {
    out += QuoteIdentUnchecked(newTable);
  }
  // The offsets come from parsing this same sql, so they lie within it and substr cannot throw.
  out += sql.substr(st->tableEnd);
  return out;
}

}  // namespace kiln::db
