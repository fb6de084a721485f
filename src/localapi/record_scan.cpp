/*
 * Turns a filter and sort text into one database select and hands its rows to a callback one at a
 * time, so a scan needs no list of the whole result. The entry points differ mainly in the
 * RecordQuery they fill: the server's own expressions may bind parameters and name hidden fields,
 * a caller's may not. prepare then resolves the collection and builds the select, and the record
 * readers of kiln::db run it. An error at any step ends the scan, and no state is kept between
 * calls.
 */
#include "localapi/record_scan.h"

#include <string>
#include <utility>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"

namespace slot::localapi {

namespace {

// What a read needs together: the resolved collection and the select built from it, so the name is
// looked up once per scan.
struct Prepared {
  kiln::db::CollectionPtr collection;
  kiln::db::RecordSelect select;
};

// The collection and the select of a scan over it, bound to ctx.
kiln::Result<Prepared> prepare(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                               kiln::filter::RecordQuery q) {
  auto c = kiln::db::FindCollectionByNameOrId(db, collection);
  if (!c.ok()) return c.error();
  // Set here rather than by the entry points, so that both kinds of query get the same bound.
  q.options.maxExpressions = 200;
  auto sel = kiln::filter::NewRecordSelect(db, **c, q);
  if (!sel.ok()) return sel.error();
  // The checks in the row callbacks run only when a row arrives; the context on the select also
  // covers the time the statement spends finding one.
  sel->ctx = ctx;
  return Prepared{std::move(*c), std::move(*sel)};
}

// For expressions written by the server only, because hidden fields are allowed; a caller's text
// goes through scanCallerRecords.
kiln::filter::RecordQuery ownQuery(std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                                   int64_t limit) {
  kiln::filter::RecordQuery q;
  q.filter = std::string(filter);
  q.params = params;
  q.sort = std::string(sort);
  // Zero stands for no limit, so negative values are folded into it: -5 becomes 0, while 20 stays
  // 20.
  q.limit = limit > 0 ? limit : 0;
  q.options.allowHidden = true;
  return q;
}

kiln::Error scan(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                 kiln::filter::RecordQuery q, const kiln::db::RowTest& keep,
                 const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  auto p = prepare(ctx, db, collection, std::move(q));
  if (!p.ok()) return p.error();
  // Stays empty without a keep: a wrapper around an empty std::function would throw when called.
  kiln::db::RowTest test;
  if (keep) {
    test = [&](const kiln::db::CollectionPtr& c, const kiln::db::RowView& row,
               const std::vector<size_t>& columns) -> kiln::Result<bool> {
      // Checked here as well as before visit, since a long run of rows that keep turns down never
      // reaches visit.
      if (kiln::Error err = ctx.Err()) return err;
      return keep(c, row, columns);
    };
  }
  return kiln::db::EachRecord(db, p->collection, p->select, test, [&](kiln::db::Record& r) -> kiln::Error {
    if (kiln::Error err = ctx.Err()) return err;
    return visit(r);
  });
}

}  // namespace

kiln::Error scanRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                        std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                        int64_t limit, const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  return scan(ctx, db, collection, ownQuery(filter, params, sort, limit), {}, visit);
}

kiln::Error scanRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                        std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                        int64_t limit, const kiln::db::RowTest& keep,
                        const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  return scan(ctx, db, collection, ownQuery(filter, params, sort, limit), keep, visit);
}

kiln::Error scanRecordFields(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                             std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                             const std::function<std::vector<std::string>(const kiln::db::Collection&)>& pick,
                             const std::function<kiln::Error(std::vector<kiln::db::Value>&)>& visit) {
  auto p = prepare(ctx, db, collection, ownQuery(filter, params, sort, 0));
  if (!p.ok()) return p.error();
  // pick runs once, before the first row, and can choose from the fields the resolved collection
  // has.
  return kiln::db::EachRecordFields(db, p->collection, p->select, pick(*p->collection),
                                    [&](std::vector<kiln::db::Value>& values) -> kiln::Error {
                                      if (kiln::Error err = ctx.Err()) return err;
                                      return visit(values);
                                    });
}

kiln::Error scanCallerRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                              std::string_view filter, std::string_view sort, int64_t limit,
                              std::function<bool(std::string_view)> enter,
                              const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  kiln::filter::RecordQuery q;
  q.filter = std::string(filter);
  q.sort = std::string(sort);
  q.limit = limit > 0 ? limit : 0;
  // Otherwise a caller could learn a hidden value by watching which rows a filter on it matches.
  q.options.allowHidden = false;
  q.options.enter = std::move(enter);
  return scan(ctx, db, collection, std::move(q), {}, visit);
}

}  // namespace slot::localapi
