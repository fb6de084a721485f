/*
 * Checks how a reply gets its request id: a well-formed X-Request-ID header is reused after
 * trimming, and otherwise a new id is drawn. Requests are served in process by a handler that
 * fails, because the failure body carries the id as well as the response header.
 */
#include "localapi/request_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "localapi/envelope.h"
#include "localapi/frame_test_util.h"

namespace slot::localapi {
namespace {

// Accepts exactly 15 characters from a-z and 0-9, the form of a drawn id.
bool drawn(const std::string& id) {
  if (id.size() != 15) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

TEST(RequestID, ReuseOrDraw) {
  struct Case {
    std::string name;
    std::optional<std::string> sent;
    std::string want;  // empty: a drawn id
  };
  // Lengths 8 and 128 are the accepted ends, with 7 and 129 just outside.
  const Case cases[] = {
      {"8 allowed characters", "aB3_.:-z", "aB3_.:-z"},
      {"blanks around are trimmed", "  abcdefgh\t", "abcdefgh"},
      {"128 characters", std::string(128, 'a'), std::string(128, 'a')},
      {"7 characters", "abcdefg", ""},
      {"129 characters", std::string(129, 'a'), ""},
      {"inner blank", "abcd efgh", ""},
      {"slash", "abcd/efgh", ""},
      {"non-ASCII", "abcdefgh\xc3\xa9", ""},
      {"empty", "", ""},
      {"absent", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    // The absent case sends no header at all, while the empty case sends one with an empty value.
    if (c.sent) headers.emplace_back("X-Request-ID", *c.sent);
    auto rep = testing::Serve([](kiln::http::RequestEvent& e) { return fail(e, 400, "BAD", "x"); }, "", headers);
    const std::string id(rep.headers.Get("X-Request-ID"));
    EXPECT_EQ(rep.JSON().as_object().at("request_id").as_string(), id);
    if (c.want.empty()) {
      EXPECT_TRUE(drawn(id)) << id;
    } else {
      EXPECT_EQ(id, c.want);
    }
  }
}

TEST(RequestID, OneIdPerRequest) {
  std::string first, second;
  // Asking twice and then failing must give one id, so a drawn id has to stay with its request.
  auto rep = testing::Serve([&](kiln::http::RequestEvent& e) {
    first = requestIDFor(e);
    second = requestIDFor(e);
    return fail(e, 500, "A", "first failure");
  });
  EXPECT_TRUE(drawn(first));
  EXPECT_EQ(first, second);
  EXPECT_EQ(rep.headers.Get("X-Request-ID"), first);
  EXPECT_EQ(rep.JSON().as_object().at("request_id").as_string(), first);
}

TEST(RequestID, DrawnIdsDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(newRequestID());
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace slot::localapi
