/*
 * Checks the shape of the build stamps and of the JSON document made from them, not their values,
 * which change with each build.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

namespace slot::buildinfo {
namespace {

TEST(BuildInfo, StampsHaveTheirFormatsAndKeyOrder) {
  const Stamps s = Snapshot();
  EXPECT_TRUE(std::regex_match(s.source_revision, std::regex("^[0-9a-f]{40}$"))) << s.source_revision;
  EXPECT_TRUE(std::regex_match(s.source_digest, std::regex("^[0-9a-f]{64}$"))) << s.source_digest;
  EXPECT_TRUE(std::regex_match(s.build_time, std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)")))
      << s.build_time;
  // Eight digits must stand between two non-blank parts, as in 0.1.0-20261217-dev.
  EXPECT_TRUE(std::regex_match(Version(), std::regex(R"(^\S+-\d{8}-\S+$)"))) << Version();

  const std::string doc = BuildInfoJSON();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  auto v = boost::json::parse(doc).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // boost::json objects keep insertion order, so comparing the lists also checks the order of keys
  // in the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"build_time", "source_digest", "source_revision", "version"}));
}

}  // namespace
}  // namespace slot::buildinfo
