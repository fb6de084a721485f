#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "kiln/filter/builder.h"
#include "kiln/filter/schema.h"

namespace kiln::filter::testing {

// A small site in an in-memory database: group → hotel → floor → room → area, virtual rooms with
// a multiple relation to rooms, artifacts with scopes pointing back at them, and jobs.
//
//   groups   g1 "G1", g2 "G2", g3 "G3" (parent g1)
//   hotels   h1 "H1" (g1), h2 "H2" (no group), h3 "H3" (dangling group g9)
//   floors   f1 (h1), f2 (h2), f3 (no hotel)
//   rooms    r1 101 f1 physical [a,b] pin p1 | r2 102 f2 physical [a] | r3 201 f3 virtual []
//            r4 0 (no floor) '' (empty tags column)
//   areas    a1 (r1), a2 (r2), a3 (r4), a4 (dangling room)
//   virtuals v1 enabled [r1,r2] | v2 enabled [r1] | v3 disabled [r1,rX dangling] | v4 enabled []
//   scopes   s1 art1 h1 active | s2 art1 h1 inactive | s3 art2 h1 | s4 art2 h2 | s5 art3 (no hotel)
//   artifacts art1 (all scopes h1), art2 (some), art3 (one scope, no hotel), art4 (no scopes)
//   jobs     j1 done=0 due 100 | j2 done=1 due 50 | j3 done=0 due 300
//   T1       x "a" next y | y "b" next x | z "c" (no next)
class Site {
 public:
  Site();
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  sqlite3* db() const { return db_; }
  const MemorySchema& schema() const { return schema_; }

  void Exec(const std::string& sql);
  // Runs the statement and returns the first column of every row, in order. Fails the test on a
  // database error.
  std::vector<std::string> Ids(const Statement& st);
  // EXPLAIN QUERY PLAN details, one per row.
  std::vector<std::string> Plan(const Statement& st);

 private:
  // Prepares prefix + statement with its "{:name}" placeholders bound by name.
  sqlite3_stmt* prepare(const std::string& prefix, const Statement& st);

  sqlite3* db_ = nullptr;
  MemorySchema schema_;
};

}  // namespace kiln::filter::testing
