// The mirrored table routes: sync states, and the records of one table under their stored names.
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "kiln/core/log.h"
#include "kiln/core/parse.h"
#include "localapi/api.h"
#include "localapi/codes.h"
#include "localapi/envelope.h"
#include "localapi/hotels.h"
#include "localapi/mirror.h"
#include "localapi/paging.h"
#include "localapi/readable_stream.h"

namespace slot::localapi {

namespace json = boost::json;

kiln::Error API::TableList(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  // All reads of the request go through this one object, which must outlive whatever is built on
  // it.
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  auto states = mirror->Tables();
  if (!states.ok()) {
    // Callers take a null list as "nothing known yet"; the cause must still be seen.
    kiln::log::Warn("table states unreadable", {{"route", "tableList"}, {"error", states.error()}});
    return ok(e, nullptr);
  }
  // With no tables this stays an empty array, which callers can tell from the null above.
  json::array out;
  out.reserve(states->size());
  for (const store::State& s : *states) out.push_back(store::StateToJSON(s));
  return ok(e, std::move(out));
}

kiln::Error API::TableRecords(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  const std::string table = e.PathValue("table");
  // The path value reaches the database only as a name found among the synced tables.
  if (!mirror->ExistingState(table).ok()) return fail(e, kTableNotSynced);
  auto sc = mirror->SyncCollection(table);
  // A failed lookup is answered as retired too, since the table was found among the synced ones
  // just before.
  if (!sc.ok() || sc->Status != store::kCollectionActive) {
    return fail(e, kTableRetired);
  }
  const kiln::http::Request& req = e.Request();
  int64_t perPage = pagingNumber(req.Query("per_page"));
  // Out-of-range paging is corrected, not refused: per_page=0 gives the default, a value above the
  // maximum gives the maximum, and page=-3 gives page 1.
  if (perPage < 1) perPage = kDefaultPerPage;
  if (perPage > kMaxPerPage) perPage = kMaxPerPage;
  int64_t page = pagingNumber(req.Query("page"));
  if (page < 1) page = 1;

  ReadableQuery q;
  q.table = table;
  // Trimmed before folding, so a q of blanks alone counts as an empty one.
  q.search = searchFold(kiln::TrimSpace(req.Query("q")));
  // Takes the same request mirror as the page read, so rights and records come from one source.
  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  auto got = readablePage(e.Ctx(), *mirror, authz, q, page, perPage);
  if (!got.ok()) return fail(e, kQueryFailed, got.error().Text());
  json::array data;
  data.reserve(got->records.size());
  for (const RecordMap& r : got->records) data.push_back(kiln::db::ToJSON(r));
  const int64_t total = got->total;
  // The records are already cut to the page; pageSlice is called only for the paging data of the
  // reply.
  return ok(e, std::move(data), pageSlice(page, perPage, total).meta);
}

// There is no separate answer for a retired table here: whatever makes Get fail is reported as a
// record not found.
kiln::Error API::TableRecord(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  const std::string table = e.PathValue("table");
  if (!mirror->ExistingState(table).ok()) return fail(e, kTableNotSynced);
  auto rec = mirror->Get(table, e.PathValue("id"));
  if (!rec.ok()) return fail(e, kRecordNotFound);
  std::vector<RecordMap> one;
  one.push_back(std::move(*rec));
  // The filter works on lists, so the record goes in as a list of one and comes back as one or
  // none.
  std::vector<RecordMap> kept =
      filterAuthorized(*mirror, table, "", std::move(one), e.Request(), c->Subject, c->Audience, *d_.clock);
  // The same code as for an unknown id, so the reply does not tell a caller without access that
  // the record exists.
  if (kept.empty()) return fail(e, kRecordNotFound);
  return ok(e, kiln::db::ToJSON(kept.front()));
}

}  // namespace slot::localapi
