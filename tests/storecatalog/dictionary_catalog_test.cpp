/*
 * Checks which rows DictionaryCatalog keeps from a small mirrored database, the exact JSON text of
 * each one, and when it refuses to build. Before every test the fixture fills a Mirror with
 * dictionaries, values, resources and terms, some of which must be left out. The tests then call
 * DictionaryCatalog on the mirror's store. Without a current view it builds in full; with one that
 * still matches, it answers with a view that has no entries. Table states and a collection's
 * status are changed between builds to bring about the changed and failing cases.
 */
#include "store/catalog/dictionary_catalog.h"

#include <gtest/gtest.h>

#include "storecatalog/catalog_fixture.h"

namespace slot::store {
namespace {

namespace rc = slot::runtimecatalog;
using catalogtest::Mirror;

class DictionaryCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The calls report failure as an error that tests true, so ASSERT_FALSE means success. The
    // order matters: the database is opened, the collections are created, and only then can rows
    // go in.
    ASSERT_FALSE(m.Open());
    ASSERT_FALSE(m.CreateAll());
    ASSERT_FALSE(m.Insert("qeva_dictionaries", {{"id", "d1"}, {"dictionaries_code", "color"}, {"dictionaries_scope", "public"}}));
    ASSERT_FALSE(m.Insert("qeva_dictionaries", {{"id", "d2"}, {"dictionaries_code", "own"}, {"dictionaries_scope", "app"}}));
    // d3 is public like d1, so its scope cannot be what keeps it out.
    ASSERT_FALSE(m.Insert("qeva_dictionaries", {{"id", "d3"},
                                                {"dictionaries_scope", "public"},
                                                {"dictionaries_deleted_at", "2026-01-01 00:00:00.000Z"}}));
    value("v1", "d1", "tm1", "res1", true);
    value("v2", "d1", "tm1", "res2", false);  // disabled, shares its term, names a video
    value("v3", "d1", "tm2", "res3", true);   // names an archived image
    value("v4", "d2", "tm3", "res1", true);   // app-scoped dictionary
    value("v5", "d3", "tm3", "res1", true);   // deleted dictionary
    // v6 sits in the kept dictionary d1, so its own deletion time has to exclude it. It names tm3,
    // which would show up among the terms if v6 were wrongly kept.
    ASSERT_FALSE(m.Insert("qeva_dictionary_values", {{"id", "v6"},
                                                     {"dictionary_values_dictionary", "d1"},
                                                     {"dictionary_values_name_term", "tm3"},
                                                     {"dictionary_values_deleted_at", "2026-01-01"}}));
    resource("res1", "icon", "active");
    resource("res2", "video", "active");
    resource("res3", "image", "archived");
    // No value names res4. It is an active icon like res1, yet it is absent from the expected
    // output, because resources are taken only when a kept value refers to them.
    resource("res4", "icon", "active");
    for (const char* t : {"tm1", "tm2", "tm3"}) {
      // All three terms are archived, and tm1 and tm2 are still expected, so a term's status does
      // not filter it. Only v4, v5 and v6 name tm3, and all of them are left out.
      ASSERT_FALSE(m.Insert("qeva_i18n_terms", {{"id", t}, {"terms_zh_cn", std::string("中") + t}, {"terms_status", "archived"}}));
    }
  }

  void value(const char* id, const char* dict, const char* term, const char* res, bool enabled) {
    ASSERT_FALSE(m.Insert("qeva_dictionary_values", {{"id", id},
                                                     {"dictionary_values_dictionary", dict},
                                                     {"dictionary_values_value", std::string("val-") + id},
                                                     {"dictionary_values_name_term", term},
                                                     {"dictionary_values_sort", 2},
                                                     {"dictionary_values_enabled", enabled},
                                                     {"dictionary_values_icon_resource", res}}));
  }
  // Every resource gets the same MIME type, so res2 can be told from an image only by its type
  // field.
  void resource(const char* id, const char* type, const char* status) {
    ASSERT_FALSE(m.Insert("qeva_resource_library", {{"id", id},
                                                    {"resources_sha256", std::string("sha-") + id},
                                                    {"resources_mime_type", "image/png"},
                                                    {"resources_type", type},
                                                    {"resources_status", status}}));
  }

  Mirror m;
};

TEST_F(DictionaryCatalogTest, Content) {
  auto v = DictionaryCatalog(m.store(), nullptr);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  std::vector<std::string> texts;
  for (const auto& e : v->Entries) {
    ASSERT_TRUE(e.Encoded);
    texts.emplace_back(*e.Encoded);
  }
  // Entries come table by table and by id within a table, with the keys of each record sorted. v1
  // and v2 share tm1, which appears once. v2 and v3 keep their resource ids although res2 and res3
  // have no entries of their own. Fields that were never set come out as empty strings.
  const std::vector<std::string> want{
      R"({"entity":"qeva_dictionaries","data":{"dictionaries_code":"color","id":"d1"}})",
      R"({"entity":"qeva_dictionary_values","data":{"dictionary_values_dictionary":"d1","dictionary_values_enabled":true,)"
      R"("dictionary_values_icon_name":"","dictionary_values_icon_resource":"res1","dictionary_values_icon_type":"",)"
      R"("dictionary_values_name_term":"tm1","dictionary_values_sort":2,"dictionary_values_value":"val-v1","id":"v1"}})",
      R"({"entity":"qeva_dictionary_values","data":{"dictionary_values_dictionary":"d1","dictionary_values_enabled":false,)"
      R"("dictionary_values_icon_name":"","dictionary_values_icon_resource":"res2","dictionary_values_icon_type":"",)"
      R"("dictionary_values_name_term":"tm1","dictionary_values_sort":2,"dictionary_values_value":"val-v2","id":"v2"}})",
      R"({"entity":"qeva_dictionary_values","data":{"dictionary_values_dictionary":"d1","dictionary_values_enabled":true,)"
      R"("dictionary_values_icon_name":"","dictionary_values_icon_resource":"res3","dictionary_values_icon_type":"",)"
      R"("dictionary_values_name_term":"tm2","dictionary_values_sort":2,"dictionary_values_value":"val-v3","id":"v3"}})",
      R"({"entity":"qeva_resource_library","data":{"id":"res1","resources_mime_type":"image/png","resources_sha256":"sha-res1"}})",
      R"({"entity":"qeva_i18n_terms","data":{"id":"tm1","terms_en_us":"","terms_zh_cn":"中tm1","terms_zh_tw":""}})",
      R"({"entity":"qeva_i18n_terms","data":{"id":"tm2","terms_en_us":"","terms_zh_cn":"中tm2","terms_zh_tw":""}})",
  };
  EXPECT_EQ(texts, want);
  ASSERT_TRUE(v->TableVersions);
  EXPECT_EQ(v->TableVersions->size(), 4u);
  EXPECT_FALSE(rc::Validate(*v));
}

TEST_F(DictionaryCatalogTest, UnchangedAndNotReady) {
  auto first = DictionaryCatalog(m.store(), nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  rc::View current = *first;
  // The entries are dropped to show that the comparison with the current view does not depend on
  // them.
  current.Entries.clear();
  auto same = DictionaryCatalog(m.store(), &current);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->Entries.empty());
  EXPECT_TRUE(rc::SameView(*same, current));

  // Applied below target is fine for the dictionary catalog, but not a table that is not ready.
  ASSERT_FALSE(m.SetReady("qeva_i18n_terms", 11, 12));
  // The applied version 11 differs from the one in the current view, so the build is a full one
  // and returns all seven entries again.
  auto lagging = DictionaryCatalog(m.store(), &current);
  ASSERT_TRUE(lagging.ok()) << lagging.error().Text();
  EXPECT_EQ(lagging->Entries.size(), 7u);
  // Applied and target are equal here, so the refusal comes from the state alone.
  ASSERT_FALSE(m.SetReady("qeva_resource_library", 10, 10, "syncing"));
  EXPECT_EQ(DictionaryCatalog(m.store(), nullptr).error().Text(), "dictionary table not ready: qeva_resource_library");
}

TEST_F(DictionaryCatalogTest, RetiredCollectionFailsTheRead) {
  // Only the collection's status is changed, by direct SQL; its rows and its table state stay as
  // they were. The build must pass on the store's error and not return a catalog without terms.
  ASSERT_FALSE(m.root()
                   .NewQuery("UPDATE slot_sync_collections SET slot_sync_collections_status = 'retired' "
                             "WHERE slot_sync_collections_name = 'qeva_i18n_terms'")
                   .Execute()
                   .error());
  EXPECT_EQ(DictionaryCatalog(m.store(), nullptr).error().Text(), "Collection未同步或已退役");
}

}  // namespace
}  // namespace slot::store
