/*
 * Turns the text of page queries into a bounded slice of a list plus the meta describing it.
 * pagingNumber never fails but yields 0 or a clamped bound, and pageSlice replaces out-of-range
 * input before dividing by the page size.
 */
#include "localapi/paging.h"

#include <algorithm>
#include <limits>

namespace slot::localapi {

boost::json::object ToJSON(const ListMeta& m) {
  return boost::json::object{{"page", m.page},   {"per_page", m.per_page},       {"count", m.count},
                             {"total", m.total}, {"total_pages", m.total_pages}, {"has_more", m.has_more}};
}

int64_t pagingNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : text) {
    // Still checked after an overflow, so a long run of digits ending in a letter gives 0, not the
    // bound.
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (!overflow && v > (limit - digit) / 10) overflow = true;
    if (!overflow) v = v * 10 + digit;
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // Negating while unsigned lets 2^63 become the int64 minimum without signed overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

PageSlice pageSlice(int64_t page, int64_t perPage, int64_t total) {
  if (perPage <= 0) perPage = kDefaultPerPage;
  if (perPage > kMaxPerPage) perPage = kMaxPerPage;
  if (page <= 0) page = 1;
  if (total < 0) total = 0;
  PageSlice s;
  // (page-1)*perPage can overflow for huge pages; compare by division first, so a page past the
  // end lands at `total` without ever computing the product.
  const int64_t before = page - 1;
  // Page 3 of 120 records at 50 each: before is 2, start 100, end 120, count 20, total_pages 3.
  s.start = before > total / perPage ? total : std::min(before * perPage, total);
  s.end = s.start + std::min(perPage, total - s.start);
  s.meta.page = page;
  s.meta.per_page = perPage;
  s.meta.count = s.end - s.start;
  s.meta.total = total;
  s.meta.total_pages = total / perPage + (total % perPage != 0 ? 1 : 0);
  s.meta.has_more = s.end < total;
  return s;
}

}  // namespace slot::localapi
