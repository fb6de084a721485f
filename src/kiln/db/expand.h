#pragma once

#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/db/db.h"
#include "kiln/db/record.h"

namespace kiln::db {

// The most segments one expansion path may hold ("a.b.c.d.e.f").
inline constexpr size_t kMaxExpandDepth = 6;

// Expands the relations named by `expand` on every record (all of one collection) and sets the
// result on each record's expansions (Record::Expansions, exported under "expand").
//
// `expand` is a comma list of paths; a path is a dotted chain of segments, each a relation field
// of the collection reached so far or a back-relation written `<collection>_via_<field>` (the
// records of that collection whose relation field points at the record). Paths share their
// common beginnings, so "a,a.b" reads `a` once.
//
// Each path segment costs one read for all the records it starts from, whatever their number: the
// ids are collected first and the related records fetched together. A single relation gives one
// record, a multiple relation its records in the order of its ids, a back-relation a list; ids
// that name no record are skipped, and a record that reaches nothing gets no entry for it.
//
// No access rule is applied here: callers that show expansions to someone who may not read every
// collection must judge each expanded record themselves (each keeps its own collection). Hidden
// relation fields cannot be named, and hidden fields of expanded records stay out of the export.
//
// An unknown or hidden segment, an empty segment or a path deeper than kMaxExpandDepth is an
// error before anything is read. On any error no record keeps an expansion.
Error ExpandRecords(const Db& db, std::vector<Record>& records, std::string_view expand);
Error ExpandRecord(const Db& db, Record& record, std::string_view expand);

}  // namespace kiln::db
