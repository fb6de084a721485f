// Configuration objects and the candidate filters of the configuration lists, without a store.
#include "localapi/configuration.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>

#include "kiln/json/write.h"
#include "localapi/terms.h"
#include "mini_site.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;

// Builds a stored record from the text of one JSON object. Each member goes through
// Value::FromJSON, so a record made here holds only what JSON can express; tests that need other
// kinds of value assign them afterwards. Text that is not valid JSON, or not an object, throws and
// fails the test.
RecordMap Record(std::string_view text) {
  RecordMap r;
  const json::value doc = json::parse(text);
  for (const auto& kv : doc.as_object()) r.insert_or_assign(std::string(kv.key()), Value::FromJSON(kv.value()));
  return r;
}

// One record per resource, every key of its object (term-id keys from the untranslated record).
TEST(ConfigurationObject, GoldenPerResource) {
  struct Case {
    std::string_view resource;
    std::string_view record;
    std::string_view want;
  };
  // Each row gives the complete object. A field the record lacks still appears, as null: the
  // templates row has no templates_ver and expects "version":null, while a stored empty text stays
  // "" and does not become null. The last row, rooms, is no configuration resource and keeps
  // nothing but its id, even though the record has a status.
  const Case cases[] = {
      {"loop-types",
       R"({"id":"lt1","loop_types_status":"active","loop_types_ver":3,"loop_types_hotel":"h1","loop_types_namespace":"ns",
           "loop_types_code":"LIGHT","loop_types_name":"灯光","loop_types_en_name":"Light","loop_types_sort":2,
           "loop_types_name_term":"t1"})",
       R"({"id":"lt1","status":"active","version":3,"hotel_id":"h1","namespace":"ns","code":"LIGHT","name":"灯光",
           "english_name":"Light","sort":2,"name_term_id":"t1"})"},
      {"templates",
       R"({"id":"tp1","templates_status":"published","templates_hotel":"h1","templates_room_type":"rt1",
           "templates_code":"T","templates_name":"标准","templates_revision":10,"templates_source":"copy",
           "templates_note":"n","templates_name_term":""})",
       R"({"id":"tp1","status":"published","version":null,"hotel_id":"h1","room_type_id":"rt1","code":"T","name":"标准",
           "revision":10,"source":"copy","note":"n","name_term_id":""})"},
      {"loop-templates",
       R"({"id":"l1","loop_templates_status":"active","loop_templates_ver":1,"loop_templates_template":"tp1",
           "loop_templates_parent":"","loop_templates_loop_type":"lt1","loop_templates_node_kind":"leaf",
           "loop_templates_key":"k1","loop_templates_name":"主灯","loop_templates_en_name":"Main",
           "loop_templates_tw_name":"主燈","loop_templates_alias_name":"顶灯","loop_templates_address":"1/2",
           "loop_templates_outlet":4,"loop_templates_power":60,"loop_templates_type_raw":"1",
           "loop_templates_subtype_raw":"2","loop_templates_source_type_raw":"3","loop_templates_default":true,
           "loop_templates_sort":5,"loop_templates_app_visible":true,"loop_templates_wechat_visible":false,
           "loop_templates_color":"#fff","loop_templates_low_power":1,"loop_templates_offline_display":"x",
           "loop_templates_low_power_display":"y","loop_templates_beep":false,"loop_templates_abnormal":0,
           "loop_templates_upload_baojing":true,"loop_templates_tcl_device_name":"tcl",
           "loop_templates_multiple_tcl_name":"m","loop_templates_multiple_group_id":"g",
           "loop_templates_name_term":"t2","loop_templates_alias_name_term":"t3"})",
       R"({"id":"l1","status":"active","version":1,"template_id":"tp1","parent_id":"","loop_type_id":"lt1",
           "node_kind":"leaf","key":"k1","name":"主灯","english_name":"Main","traditional_name":"主燈","alias":"顶灯",
           "address":"1/2","outlet":4,"power":60,"type_raw":"1","subtype_raw":"2","source_type_raw":"3","default":true,
           "sort":5,"app_visible":true,"wechat_visible":false,"color":"#fff","low_power":1,"offline_display":"x",
           "low_power_display":"y","beep":false,"abnormal":0,"alarm_upload":true,"tcl_device_name":"tcl",
           "multiple_tcl_name":"m","multiple_group_id":"g","name_term_id":"t2","alias_term_id":"t3"})"},
      {"channels",
       R"({"id":"c1","channels_status":"active","channels_ver":2,"channels_template":"tp1","channels_code":"C",
           "channels_name":"频道","channels_sort":1,"channels_name_term":"t4"})",
       R"({"id":"c1","status":"active","version":2,"template_id":"tp1","code":"C","name":"频道","sort":1,
           "name_term_id":"t4"})"},
      {"air-definitions",
       R"({"id":"a1","air_definitions_status":"active","air_definitions_template":"tp1",
           "air_definitions_loop_type":"lt1","air_definitions_modal_type_id_raw":"7",
           "air_definitions_modal_type_name":"fan","air_definitions_customer_name":"客厅空调",
           "air_definitions_en_name":"AC","air_definitions_sort":3,"air_definitions_customer_name_term":"t5"})",
       R"({"id":"a1","status":"active","version":null,"template_id":"tp1","loop_type_id":"lt1","modal_type_id_raw":"7",
           "modal_type_name":"fan","customer_name":"客厅空调","english_name":"AC","sort":3,
           "customer_name_term_id":"t5"})"},
      {"resources",
       R"({"id":"res1","resources_status":"active","resources_ver":1,"resources_code":"R","resources_name":"图标",
           "resources_type":"image","resources_mime_type":"image/png","resources_sha256":"ab","resources_size":12,
           "resources_description":"d","resources_name_term":"t6"})",
       R"({"id":"res1","status":"active","version":1,"code":"R","name":"图标","type":"image","mime_type":"image/png",
           "sha256":"ab","size":12,"description":"d","name_term_id":"t6"})"},
      {"scenes",
       R"({"id":"s1","scenes_status":"active","scenes_template":"tp1","scenes_hotel":"h1","scenes_room_type":"rt1",
           "scenes_icon_resource":"res1","scenes_type_raw":"1","scenes_name":"回家","scenes_en_name":"Home",
           "scenes_tw_name":"回家","scenes_alias_name":"到家","scenes_group_address":"9","scenes_app_apply":true,
           "scenes_sort":1,"scenes_take_inverse":false,"scenes_name_term":"t7","scenes_alias_name_term":"t8"})",
       R"({"id":"s1","status":"active","version":null,"template_id":"tp1","hotel_id":"h1","room_type_id":"rt1",
           "icon_resource_id":"res1","type_raw":"1","kind":"command","name":"回家","english_name":"Home",
           "traditional_name":"回家","alias":"到家","group_address":"9","app_visible":true,"sort":1,
           "take_inverse":false,"name_term_id":"t7","alias_term_id":"t8"})"},
      {"scene-actions",
       R"({"id":"sa1","scene_actions_status":"active","scene_actions_ver":4,"scene_actions_scene":"s1",
           "scene_actions_loop":"l1","scene_actions_sort":1,"scene_actions_status_raw":"on",
           "scene_actions_brightness":80,"scene_actions_current_temp":24,"scene_actions_setting_temp":22,
           "scene_actions_fan_speed":"2","scene_actions_mode":"cool","scene_actions_valve":"open"})",
       R"({"id":"sa1","status":"active","version":4,"scene_id":"s1","loop_id":"l1","sort":1,"status_raw":"on",
           "brightness":80,"current_temperature":24,"setting_temperature":22,"fan_speed_raw":"2","mode_raw":"cool",
           "valve_raw":"open"})"},
      {"artifacts",
       R"({"id":"ar1","artifacts_status":"active","artifacts_resource":"res1","artifacts_firmware_info":{"v":1},
           "artifacts_hotel":"h1","artifacts_room_type":"rt1","artifacts_model_no":"M-1","artifacts_type":"fw",
           "artifacts_name":"固件","artifacts_ver_name":"1.2.3","artifacts_sha256":"cd","artifacts_source_md5":"ef",
           "artifacts_source_file_name":"f.bin","artifacts_size":99,"artifacts_published_at":"2026-01-01 00:00:00.000Z",
           "artifacts_note":"","artifacts_name_term":"t9"})",
       R"({"id":"ar1","status":"active","version":null,"resource_id":"res1","firmware_info":{"v":1},"hotel_id":"h1",
           "room_type_id":"rt1","model_number":"M-1","type":"fw","name":"固件","business_version":"1.2.3","sha256":"cd",
           "source_md5":"ef","source_file_name":"f.bin","size":99,"published_at":"2026-01-01 00:00:00.000Z","note":"",
           "name_term_id":"t9"})"},
      {"artifact-scopes",
       R"({"id":"as1","artifact_scopes_status":"active","artifact_scopes_artifact":"ar1","artifact_scopes_kind":"hotel",
           "artifact_scopes_hotel":"h1","artifact_scopes_room_type":"","artifact_scopes_template":"",
           "artifact_scopes_device_model":"M-1","artifact_scopes_role":"main","artifact_scopes_valid_from":"a",
           "artifact_scopes_valid_to":"b"})",
       R"({"id":"as1","status":"active","version":null,"artifact_id":"ar1","kind":"hotel","hotel_id":"h1",
           "room_type_id":"","template_id":"","device_model":"M-1","role":"main","valid_from":"a","valid_to":"b"})"},
      {"rooms", R"({"id":"r1","rooms_status":"active"})", R"({"id":"r1"})"},
  };
  // Without a mirror there are no terms to look up, so the names expected above are the record's
  // own, while the term ids still come through from the record.
  const TermResolver resolver(nullptr, "zh-CN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    // Compared as parsed JSON, so the order of keys does not matter, but a missing key, an extra
    // key or another type of value fails the row.
    EXPECT_EQ(json::value(resolver.configurationDTO(c.resource, Record(c.record))), json::parse(c.want));
  }
}

TEST(ConfigurationObject, PureFormLeavesTermIDsAndTranslationToTheResolver) {
  // The scene has a name term but no name, which separates the two forms: the free function sees
  // only a missing field, while the resolver also handles the term.
  const RecordMap scene = Record(R"({"id":"s1","scenes_name_term":"t7"})");
  const json::object pure = configurationDTO("scenes", scene);
  EXPECT_FALSE(pure.contains("name_term_id"));
  EXPECT_TRUE(pure.at("name").is_null());  // missing, and nothing translated it
  // Even with no mirror to translate from, the resolver turns the null name into empty text and
  // adds the term id. Readers of a resolved object can therefore take the name as text without
  // checking for null.
  const json::object resolved = TermResolver(nullptr, "zh-CN").configurationDTO("scenes", scene);
  EXPECT_EQ(resolved.at("name"), "");  // a translated key is always text
  EXPECT_EQ(resolved.at("name_term_id"), "t7");
}

TEST(ConfigurationObject, SceneKind) {
  struct Case {
    std::string_view record;
    std::string_view want;
  };
  // The raw type counts by its exact text, whether stored as text or as a number: "0" and 0 give
  // custom, "1" and 1 give command. Nothing is trimmed or parsed, so "00" and " 1" are unknown,
  // just like a missing or null type.
  const Case cases[] = {
      {R"({"id":"s","scenes_type_raw":"0"})", "custom"},  {R"({"id":"s","scenes_type_raw":0})", "custom"},
      {R"({"id":"s","scenes_type_raw":"1"})", "command"}, {R"({"id":"s","scenes_type_raw":1})", "command"},
      {R"({"id":"s","scenes_type_raw":"00"})", "unknown"}, {R"({"id":"s","scenes_type_raw":" 1"})", "unknown"},
      {R"({"id":"s"})", "unknown"},                        {R"({"id":"s","scenes_type_raw":null})", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The expected text is wrapped in a json::value so that both sides of the comparison have the
    // same type.
    EXPECT_EQ(configurationDTO("scenes", Record(c.record)).at("kind"), json::value(json::string(c.want)));
  }
}

TEST(ConfigurationObject, SceneActionLoopOnlyWithALoopTemplate) {
  const RecordMap action = Record(R"({"id":"sa1","scene_actions_loop":"l1"})");
  // The sort of 9 is there to be left out: the nested loop carries a short set of keys, not the
  // full object that the loop-templates resource would give.
  const RecordMap loop = Record(R"({"id":"l1","loop_templates_key":"k","loop_templates_address":"1/1",
                                    "loop_templates_name":"灯","loop_templates_type_raw":"3",
                                    "loop_templates_name_term":"t2","loop_templates_sort":9})");
  const TermResolver resolver(nullptr, "zh-CN");
  // The action names loop l1, yet the id alone adds nothing. The key appears only when the caller
  // passes the loop's record, so code that lists actions must find the loops itself.
  EXPECT_FALSE(resolver.configurationDTO("scene-actions", action).contains("loop"));
  EXPECT_EQ(json::value(resolver.configurationDTO("scene-actions", action, &loop).at("loop")),
            json::parse(R"({"id":"l1","key":"k","address":"1/1","name":"灯","type_raw":"3","name_term_id":"t2"})"));
}

// The written object is the built one, written as replies write it (keys sorted at every level):
// every kind of stored value, translated and untranslated names, term ids, the loop of an action
// (also once its terms are loaded after it was first written), a member given as text, and a
// number JSON cannot hold.
TEST(ConfigurationObject, WrittenAsBuilt) {
  testing::FakeMirror m;
  // The terms differ in what they cover: t7 has an empty English text, and t2 and tl have no
  // terms_zh_tw field. Over the three locales below, the writer thus meets present, empty and
  // absent translations.
  m.Set("qeva_i18n_terms", {{{"id", "t2"}, {"terms_zh_cn", "术语主灯"}, {"terms_en_us", "Main <light>"}},
                            {{"id", "t7"}, {"terms_zh_cn", "回家"}, {"terms_en_us", ""}, {"terms_zh_tw", "回家了"}},
                            {{"id", "tl"}, {"terms_zh_cn", "术语灯"}, {"terms_en_us", "Lamp"}}});
  // Picked for what is hard to write alike twice: nested keys out of order, a null inside an
  // object, a number as large as 1e21, and text with a control character, a quote, HTML characters
  // and U+2028.
  RecordMap odd = Record(R"({"id":"ar1","artifacts_status":"active","artifacts_firmware_info":{"b":[1,{"z":1,"y":2}],"a":null},
                             "artifacts_size":1e21,"artifacts_sha256":"a\u0001\"<&>\u2028","artifacts_name":"固件",
                             "artifacts_name_term":"t2","artifacts_type":true,"artifacts_hotel":null})");
  // From here on the fields get kinds of value that Record cannot produce, as JSON has no date,
  // raw text or invalid UTF-8. The Unix time 1767225600 is 2026-01-01 00:00:00 UTC.
  odd["artifacts_published_at"] = kiln::db::DateTime::From(kiln::Time::FromUnix(1767225600));
  // The raw text has spaces, and its keys stand in the order k, a. The expected output is sorted
  // at every level, so copying this text through unchanged would not match.
  odd["artifacts_note"] = kiln::db::RawJson(R"({ "k" : [ 1, 2 ], "a" : "<" })");
  odd["artifacts_resource"] = std::vector<std::string>{"r1", "r<2>"};
  odd["artifacts_model_no"] = std::string("bad \xff byte");
  odd["artifacts_ver_name"] = 0.1;
  RecordMap nan = Record(R"({"id":"c1"})");
  // JSON has no NaN, so it cannot come from Record and is set by hand. This is the record on which
  // both ways of writing may fail, provided they fail together.
  nan["channels_sort"] = std::nan("");
  const RecordMap loop = Record(R"({"id":"l1","loop_templates_key":"k","loop_templates_address":"1/1",
                                    "loop_templates_name":"灯","loop_templates_type_raw":3,
                                    "loop_templates_name_term":"tl"})");
  // This loop has neither a type nor a name term, so the nested object is also written with absent
  // fields and an untranslated name.
  const RecordMap untermedLoop = Record(R"({"id":"l2","loop_templates_name":"筒灯"})");
  struct Case {
    std::string name;
    std::string_view resource;
    RecordMap record;
    // Points at one of the loop records above, which outlive the table; null means that the action
    // is written without a loop.
    const RecordMap* loop = nullptr;
    // An empty key means no extra member. Otherwise json is the member's finished JSON text, not a
    // plain string: the name "given" therefore carries its own quotes.
    TermResolver::WrittenMember extra = {};
  };
  // The second row is also used by position, as cases[1], when the scene terms are loaded below; a
  // row put in front of it would change which terms are loaded. In the first row, 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so an integer sent through a double would come out
  // changed. The extra keys cover both positions: "name" replaces a built member and "zz" sorts
  // after them all.
  const Case cases[] = {
      {"loop template, every name", "loop-templates",
       Record(R"({"id":"l1","loop_templates_status":"active","loop_templates_ver":2,"loop_templates_name":"主灯",
                  "loop_templates_en_name":"Main","loop_templates_tw_name":"主燈","loop_templates_alias_name":"顶灯",
                  "loop_templates_name_term":"t2","loop_templates_alias_name_term":"none","loop_templates_sort":-2.5,
                  "loop_templates_default":false,"loop_templates_outlet":9007199254740993})")},
      {"scene with its actions", "scenes",
       Record(R"({"id":"s1","scenes_name_term":"t7","scenes_alias_name":"到家","scenes_type_raw":"0","scenes_sort":1})"),
       nullptr, {"actions", R"([{"id":"sa1"},{"id":"sa2"}])"}},
      {"scene, a member given as text replaces one", "scenes", Record(R"({"id":"s2","scenes_name":"离家"})"), nullptr,
       {"name", R"("given")"}},
      {"a member given as text after every key", "channels", Record(R"({"id":"c1"})"), nullptr, {"zz", "[]"}},
      {"action with its loop", "scene-actions",
       Record(R"({"id":"sa1","scene_actions_loop":"l1","scene_actions_sort":2,"scene_actions_brightness":null})"), &loop},
      {"action with the same loop again", "scene-actions", Record(R"({"id":"sa2","scene_actions_loop":"l1"})"), &loop},
      {"action with an untranslated loop", "scene-actions", Record(R"({"id":"sa3"})"), &untermedLoop},
      {"action without a loop", "scene-actions", Record(R"({"id":"sa4","scene_actions_loop":"l1"})")},
      {"every kind of stored value", "artifacts", odd},
      {"nothing but an id", "air-definitions", Record(R"({"id":"ad1"})")},
      {"no id", "templates", Record(R"({"templates_name":"模板"})")},
      {"no configuration resource", "rooms", Record(R"({"id":"r1","rooms_name":"x"})"), nullptr, {"actions", "[]"}},
      {"a number JSON cannot hold", "channels", nan},
  };
  for (const std::string locale : {"zh-CN", "en-US", "zh-TW"}) {
    // One resolver serves both rounds and every row of a locale, so whatever it keeps from one
    // write is still there for the next. A new resolver per row would miss a stale object being
    // written again.
    TermResolver resolver(&m, locale);
    // In the first round the loop is written without its term tl having been primed, in the second
    // with it. If the writer reused the first round's loop text, it would differ from the object
    // built afresh in the second.
    for (int round = 0; round < 2; ++round) {
      // The loop's terms load only in the second round, after its object was written once.
      if (round == 1) resolver.prime("qeva_config_loop_templates", std::vector<RecordMap>{loop});
      // Scene and artifact terms are primed in both rounds. The artifact shares t2 with the loop
      // template in the first row, so that name has its term loaded although its own record is
      // never primed.
      resolver.prime("qeva_config_scenes", std::vector<RecordMap>{cases[1].record});
      resolver.prime("qeva_device_artifacts", std::vector<RecordMap>{odd});
      for (const Case& c : cases) {
        SCOPED_TRACE(locale + " round " + std::to_string(round) + ": " + c.name);
        // The built object is the reference: the test does not spell out the expected text but
        // requires the direct writer to agree with it, for the same resolver in the same state.
        json::object built = resolver.configurationDTO(c.resource, c.record, c.loop);
        // Assigning through the key gives the rule the writer must follow: an extra member
        // replaces a built one of the same name and is otherwise added. For scene s2 the name 离家
        // gives way to "given".
        if (!c.extra.key.empty()) built[c.extra.key] = json::parse(c.extra.json);
        // Sorting happens after the extra member is in place, so that member has to land at its
        // sorted position in the written text and not simply at the end.
        auto want = kiln::json::Write(json::value(std::move(built)), kiln::json::KeyOrder::kSorted);
        std::string got;
        kiln::Error err = resolver.appendConfigurationJSON(got, c.resource, c.record, c.loop, c.extra);
        // Both have to succeed or both have to fail. A writer that put out some text for the NaN
        // record without reporting an error would stop the test here.
        ASSERT_EQ(want.ok(), !err) << (err ? err.Text() : *want);
        // After a failure the content of got is not compared, so nothing here promises what a
        // failed append leaves in the string.
        if (want.ok()) {
          EXPECT_EQ(got, *want);
        }
      }
    }
  }
}

TEST(ConfigurationFilter, ExpressionsPerResource) {
  struct Case {
    std::string_view resource;
    ConfigurationQuery query;
    std::string want;
    std::vector<std::string> params;
  };
  // Fetches the real filter field, so the table does not repeat its definition. An unknown
  // parameter is recorded as a failure and yields an empty field: the lambda must return a value,
  // which rules out a fatal assertion inside it.
  auto field = [](std::string_view resource, std::string_view param) {
    for (const auto& f : configurationFilterFields(resource)) {
      if (f.param == param) return f;
    }
    ADD_FAILURE() << resource << " has no " << param;
    return ConfigurationFilterField{};
  };
  // Conditions are joined as status, then chosen fields, then hotel, and an empty status or hotel
  // adds none. A hotel condition also lets through records whose hotel is ''. Channels and scene
  // actions reach the hotel through their template or scene. For resources, a given hotel adds
  // neither a condition nor a parameter.
  const Case cases[] = {
      {"resources", {"h1", "", {}}, "", {}},
      {"loop-types", {"", "", {}}, "", {}},
      {"loop-types", {"h1", "active", {}},
       "loop_types_status={:status} && (loop_types_hotel='' || loop_types_hotel={:hotel})", {"hotel", "status"}},
      {"channels", {"h1", "", {{field("channels", "template_id"), "tp1"}}},
       "channels_template={:template_id} && (channels_template.templates_hotel='' || "
       "channels_template.templates_hotel={:hotel})",
       {"hotel", "template_id"}},
      {"scene-actions", {"h1", "", {}},
       "(scene_actions_scene.scenes_hotel='' || scene_actions_scene.scenes_hotel={:hotel})", {"hotel"}},
      {"artifact-scopes", {"h1", "", {}}, std::string(kArtifactScopesHotelTerm), {"hotel"}},
      {"artifacts", {"h1", "", {}}, std::string(kArtifactsHotelTerm), {"hotel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    // The lookup result is dereferenced unchecked, so each resource named in the table has to be
    // one that configurationResource knows.
    const ConfigurationFilter f = configurationFilter(*configurationResource(c.resource), c.query);
    EXPECT_EQ(f.expression, c.want);
    std::vector<std::string> names;
    // Only the names are compared, in the order in which params iterates: hotel comes before
    // status although the expression mentions status first. The bound values are not checked.
    for (const auto& [k, v] : f.params) names.push_back(k);
    EXPECT_EQ(names, c.params);
  }
  // The row above compares this term with the constant itself, which would still pass if the
  // constant changed. The fixed length makes a change in its size show.
  EXPECT_EQ(kArtifactScopesHotelTerm.size(), 487u);
  // Written out in full, since the artifacts row only compares the constant with itself. An
  // artifact is matched through its scopes, by the scope's own hotel, its room type's hotel or its
  // template's hotel. Unlike the other hotel conditions above, it has no branch for an empty
  // hotel.
  EXPECT_EQ(kArtifactsHotelTerm,
            "(qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_hotel?={:hotel} || "
            "qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_room_type.room_types_hotel?={:hotel}"
            " || qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_template.templates_hotel?="
            "{:hotel})");
  EXPECT_EQ(kArtifactsHotelTerm.size(), 314u);
}

}  // namespace
}  // namespace slot::localapi
