#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/http/event.h"

namespace slot::localapi {

inline constexpr int64_t kDefaultPerPage = 50;
inline constexpr int64_t kMaxPerPage = 200;

// The `meta` of a paged list.
struct ListMeta {
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t count = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
  bool has_more = false;

  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};
boost::json::object ToJSON(const ListMeta& m);

// A query value read as a decimal int64: missing or unreadable is 0, beyond the range the nearest
// bound.
int64_t pagingNumber(std::string_view text);

// The slice [start, end) of a list of `total` records for the page asked for. `page` below 1 is 1;
// `perPage` below 1 is 50 and above 200 is 200. A page past the end, however large, gives an empty
// slice at `total`; the meta echoes the page asked for.
struct PageSlice {
  int64_t start = 0;
  int64_t end = 0;
  ListMeta meta;
};
PageSlice pageSlice(int64_t page, int64_t perPage, int64_t total);

// The page of `records` named by the request's first `page` and `per_page` query values.
template <class T>
std::pair<std::vector<T>, ListMeta> paginate(const kiln::http::RequestEvent& e, std::vector<T> records) {
  const PageSlice s = pageSlice(pagingNumber(e.Request().Query("page")), pagingNumber(e.Request().Query("per_page")),
                                static_cast<int64_t>(records.size()));
  std::vector<T> out;
  out.reserve(static_cast<size_t>(s.end - s.start));
  for (int64_t i = s.start; i < s.end; ++i) out.push_back(std::move(records[static_cast<size_t>(i)]));
  return {std::move(out), s.meta};
}

}  // namespace slot::localapi
