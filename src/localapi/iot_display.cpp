// The device catalogue display "/api/qeva/v1/iot/{resource}[/{id}]": IoT types, platforms,
// products and models for signed-in users.
#include "localapi/iot_display.h"

#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "kiln/core/parse.h"
#include "localapi/api.h"
#include "localapi/authorizer.h"
#include "localapi/codes.h"
#include "localapi/envelope.h"
#include "localapi/hotels.h"
#include "localapi/locale.h"
#include "localapi/paging.h"
#include "localapi/permissions.h"
#include "localapi/resources.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

// The code fields a search looks at, by the same names in every table (each table has its own).
constexpr std::string_view kCodeFields[] = {"iot_types_code", "platforms_code", "products_vendor_id",
                                            "products_product_id", "models_model_no"};
// A search localizes this many records per term load.
constexpr size_t kSearchBatch = 100;

// The sort entries whose field the local collection has, signs kept; the others are dropped.
std::string localSort(std::string_view sort, const std::vector<std::string>& fields) {
  std::string out;
  for (const SortTerm& t : parseSortSpec(sort)) {
    bool known = false;
    for (const std::string& f : fields) known = known || f == t.field;
    // With only "code" among the fields, "-code,+gone" becomes "-code". When no entry is known the
    // result is empty and the scan gets no sort.
    if (!known) continue;
    if (!out.empty()) out += ',';
    out += t.descending ? "-" : "+";
    out += t.field;
  }
  return out;
}

// The second argument must be folded already, since only the text is folded here. An empty text
// never matches, not even an empty search.
bool contains(std::string_view text, std::string_view folded) {
  return !text.empty() && searchFold(text).find(folded) != std::string::npos;
}

}  // namespace

// Starts from the whole record and replaces each business field with its localized text. The
// stored value stays available under the "_legacy" key, which is null when the record lacks the
// field; the text and its locale keys are set even then.
json::object iotDisplayDTO(const TermResolver& resolver, std::string_view table, const RecordMap& record) {
  json::object out = kiln::db::ToJSON(record);
  for (const BusinessField& f : businessFieldsFor(table)) {
    const std::string name(f.zhCN);
    const Value* stored = fieldOf(record, f.zhCN);
    out[name + "_legacy"] = stored == nullptr ? json::value(nullptr) : kiln::db::ToJSON(*stored);
    const LocalizedText t = resolver.resolve(record, f);
    out[name] = t.text;
    out[name + "_requested_locale"] = t.requested;
    out[name + "_resolved_locale"] = t.resolved;
    out[name + "_fallback_used"] = t.fallbackUsed;
  }
  return out;
}

kiln::Error API::IotDisplayRead(kiln::http::RequestEvent& e) {
  // The mirror is optional in the configuration, and the functions after this one dereference it
  // without another test.
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  return iotDisplayReadAuthorized(e, *c);
}

kiln::Error API::iotDisplayReadAuthorized(kiln::http::RequestEvent& e, const localauth::Claims& c) {
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  const Resource* row = findResource(iotDisplayResources(), e.PathValue("resource"));
  if (row == nullptr) return fail(e, kResourceNotFound);
  const std::string table(row->table);
  // Any status but retired reads what is stored.
  auto state = mirror->ExistingState(table);
  if (!state.ok() || state->Status == store::kStatusRetired) return fail(e, kResourceTableNotSynced);
  const std::string id = e.PathValue("id");
  if (id.empty()) return iotDisplayList(e, *mirror, c, table, row->sort);

  auto rec = mirror->Get(table, id);
  // A missing, an archived and an unreadable record all give the same failure, so the reply does
  // not reveal that a hidden record exists.
  if (!rec.ok() || archived(*rec)) return fail(e, kDisplayRecordNotFound);
  RequestReadAuthorizer authz(*mirror, c.Subject, c.Audience, *d_.clock);
  if (!authz.canRead(table, "", *rec)) return fail(e, kDisplayRecordNotFound);
  TermResolver resolver(&*mirror, requestLocale(&e.Request()));
  resolver.prime(table, std::vector<const RecordMap*>{&*rec});
  return ok(e, iotDisplayDTO(resolver, table, *rec));
}

kiln::Error API::iotDisplayList(kiln::http::RequestEvent& e, const MirrorReader& mirror,
                                const localauth::Claims& c, std::string_view table, std::string_view sort) {
  auto sc = mirror.SyncCollection(table);
  // Stricter than the test for a single record: a list needs an active collection, while one
  // record can be read in any status but retired.
  if (!sc.ok() || sc->Status != store::kCollectionActive) return fail(e, kDisplayQueryFailed);
  auto fields = mirror.FieldNames(table);
  if (!fields.ok()) return fail(e, kDisplayQueryFailed);

  const kiln::http::Request& req = e.Request();
  int64_t perPage = pagingNumber(req.Query("per_page"));
  // Both numbers are brought into range before use, which also keeps the divisions below away from
  // zero. The reply's meta reports these adjusted values, not what the caller sent.
  if (perPage < 1) perPage = kDefaultPerPage;
  if (perPage > kMaxPerPage) perPage = kMaxPerPage;
  int64_t page = pagingNumber(req.Query("page"));
  if (page < 1) page = 1;
  const std::string search = searchFold(kiln::TrimSpace(req.Query("q")));
  const std::string locale = requestLocale(&req);

  RequestReadAuthorizer authz(mirror, c.Subject, c.Audience, *d_.clock);
  int64_t total = 0;
  // Compared by division, so a page however large never overflows.
  auto onPage = [&]() { return total / perPage == page - 1; };
  json::array data;
  std::vector<RecordMap> pageRecords;  // without a search: the page's records, localized at the end
  std::vector<RecordMap> batch;        // with a search: records waiting for their term load
  // A search compares localized text, so records wait until their terms can be loaded together.
  // They are handled in scan order, which keeps the paging right across batches.
  auto searchBatch = [&]() {
    TermResolver resolver(&mirror, locale);
    resolver.prime(table, batch);
    for (const RecordMap& r : batch) {
      json::object dto = iotDisplayDTO(resolver, table, r);
      bool match = false;
      for (const BusinessField& f : businessFieldsFor(table)) {
        // Relies on iotDisplayDTO having set this key to a string for every business field;
        // as_string throws on any other kind.
        match = match || contains(dto.at(f.zhCN).as_string(), search);
      }
      for (std::string_view code : kCodeFields) match = match || contains(valueString(r, code), search);
      // A record that does not match is skipped before total is raised, so it takes up no place on
      // a page.
      if (!match) continue;
      if (onPage()) data.push_back(std::move(dto));
      ++total;
    }
    batch.clear();
  };
  // The scan goes on after the page is full, because total has to count every match.
  kiln::Error err = mirror.Scan(e.Ctx(), table, "", {}, localSort(sort, *fields), 0,
                                    [&](RecordMap& r) -> kiln::Error {
                                      if (archived(r) || !authz.canRead(table, "", r)) return {};
                                      if (!search.empty()) {
                                        batch.push_back(std::move(r));
                                        if (batch.size() == kSearchBatch) searchBatch();
                                        return {};
                                      }
                                      // Without a search only the page's own records are kept, so
                                      // memory and the term load stay within one page however
                                      // large the table is.
                                      if (onPage()) pageRecords.push_back(std::move(r));
                                      ++total;
                                      return {};
                                    });
  if (err) return fail(e, kDisplayQueryFailed);
  if (!search.empty()) {
    // Handles the records left over from the last full batch: of 250 readable ones, 200 were
    // searched during the scan and 50 remain. It must run before the meta is filled, as it still
    // adds to data and total.
    searchBatch();
  } else {
    TermResolver resolver(&mirror, locale);
    resolver.prime(table, pageRecords);
    for (const RecordMap& r : pageRecords) data.push_back(iotDisplayDTO(resolver, table, r));
  }
  ListMeta meta;
  meta.page = page;
  meta.per_page = perPage;
  meta.count = static_cast<int64_t>(data.size());
  meta.total = total;
  // Rounds up without adding to total first, so it cannot overflow: 41 records at 20 per page give
  // 3 pages, and none give 0. A page past the end has empty data and has_more false.
  meta.total_pages = total / perPage + (total % perPage != 0 ? 1 : 0);
  meta.has_more = page < meta.total_pages;
  return ok(e, std::move(data), meta);
}

}  // namespace slot::localapi
