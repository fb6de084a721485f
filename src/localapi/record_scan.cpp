#include "localapi/record_scan.h"

#include <string>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"

namespace slot::localapi {

kiln::Error scanRecords(const kiln::Context& ctx, const kiln::db::Db& db, std::string_view collection,
                        std::string_view filter, const kiln::db::Params& params, std::string_view sort,
                        int64_t limit, const std::function<kiln::Error(kiln::db::Record&)>& visit) {
  auto c = kiln::db::FindCollectionByNameOrId(db, collection);
  if (!c.ok()) return c.error();
  kiln::filter::RecordQuery q;
  q.filter = std::string(filter);
  q.params = params;
  q.sort = std::string(sort);
  q.limit = limit > 0 ? limit : 0;
  q.options.allowHidden = true;
  q.options.maxExpressions = 200;
  auto sel = kiln::filter::NewRecordSelect(db, **c, q);
  if (!sel.ok()) return sel.error();
  sel->ctx = ctx;
  return kiln::db::EachRecord(db, *c, *sel, [&](kiln::db::Record& r) -> kiln::Error {
    if (kiln::Error err = ctx.Err()) return err;
    return visit(r);
  });
}

}  // namespace slot::localapi
