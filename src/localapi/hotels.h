#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/record.h"
#include "kiln/http/event.h"
#include "localapi/authorizer.h"
#include "localapi/mirror.h"
#include "localapi/paging.h"
#include "localapi/terms.h"

namespace slot::localapi {

// Lower-cases a search text by the Unicode simple lower-case mapping ("İ" becomes "i", Chinese is
// unchanged); bytes that are not UTF-8 are kept as they are.
std::string searchFold(std::string_view text);
// Appends searchFold(text) to `out`.
void appendSearchFold(std::string& out, std::string_view text);

// Hotel code order: numeric when both codes are decimal integers that differ, else by id when the
// codes are equal, else byte order of the codes. True when a goes before b.
bool hotelCodeBefore(const RecordMap& a, const RecordMap& b);

// The hotels a user may pick, with their groups and the user's levels, localized. Reads the
// hotels and groups once per call.
class HotelDirectory {
 public:
  explicit HotelDirectory(const MirrorReader& mirror, const kiln::Clock& clock = kiln::SystemClock())
      : mirror_(mirror), clock_(clock) {}

  // The page of readable hotels named by the request's `q`, `page`, `per_page` and locale, in
  // hotel code order. Fails only when the hotels or groups cannot be read.
  kiln::Result<std::pair<boost::json::array, ListMeta>> authorizedHotelPage(const kiln::http::RequestEvent& e,
                                                                           std::string_view userID,
                                                                           std::string_view appCode) const;

  // The first readable hotel in code order, or null. The resolver is used as it is (not primed).
  boost::json::value initialAuthorizedHotelDTO(std::string_view userID, const TermResolver& resolver,
                                               std::string_view appCode) const;

 private:
  struct Candidates {
    RequestReadAuthorizer::Records hotels;
    std::vector<const RecordMap*> readable;  // id order
  };
  Candidates readable(RequestReadAuthorizer& authz, std::vector<RecordMap> hotels,
                      std::vector<RecordMap> groups) const;

  const MirrorReader& mirror_;
  const kiln::Clock& clock_;
};

// {id, code, name, name_term_id, path} of a group; the path names the chain from the top group
// down to this one.
boost::json::object hotelGroupDTO(const RecordMap& group, RequestReadAuthorizer& authz, const TermResolver& resolver);

// The hotel object of the directory.
boost::json::object hotelDTO(const RecordMap& hotel, RequestReadAuthorizer& authz, const TermResolver& resolver);

// The record printed as one text for free-text search: "map[k:v k:v]" with sorted field names.
std::string recordSearchText(const RecordMap& record);
// Appends recordSearchText(record) to `out`.
void appendRecordSearchText(std::string& out, const RecordMap& record);
// Appends searchFold(recordSearchText(record)) to `out` without the unfolded text in between;
// `scratch` is a buffer for the unfolded text.
void appendRecordSearchFold(std::string& out, const RecordMap& record, std::string& scratch);

// Searches the folded search text of one record after another (searchFold(recordSearchText(r))
// holds the search), reusing its buffers and what stays the same from record to record: the
// search's shift table and, for stored records, the " name:" pieces of their collection.
class RecordSearch {
 public:
  // `search` is folded already and not empty.
  explicit RecordSearch(std::string search);
  RecordSearch(const RecordSearch&) = delete;
  RecordSearch& operator=(const RecordSearch&) = delete;

  bool In(const RecordMap& record);
  // The same for the public export of a stored record, without building the export; nullopt when
  // only the built export gives the text (kiln::db::Record::ForEachExported).
  std::optional<bool> In(const kiln::db::Record& record);
  // The same for the stored record of `c` in the current row of a scan (columns as
  // kiln::db::RowTest gets them), read in place: only fields that do not store plain text are
  // decoded. nullopt as above; a field that fails to decode is an error.
  kiln::Result<std::optional<bool>> InRow(const kiln::db::CollectionPtr& c, const kiln::db::RowView& row,
                                          const std::vector<size_t>& columns);

 private:
  bool foldedHolds();
  // Appends the piece before entry `at` of an export of `c` (named `name`) to raw_.
  void appendPiece(const kiln::db::CollectionPtr& c, size_t at, std::string_view name);
  // Closes raw_ after `entries` entries, folds it and searches it.
  bool rawHolds(size_t entries);

  std::string search_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  std::string raw_;
  std::string folded_;
  // "map[name:" and then " name:" for each entry of the export of pieceOf_'s records, in order.
  kiln::db::CollectionPtr pieceOf_;
  std::vector<std::string> pieces_;
  // Decodes the fields of scanned rows that do not print as stored.
  std::optional<kiln::db::Record> rowRecord_;
  std::string text_;
};

// The records of a mirrored table that the caller may read, in their order: not archived,
// matching the request's `q` anywhere in the printed record (field names included), and passing
// the read rules under `module` (empty: the table's own module). The records seed the
// authorizer, so the table's other records are not visible to the checks.
std::vector<RecordMap> filterAuthorized(const MirrorReader& mirror, std::string_view table, std::string_view module,
                                        std::vector<RecordMap> records, const kiln::http::Request& req,
                                        std::string_view userID, std::string_view appCode,
                                        const kiln::Clock& clock = kiln::SystemClock());
// The same with the search text given directly (trimmed and lower-cased here).
std::vector<RecordMap> filterAuthorizedRecords(const MirrorReader& mirror, std::string_view table,
                                               std::string_view module, std::vector<RecordMap> records,
                                               std::string_view search, std::string_view userID,
                                               std::string_view appCode,
                                               const kiln::Clock& clock = kiln::SystemClock());

}  // namespace slot::localapi
