/*
 * Answers read requests for dictionaries, their values and a caller's role codes in a hotel, all
 * from the local mirror. Each handler checks that a mirror exists, authenticates the caller, then
 * opens a RequestMirror and builds a RequestReadAuthorizer on it, so lookups and access decisions
 * read the same source. Lists filter by visibility before they count and page. The value list
 * works in two passes: it decides on a few scanned fields, then reads whole records for the
 * requested page only. The DTO builders turn stored records into reply objects and are shared by
 * the list and single-item handlers.
 */
#include "localapi/dictionaries.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "kiln/core/parse.h"
#include "localapi/api.h"
#include "localapi/codes.h"
#include "localapi/envelope.h"
#include "localapi/hotels.h"
#include "localapi/locale.h"
#include "localapi/mirror.h"
#include "localapi/paging.h"
#include "localapi/permissions.h"
#include "localapi/readable_stream.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kTableDictionaries = "qeva_dictionaries";
constexpr std::string_view kTableDictionaryValues = "qeva_dictionary_values";

// A query value trimmed and folded for comparison with folded record texts.
std::string foldedParam(const kiln::http::Request& req, std::string_view name) {
  // A parameter of blanks only becomes empty after trimming, which the handlers treat as no
  // filter.
  return searchFold(kiln::TrimSpace(req.Query(name)));
}

// The printed form of a list of field values, "[a b c]"; a missing field prints "<nil>".
std::string printedList(std::initializer_list<std::string> parts) {
  // {"a", "b"} gives "[a b]". Searches run over this one joined string, not field by field, so
  // changing the separator or the order of parts changes what a query can match.
  std::string out = "[";
  bool first = true;
  for (const std::string& p : parts) {
    if (!first) out += ' ';
    first = false;
    out += p;
  }
  out += ']';
  return out;
}

// Deletion is soft: any non-empty timestamp text marks the value as deleted, whatever the time it
// holds.
bool deletedValue(const RecordMap& value) { return !valueString(value, "dictionary_values_deleted_at").empty(); }

// The dictionary of the path, when the caller may see it.
std::optional<RecordMap> visibleDictionary(const MirrorReader& mirror, RequestReadAuthorizer& authz,
                                           std::string_view id) {
  // A failed read and a dictionary the caller may not see give the same empty result, so handlers
  // cannot reveal that a hidden one exists.
  auto dict = mirror.Get(kTableDictionaries, id);
  if (!dict.ok() || !authz.dictionaryVisible(&*dict)) return std::nullopt;
  return std::move(*dict);
}

// Casting a double outside the int64 range is undefined behaviour, so NaN and both ends are dealt
// with before the cast. 2.9 gives 2, -2.9 gives -2 and 1e300 gives the int64 maximum.
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it (or below -2^63) saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself fits in an int64 and can go through the cast.
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

// The result is only used for ordering. Values whose `sort` is missing or is no number share key 0
// and are then ordered by id in DictionaryValueList.
int64_t dictionaryValueSortKey(const Value* sort) {
  if (sort == nullptr) return 0;
  switch (sort->kind()) {
    case Value::Kind::kInt:
      return *sort->As<int64_t>();
    case Value::Kind::kDouble:
      return saturate(*sort->As<double>());
    case Value::Kind::kJson: {
      const json::value& j = *sort->As<json::value>();
      if (j.is_int64()) return j.get_int64();
      // Goes through double so that 2^63 and above end at the int64 maximum; a direct cast would
      // turn them negative and sort them first.
      if (j.is_uint64()) return saturate(static_cast<double>(j.get_uint64()));
      if (j.is_double()) return saturate(j.get_double());
      return 0;
    }
    default:
      return 0;
  }
}

json::object localDictionaryDTO(RequestReadAuthorizer& authz, const RecordMap& dictionary) {
  const std::string appID = valueString(dictionary, "dictionaries_app");
  // The dictionary row holds only the app's id; code and name come from the app catalog record,
  // looked up through the authorizer.
  const RecordMap* app = authz.get(kTableAppCatalog, appID);
  json::object out;
  out["id"] = storedJSON(dictionary, "id");
  out["code"] = storedJSON(dictionary, "dictionaries_code");
  out["name"] = storedJSON(dictionary, "dictionaries_name");
  out["category"] = storedJSON(dictionary, "dictionaries_category");
  out["scope"] = storedJSON(dictionary, "dictionaries_scope");
  out["app_id"] = appID;
  out["app_code"] = valueString(app, "catalog_code");
  out["app_name"] = valueString(app, "catalog_name");
  out["ver"] = storedJSON(dictionary, "dictionaries_ver");
  out["sync_ver"] = storedJSON(dictionary, "dictionaries_sync_ver");
  out["created"] = storedJSON(dictionary, "created");
  out["updated"] = storedJSON(dictionary, "updated");
  return out;
}

// `term` may be null. The three stored texts are returned as they are, and `resolved` adds the
// text chosen for the request's locale and whether a fallback was needed.
json::object localDictionaryValueDTOWithTerm(const kiln::http::RequestEvent& e, const RecordMap& value,
                                             const RecordMap* term) {
  const std::string zhCN = valueString(term, "terms_zh_cn");
  const std::string enUS = valueString(term, "terms_en_us");
  const std::string zhTW = valueString(term, "terms_zh_tw");
  const LocalizedText resolved = resolveLocaleValues(requestLocale(&e.Request()), zhCN, enUS, zhTW);
  json::object out;
  out["id"] = storedJSON(value, "id");
  out["dictionary_id"] = storedJSON(value, "dictionary_values_dictionary");
  out["value"] = storedJSON(value, "dictionary_values_value");
  out["name_term_id"] = storedJSON(value, "dictionary_values_name_term");
  out["icon_type"] = storedJSON(value, "dictionary_values_icon_type");
  out["icon_name"] = storedJSON(value, "dictionary_values_icon_name");
  out["icon_resource"] = storedJSON(value, "dictionary_values_icon_resource");
  out["zh_cn"] = zhCN;
  out["en_us"] = enUS;
  out["zh_tw"] = zhTW;
  out["sort"] = storedJSON(value, "dictionary_values_sort");
  // Reduced to a plain boolean, unlike the neighbouring fields, which keep their stored JSON form.
  out["enabled"] = truth(fieldOf(value, "dictionary_values_enabled"));
  out["ver"] = storedJSON(value, "dictionary_values_ver");
  out["sync_ver"] = storedJSON(value, "dictionary_values_sync_ver");
  // Null here tells a client that no term record was found, which empty texts alone would not
  // show.
  out["term_version"] = term == nullptr ? json::value(nullptr) : storedJSON(*term, "terms_ver");
  out["resolved"] = json::object{{"text", resolved.text},
                                 {"requested_locale", resolved.requested},
                                 {"resolved_locale", resolved.resolved},
                                 {"fallback_used", resolved.fallbackUsed}};
  out["created"] = storedJSON(value, "created");
  out["updated"] = storedJSON(value, "updated");
  return out;
}

json::object localDictionaryValueDTO(const kiln::http::RequestEvent& e, const MirrorReader& mirror,
                                     const RecordMap& value) {
  // One term read per call, which suits a single value; the list fetches its terms in one GetMany
  // and calls the WithTerm form directly.
  auto term = mirror.Get(kTableTerms, printed(value, "dictionary_values_name_term"));
  return localDictionaryValueDTOWithTerm(e, value, term.ok() ? &*term : nullptr);
}

// Reads the whole table, keeps the dictionaries that pass visibility and every given filter,
// orders them by folded code and then cuts the page.
kiln::Error API::DictionaryList(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  if (!mirror->ExistingState(kTableDictionaries).ok()) {
    return fail(e, kDictionariesNotSynced);
  }
  auto dicts = mirror->ListFiltered(kTableDictionaries, "", "+id", {});
  if (!dicts.ok()) return fail(e, kQueryFailed, dicts.error().Text());
  const kiln::http::Request& req = e.Request();
  const std::string q = foldedParam(req, "q"), code = foldedParam(req, "code"),
                    category = foldedParam(req, "category"), scope = foldedParam(req, "scope");
  // Trimmed but not folded: app ids are compared exactly, while the other filters ignore what
  // searchFold evens out.
  const std::string appID(kiln::TrimSpace(req.Query("app_id")));

  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  struct Listed {
    std::string code;  // folded, the sort key
    json::object dto;
  };
  std::vector<Listed> listed;
  for (const RecordMap& d : *dicts) {
    // Comes before the filters and the paging, so hidden dictionaries are never part of the paged
    // list.
    if (!authz.dictionaryVisible(&d)) continue;
    if (!code.empty() && searchFold(valueString(d, "dictionaries_code")) != code) continue;
    if (!category.empty() && searchFold(valueString(d, "dictionaries_category")) != category) continue;
    if (!scope.empty() && searchFold(valueString(d, "dictionaries_scope")) != scope) continue;
    if (!appID.empty() && valueString(d, "dictionaries_app") != appID) continue;
    // Unlike the equality filters above, `q` matches any part of the joined text: code "bed", name
    // "Bed type" and category "room" are searched as "[bed Bed type room]" after folding.
    if (!q.empty()) {
      const std::string text = printedList({printed(d, "dictionaries_code"), printed(d, "dictionaries_name"),
                                            printed(d, "dictionaries_category")});
      if (searchFold(text).find(q) == std::string::npos) continue;
    }
    listed.push_back({searchFold(valueString(d, "dictionaries_code")), localDictionaryDTO(authz, d)});
  }
  // Orders indexes, not the objects themselves. Rows were read in id order and only the folded
  // code is compared, so equal codes rely on a stable ordering to stay sorted by id.
  const std::vector<size_t> order =
      stableOrder(listed.size(), [&](size_t a, size_t b) { return listed[a].code < listed[b].code; });
  std::vector<json::object> sorted;
  sorted.reserve(listed.size());
  // Each index occurs once in `order`, so each object is moved out once; `listed` is not used
  // afterwards.
  for (size_t i : order) sorted.push_back(std::move(listed[i].dto));
  auto [page, meta] = paginate(e, std::move(sorted));
  return ok(e, json::array(page.begin(), page.end()), meta);
}

kiln::Error API::DictionaryGet(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  auto dict = visibleDictionary(*mirror, authz, e.PathValue("id"));
  if (!dict) return fail(e, kDictionaryNotFound);
  return ok(e, localDictionaryDTO(authz, *dict));
}

// Works on light rows until the page is known: scan the dictionary's values, fetch their terms,
// filter, sort and slice, and only then read the full records of that page.
kiln::Error API::DictionaryValueList(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  auto dict = visibleDictionary(*mirror, authz, e.PathValue("id"));
  if (!dict) return fail(e, kDictionaryNotFound);
  // Checked after visibility, so a caller who may not see the dictionary gets not-found and not a
  // hint about the sync state.
  if (!mirror->ExistingState(kTableDictionaryValues).ok()) {
    return fail(e, kDictionaryValuesNotSynced);
  }
  // Per value in id order, only the fields the list is decided on; the page's values are read
  // whole by id at the end, in the request's snapshot, as the list read them.
  struct Row {
    std::string id;
    std::string term;   // printed
    std::string value;  // printed, kept only for a search
    int64_t sort = 0;
    bool deleted = false;
    bool on = false;
  };
  std::vector<Row> rows;
  const std::string q = foldedParam(e.Request(), "q");
  // The scan callback reads these by position, v[0] to v[5]; a change of order here must be
  // repeated there.
  const std::vector<std::string> fields{"id",
                                        "dictionary_values_deleted_at",
                                        "dictionary_values_enabled",
                                        "dictionary_values_name_term",
                                        "dictionary_values_sort",
                                        "dictionary_values_value"};
  kiln::Error err = mirror->ScanFields(
      e.Ctx(), kTableDictionaryValues, "dictionary_values_dictionary={:dictionary}",
      {{"dictionary", kiln::db::SqlValue(printed(*dict, "id"))}}, "+id", fields,
      [&](const std::vector<const Value*>& v) -> kiln::Error {
        Row& r = rows.emplace_back();
        r.id = printed(v[0]);
        r.deleted = !valueString(v[1]).empty();
        r.on = truth(v[2]);
        r.term = printed(v[3]);
        r.sort = dictionaryValueSortKey(v[4]);
        if (!q.empty()) r.value = printed(v[5]);
        return {};
      });
  if (err) return fail(e, kQueryFailed, err.Text());
  std::vector<std::string> termIDs;
  // Terms are needed for every value that is not deleted, since a search looks at term texts
  // before the page is known.
  for (const Row& r : rows) {
    if (!r.deleted) termIDs.push_back(r.term);
  }
  // Read even for no values: an unreadable terms table fails the list either way.
  auto terms = mirror->GetMany(kTableTerms, termIDs);
  if (!terms.ok()) return fail(e, kDictionaryTermsFailed);
  // Returns a pointer into `terms`, or null when the term was not found; it is valid only while
  // `terms` lives unchanged.
  auto termOf = [&](const Row& r) -> const RecordMap* {
    auto it = terms->find(r.term);
    return it == terms->end() ? nullptr : &it->second;
  };

  const kiln::http::Request& req = e.Request();
  // Only a caller with global management of the config module, looking at an app-scoped
  // dictionary, may choose which enabled states to see.
  const bool chooser = authz.canManageGlobal(kModuleConfig) && printed(*dict, "dictionaries_scope") == "app";
  std::string enabled = foldedParam(req, "enabled");
  // With no parameter a chooser gets all values. For everyone else the next line forces "true", so
  // enabled=false from an ordinary caller still lists enabled values only.
  if (enabled.empty()) enabled = chooser ? "all" : "true";
  if (!chooser && enabled != "true") enabled = "true";

  std::vector<const Row*> listed;
  for (const Row& r : rows) {
    if (r.deleted) continue;
    // Only "true" and "false" filter; any other text from a chooser, "all" included, lets both
    // states through.
    if ((enabled == "true" && !r.on) || (enabled == "false" && r.on)) continue;
    if (!q.empty()) {
      // The term texts as the value's object holds them.
      const RecordMap* term = termOf(r);
      const std::string text =
          printedList({r.value, valueString(term, "terms_zh_cn"), valueString(term, "terms_en_us"),
                       valueString(term, "terms_zh_tw")});
      if (searchFold(text).find(q) == std::string::npos) continue;
    }
    // Pointers into `rows` stay valid because nothing is added to it after the scan.
    listed.push_back(&r);
  }
  // Ids break ties so that values with equal sort keys keep the same place from one page request
  // to the next. They compare as text: "10" comes before "9".
  const std::vector<size_t> order = stableOrder(listed.size(), [&](size_t a, size_t b) {
    if (listed[a]->sort != listed[b]->sort) return listed[a]->sort < listed[b]->sort;
    return listed[a]->id < listed[b]->id;
  });
  // The count is taken after filtering, so page numbers and the meta refer to what this caller can
  // list.
  const PageSlice s = pageSlice(pagingNumber(req.Query("page")), pagingNumber(req.Query("per_page")),
                                static_cast<int64_t>(listed.size()));
  std::vector<const Row*> pageRows;
  std::vector<std::string> pageIDs;
  for (int64_t i = s.start; i < s.end; ++i) {
    // `order` maps a sorted position to an index in `listed`; the slice is half-open, so position
    // s.end is not included.
    pageRows.push_back(listed[order[static_cast<size_t>(i)]]);
    pageIDs.push_back(pageRows.back()->id);
  }
  // The loop below pairs values[i] with pageRows[i], so the records must come back in the order of
  // pageIDs, one per id.
  auto values = pageRecordsByID(*mirror, kTableDictionaryValues, pageIDs);
  if (!values.ok()) return fail(e, kQueryFailed, values.error().Text());
  json::array page;
  page.reserve(pageRows.size());
  for (size_t i = 0; i < pageRows.size(); ++i) {
    page.push_back(localDictionaryValueDTOWithTerm(e, (*values)[i], termOf(*pageRows[i])));
  }
  return ok(e, std::move(page), s.meta);
}

// A value is reachable only through a dictionary the caller may see. The enabled flag is not
// tested here, so a disabled value can be fetched by id although the ordinary list leaves it out.
kiln::Error API::DictionaryValueGet(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  auto value = mirror->Get(kTableDictionaryValues, e.PathValue("id"));
  if (!value.ok()) return fail(e, kDictionaryValueMissing);
  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  auto dict = mirror->Get(kTableDictionaries, printed(*value, "dictionary_values_dictionary"));
  // dict.ok() must be tested first: the visibility check dereferences the result. An unreadable
  // dictionary, a deleted value and a hidden dictionary share one reply.
  if (!dict.ok() || deletedValue(*value) || !authz.dictionaryVisible(&*dict)) {
    return fail(e, kDictionaryValueHidden);
  }
  return ok(e, localDictionaryValueDTO(e, *mirror, *value));
}

kiln::Error API::HotelUserRoles(kiln::http::RequestEvent& e) {
  // Role codes change with the caller's bindings: no reply of this route may be kept, refusals
  // included.
  (void)e.Response().Header().Set("Cache-Control", "no-store");
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  const std::string hotelID = e.PathValue("hotel");
  const RecordMap* hotel = authz.get(kTableHotels, hotelID);
  // An unknown, archived or unreadable hotel gives the same refusal, so the reply does not tell
  // which it was. The null test must come first, as the other two dereference the record.
  if (hotel == nullptr || storeArchived(*hotel) || !authz.canRead(kTableHotels, kModuleProject, *hotel)) {
    return fail(e, kHotelAccessDenied);
  }
  json::array codes;
  for (std::string& code : authz.hotelRoleCodes(hotelID)) codes.emplace_back(code);
  // The user id is the authenticated subject; a caller cannot ask for another user's roles through
  // this route.
  return ok(e, json::object{{"hotel_id", hotelID}, {"user_id", c->Subject}, {"role_codes", std::move(codes)}});
}

}  // namespace slot::localapi
