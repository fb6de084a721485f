/*
 * Generates simulated sites in memory and checks that their data is consistent and usable. One
 * test follows the references between records, another writes a site to disk and compares it after
 * loading, a third saves the table definitions in a real database instance, and the last checks
 * the size of a large site. Each test builds its own Upstream, so they share no state and can run
 * in any order. Those that need a directory take a randomly named one under the system's temporary
 * path and remove it afterwards.
 */
#include "sim/site.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "kiln/db/collections.h"
#include "kiln/db/db.h"

namespace slot::sim {
namespace {

namespace json = boost::json;

// Gives an empty string for a missing key and for a value that is not a string, so the callers
// treat an absent reference and an empty one alike.
std::string field(const json::object& r, std::string_view key) {
  auto* v = r.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Collects the record ids of one table as a set, for the membership checks below.
std::set<std::string> ids(const Upstream& up, std::string_view table) {
  std::set<std::string> out;
  for (const auto& r : up.Records(table)) out.insert(field(r, "id"));
  return out;
}

// The generated site must pass the checks the slot applies to the data it mirrors: references
// between catalog tables, device identities, term and icon references, role bindings.
TEST(SiteBuild, ReferencesHold) {
  Upstream up;
  BuildSite(up, {});

  // One rule: each record's field in table must hold the id of a record in target.
  struct Ref {
    std::string table, field, target;
    // Allows an empty value only; a value that is present must still resolve.
    bool optional;
  };
  const Ref refs[] = {
      {"qeva_space_buildings", "buildings_hotel", "qeva_space_hotels", false},
      {"qeva_space_floors", "floors_building", "qeva_space_buildings", false},
      {"qeva_space_room_types", "room_types_hotel", "qeva_space_hotels", false},
      {"qeva_space_rooms", "rooms_floor", "qeva_space_floors", false},
      {"qeva_space_rooms", "rooms_room_type", "qeva_space_room_types", true},
      {"qeva_space_areas", "areas_room", "qeva_space_rooms", false},
      {"qeva_device_deployments", "deployments_device", "qeva_device_network_devices", false},
      {"qeva_device_deployments", "deployments_room", "qeva_space_rooms", false},
      {"qeva_device_deployments", "deployments_room_type", "qeva_space_room_types", true},
      {"qeva_device_deployments", "deployments_area", "qeva_space_areas", true},
      {"qeva_config_templates", "templates_hotel", "qeva_space_hotels", false},
      {"qeva_config_templates", "templates_room_type", "qeva_space_room_types", false},
      {"qeva_config_loop_templates", "loop_templates_loop_type", "qeva_config_loop_types", true},
      {"qeva_config_loop_templates", "loop_templates_parent", "qeva_config_loop_templates", true},
      {"qeva_config_scene_actions", "scene_actions_loop", "qeva_config_loop_templates", false},
      {"qeva_space_hotels", "hotels_group", "qeva_space_hotel_groups", false},
      {"qeva_dictionary_values", "dictionary_values_dictionary", "qeva_dictionaries", false},
      {"qeva_dictionary_values", "dictionary_values_icon_resource", "qeva_resource_library", false},
      {"sys_auth_user_roles", "user_roles_role", "sys_auth_roles", false},
      {"sys_auth_user_roles", "user_roles_user", "sys_auth_users", false},
      {"sys_auth_user_apps", "user_apps_app", "qeva_app_catalog", false},
      {"sys_auth_role_permissions", "role_permissions_module", "sys_auth_permission_modules", false},
  };
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref.table + "." + ref.field);
    std::set<std::string> targets = ids(up, ref.target);
    std::vector<json::object> rows = up.Records(ref.table);
    // An empty table would pass the loop below without checking anything, so it counts as a
    // failure.
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) {
      std::string v = field(r, ref.field);
      // An empty value in a required field is not skipped: it is looked up among the target ids
      // like any other.
      if (v.empty() && ref.optional) continue;
      EXPECT_EQ(targets.count(v), 1u) << field(r, "id") << " -> " << v;
    }
  }

  // Every name term points at a term; every table has a version field.
  std::set<std::string> terms = ids(up, "qeva_i18n_terms");
  for (const auto& table : up.Tables()) {
    // The closing quote in the pattern makes it match a quoted name that ends in _sync_ver, not
    // one that merely contains it.
    EXPECT_NE(up.Table(table)->collection_json.find("_sync_ver\""), std::string::npos) << table;
    for (const auto& r : up.Records(table)) {
      for (const auto& kv : r) {
        std::string_view k = kv.key();
        // The suffix has 10 characters, so the size test keeps substr in range and asks for a
        // prefix as well. For a key such as "hotels_name_term", 16 long, substr(6) gives
        // "_name_term". Empty terms are allowed.
        if (k.size() > 10 && k.substr(k.size() - 10) == "_name_term" && !field(r, k).empty()) {
          EXPECT_EQ(terms.count(field(r, k)), 1u) << table << "." << k;
        }
      }
    }
  }

  // Device identities: unique, in range, hex form in upper case with eight digits.
  std::set<std::int64_t> seen;
  for (const auto& d : up.Records("qeva_device_network_devices")) {
    std::int64_t n = d.at("network_devices_device_id_int").to_number<std::int64_t>();
    // insert reports false in second when the number was already there, which is how a duplicate
    // identity shows up.
    EXPECT_TRUE(seen.insert(n).second);
    char hex[16];
    // The hex text is derived from the integer field, so the two forms cannot drift apart. For
    // example, 4660 must be stored as "00001234".
    std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(n));
    EXPECT_EQ(field(d, "network_devices_device_id_hex"), hex);
  }

  // Scene actions and their loops belong to the same template revision.
  std::map<std::string, std::string> scene_template, loop_template;
  for (const auto& s : up.Records("qeva_config_scenes")) scene_template[field(s, "id")] = field(s, "scenes_template");
  for (const auto& l : up.Records("qeva_config_loop_templates")) {
    loop_template[field(l, "id")] = field(l, "loop_templates_template");
  }
  for (const auto& a : up.Records("qeva_config_scene_actions")) {
    EXPECT_EQ(scene_template[field(a, "scene_actions_scene")], loop_template[field(a, "scene_actions_loop")]);
  }

  // Icons have their files; every account has a user record.
  for (const auto& r : up.Records("qeva_resource_library")) {
    bool found = false;
    for (const auto& f : up.Files()) {
      // Both the record id and the file name must match; a file of the same name under another
      // record does not count.
      found = found || (f.record_id == field(r, "id") && f.name == field(r, "resources_file"));
    }
    EXPECT_TRUE(found) << field(r, "id");
  }
  std::set<std::string> users = ids(up, "sys_auth_users");
  // Accounts are held apart from the tables, so the reference rules above do not cover them.
  for (const auto& a : up.Accounts()) EXPECT_EQ(users.count(a.user_id), 1u) << a.username;
}

TEST(SiteBuild, DatasetDirectoryRoundTrips) {
  Upstream original;
  BuildSite(original, {});
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qeva-sim-dataset-" + Base64UrlEncode(RandomBytes(9)));
  ASSERT_FALSE(WriteDataset(original, dir));

  Upstream loaded;
  kiln::Error err = LoadDataset(loaded, dir);
  // Removed before the load result is asserted, so a failed load leaves no directory behind. The
  // comparisons below therefore work on what the loaded Upstream holds in memory.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(loaded.ManifestJson(), original.ManifestJson());
  EXPECT_EQ(loaded.SchemaJson(), original.SchemaJson());
  for (const auto& table : original.Tables()) {
    EXPECT_EQ(loaded.Records(table), original.Records(table)) << table;
  }
  // Equal counts are asserted first because the next line indexes into both lists.
  ASSERT_EQ(loaded.Files().size(), original.Files().size());
  EXPECT_EQ(loaded.Files()[0].bytes, original.Files()[0].bytes);
  EXPECT_EQ(loaded.Accounts().size(), original.Accounts().size());
}

// The definitions are the framework's own collection form: every one decodes and saves.
TEST(SiteBuild, CollectionsSaveInTheFramework) {
  Upstream up;
  BuildSite(up, {});
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qeva-sim-kiln-" + Base64UrlEncode(RandomBytes(9)));
  {
    kiln::db::InstanceConfig cfg;
    cfg.dataDir = dir;
    // The instance is destroyed at the end of this scope, before its data directory is removed.
    kiln::db::Instance instance(cfg);
    ASSERT_FALSE(instance.Bootstrap());
    // Shells first, so relations can point at any collection of the site, as the slot applies a schema.
    for (const auto& table : up.Tables()) {
      kiln::db::Collection shell = kiln::db::Collection::NewBase(table);
      // The shell takes the collection id the site declares, so the full definitions saved in the
      // second loop find their collections under the expected ids.
      shell.id = up.Table(table)->collection_id;
      ASSERT_FALSE(kiln::db::SaveCollection(instance.Root(), shell)) << table;
    }
    for (const auto& table : up.Tables()) {
      SCOPED_TRACE(table);
      auto decoded = kiln::db::DecodeCollectionJSON(up.Table(table)->collection_json);
      ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
      // The name inside the definition must agree with the key under which the site lists the
      // table.
      EXPECT_EQ(decoded->name, table);
      // This second save puts the full definition in place of the shell with the same name.
      kiln::Error err = kiln::db::SaveCollection(instance.Root(), *decoded);
      EXPECT_FALSE(err) << err.Text();
    }
  }
  std::filesystem::remove_all(dir);
}

// The requested number is a target for the records of all tables together, not for one table. The
// generator may overshoot, but by no more than a factor of two: 20000 requested must give between
// 20000 and 40000.
TEST(SiteBuild, LargeSitesScaleWithTheRecordCount) {
  Upstream up;
  BuildSite(up, {.size = SiteSizeForRecords(20000)});
  std::size_t total = 0;
  for (const auto& t : up.Tables()) total += up.Records(t).size();
  EXPECT_GE(total, 20000u);
  EXPECT_LE(total, 40000u);
}

}  // namespace
}  // namespace slot::sim
