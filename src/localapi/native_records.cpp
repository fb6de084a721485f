#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiln/core/parse.h"
#include "kiln/db/collections.h"
#include "kiln/db/db.h"
#include "kiln/db/expand.h"
#include "kiln/db/records.h"
#include "localapi/native.h"
#include "localapi/paging.h"
#include "localapi/permissions.h"
#include "localapi/record_scan.h"
#include "store/store.h"

namespace slot::localapi {

namespace {

namespace db = kiln::db;

constexpr std::string_view kHardDelete = "QEVA records cannot be hard deleted.";
constexpr std::string_view kLoadRecordsFailed = "Failed to load records.";
constexpr std::string_view kSharedDirectOnly = "Shared records allow only direct field filters and sorting.";

constexpr int64_t kNativeDefaultPerPage = 30;
constexpr int64_t kNativeMaxPerPage = 500;
// The most candidate records one list reads; the admitted count stops there too.
constexpr int64_t kNativeScanLimit = 100000;
// Mirrored candidates are checked in batches of this many, each batch's places read together.
constexpr size_t kNativeCheckBatch = 500;

// The characters a filter or sort on a shared collection may not hold: no relation paths, no
// macros, no index or escape syntax.
constexpr std::string_view kSharedRefused = ".@[]\\";

// The login and authorization tables.
constexpr std::string_view kAuthTablePrefix = "sys_auth_";

}  // namespace

bool nativeIncludeDeleted(std::string_view value) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == word) return true;
  }
  return false;
}

NativePaging nativePaging(const kiln::http::Request& req) {
  NativePaging p;
  p.perPage = pagingNumber(req.Query("perPage"));
  if (p.perPage == 0) p.perPage = pagingNumber(req.Query("per_page"));
  if (p.perPage < 1) p.perPage = kNativeDefaultPerPage;
  if (p.perPage > kNativeMaxPerPage) p.perPage = kNativeMaxPerPage;
  p.page = pagingNumber(req.Query("page"));
  if (p.page < 1) p.page = 1;
  return p;
}

void selectRecordFields(boost::json::object& item, std::string_view fields) {
  if (kiln::TrimSpace(fields).empty()) return;
  std::vector<std::string_view> names;
  size_t from = 0;
  while (from <= fields.size()) {
    const size_t comma = std::min(fields.find(',', from), fields.size());
    const std::string_view name = kiln::TrimSpace(fields.substr(from, comma - from));
    if (!name.empty()) names.push_back(name);
    from = comma + 1;
  }
  boost::json::object picked;
  for (const auto& member : item) {
    if (std::find(names.begin(), names.end(), member.key()) != names.end()) picked[member.key()] = member.value();
  }
  item = std::move(picked);
}

bool nativeCanRead(RequestReadAuthorizer& authz, std::string_view table, const RecordMap& record) {
  return authz.canRead(table, "", record);
}

std::vector<std::string> nativeRelationValues(const db::Value& value) {
  if (const auto* texts = value.As<std::vector<std::string>>()) return *texts;
  std::vector<std::string> out;
  if (const auto* json = value.As<boost::json::value>(); json != nullptr && json->is_array()) {
    for (const auto& element : json->get_array()) {
      std::string printed = db::PrintedForm(element);
      if (!printed.empty()) out.push_back(std::move(printed));
    }
    return out;
  }
  std::string printed = db::PrintedForm(value);
  if (!printed.empty() && printed != "<nil>") out.push_back(std::move(printed));
  return out;
}

std::optional<RequestReadAuthorizer> NativeAPI::requestAuthorizer(const localauth::Claims& claims) const {
  if (d_.mirror == nullptr) return std::nullopt;
  return std::optional<RequestReadAuthorizer>(std::in_place, *d_.mirror, claims.Subject, claims.Audience, *d_.clock);
}

bool NativeAPI::expandAllowed(const db::Record& related, const localauth::Claims& claims,
                              RequestReadAuthorizer* authz) const {
  const std::string& table = related.Collection()->name;
  const Mirrored m = mirrored(table);
  if (!m.mirrored) {
    auto prefix = d_.storage->localPrefixFor(claims);
    if (!prefix.ok() || !inLocalNamespace(table, *prefix)) return false;
    return d_.storage->sharedRecordAllowed(table, related.PublicExport(), false, claims, authz);
  }
  if (!m.active || authz == nullptr) return false;
  const RecordMap exported = related.PublicExport();
  return nativeCanRead(*authz, table, exported) && !storeArchived(exported);
}

void NativeAPI::scrubExpands(db::Record& record, const localauth::Claims& claims,
                             RequestReadAuthorizer* authz) const {
  std::vector<db::Expansion>& entries = record.Expansions();
  std::vector<db::Expansion> kept;
  kept.reserve(entries.size());
  for (db::Expansion& entry : entries) {
    std::vector<db::Record> admitted;
    for (db::Record& related : entry.records) {
      if (!expandAllowed(related, claims, authz)) continue;
      scrubExpands(related, claims, authz);
      admitted.push_back(std::move(related));
    }
    if (!entry.multiple && admitted.empty()) continue;
    entry.records = std::move(admitted);
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

void NativeAPI::prefetchExpanded(std::span<const db::Record> records, RequestReadAuthorizer& authz) const {
  struct Related {
    std::set<std::string, std::less<>> ids;
    std::vector<RecordMap> exported;
  };
  std::map<std::string, Related, std::less<>> byTable;
  std::function<void(const db::Record&)> walk = [&](const db::Record& r) {
    for (const db::Expansion& e : r.Expansions()) {
      for (const db::Record& related : e.records) {
        Related& t = byTable[related.Collection()->name];
        if (t.ids.insert(related.Id()).second) t.exported.push_back(related.PublicExport());
        walk(related);
      }
    }
  };
  for (const db::Record& r : records) walk(r);
  for (const auto& [table, related] : byTable) {
    if (!mirrored(table).active) continue;
    authz.preload(table, related.ids);
    authz.prefetchScopes(table, related.exported);
  }
}

kiln::Error NativeAPI::nativeRecords(kiln::http::RequestEvent& e, std::string_view collection,
                                     std::optional<std::string_view> recordID,
                                     const localauth::Claims& claims) const {
  auto prefix = d_.storage->localPrefixFor(claims);
  if (!prefix.ok()) return klError(e, 403, kNativeNoNamespace);
  auto found = db::FindCollectionByNameOrId(d_.store->App(), collection);
  if (!found.ok()) {
    if (found.error().Is(db::ErrNoRows())) return klError(e, 404, kNativeCollectionNotFound);
    return klError(e, 400, kLoadRecordsFailed);
  }
  const db::CollectionPtr& c = *found;
  // Every check uses the stored name: names are found ignoring case.
  const Mirrored m = mirrored(c->name);
  if (m.mirrored ? !m.active : !inLocalNamespace(c->name, *prefix)) {
    return klError(e, 404, kNativeCollectionNotFound);
  }
  const std::string_view method = e.Request().Method();
  if (method == "GET") {
    if (recordID) return nativeRecordRead(e, c, m.mirrored, *recordID, claims);
    return nativeRecordList(e, c, m.mirrored, *prefix, claims);
  }
  if (method == "POST" || method == "PATCH") {
    // A create names no record, an update exactly one.
    if (recordID.has_value() != (method == "PATCH")) return klError(e, 404, kNativeNotFound);
    const std::string_view id = recordID.value_or("");
    if (m.mirrored) return proxyNativeMutation(e, *c, id, claims);
    return saveLocalRecord(e, c, id, claims);
  }
  if (method == "DELETE") {
    if (!recordID) return klError(e, 404, kNativeNotFound);
    if (m.mirrored) return klError(e, 403, kHardDelete);
    return deleteLocalRecord(e, c, *recordID, claims);
  }
  return klError(e, 405, kNativeMethodNotAllowed);
}

kiln::Error NativeAPI::nativeRecordRead(kiln::http::RequestEvent& e, const db::CollectionPtr& c, bool isMirrored,
                                        std::string_view id, const localauth::Claims& claims) const {
  auto found = db::FindRecordById(d_.store->App(), c, id);
  if (!found.ok()) return klError(e, 404, kNativeNotFound);
  db::Record rec = std::move(*found);
  const RecordMap exported = rec.PublicExport();
  std::optional<RequestReadAuthorizer> authz = requestAuthorizer(claims);
  if (!d_.storage->sharedRecordAllowed(c->name, exported, false, claims, authz ? &*authz : nullptr)) {
    return klError(e, 404, kNativeNotFound);
  }
  if (isMirrored) {
    if (!authz || !nativeCanRead(*authz, c->name, exported)) return klError(e, 404, kNativeNotFound);
    if (!nativeIncludeDeleted(e.Request().Query("include_deleted")) && storeArchived(exported)) {
      return klError(e, 404, kNativeNotFound);
    }
  }
  // The read stands without its expansions when they cannot be made.
  (void)db::ExpandRecord(d_.store->App(), rec, e.Request().Query("expand"));
  if (authz && !rec.Expansions().empty()) prefetchExpanded(std::span<const db::Record>(&rec, 1), *authz);
  scrubExpands(rec, claims, authz ? &*authz : nullptr);
  boost::json::object item = db::ToJSON(rec.PublicExport());
  selectRecordFields(item, e.Request().Query("fields"));
  return e.JSON(200, item, {.apply_fields = false});
}

kiln::Error NativeAPI::nativeRecordList(kiln::http::RequestEvent& e, const db::CollectionPtr& c, bool isMirrored,
                                        std::string_view prefix, const localauth::Claims& claims) const {
  const kiln::http::Request& req = e.Request();
  const std::string filter = req.Query("filter");
  std::string sort = req.Query("sort");
  if (sort.empty()) sort = "-id";
  const SharedAccess shared = d_.storage->sharedPolicy(c->name, false, claims);
  if (shared.shared) {
    if (!shared.granted()) return klError(e, 404, kNativeCollectionNotFound);
    if ((filter + sort).find_first_of(kSharedRefused) != std::string::npos) {
      return klError(e, 400, kSharedDirectOnly);
    }
  }
  if (isMirrored && d_.mirror == nullptr) return klError(e, 404, kNativeCollectionNotFound);
  const NativePaging paging = nativePaging(req);
  const bool includeDeleted = nativeIncludeDeleted(req.Query("include_deleted"));

  // The list's own authorizer, whose table cache is reset to each record checked, and the
  // request's, for the hotel checks of shared records.
  std::optional<RequestReadAuthorizer> listAuthz = requestAuthorizer(claims);
  std::optional<RequestReadAuthorizer> requestAuthz = requestAuthorizer(claims);
  RequestReadAuthorizer* const forRequest = requestAuthz ? &*requestAuthz : nullptr;

  // Records of a collection without checks are only counted; the others are checked a batch at a
  // time, the batch's places read together first. Only the page's records are kept.
  const bool checked = isMirrored || shared.shared;
  int64_t admitted = 0;
  std::vector<db::Record> page;
  // Compared by division, so a page however large never overflows.
  auto onPage = [&] { return admitted / paging.perPage + 1 == paging.page; };
  auto admit = [&](std::optional<db::Record>& rec) {
    if (onPage() && rec) page.push_back(std::move(*rec));
    ++admitted;
  };
  // A batch's records get the numbers from `admitted` on, so a record is kept for the page only
  // when its place in the batch could still reach it.
  std::vector<std::optional<db::Record>> batch;
  // The exports of the batch's records. Their maps are kept from batch to batch and written over
  // in place (only a mirrored check takes its map away), so a long shared list allocates no map
  // per record.
  std::vector<RecordMap> batchExports;
  auto mayReachPage = [&](size_t inBatch) {
    const int64_t first = admitted / paging.perPage;
    const int64_t last = (admitted + static_cast<int64_t>(inBatch)) / paging.perPage;
    return first <= paging.page - 1 && paging.page - 1 <= last;
  };
  auto flush = [&] {
    batchExports.resize(batch.size());
    if (isMirrored) listAuthz->prefetchScopes(e.Ctx(), c->name, batchExports);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (shared.shared && !d_.storage->sharedRecordAllowed(c->name, batchExports[i], false, claims, forRequest)) {
        continue;
      }
      if (isMirrored) {
        // The authorizer's table holds this record alone, so no check reads the whole table.
        auto alone = std::make_shared<std::vector<RecordMap>>();
        alone->push_back(std::move(batchExports[i]));
        const RecordMap& r = alone->front();
        listAuthz->seedChunk(c->name, alone);
        if (!nativeCanRead(*listAuthz, c->name, r)) continue;
        if (!includeDeleted && storeArchived(r)) continue;
      }
      admit(batch[i]);
    }
    batch.clear();
  };

  // A path may enter the caller's own namespace and the mirrored tables, but never the login and
  // authorization tables or another app's collections: a filter over a field the caller cannot
  // read would reveal it one guess at a time.
  auto enter = [this, prefix = std::string(prefix), &claims](std::string_view name) {
    if (inLocalNamespace(name, prefix)) return d_.storage->sharedDefinitionAllowed(name, claims);
    if (name.substr(0, kAuthTablePrefix.size()) == kAuthTablePrefix) return false;
    return mirrored(name).mirrored;
  };
  kiln::Error err = scanCallerRecords(e.Ctx(), d_.store->App(), c->id, filter, sort, kNativeScanLimit, enter,
                                      [&](db::Record& rec) -> kiln::Error {
                                        if (!checked) {
                                          if (onPage()) page.push_back(std::move(rec));
                                          ++admitted;
                                          return {};
                                        }
                                        if (batchExports.size() <= batch.size()) batchExports.emplace_back();
                                        rec.ExportInto(batchExports[batch.size()]);
                                        batch.emplace_back();
                                        if (mayReachPage(batch.size() - 1)) batch.back().emplace(std::move(rec));
                                        if (batch.size() >= kNativeCheckBatch) flush();
                                        return {};
                                      });
  if (err) return klError(e, 400, kLoadRecordsFailed, NativeDetail::kFilter, err.Text());
  flush();

  // The page goes out expanded (what cannot be expanded goes out as it is) and scrubbed.
  (void)db::ExpandRecords(d_.store->App(), page, req.Query("expand"));
  if (forRequest != nullptr) prefetchExpanded(page, *forRequest);
  const std::string fields = req.Query("fields");
  boost::json::array items;
  items.reserve(page.size());
  for (db::Record& rec : page) {
    scrubExpands(rec, claims, forRequest);
    boost::json::object item = db::ToJSON(rec.PublicExport());
    selectRecordFields(item, fields);
    items.push_back(std::move(item));
  }
  const int64_t pages = admitted / paging.perPage + (admitted % paging.perPage != 0 ? 1 : 0);
  return e.JSON(200, nativeListBody(paging.page, paging.perPage, admitted, pages, std::move(items)),
                {.apply_fields = false});
}

}  // namespace slot::localapi
