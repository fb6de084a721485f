/*
 * Drives paginate through in-process requests built from a raw query string. A table checks both
 * parts of the result, the slice of records and the page metadata, against missing, malformed,
 * oversized and repeated parameters. A second test follows the metadata through ok into the JSON
 * envelope.
 */
#include "localapi/paging.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "localapi/envelope.h"
#include "localapi/frame_test_util.h"

namespace slot::localapi {
namespace {

TEST(Paginate, Table) {
  struct Case {
    std::string query;
    int64_t total;
    // In order: page, per_page, count, total, total_pages, has_more. Page 3 of 120 records at 50
    // has a count of 20 and no more after it.
    ListMeta want;
    int64_t first;  // first record of the page, -1 when empty
  };
  // Zero, negative or malformed numbers fall back to page 1 and 50 per page, and per_page is
  // capped at 200. A page past the end keeps its number and is empty. The product
  // 4611686018427387904 * 200 wraps to 0 in 64 bits, which would look like a page with more after
  // it.
  const Case cases[] = {
      {"page=0&per_page=0", 120, {1, 50, 50, 120, 3, true}, 0},
      {"", 120, {1, 50, 50, 120, 3, true}, 0},
      {"per_page=500", 120, {1, 200, 120, 120, 1, false}, 0},
      {"per_page=abc", 120, {1, 50, 50, 120, 3, true}, 0},
      {"per_page=99999999999999999999", 120, {1, 200, 120, 120, 1, false}, 0},
      {"per_page=-99999999999999999999", 120, {1, 50, 50, 120, 3, true}, 0},
      {"page=2&per_page=50", 120, {2, 50, 50, 120, 3, true}, 50},
      {"page=3&per_page=50", 120, {3, 50, 20, 120, 3, false}, 100},
      {"page=4&per_page=50", 120, {4, 50, 0, 120, 3, false}, -1},
      {"page=4611686018427387904&per_page=200", 120, {4611686018427387904, 200, 0, 120, 1, false}, -1},
      {"page=9223372036854775807&per_page=200", 120, {INT64_MAX, 200, 0, 120, 1, false}, -1},
      {"page=9223372036854775808", 120, {INT64_MAX, 50, 0, 120, 3, false}, -1},
      {"page=-3&per_page=10", 120, {1, 10, 10, 120, 12, true}, 0},
      {"page=%2B2&per_page=10", 120, {2, 10, 10, 120, 12, true}, 10},
      {"page=2x", 120, {1, 50, 50, 120, 3, true}, 0},
      {"page=2&page=3&per_page=10", 120, {2, 10, 10, 120, 12, true}, 10},
      {"page=2&per_page=10", 0, {2, 10, 0, 0, 0, false}, -1},
      {"per_page=7", 7, {1, 7, 7, 7, 1, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<int64_t> records;
    for (int64_t i = 0; i < c.total; ++i) records.push_back(i);
    std::pair<std::vector<int64_t>, ListMeta> got;
    testing::Serve(
        [&](kiln::http::RequestEvent& e) {
          got = paginate(e, records);
          return e.NoContent();
        },
        c.query);
    EXPECT_EQ(got.second, c.want);
    EXPECT_EQ(static_cast<int64_t>(got.first.size()), c.want.count);
    // The count check above does not stop the test, so front() needs its own guard.
    if (c.first >= 0 && !got.first.empty()) {
      EXPECT_EQ(got.first.front(), c.first);
    }
  }
}

TEST(Paginate, MetaInTheEnvelope) {
  auto rep = testing::Serve(
      [](kiln::http::RequestEvent& e) {
        auto [page, meta] = paginate(e, std::vector<int>{1, 2, 3});
        boost::json::array data(page.begin(), page.end());
        return ok(e, data, meta);
      },
      "page=2&per_page=2");
  EXPECT_EQ(rep.status, 200);
  const boost::json::value doc = rep.JSON();
  const auto& o = doc.as_object();
  EXPECT_EQ(boost::json::serialize(o.at("data")), "[3]");
  EXPECT_EQ(boost::json::serialize(o.at("meta")),
            R"({"count":1,"has_more":false,"page":2,"per_page":2,"total":3,"total_pages":2})");
}

}  // namespace
}  // namespace slot::localapi
