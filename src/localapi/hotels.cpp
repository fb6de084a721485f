/*
 * Builds the localized list of hotels a user may read, and supplies the record text search and
 * read filter that work on any mirrored table. A listing loads hotels and groups, seeds an
 * authorizer made for that call, keeps the readable hotels as pointers into one shared record
 * list, then searches, sorts, pages and turns the page into JSON. Text search prints a record as
 * one string, folds it and looks for an already folded term. RecordSearch does this for many
 * records in turn through shared buffers, so one instance handles one record at a time.
 */
#include "localapi/hotels.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>

#include "kiln/core/parse.h"
#include "kiln/core/unicase.h"
#include "kiln/db/value.h"
#include "kiln/http/request.h"
#include "localapi/locale.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

// Stable merge sort that hands back every element exactly once even when `before` is not a
// consistent order (hotel codes mix numeric and text comparison).
template <class T, class Before>
void stableSortAny(std::vector<T>& v, Before before) {
  // The order is worked out on indices while every element is still in place, so the comparison
  // never sees a moved-from value. As each index comes back once, each element is moved exactly
  // once below.
  const std::vector<size_t> order = stableOrder(v.size(), [&](size_t a, size_t b) { return before(v[a], v[b]); });
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (size_t i : order) sorted.push_back(std::move(v[i]));
  v.swap(sorted);
}

std::string queryText(const kiln::http::Request& req) { return searchFold(kiln::TrimSpace(req.Query("q"))); }

std::string hotelName(const RecordMap& hotel, const TermResolver& resolver) {
  return resolver.localizedValue(kTableHotels, hotel, "hotels_name_term", printed(hotel, "hotels_name"));
}

}  // namespace

std::string searchFold(std::string_view text) { return kiln::LowerUTF8(text); }

void appendSearchFold(std::string& out, std::string_view text) { kiln::AppendLowerUTF8(out, text); }

// Mixing the two comparisons can form a cycle: "9" goes before "10" as a number, "10" before "1a"
// as text, and "1a" before "9" as text. Sorting with std::sort would be undefined on such codes,
// so callers use stableSortAny.
bool hotelCodeBefore(const RecordMap& a, const RecordMap& b) {
  const std::string ca = printed(a, "hotels_code"), cb = printed(b, "hotels_code");
  auto na = kiln::ParseInt(ca), nb = kiln::ParseInt(cb);
  // Different spellings of the same number fall through to the byte order below, so they still get
  // a definite order.
  if (na.ok() && nb.ok() && *na != *nb) return *na < *nb;
  if (ca == cb) return printed(a, "id") < printed(b, "id");
  return ca < cb;
}

HotelDirectory::Candidates HotelDirectory::readable(RequestReadAuthorizer& authz, std::vector<RecordMap> hotels,
                                                    std::vector<RecordMap> groups) const {
  Candidates out;
  // The readable pointers point into this vector, so it is put in its final place before any is
  // taken and must stay alive as long as they are used. The authorizer shares it instead of
  // getting a copy.
  out.hotels = std::make_shared<const std::vector<RecordMap>>(std::move(hotels));
  authz.prime(kTableHotels, out.hotels);
  authz.prime(kTableHotelGroups, std::move(groups));
  for (const RecordMap& h : *out.hotels) {
    if (archived(h) || !authz.canRead(kTableHotels, kModuleProject, h)) continue;
    // A hotel outside any live group is never offered.
    const RecordMap* g = authz.get(kTableHotelGroups, printed(h, "hotels_group"));
    if (g == nullptr || archived(*g)) continue;
    out.readable.push_back(&h);
  }
  return out;
}

kiln::Result<std::pair<json::array, ListMeta>> HotelDirectory::authorizedHotelPage(const kiln::http::RequestEvent& e,
                                                                                  std::string_view userID,
                                                                                  std::string_view appCode) const {
  auto hotels = mirror_.ListFiltered(kTableHotels, "", "+id", {});
  if (!hotels.ok()) return hotels.error();
  auto groups = mirror_.ListFiltered(kTableHotelGroups, "", "+id", {});
  if (!groups.ok()) return groups.error();

  RequestReadAuthorizer authz(mirror_, std::string(userID), appCode, clock_);
  Candidates c = readable(authz, std::move(*hotels), std::move(*groups));
  // Only the pointers move out; c.hotels goes on holding the records they point to until the
  // function returns.
  std::vector<const RecordMap*> kept = std::move(c.readable);

  TermResolver resolver(&mirror_, requestLocale(&e.Request()));
  const std::string q = queryText(e.Request());
  if (!q.empty()) {
    // A search has to look at the localized name of every readable hotel, so the terms are loaded
    // for all of them before the loop.
    resolver.prime(kTableHotels, kept);
    std::vector<const RecordMap*> found;
    for (const RecordMap* h : kept) {
      if (searchFold(hotelName(*h, resolver)).find(q) != std::string::npos ||
          searchFold(printed(*h, "hotels_code")).find(q) != std::string::npos) {
        found.push_back(h);
      }
    }
    kept = std::move(found);
  }
  // Sorting comes before paging, since a page is a slice of the whole ordered list.
  stableSortAny(kept, [](const RecordMap* a, const RecordMap* b) { return hotelCodeBefore(*a, *b); });
  auto [page, meta] = paginate(e, std::move(kept));
  // Without a search this is the first term load, and it covers just the hotels that are shown.
  resolver.prime(kTableHotels, page);
  json::array out;
  for (const RecordMap* h : page) out.push_back(hotelDTO(*h, authz, resolver));
  return std::make_pair(std::move(out), meta);
}

json::value HotelDirectory::initialAuthorizedHotelDTO(std::string_view userID, const TermResolver& resolver,
                                                      std::string_view appCode) const {
  auto hotels = mirror_.ListFiltered(kTableHotels, "", "+id", {});
  auto groups = mirror_.ListFiltered(kTableHotelGroups, "", "+id", {});
  RequestReadAuthorizer authz(mirror_, std::string(userID), appCode, clock_);
  // Unlike the page, this call has no way to report an error: a failed read counts as an empty
  // list, and with no hotels the result is null.
  Candidates c = readable(authz, hotels.ok() ? std::move(*hotels) : std::vector<RecordMap>{},
                          groups.ok() ? std::move(*groups) : std::vector<RecordMap>{});
  if (c.readable.empty()) return nullptr;
  // The same full sort as the page's, so that the choice agrees with the first hotel of an
  // unsearched first page even where the codes have no consistent order.
  stableSortAny(c.readable, [](const RecordMap* a, const RecordMap* b) { return hotelCodeBefore(*a, *b); });
  return hotelDTO(*c.readable.front(), authz, resolver);
}

json::object hotelGroupDTO(const RecordMap& group, RequestReadAuthorizer& authz, const TermResolver& resolver) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> visited;
  const RecordMap* cur = &group;
  while (cur != nullptr) {
    const std::string id = printed(*cur, "id");
    // The visited ids stop a loop of parents: if A's parent is B and B's parent is A, starting
    // from A collects A and B and ends when A comes up again. An archived group also ends the
    // climb, leaving out everything above it.
    if (id.empty() || visited.count(id) != 0 || archived(*cur)) break;
    visited.insert(id);
    const std::string name(kiln::TrimSpace(resolver.localizedValue(kTableHotelGroups, *cur, "hotel_groups_name_term",
                                                                   printed(*cur, "hotel_groups_name"))));
    // A group with a blank name is left out of the path, but the climb goes on to its parent.
    if (!name.empty()) names.push_back(name);
    const std::string parent(kiln::TrimSpace(printed(*cur, "hotel_groups_parent")));
    if (parent.empty()) break;
    cur = authz.get(kTableHotelGroups, parent);
  }
  std::string path;
  // The names were gathered from the bottom up, so they are joined in reverse: "Suites", "East",
  // "Asia" gives "Asia/East/Suites".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  json::object out;
  out["code"] = storedJSON(group, "hotel_groups_code");
  out["id"] = storedJSON(group, "id");
  out["name"] = resolver.localizedValue(kTableHotelGroups, group, "hotel_groups_name_term",
                                        printed(group, "hotel_groups_name"));
  out["name_term_id"] = storedJSON(group, "hotel_groups_name_term");
  out["path"] = path;
  return out;
}

json::object hotelDTO(const RecordMap& hotel, RequestReadAuthorizer& authz, const TermResolver& resolver) {
  json::object out;
  out["code"] = storedJSON(hotel, "hotels_code");
  out["english_name"] = storedJSON(hotel, "hotels_en_name");
  const RecordMap* group = authz.get(kTableHotelGroups, printed(hotel, "hotels_group"));
  // The directory offers only hotels with a live group, but this function can also be called for
  // others, so a group that is not found becomes null.
  out["group"] = group == nullptr ? json::value(nullptr) : json::value(hotelGroupDTO(*group, authz, resolver));
  out["id"] = storedJSON(hotel, "id");
  out["name"] = hotelName(hotel, resolver);
  out["name_term_id"] = storedJSON(hotel, "hotels_name_term");
  json::object perms;
  for (const ModuleLevel& l : authz.permissions(printed(hotel, "id"))) perms[l.module] = l.level;
  out["permissions"] = std::move(perms);
  out["traditional_name"] = storedJSON(hotel, "hotels_tw_name");
  for (std::string_view f : {"business_attribute", "sales_contact", "technical_support", "project_type",
                             "project_lifecycle", "service_status"}) {
    const std::string field = "hotels_" + std::string(f);
    // These fields appear only when the record has them; the keys set above are present in every
    // hotel object.
    if (fieldOf(hotel, field) != nullptr) out[f] = storedJSON(hotel, field);
  }
  return out;
}

std::string recordSearchText(const RecordMap& record) {
  std::string out;
  appendRecordSearchText(out, record);
  return out;
}

// Fields id = 7 and name = Ab print as "map[id:7 name:Ab]". A search can therefore match a field
// name, or run across two entries as "7 name" does.
void appendRecordSearchText(std::string& out, const RecordMap& record) {
  out += "map[";
  bool first = true;
  for (const auto& [name, value] : record) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    kiln::db::AppendPrintedForm(out, value);
  }
  out += ']';
}

namespace {

// The folded search text of a record, one entry at a time: the printed text is gathered in a
// scratch buffer and folded in one go when it ends, as long runs fold fastest.
class SearchFolder {
 public:
  // Starting the scratch buffer by assignment drops what the previous record left in it but keeps
  // the buffer for reuse.
  SearchFolder(std::string& out, std::string& scratch) : out_(out), raw_(scratch) { raw_ = "map["; }
  void operator()(std::string_view name, const Value& value) {
    if (!first_) raw_ += ' ';
    first_ = false;
    raw_ += name;
    raw_ += ':';
    kiln::db::AppendPrintedForm(raw_, value);
  }
  // Must be called once, after the last entry: until then nothing has reached the output.
  void end() {
    raw_ += ']';
    appendSearchFold(out_, raw_);
  }

 private:
  std::string& out_;
  std::string& raw_;
  bool first_ = true;
};

}  // namespace

void appendRecordSearchFold(std::string& out, const RecordMap& record, std::string& scratch) {
  SearchFolder fold(out, scratch);
  for (const auto& [name, value] : record) fold(name, value);
  fold.end();
}

// The searcher keeps iterators into search_, so search_ has to be declared before it and must
// never move or change afterwards. This is also why the class cannot be copied.
RecordSearch::RecordSearch(std::string search)
    : search_(std::move(search)), searcher_(search_.cbegin(), search_.cend()) {}

bool RecordSearch::foldedHolds() {
  const auto first = folded_.cbegin();
  const auto last = folded_.cend();
  // The searcher returns the end of the text when it finds nothing.
  return searcher_(first, last).first != last;
}

bool RecordSearch::In(const RecordMap& record) {
  // The fold appends, so the previous record's text has to go first; raw_ is reset by the folder
  // itself.
  folded_.clear();
  appendRecordSearchFold(folded_, record, raw_);
  return foldedHolds();
}

void RecordSearch::appendPiece(const kiln::db::CollectionPtr& c, size_t at, std::string_view name) {
  // A record's export lists the same names in the same order as any other of its collection.
  if (c != pieceOf_) {
    pieceOf_ = c;
    pieces_.clear();
  }
  // Entries arrive in order from 0, so a piece is built the first time any record gets that far
  // and is reused after that. For "id" and then "name" the pieces are "map[id:" and " name:". On
  // reuse the name passed in is not looked at, so the order of a collection's export must not
  // vary.
  if (at == pieces_.size()) {
    pieces_.push_back((at == 0 ? "map[" : " ") + std::string(name) + ':');
  }
  raw_ += pieces_[at];
}

bool RecordSearch::rawHolds(size_t entries) {
  // The opening text normally comes with the first piece. With no entries it is added here, giving
  // "map[]" just as for an empty RecordMap.
  if (entries == 0) raw_ += "map[";
  raw_ += ']';
  // Gathered whole and folded in one go: long runs fold fastest.
  folded_.clear();
  appendSearchFold(folded_, raw_);
  return foldedHolds();
}

std::optional<bool> RecordSearch::In(const kiln::db::Record& record) {
  raw_.clear();
  size_t at = 0;
  const bool exported = record.ForEachExported([&](std::string_view name, const Value& value) {
    appendPiece(record.Collection(), at++, name);
    kiln::db::AppendPrintedForm(raw_, value);
  });
  // raw_ may hold part of a record at this point, which does no harm because each search clears it
  // before use.
  if (!exported) return std::nullopt;
  return rawHolds(at);
}

kiln::Result<std::optional<bool>> RecordSearch::InRow(const kiln::db::CollectionPtr& c, const kiln::db::RowView& row,
                                                      const std::vector<size_t>& columns) {
  // Created for the first collection seen and kept for later rows; the collection of the row is
  // passed again on each call.
  if (!rowRecord_) rowRecord_.emplace(c);
  raw_.clear();
  size_t at = 0;
  auto exported = rowRecord_->ForEachExportedInRow(c, row, columns, text_, [&](std::string_view name, std::string_view text) {
    appendPiece(c, at++, name);
    raw_ += text;
  });
  // The outer result has to be checked before the inner flag is read: the first tells of a failed
  // decode, the second of a row that needs the built export.
  if (!exported.ok()) return exported.error();
  if (!*exported) return std::optional<bool>();
  return std::optional<bool>(rawHolds(at));
}

std::vector<RecordMap> filterAuthorized(const MirrorReader& mirror, std::string_view table, std::string_view module,
                                        std::vector<RecordMap> records, const kiln::http::Request& req,
                                        std::string_view userID, std::string_view appCode, const kiln::Clock& clock) {
  return filterAuthorizedRecords(mirror, table, module, std::move(records), req.Query("q"), userID, appCode, clock);
}

std::vector<RecordMap> filterAuthorizedRecords(const MirrorReader& mirror, std::string_view table,
                                               std::string_view module, std::vector<RecordMap> records,
                                               std::string_view search, std::string_view userID,
                                               std::string_view appCode, const kiln::Clock& clock) {
  const std::string q = searchFold(kiln::TrimSpace(search));
  auto seeded = std::make_shared<std::vector<RecordMap>>(std::move(records));
  // Indices are collected instead of records, because moving a record out during the loop would
  // empty it while the authorizer still shares the list.
  std::vector<size_t> keep;
  {
    RequestReadAuthorizer authz(mirror, std::string(userID), appCode, clock);
    authz.prime(table, seeded);
    authz.prefetchScopes(table, *seeded);
    for (size_t i = 0; i < seeded->size(); ++i) {
      const RecordMap& r = (*seeded)[i];
      if (archived(r)) continue;
      // The text is tested before the permission, so read rules are evaluated only for records
      // that match the search.
      if (!q.empty() && searchFold(recordSearchText(r)).find(q) == std::string::npos) continue;
      if (authz.canRead(table, module, r)) keep.push_back(i);
    }
  }
  // The authorizer is gone, so the seeded records can be handed back without copies.
  std::vector<RecordMap> out;
  out.reserve(keep.size());
  // The indices are ascending and distinct, so the input order is kept and no record is moved
  // twice.
  for (size_t i : keep) out.push_back(std::move((*seeded)[i]));
  return out;
}

}  // namespace slot::localapi
