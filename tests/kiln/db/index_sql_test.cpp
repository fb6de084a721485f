/*
 * Parses CREATE INDEX statements into a structure that can be rendered again in one canonical
 * spelling, and swaps the table name inside a statement's text. Accepted statements are rendered
 * for a table given by the caller, so the table named in the input need not match. The refusal
 * cases bound the grammar, and the rename cases feed their result back to the parser to show that
 * it still reads as an index on the new table.
 */
#include "kiln/db/index_sql.h"

#include <gtest/gtest.h>

namespace kiln::db {
namespace {

TEST(ParseIndexStatement, AcceptsAndRendersCanonically) {
  struct Case {
    std::string_view in;
    std::string_view rendered;  // on table "t"
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"CREATE UNIQUE INDEX idx_x ON t (a,b)", "CREATE UNIQUE INDEX \"idx_x\" ON \"t\" (\"a\", \"b\")", {"a", "b"}},
      {"CREATE INDEX idx_misc_spa_ledger_point_time ON misc_spa_ledger "
       "(hotel_id,json_extract(payload,'$.kind'),julianday(json_extract(payload,'$.at')))",
       "CREATE INDEX \"idx_misc_spa_ledger_point_time\" ON \"t\" (\"hotel_id\", json_extract(\"payload\",'$.kind'), "
       "julianday(json_extract(\"payload\",'$.at')))",
       {"hotel_id", "payload", "payload"}},
      {"create unique index if not exists `i` on [t] (\"a\" collate nocase desc, lower(b) asc)",
       "CREATE UNIQUE INDEX \"i\" ON \"t\" (\"a\" COLLATE NOCASE DESC, lower(\"b\") ASC)", {"a", "b"}},
      {"  CREATE INDEX i ON t (json_type(p, 'it''s'))  ", "CREATE INDEX \"i\" ON \"t\" (json_type(\"p\",'it''s'))", {"p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto st = ParseIndexStatement(c.in);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    // The table in the statement is replaced by "t", IF NOT EXISTS is dropped and the names are
    // double-quoted. Columns() gives one entry per indexed term, so payload comes twice when two
    // expressions read it.
    EXPECT_EQ(st->Render("t"), c.rendered);
    EXPECT_EQ(st->Columns(), c.columns);
  }
}

TEST(ParseIndexStatement, Refuses) {
  const std::string_view cases[] = {
      "CREATE INDEX i ON t (a); DROP TABLE x",
      "CREATE INDEX i ON t (a) WHERE a > 0",
      "CREATE INDEX i ON t (a) -- comment",
      "CREATE INDEX i ON t (upper(a))",
      "CREATE INDEX i ON t (a COLLATE foo)",
      "CREATE INDEX i ON t ()",
      "CREATE INDEX i ON t ('lit')",
      "CREATE INDEX \"i; DROP TABLE x\" ON t (a)",
      "CREATE INDEX i ON t (\"a\"\"b\")",
      "CREATE INDEX i ON main.t (a)",
      "CREATE TABLE t (a)",
      "CREATE INDEX i ON t (a",
      "CREATE INDEX i ON t (json_extract(p, 'x\0y'))",
      "CREATE INDEX i ON t (a + 1)",
      "",
  };
  for (auto sql : cases) {
    SCOPED_TRACE(sql);
    // Leftover text such as a second statement, a WHERE clause or a comment fails the whole parse;
    // it is not cut off.
    EXPECT_FALSE(ParseIndexStatement(sql).ok());
  }
}

TEST(RenameIndexTable, KeepsTheRestByteForByte) {
  struct Case {
    std::string_view in;
    std::string_view table;
    std::string_view want;
  };
  const Case cases[] = {
      {"CREATE  INDEX idx ON  old_name  (a,b)", "new_name", "CREATE  INDEX idx ON  new_name  (a,b)"},
      // A collection name may begin with a digit, which a bare name in the statement may not.
      {"CREATE INDEX idx ON logs (a)", "2024_logs", "CREATE INDEX idx ON \"2024_logs\" (a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = RenameIndexTable(c.in, c.table);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
    auto back = ParseIndexStatement(*r);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->table, c.table);
  }
}

}  // namespace
}  // namespace kiln::db
