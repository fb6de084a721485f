#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/sql_value.h"
#include "localapi/authorizer.h"
#include "localapi/mirror.h"
#include "localapi/paging.h"

namespace slot::localapi {

// Records are checked in chunks of at most this many: the authorizer's cache of the scanned table
// holds one chunk, and the places the chunk needs are read in batches.
inline constexpr size_t kReadableChunk = 500;

// What one stream of readable records reads and keeps.
struct ReadableQuery {
  std::string table;
  // The candidates: a filter expression with "{:name}" parameters (empty: every record), read in
  // ascending id order; or, when `ids` is set, the records with these ids, in ascending id order.
  std::string filter;
  kiln::db::Params params;
  std::optional<std::vector<std::string>> ids;
  // The caller's own test, asked first; empty keeps every candidate.
  std::function<bool(const RecordMap&)> keep;
  // Search text, already trimmed and folded (searchFold); empty searches nothing. Matched against
  // the printed public export, field names included.
  std::string search;
  // The permission module for the read rules; empty: the table's own.
  std::string module;
};

// Streams the candidates of `q` that the caller may read, in ascending id order, to `visit`:
// kept by the caller's test, not archived, matching the search, and allowed by the authorizer.
// The record handed to `visit` is valid only during the call. Stops at the first error: the
// candidate read (the request's cancellation included) or visit's own.
kiln::Error streamReadable(const kiln::Context& ctx, const MirrorReader& mirror, RequestReadAuthorizer& authz,
                           const ReadableQuery& q, const std::function<kiln::Error(const RecordMap&)>& visit);

// The records with these ids, whole, in the order of the ids. The ids were found readable in the
// same mirror; one missing fails the read: within one request's snapshot it cannot go, so only a
// mirror without one could have lost it meanwhile.
kiln::Result<std::vector<RecordMap>> pageRecordsByID(const MirrorReader& mirror, std::string_view table,
                                                     const std::vector<std::string>& ids);

// One page of the readable records of `q` in ascending id order, and how many there are: the
// records streamReadable hands over at positions n (from 0) with n / perPage == page - 1, for
// page and perPage of at least 1.
struct ReadablePage {
  std::vector<RecordMap> records;
  int64_t total = 0;
};
// Where the table's read rule reads a few fields and the query has no test of the caller's and
// no search, only those fields (and those `archived` reads) are scanned, and the page's records
// are read by id at the end through the same mirror (one request's mirror reads one snapshot).
kiln::Result<ReadablePage> readablePage(const kiln::Context& ctx, const MirrorReader& mirror,
                                        RequestReadAuthorizer& authz, const ReadableQuery& q, int64_t page,
                                        int64_t perPage);

// The page of readable records sorted by a sort list, with its meta, as the materializing form
// (every candidate listed, filterAuthorized, sortRawBySpec, paginate) gives them, while holding
// only the sort keys, position and id of each readable record; the page's records are read by id
// at the end.
kiln::Result<std::pair<std::vector<RecordMap>, ListMeta>> sortedReadablePage(const kiln::Context& ctx,
                                                                            const MirrorReader& mirror,
                                                                            RequestReadAuthorizer& authz,
                                                                            const ReadableQuery& q,
                                                                            std::string_view sort, int64_t page,
                                                                            int64_t perPage);

}  // namespace slot::localapi
