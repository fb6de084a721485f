#include "localapi/record_scan.h"

#include <string>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"

namespace slot::localapi {

namespace {

kiln::Error scan(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                 kiln::filter::RecordQuery q, const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  auto c = kiln::db::FindCollectionByNameOrId(db, collection);
  if (!c.ok()) return c.error();
  q.options.maxExpressions = 200;
  auto sel = kiln::filter::NewRecordSelect(db, **c, q);
  if (!sel.ok()) return sel.error();
  sel->ctx = ctx;
  return kiln::db::EachRecord(db, *c, *sel, [&](kiln::db::Record& r) -> kiln::Error {
    if (kiln::Error err = ctx.Err()) return err;
    return visit(r);
  });
}

}  // namespace

kiln::Error scanRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                        std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                        int64_t limit, const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  kiln::filter::RecordQuery q;
  q.filter = std::string(filter);
  q.params = params;
  q.sort = std::string(sort);
  q.limit = limit > 0 ? limit : 0;
  q.options.allowHidden = true;
  return scan(ctx, db, collection, std::move(q), visit);
}

kiln::Error scanCallerRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                              std::string_view filter, std::string_view sort, int64_t limit,
                              std::function<bool(std::string_view)> enter,
                              const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  kiln::filter::RecordQuery q;
  q.filter = std::string(filter);
  q.sort = std::string(sort);
  q.limit = limit > 0 ? limit : 0;
  q.options.allowHidden = false;
  q.options.enter = std::move(enter);
  return scan(ctx, db, collection, std::move(q), visit);
}

}  // namespace slot::localapi
