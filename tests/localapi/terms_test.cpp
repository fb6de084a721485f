/*
 * Checks how display names are picked for records, from a shared term table first and from the
 * record's own columns otherwise. Each resolver test scripts a FakeMirror, builds a TermResolver
 * for one locale and primes it with records, which loads the terms those records point to. The
 * names are then read back as a plain value, a DTO or a rewritten record. Priming has to come
 * before reading, because an answer draws on the terms loaded so far and falls back to own columns
 * without them.
 */
#include "localapi/terms.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "mini_site.h"

namespace slot::localapi {
namespace {

using testing::FakeMirror;

// The texts go in the order Chinese, English, traditional Chinese. An empty text means the term
// has no wording for that locale.
RecordMap Term(std::string id, std::string zh, std::string en, std::string tw) {
  return {{"id", id}, {"terms_zh_cn", zh}, {"terms_en_us", en}, {"terms_zh_tw", tw}};
}

// term is the id of a row made by Term; zh, en and tw fill the record's own columns. The
// collection, expand and sync_version entries are bookkeeping that HotelGolden expects to be gone
// from the DTO, while other_field must survive.
RecordMap Hotel(std::string id, std::string term, std::string zh, std::string en, std::string tw) {
  return {{"id", id},
          {"hotels_code", "H" + id},
          {"hotels_name_term", term},
          {"hotels_name", zh},
          {"hotels_en_name", en},
          {"hotels_tw_name", tw},
          {"collectionId", "pbc_1"},
          {"collectionName", "qeva_space_hotels"},
          {"expand", Value()},
          {"sync_version", int64_t{7}},
          {"other_field", "kept"}};
}

// Hotels have a single name field, so the first entry is the right one. front() needs a non-empty
// result, so this works only for a table that has name fields.
const BusinessField& HotelName() { return businessFieldsFor("qeva_space_hotels").front(); }

TEST(TermsResolve, Table) {
  FakeMirror m;
  // t_blank holds just a space and a tab, so whitespace has to count as no text.
  m.Set("qeva_i18n_terms", {Term("t_zh", "中文名", "", ""), Term("t_all", "中文名", "English", "繁體名"),
                            Term("t_tw_blank", "中文名", "English", ""), Term("t_blank", " ", "", "\t")});
  struct Case {
    std::string_view name, locale;
    RecordMap hotel;
    // In order: the text, the locale asked for, the locale the text came from, and whether that
    // was a fallback.
    LocalizedText want;
  };
  // A term with any usable text beats the own columns, even in the wrong language: for en-US, t_zh
  // gives its Chinese text with the fallback flag set, although the hotel has "Own Name". When
  // nothing is found, the text and the resolved locale are empty and the flag is still true.
  const Case cases[] = {
      {"chinese-only term wins over the english column", "en-US", Hotel("1", "t_zh", "自有名", "Own Name", ""),
       {"中文名", "en-US", "zh-CN", true}},
      {"traditional from the term", "zh-TW", Hotel("2", "t_all", "自有名", "", ""), {"繁體名", "zh-TW", "zh-TW", false}},
      {"traditional missing: chinese", "zh-TW", Hotel("3", "t_tw_blank", "自有名", "", "自有繁體"),
       {"中文名", "zh-TW", "zh-CN", true}},
      {"blank term: own columns", "en-US", Hotel("4", "t_blank", "自有名", "Own Name", ""),
       {"Own Name", "en-US", "en-US", false}},
      {"unknown term: own columns", "zh-TW", Hotel("5", "t_none", "自有名", "", "自有繁體"),
       {"自有繁體", "zh-TW", "zh-TW", false}},
      {"no term id: own columns", "zh-CN", Hotel("6", "", "自有名", "", ""), {"自有名", "zh-CN", "zh-CN", false}},
      {"nothing anywhere", "en-US", Hotel("7", "", "", "", ""), {"", "en-US", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TermResolver r(&m, std::string(c.locale));
    r.prime("qeva_space_hotels", std::vector<RecordMap>{c.hotel});
    EXPECT_EQ(r.resolve(c.hotel, HotelName()), c.want);
  }
}

// Scene actions share loop templates; each action's loop object still follows the terms loaded
// so far, also when the loop's terms are loaded after an earlier action was built.
TEST(TermsConfiguration, SharedLoopFollowsLoadedTerms) {
  FakeMirror m;
  m.Set("qeva_i18n_terms", {Term("t_loop", "术语灯", "Lamp", "")});
  const RecordMap loop = {{"id", "l1"}, {"loop_templates_name", "自有灯"}, {"loop_templates_name_term", "t_loop"}};
  const RecordMap a1 = {{"id", "sa1"}, {"scene_actions_loop", "l1"}};
  const RecordMap a2 = {{"id", "sa2"}, {"scene_actions_loop", "l1"}};
  TermResolver r(&m, "zh-CN");
  // Both actions are given the same loop record, so a loop object kept from the first build would
  // show up in the later checks.
  auto loopName = [&](const RecordMap& action) {
    return r.configurationDTO("scene-actions", action, &loop).at("loop").at("name");
  };
  // t_loop is not loaded yet, so the loop's own column answers.
  EXPECT_EQ(loopName(a1), "自有灯");
  EXPECT_EQ(loopName(a2), "自有灯");
  r.prime("qeva_config_loop_templates", std::vector<RecordMap>{loop});
  EXPECT_EQ(loopName(a1), "术语灯");
  EXPECT_EQ(loopName(a2), "术语灯");
}

// 251 hotels name 250 distinct terms, and they are primed twice. One batch call with 250 ids shows
// that repeats are dropped within a call and across calls.
TEST(TermsPrime, LoadsEachIDOncePerRequest) {
  FakeMirror m;
  std::vector<RecordMap> terms, hotels;
  for (int i = 0; i < 250; ++i) {
    terms.push_back(Term("t" + std::to_string(i), "名" + std::to_string(i), "", ""));
    hotels.push_back(Hotel(std::to_string(i), "t" + std::to_string(i), "", "", ""));
  }
  hotels.push_back(Hotel("dup", "t0", "", "", ""));  // a repeated term id
  m.Set("qeva_i18n_terms", terms);
  TermResolver r(&m, "zh-CN");
  r.prime("qeva_space_hotels", hotels);
  r.prime("qeva_space_hotels", hotels);
  EXPECT_EQ(m.getManys["qeva_i18n_terms"], 1);
  EXPECT_EQ(m.manyIDs, 250);
  // Index 249 is the last distinct hotel; index 250 is the repeat of t0. This also shows that a
  // large batch arrives whole.
  EXPECT_EQ(r.resolve(hotels[249], HotelName()).text, "名249");
  // A table without name fields loads nothing.
  r.prime("qeva_config_scene_actions", hotels);
  EXPECT_EQ(m.getManys["qeva_i18n_terms"], 1);
}

TEST(TermsPrime, FailedLoadIsSilentAndNotRetried) {
  FakeMirror m;  // no terms table: not synced
  TermResolver r(&m, "en-US");
  const RecordMap h = Hotel("1", "t1", "自有名", "Own", "");
  r.prime("qeva_space_hotels", std::vector<RecordMap>{h});
  r.prime("qeva_space_hotels", std::vector<RecordMap>{h});
  // The second prime does not ask again, so a missing table costs one lookup per resolver and not
  // one per call.
  EXPECT_EQ(m.getManys["qeva_i18n_terms"], 1);
  EXPECT_EQ(r.resolve(h, HotelName()).text, "Own");
  EXPECT_EQ(r.localizedValue("qeva_space_hotels", h, "hotels_name_term", "d"), "Own");
}

TEST(TermsLocalizedValue, Defaults) {
  FakeMirror m;
  m.Set("qeva_i18n_terms", {Term("t1", "中文名", "", "")});
  TermResolver r(&m, "en-US");
  const RecordMap h = Hotel("1", "t1", "", "", "");
  r.prime("qeva_space_hotels", std::vector<RecordMap>{h});
  // The field is named by its term column. The term has no English, so its Chinese text is
  // returned ahead of the default.
  EXPECT_EQ(r.localizedValue("qeva_space_hotels", h, "hotels_name_term", "d"), "中文名");
  // hotels_code is set to "H1", yet the default comes back because it is not a name field.
  EXPECT_EQ(r.localizedValue("qeva_space_hotels", h, "hotels_code", "d"), "d");
  EXPECT_EQ(r.localizedValue("qeva_config_scene_actions", h, "hotels_name_term", "d"), "d");
  EXPECT_EQ(r.localizedValue("qeva_space_hotels", Hotel("2", "", "", "", ""), "hotels_name_term", "d"), "d");
  // Without a mirror the record's own columns answer.
  TermResolver none(nullptr, "zh-CN");
  none.prime("qeva_space_hotels", std::vector<RecordMap>{h});
  EXPECT_EQ(none.localizedValue("qeva_space_hotels", Hotel("3", "t1", "自有", "", ""), "hotels_name_term", "d"), "自有");
}

// Keys lose their hotels_ prefix. name carries the resolved text, while en_name and tw_name keep
// the raw columns, so "Own" and "English Name" appear side by side.
TEST(TermsLocalizedDTO, HotelGolden) {
  FakeMirror m;
  m.Set("qeva_i18n_terms", {Term("t1", "中文名", "English Name", "")});
  TermResolver r(&m, "en-US");
  const RecordMap h = Hotel("1", "t1", "自有名", "Own", "自有繁體");
  r.prime("qeva_space_hotels", std::vector<RecordMap>{h});
  // Objects compare without regard to member order; the reply writer sorts keys.
  EXPECT_EQ(boost::json::value(r.localizedDTO("qeva_space_hotels", h, "hotels")),
            boost::json::parse(R"({"code":"H1","en_name":"Own","id":"1","name":"English Name","name_term":"t1","other_field":"kept",)"
            R"("tw_name":"自有繁體","name_requested_locale":"en-US","name_resolved_locale":"en-US",)"
            R"("name_fallback_used":false})"));
  // A record without the term field: the raw term id is null, and the name empty text is kept.
  RecordMap bare{{"id", "2"}, {"hotels_name", ""}};
  const auto dto = r.localizedDTO("qeva_space_hotels", bare, "hotels");
  EXPECT_TRUE(dto.at("name_term").is_null());
  EXPECT_EQ(dto.at("name").as_string(), "");
  EXPECT_EQ(dto.at("name_resolved_locale").as_string(), "");
  EXPECT_TRUE(dto.at("name_fallback_used").as_bool());
}

TEST(TermsLocalizedRecord, Table) {
  FakeMirror m;
  m.Set("qeva_i18n_terms", {Term("t1", "中文名", "English", ""), Term("t2", "别名", "Alias", "")});
  TermResolver r(&m, "en-US");
  const RecordMap scene{{"id", "s1"},           {"scenes_name_term", "t1"}, {"scenes_name", "自有"},
                        {"scenes_alias_name_term", "t2"}, {"scenes_alias_name", "自有别名"}, {"scenes_en_name", "Own"}};
  r.prime("qeva_config_scenes", std::vector<RecordMap>{scene});
  auto out = localizedRecord(&r, configurationTables("scenes"), &scene);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(printed(*out, "scenes_name"), "English");
  EXPECT_EQ(printed(*out, "scenes_alias_name"), "Alias");
  EXPECT_EQ(printed(*out, "scenes_en_name"), "Own");
  // Names are replaced in place: unlike the DTO, the record gains no locale or fallback entries.
  EXPECT_EQ(out->size(), scene.size());
  // Without a resolver: "zh-CN" from the record's own columns.
  auto own = localizedRecord(nullptr, "qeva_config_scenes", &scene);
  EXPECT_EQ(printed(*own, "scenes_name"), "自有");
  EXPECT_FALSE(localizedRecord(&r, "qeva_config_scenes", nullptr).has_value());
  // A table without name fields gives back an equal copy.
  EXPECT_EQ(*localizedRecord(&r, "qeva_config_scene_actions", &scene), scene);
}

// The table name can't be built from the route name by one rule, as resources and artifacts show.
// An unknown name gives an empty string.
TEST(TermsConfigurationTables, Table) {
  EXPECT_EQ(configurationTables("resources"), "qeva_resource_library");
  EXPECT_EQ(configurationTables("artifacts"), "qeva_device_artifacts");
  EXPECT_EQ(configurationTables("artifact-scopes"), "qeva_config_artifact_scopes");
  EXPECT_EQ(configurationTables("rooms"), "");
}

}  // namespace
}  // namespace slot::localapi
