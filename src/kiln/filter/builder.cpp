#include "kiln/filter/builder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "kiln/db/query.h"
#include "kiln/filter/errors.h"
#include "kiln/filter/parser.h"

namespace kiln::filter {

namespace {

// Names reaching here come from the schema, whose model has already checked them.
std::string QuoteIdent(std::string_view name) { return db::QuoteIdentUnchecked(name); }

// `alias` is already quoted.
std::string column(std::string_view alias, std::string_view field) {
  return std::string(alias) + "." + QuoteIdent(field);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The values of a multi-valued column as something json_each can walk. A column written before
// the field became multiple may hold one bare value, and an empty one holds no value at all.
std::string jsonList(const std::string& col) {
  return fmt::format("CASE WHEN {0} IS NULL OR {0} = '' THEN '[]' WHEN json_valid({0}) THEN {0} ELSE json_array({0}) END",
                     col);
}

bool isEmptyValue(const Value& v) {
  if (v.IsNull()) return true;
  const std::string* s = v.TextPtr();
  return s != nullptr && s->empty();
}

std::string valueText(const Value& v) { return v.AsText(); }

// "contains": the value with LIKE's own characters escaped, between two %.
std::string containsPattern(const Value& v) {
  std::string out = "%";
  for (char c : valueText(v)) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

const char* opSQL(Op op) {
  switch (op) {
    case Op::kEq: return "=";
    case Op::kNeq: return "!=";
    case Op::kGt: return ">";
    case Op::kGte: return ">=";
    case Op::kLt: return "<";
    case Op::kLte: return "<=";
    case Op::kLike: return "LIKE";
    case Op::kNotLike: return "NOT LIKE";
  }
  return "=";
}

// Whether the comparison of '' with '' holds: what an empty list means under the '' rule.
bool holdsForEmpty(Op op) {
  return op == Op::kEq || op == Op::kGte || op == Op::kLte || op == Op::kLike;
}

}  // namespace

// Resolves paths against the schema and writes SQL for one builder.
class Compiler {
 public:
  explicit Compiler(QueryBuilder& b) : b_(b) {}

  // One side of a comparison.
  struct Side {
    bool isValue = false;
    Value value;
    bool multi = false;
    std::string expr;  // a single path: its column; a multi path: the value inside `from`
    std::string from;  // multi: the FROM list of the sub-query
    std::string link;  // multi: the condition tying `from` to the outer row; may be empty
    // multi over a back-relation read from the outer row itself: `link` is `backKey` = `self`,
    // with `self` a primary key column that is never NULL.
    std::string backKey;
    std::string self;
    // A single path that follows single relations from the record itself: the first relation's
    // column, then per record reached the collection and the field read there. Empty otherwise.
    std::string chainHead;
    std::vector<std::pair<std::string, std::string>> chainSteps;
  };

  Error ResolvePath(const std::vector<std::string>& path, Side& out) {
    Pos pos{b_.collection_, QuoteIdent(b_.collection_->name), {}};
    bool inChain = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::string& seg = path[i];
      const bool last = i + 1 == path.size();

      const FieldInfo* field = pos.coll->Field(seg);
      if (field != nullptr) {
        KILN_TRY(checkVisible(*pos.coll, *field, seg));
        if (field->type == FieldType::kRelation && !last) {
          const CollectionInfo* target = b_.schema_->Find(field->relationCollection);
          if (target == nullptr) {
            return ErrUnsupported().WrapAs(fmt::format(
                "unsupported filter: relation \"{}\" points to an unknown collection", seg));
          }
          KILN_TRY(checkEnter(*target, seg));
          if (!field->multiple) {
            if (!inChain) {
              if (!pos.alias.empty()) {
                out.chainHead = column(pos.alias, field->name);
              } else {
                out.chainSteps.emplace_back(pos.coll->name, field->name);
              }
              pos = Pos{target, {}, col(pos, field->name)};
            } else {
              std::string a = newAlias();
              out.from += fmt::format(" LEFT JOIN {} AS {} ON {} = {}", QuoteIdent(target->name), a,
                                      column(a, "id"), col(pos, field->name));
              pos = Pos{target, a, {}};
            }
          } else {
            std::string e = newAlias();
            std::string t = newAlias();
            std::string item = fmt::format("json_each({}) AS {} JOIN {} AS {} ON {} = {}.value",
                                           jsonList(col(pos, field->name)), e, QuoteIdent(target->name), t,
                                           column(t, "id"), e);
            out.from += inChain ? " JOIN " + item : item;
            inChain = true;
            pos = Pos{target, t, {}};
          }
          continue;
        }
        if (!last) {
          return ErrUnsupported().WrapAs(
              fmt::format("unsupported filter: \"{}\" is not a relation", seg));
        }
        if (field->multiple) {
          std::string e = newAlias();
          std::string item = fmt::format("json_each({}) AS {}", jsonList(col(pos, field->name)), e);
          out.from += inChain ? " JOIN " + item : item;
          inChain = true;
          out.expr = e + ".value";
        } else {
          if (!inChain && pos.alias.empty()) out.chainSteps.emplace_back(pos.coll->name, field->name);
          out.expr = col(pos, field->name);
        }
        break;
      }

      // `<collection>_via_<field>`: the records of that collection whose relation field points
      // at the current record. Names may themselves hold "_via_", so every split is tried.
      const CollectionInfo* other = nullptr;
      const FieldInfo* backField = nullptr;
      for (std::size_t at = seg.find("_via_"); at != std::string::npos; at = seg.find("_via_", at + 1)) {
        const std::string_view name = std::string_view(seg).substr(0, at);
        const CollectionInfo* c = b_.schema_->Find(name);
        if (c == nullptr || c->name != name) continue;
        const FieldInfo* f = c->Field(std::string_view(seg).substr(at + 5));
        if (f == nullptr || f->type != FieldType::kRelation) continue;
        if (f->relationCollection != pos.coll->id && f->relationCollection != pos.coll->name) continue;
        other = c;
        backField = f;
        break;
      }
      if (other == nullptr) {
        return ErrUnknownField().WrapAs(
            fmt::format("unknown field \"{}\" in \"{}\"", seg, pos.coll->name));
      }
      KILN_TRY(checkVisible(*other, *backField, seg));
      KILN_TRY(checkEnter(*other, seg));
      std::string t = newAlias();
      const std::string target = column(t, backField->name);
      // Read through the record, not the key that led here, so a dangling key has no back-relations.
      const std::string self = col(pos, "id");
      std::string link = backField->multiple
                             ? fmt::format("{} IN (SELECT value FROM json_each({}))", self, jsonList(target))
                             : fmt::format("{} = {}", target, self);
      if (!inChain) {
        out.from = fmt::format("{} AS {}", QuoteIdent(other->name), t);
        out.link = std::move(link);
        if (!backField->multiple && !pos.alias.empty()) {
          out.backKey = target;
          out.self = self;
        }
        inChain = true;
      } else {
        out.from += fmt::format(" JOIN {} AS {} ON {}", QuoteIdent(other->name), t, link);
      }
      pos = Pos{other, t, {}};
      if (last) out.expr = column(t, "id");
    }
    out.multi = inChain;
    if (inChain || out.chainSteps.empty()) {
      out.chainHead.clear();
      out.chainSteps.clear();
    }
    return {};
  }

  Error Emit(const Expr& e, const Params& params, std::string& sql, Params& args) {
    if (e.kind != Expr::Kind::kCompare) {
      // Equalities of one single-valued field with several values, joined by OR, become one IN:
      // SQLite then looks each row up in the list once instead of comparing it with every value.
      std::vector<std::vector<std::size_t>> groups;
      std::vector<int> groupOf(e.children.size(), -1);
      if (e.kind == Expr::Kind::kOr) groupEqualities(e.children, params, groups, groupOf);
      sql += '(';
      bool first = true;
      for (std::size_t i = 0; i < e.children.size(); ++i) {
        const int g = groupOf[i];
        if (g >= 0 && groups[g].front() != i) continue;
        if (!first) sql += e.kind == Expr::Kind::kAnd ? " AND " : " OR ";
        first = false;
        if (g >= 0) {
          KILN_TRY(emitIn(e.children, groups[g], params, sql, args));
        } else {
          KILN_TRY(Emit(e.children[i], params, sql, args));
        }
      }
      sql += ')';
      return {};
    }
    Side l;
    Side r;
    KILN_TRY(resolveOperand(e.left, params, l));
    KILN_TRY(resolveOperand(e.right, params, r));
    const bool like = e.op == Op::kLike || e.op == Op::kNotLike;
    if (like && !r.isValue) {
      return ErrUnsupported().WrapAs("unsupported filter: \"~\" needs a value on its right");
    }
    if (like && valueText(r.value).find('\0') != std::string::npos) {
      // LIKE stops reading its pattern at a NUL and would test a shorter text.
      return ErrUnsupported().WrapAs("unsupported filter: \"~\" with a NUL character");
    }
    if (l.multi && r.multi) {
      return ErrUnsupported().WrapAs("unsupported filter: a comparison of two lists");
    }
    const bool empty = (l.isValue && isEmptyValue(l.value)) || (r.isValue && isEmptyValue(r.value));

    if (e.op == Op::kEq && !empty && l.isValue != r.isValue) {
      // A field reached through single relations equals a value that is neither null nor '':
      // the keys of the records that hold it, as nested sets read once per statement, instead
      // of a lookup per relation and row. A relation that reaches no record reads NULL in the
      // lookup form and is absent from the set here: neither is true, and the language has no
      // negation that could tell them apart.
      const Side& path = l.isValue ? r : l;
      const Side& value = l.isValue ? l : r;
      if (!path.chainHead.empty()) {
        Params chainArgs;
        sql += '(' + chainIn(path, "= " + bind(value.value, chainArgs)) + ')';
        args.merge(chainArgs);
        return {};
      }
    }

    Params cmpArgs;
    std::string cmp = comparison(l, e.op, r, empty, cmpArgs);
    if (!l.multi && !r.multi) {
      sql += cmp;
      args.merge(cmpArgs);
      return {};
    }

    const Side& m = l.multi ? l : r;
    if (!m.backKey.empty()) {
      // The related rows' keys as one uncorrelated set, read once per statement, rather than
      // a sub-query run for every outer row. Neither side is NULL, so IN answers as EXISTS does.
      auto keys = [&](const std::string& cond) {
        return fmt::format("({} IN (SELECT {} FROM {} WHERE {} IS NOT NULL{}))", m.self, m.backKey, m.from,
                           m.backKey, cond.empty() ? std::string() : " AND " + cond);
      };
      const bool emptyHolds = empty && holdsForEmpty(e.op);
      const std::string some = keys({});
      if (e.any) {
        std::string hit = keys("(" + cmp + ")");
        sql += emptyHolds ? fmt::format("(NOT {} OR {})", some, hit) : hit;
      } else {
        std::string miss = "NOT " + keys("(" + cmp + ") IS NOT TRUE");
        sql += emptyHolds ? miss : fmt::format("({} AND {})", some, miss);
      }
      args.merge(cmpArgs);
      return {};
    }
    const std::string where = m.link.empty() ? std::string() : m.link + " AND ";
    const std::string some = fmt::format("EXISTS (SELECT 1 FROM {}{})", m.from,
                                         m.link.empty() ? std::string() : " WHERE " + m.link);
    const bool emptyHolds = empty && holdsForEmpty(e.op);
    if (e.any) {
      std::string hit = fmt::format("EXISTS (SELECT 1 FROM {} WHERE {}({}))", m.from, where, cmp);
      sql += emptyHolds ? fmt::format("(NOT {} OR {})", some, hit) : hit;
    } else {
      std::string miss =
          fmt::format("NOT EXISTS (SELECT 1 FROM {} WHERE {}({}) IS NOT TRUE)", m.from, where, cmp);
      sql += emptyHolds ? miss : fmt::format("({} AND {})", some, miss);
    }
    args.merge(cmpArgs);
    return {};
  }

  Error ResolveSortTerm(const SortTerm& term, std::string& out) {
    Side s;
    KILN_TRY(ResolvePath(term.path, s));
    if (s.multi) {
      return ErrUnsupported().WrapAs(fmt::format(
          "unsupported sort: \"{}\" holds several values", fmt::join(term.path, ".")));
    }
    out = s.expr + (term.descending ? " DESC" : " ASC");
    return {};
  }

 private:
  // The path of an equality between a path and a value that is neither null nor '', as one key;
  // empty for any other comparison. Unbound parameters give no key, so Emit reports them.
  static std::string equalityKey(const Expr& e, const Params& params) {
    if (e.kind != Expr::Kind::kCompare || e.op != Op::kEq) return {};
    const bool leftPath = e.left.kind == Operand::Kind::kPath;
    const Operand& path = leftPath ? e.left : e.right;
    const Operand& value = leftPath ? e.right : e.left;
    if (path.kind != Operand::Kind::kPath || value.kind == Operand::Kind::kPath) return {};
    const Value* v = &value.value;
    if (value.kind == Operand::Kind::kParam) {
      auto it = params.find(value.param);
      if (it == params.end()) return {};
      v = &it->second;
    }
    if (isEmptyValue(*v)) return {};
    std::string key;
    for (const auto& seg : path.path) {
      key += seg;
      key += '\0';
    }
    return key;
  }

  static void groupEqualities(const std::vector<Expr>& children, const Params& params,
                              std::vector<std::vector<std::size_t>>& groups, std::vector<int>& groupOf) {
    std::vector<std::string> keys(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) keys[i] = equalityKey(children[i], params);
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (keys[i].empty() || groupOf[i] >= 0) continue;
      std::vector<std::size_t> members{i};
      for (std::size_t j = i + 1; j < children.size(); ++j) {
        if (groupOf[j] < 0 && keys[j] == keys[i]) members.push_back(j);
      }
      if (members.size() < 2) continue;
      for (std::size_t m : members) groupOf[m] = static_cast<int>(groups.size());
      groups.push_back(std::move(members));
    }
  }

  // One group of equalities as "<path> IN (values)". A path that holds several values keeps the
  // comparisons one by one, as their meaning differs from a list test there.
  Error emitIn(const std::vector<Expr>& children, const std::vector<std::size_t>& members, const Params& params,
               std::string& sql, Params& args) {
    const Expr& head = children[members.front()];
    Side path;
    KILN_TRY(ResolvePath(head.left.kind == Operand::Kind::kPath ? head.left.path : head.right.path, path));
    if (path.multi) {
      sql += '(';
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k > 0) sql += " OR ";
        KILN_TRY(Emit(children[members[k]], params, sql, args));
      }
      sql += ')';
      return {};
    }
    Params inArgs;
    std::string list;
    for (std::size_t m : members) {
      const Expr& c = children[m];
      Side value;
      KILN_TRY(resolveOperand(c.left.kind == Operand::Kind::kPath ? c.right : c.left, params, value));
      if (!list.empty()) list += ", ";
      list += bind(std::move(value.value), inArgs);
    }
    if (!path.chainHead.empty()) {
      sql += chainIn(path, "IN (" + list + ")");
    } else {
      sql += fmt::format("{} IN ({})", path.expr, list);
    }
    args.merge(inArgs);
    return {};
  }

  // A chain path's records whose last field passes `test` ("= ..." or "IN (...)"), as the first
  // relation's column in the nested sets of the keys of the records reached.
  std::string chainIn(const Side& s, const std::string& test) {
    std::string inner;
    for (std::size_t k = s.chainSteps.size(); k-- > 0;) {
      const auto& [table, field] = s.chainSteps[k];
      const std::string a = newAlias();
      const std::string cond =
          column(a, field) + (k + 1 == s.chainSteps.size() ? " " + test : " IN " + inner);
      inner = fmt::format("(SELECT {} FROM {} AS {} WHERE {})", column(a, "id"), QuoteIdent(table), a, cond);
    }
    return s.chainHead + " IN " + inner;
  }

  Error checkEnter(const CollectionInfo& coll, std::string_view seg) {
    if (!b_.options_.enter || b_.options_.enter(coll.name)) return {};
    return ErrHiddenField().WrapAs(fmt::format("unknown field \"{}\"", seg));
  }

  Error checkVisible(const CollectionInfo& coll, const FieldInfo& field, std::string_view seg) {
    if (b_.options_.allowHidden) return {};
    if (field.hidden || field.type == FieldType::kPassword) {
      return ErrHiddenField().WrapAs(fmt::format("unknown field \"{}\" in \"{}\"", seg, coll.name));
    }
    return {};
  }

  // A quoted alias for one more table in the statement. The collection's own table is named,
  // not aliased, so no alias may spell its name (SQLite compares names ignoring ASCII case).
  std::string newAlias() {
    while (true) {
      std::string a = fmt::format("t{}", b_.nextAlias_++);
      if (!equalFoldASCII(a, b_.collection_->name)) return QuoteIdent(a);
    }
  }

  // A record of `coll` that the path has reached: a row in scope under `alias`, or, outside
  // sub-queries, the record whose id `key` yields.
  struct Pos {
    const CollectionInfo* coll;
    std::string alias;
    std::string key;
  };

  // A field of the record at `pos`. Outside sub-queries a single relation is followed by a
  // scalar sub-query on the target's primary key rather than a join: it never multiplies rows,
  // reads NULL when the relation reaches no record, and keeps the column's affinity.
  std::string col(const Pos& pos, std::string_view field) {
    if (!pos.alias.empty()) return column(pos.alias, field);
    std::string a = newAlias();
    return fmt::format("(SELECT {} FROM {} AS {} WHERE {} = {})", column(a, field), QuoteIdent(pos.coll->name), a,
                       column(a, "id"), pos.key);
  }

  Error resolveOperand(const Operand& o, const Params& params, Side& out) {
    switch (o.kind) {
      case Operand::Kind::kValue:
        out.isValue = true;
        out.value = o.value;
        return {};
      case Operand::Kind::kParam: {
        auto it = params.find(o.param);
        if (it == params.end()) {
          return ErrUnboundParam().WrapAs(fmt::format("unbound filter parameter \"{}\"", o.param));
        }
        out.isValue = true;
        out.value = it->second;
        return {};
      }
      case Operand::Kind::kPath:
        return ResolvePath(o.path, out);
    }
    return {};
  }

  // One operand in SQL. Under the '' rule a missing value reads as '', which costs the column its
  // affinity; that is harmless against '' and the only place a column is wrapped.
  std::string bind(Value v, Params& args) {
    std::string name = fmt::format("_f{}", b_.nextParam_++);
    std::string placeholder = "{:" + name + "}";
    args.emplace(std::move(name), std::move(v));
    return placeholder;
  }

  std::string operand(const Side& s, bool empty, Params& args) {
    if (s.isValue) return bind(empty && isEmptyValue(s.value) ? Value(std::string()) : s.value, args);
    return empty ? fmt::format("COALESCE({}, '')", s.expr) : s.expr;
  }

  std::string comparison(const Side& l, Op op, const Side& r, bool empty, Params& args) {
    if (op == Op::kLike || op == Op::kNotLike) {
      std::string lhs = l.isValue ? operand(l, true, args) : fmt::format("COALESCE({}, '')", l.expr);
      std::string pattern = bind(containsPattern(r.value), args);
      return fmt::format("{} {} {} ESCAPE '\\'", lhs, opSQL(op), pattern);
    }
    std::string lhs = operand(l, empty, args);
    std::string rhs = operand(r, empty, args);
    if (op == Op::kNeq && !empty) return fmt::format("{} IS NOT {}", lhs, rhs);
    return fmt::format("{} {} {}", lhs, opSQL(op), rhs);
  }

  QueryBuilder& b_;
};

Result<QueryBuilder> QueryBuilder::For(const SchemaResolver& schema, std::string_view collection,
                                       Options options) {
  const CollectionInfo* c = schema.Find(collection);
  if (c == nullptr) {
    return Error::New(fmt::format("unknown collection \"{}\"", collection), ErrorKind::kNotFound);
  }
  return QueryBuilder(schema, *c, options);
}

Error QueryBuilder::AndFilter(std::string_view filter, const Params& params) {
  if (filter.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  ParseLimits limits;
  limits.maxExpressions = options_.maxExpressions;
  auto expr = ParseFilter(filter, limits);
  if (!expr.ok()) return expr.error();

  const int nextAlias = nextAlias_;
  const int nextParam = nextParam_;
  std::string sql;
  Params args;
  if (Error err = Compiler(*this).Emit(*expr, params, sql, args)) {
    nextAlias_ = nextAlias;
    nextParam_ = nextParam;
    return err;
  }
  if (!where_.empty()) where_ += " AND ";
  where_ += '(' + sql + ')';
  params_.merge(args);
  return {};
}

Error QueryBuilder::AddSort(std::string_view sort) {
  auto terms = ParseSort(sort);
  if (!terms.ok()) return terms.error();
  const int nextAlias = nextAlias_;
  std::string order;
  for (const auto& t : *terms) {
    std::string one;
    if (Error err = Compiler(*this).ResolveSortTerm(t, one)) {
      nextAlias_ = nextAlias;
      return err;
    }
    if (!order.empty()) order += ", ";
    order += one;
  }
  if (order.empty()) return {};
  if (!orderBy_.empty()) orderBy_ += ", ";
  orderBy_ += order;
  return {};
}

Statement QueryBuilder::Select(std::int64_t limit, std::int64_t offset) const {
  Statement st;
  const std::string table = QuoteIdent(collection_->name);
  st.sql = fmt::format("SELECT {}.* FROM {}", table, table);
  st.params = params_;
  if (!where_.empty()) st.sql += " WHERE " + where_;
  if (!orderBy_.empty()) st.sql += " ORDER BY " + orderBy_;
  // Numbers the caller gives, not expression text: written out so the statement needs no
  // parameter names of its own.
  if (limit > 0 || offset > 0) {
    st.sql += fmt::format(" LIMIT {}", limit > 0 ? limit : std::int64_t{-1});
    if (offset > 0) st.sql += fmt::format(" OFFSET {}", offset);
  }
  return st;
}

}  // namespace kiln::filter
