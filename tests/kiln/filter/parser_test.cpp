/*
 * Checks how filter and sort texts are parsed, calling ParseFilter and ParseSort directly with no
 * database involved. The tables pin down literals, operators, precedence and refusals by comparing
 * parts of the returned tree. Success is asserted before a result is dereferenced, since a refused
 * text yields an error and no tree.
 */
#include "kiln/filter/parser.h"

#include <gtest/gtest.h>

#include "kiln/filter/errors.h"

namespace kiln::filter {
namespace {

TEST(FilterParse, Operands) {
  struct Case {
    std::string_view text;
    Value want;
  };
  // A number too large for int64 becomes a double: 99999999999999999999 exceeds
  // 9223372036854775807, so 1e20 is expected. A quote of the other kind needs no backslash.
  const Case cases[] = {
      {R"(x = 'a\'b')", std::string("a'b")},
      {R"(x = "a\"b")", std::string("a\"b")},
      {R"(x = 'a\\b')", std::string("a\\b")},
      {R"(x = "it's")", std::string("it's")},
      {R"(x = '')", std::string()},
      {"x = -5", std::int64_t{-5}},
      {"x = 1.25", 1.25},
      {"x = 99999999999999999999", 1e20},
      {"x = true", true},
      {"x = false", false},
      {"x = null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ParseFilter(c.text);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    ASSERT_EQ(e->kind, Expr::Kind::kCompare);
    EXPECT_EQ(e->left.path, std::vector<std::string>{"x"});
    ASSERT_EQ(e->right.kind, Operand::Kind::kValue);
    EXPECT_EQ(e->right.value, c.want);
  }
}

TEST(FilterParse, OperatorsAndGrouping) {
  struct Case {
    std::string_view text;
    Op op;
    bool any;
  };
  // A leading ? sets the any flag and leaves the operator alone: "a ?= b" is still kEq.
  const Case cases[] = {
      {"a=b", Op::kEq, false},       {"a != b", Op::kNeq, false}, {"a>b", Op::kGt, false},
      {"a >= b", Op::kGte, false},   {"a<b", Op::kLt, false},     {"a<=b", Op::kLte, false},
      {"a ~ b", Op::kLike, false},   {"a!~b", Op::kNotLike, false}, {"a ?= b", Op::kEq, true},
      {"a?!=b", Op::kNeq, true},     {"a ?>= b", Op::kGte, true}, {"a ?!~ b", Op::kNotLike, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ParseFilter(c.text);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    EXPECT_EQ(e->op, c.op);
    EXPECT_EQ(e->any, c.any);
  }

  // "&&" binds tighter than "||"; chains stay flat.
  auto e = ParseFilter("a=1 || b=2 && c=3 && d={:p} || (e.f=4)");
  ASSERT_TRUE(e.ok());
  // Three children: a=1, the && chain of b, c and d, and e.f=4, whose parentheses add no node of
  // their own.
  ASSERT_EQ(e->kind, Expr::Kind::kOr);
  ASSERT_EQ(e->children.size(), 3u);
  EXPECT_EQ(e->children[1].kind, Expr::Kind::kAnd);
  EXPECT_EQ(e->children[1].children.size(), 3u);
  EXPECT_EQ(e->children[1].children[2].right.param, "p");
  EXPECT_EQ(e->children[2].left.path, (std::vector<std::string>{"e", "f"}));
}

TEST(FilterParse, Refusals) {
  const std::string_view cases[] = {
      "", "a", "a =", "= 1", "a = 1 &&", "a = 1 ||", "(a = 1", "a = 1)", "()", "a = {:}", "a = {:p",
      "a = {p}", "a = -", "a = 1..2", "a = 1.x", "a = .5", "a ! b", "a ? b", "a === b", "a=1;", "a = 'x",
      "a = \"x", "a = 'x\\", "a.=1", ".a=1", "a = 1 # c", "@a = 1", "a:len = 1", "a[0] = 1", "a = 1 b = 2",
  };
  for (auto text : cases) {
    SCOPED_TRACE(text);
    auto e = ParseFilter(text);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().Is(ErrSyntax())) << e.error().Text();
  }
}

TEST(SortParse, Terms) {
  // Six comma-separated pieces give five terms, as the empty one is skipped. The first sign sets
  // the direction and the rest are dropped: "+-e" ascends, "-+f" descends.
  auto t = ParseSort(" -a.b , +c,,d ,+-e, -+f ");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_EQ(t->size(), 5u);
  EXPECT_EQ((*t)[0].path, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*t)[0].descending);
  EXPECT_FALSE((*t)[1].descending);
  EXPECT_FALSE((*t)[2].descending);
  EXPECT_FALSE((*t)[3].descending);
  EXPECT_EQ((*t)[3].path, std::vector<std::string>{"e"});
  EXPECT_TRUE((*t)[4].descending);
  auto empty = ParseSort("  ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kiln::filter
