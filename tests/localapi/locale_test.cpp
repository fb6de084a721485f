/*
 * Checks how a locale is chosen and how text is picked for it. A request's locale comes from the
 * query, else from the Accept-Language header, else zh-CN, and is normalized to one of the known
 * tags where it fits. The text is then taken from the Chinese, English and traditional values,
 * with a note of whether another language had to step in.
 */
#include "localapi/locale.h"

#include <gtest/gtest.h>

#include <optional>

#include "frame_test_util.h"
#include "localapi/envelope.h"

namespace slot::localapi {
namespace {

TEST(LocaleNormalize, Table) {
  struct Case {
    std::string_view in, want;
  };
  // Known tags match in any case and with "_" or "-". Unknown ones are only trimmed: " en_GB "
  // keeps its underscore, and zh-Hans-CN is not shortened to zh-CN.
  const Case cases[] = {
      {"", "zh-CN"},          {"  ", "zh-CN"},          {"zh", "zh-CN"},          {"ZH-cn", "zh-CN"},
      {"zh_SG", "zh-CN"},     {"zh-Hans", "zh-CN"},     {"zh-tw", "zh-TW"},       {"zh-HK", "zh-TW"},
      {"zh_MO", "zh-TW"},     {"ZH_hant", "zh-TW"},     {"en", "en-US"},          {"en_US", "en-US"},
      {" EN-us ", "en-US"},   {"zh-Hans-CN", "zh-Hans-CN"}, {"fr-FR", "fr-FR"}, {" en_GB ", "en_GB"},
      {"zh-CN", "zh-CN"},     {"zh-TW", "zh-TW"},       {"en-US", "en-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeLocale(c.in), c.want);
  }
}

TEST(LocaleRequest, Table) {
  struct Case {
    std::string_view name;
    std::string query;
    std::optional<std::string> acceptLanguage;
    std::string_view want;
  };
  // Blank counts as absent at each step. Quality values are cut off, not weighed: the first tag
  // wins.
  const Case cases[] = {
      {"query en_US", "locale=en_US", std::nullopt, "en-US"},
      {"blank query falls to the header", "locale=%20%20", "zh-TW,zh;q=0.9", "zh-TW"},
      {"header with quality", "", "en;q=0.8", "en-US"},
      {"only the first tag counts", "", "fr-FR,en-US", "fr-FR"},
      {"query wins over header", "locale=zh-hant", "en-US", "zh-TW"},
      {"first query value", "locale=en&locale=zh-TW", std::nullopt, "en-US"},
      {"nothing", "", std::nullopt, "zh-CN"},
      {"blank header", "", "   ", "zh-CN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.acceptLanguage) headers.emplace_back("Accept-Language", *c.acceptLanguage);
    std::string got;
    testing::Serve(
        [&](kiln::http::RequestEvent& e) {
          // Read inside the handler, where the request exists; got carries the result out to the
          // check below.
          got = requestLocale(&e.Request());
          return e.NoContent();
        },
        c.query, headers);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(requestLocale(nullptr), "zh-CN");
}

TEST(LocaleFallback, Table) {
  struct Case {
    std::string_view name, locale, zh, en, tw;
    LocalizedText want;
  };
  // The expected values are text, requested locale, resolved locale and fallback flag. Chinese and
  // English stand in for each other, but traditional text is used for zh-TW alone. With no text at
  // all the resolved locale is empty and the flag is true.
  const Case cases[] = {
      {"requested found", "en-US", "中文", "English", "繁體", {"English", "en-US", "en-US", false}},
      {"english falls back to chinese", "en-US", "中文", "", "繁體", {"中文", "en-US", "zh-CN", true}},
      {"traditional found", "zh-TW", "中文", "English", "繁體", {"繁體", "zh-TW", "zh-TW", false}},
      {"traditional empty", "zh-TW", "中文", "English", " ", {"中文", "zh-TW", "zh-CN", true}},
      {"chinese falls back to english", "zh-CN", "", "English", "繁體", {"English", "zh-CN", "en-US", true}},
      {"traditional only used when asked", "zh-CN", "", "", "繁體", {"", "zh-CN", "", true}},
      {"unknown tag", "fr-FR", "中文", "English", "", {"中文", "fr-FR", "zh-CN", true}},
      {"tag normalized", "en_us", " 中文 ", " English ", "", {"English", "en-US", "en-US", false}},
      {"no text", "en-US", "", "  ", "", {"", "en-US", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveLocaleValues(c.locale, c.zh, c.en, c.tw), c.want);
  }
}

TEST(LocaleFieldValue, Table) {
  // A null value, a missing field and an empty field name all read as empty text; a number is
  // printed.
  const RecordMap r{{"name", "x"}, {"n", int64_t{12}}, {"null", Value()}};
  EXPECT_EQ(fieldValue(r, "name"), "x");
  EXPECT_EQ(fieldValue(r, "n"), "12");
  EXPECT_EQ(fieldValue(r, "null"), "");
  EXPECT_EQ(fieldValue(r, "missing"), "");
  EXPECT_EQ(fieldValue(r, ""), "");
}

}  // namespace
}  // namespace slot::localapi
