/*
 * Sets up a temporary database laid out like a synced mirror and offers small helpers to fill and
 * change it. Call Open first, then CreateAll, and after that insert rows or edit the manifest.
 * CreateAll derives the tables from the runtime catalog's own table list and the dictionary list
 * here, and records each created name so that the manifest and the sync states cover the same set.
 * Row helpers write straight to the tables through SQL and do not pass through the store.
 */
#pragma once

// A mirror with the sixteen runtime catalog tables and the four dictionary tables, for the catalog
// tests and the catalog benchmark. No test framework here: every step returns an error.

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/db.h"
#include "store/catalog/runtime_catalog.h"
#include "store/store.h"
#include "upstream/records.h"

namespace slot::store::catalogtest {

namespace db = kiln::db;

// Owns one directory under the system's temp path and removes it with its content on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    // The random number separates processes running at the same time, and the counter separates
    // several directories within one process.
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("slot_catalog_" + std::to_string(rd()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal leaves files behind
    // instead of ending the process from a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using Cells = std::vector<std::pair<std::string, db::SqlValue>>;

// The dictionary tables and their columns (all text but sort, a number, and enabled, a bool).
struct DictTable {
  // The views point at string literals, which live as long as the program.
  std::string_view table;
  std::vector<std::string_view> columns;
};
// Built on the first call and shared afterwards, so callers may keep the reference.
inline const std::vector<DictTable>& DictionaryTables() {
  static const std::vector<DictTable> t{
      {"qeva_dictionaries", {"dictionaries_code", "dictionaries_scope", "dictionaries_deleted_at"}},
      {"qeva_dictionary_values",
       {"dictionary_values_dictionary", "dictionary_values_value", "dictionary_values_name_term",
        "dictionary_values_sort", "dictionary_values_enabled", "dictionary_values_icon_type",
        "dictionary_values_icon_name", "dictionary_values_icon_resource", "dictionary_values_deleted_at"}},
      {"qeva_resource_library", {"resources_sha256", "resources_mime_type", "resources_status", "resources_type"}},
      {"qeva_i18n_terms", {"terms_zh_cn", "terms_en_us", "terms_zh_tw", "terms_status"}},
  };
  return t;
}

inline std::string CollectionIdOf(std::string_view table) {
  // Stable ids of the form the upstream uses; the exact text does not matter to the build.
  uint32_t h = 2166136261u;
  for (unsigned char ch : table) {
    h ^= ch;
    h *= 16777619u;
  }
  return fmt::format("pbc_{:011}", h);
}

// Each step returns the first error it meets, and steps completed before it stay in place. The
// members behind store() and instance() are empty until Open succeeds.
class Mirror {
 public:
  // The order matters: bootstrapping readies the database, Ensure adds the store's own tables to
  // it, and the store is then created over both.
  kiln::Error Open() {
    db::InstanceConfig cfg;
    cfg.dataDir = dir_.path() / "data";
    instance_ = std::make_unique<db::Instance>(cfg);
    KILN_TRY(instance_->Bootstrap());
    db_ = instance_->Root();
    KILN_TRY(Ensure(db_));
    auto s = Store::New(db_, std::string(32, 'k'));
    if (!s.ok()) return s.error();
    store_ = std::make_unique<Store>(*s);
    return {};
  }

  // Creates the twenty tables (text columns, but device_id_int and power numbers, deleted_at columns
  // dates, app_visible and locked bools, members JSON, dictionary sort a number and enabled a bool),
  // marks them synced and active, writes a manifest assigning all of them and sets every state ready
  // at version 10.
  kiln::Error CreateAll() {
    for (const auto& t : runtimeCatalogTables()) {
      std::vector<std::string> cols;
      // Both list elements must have the same type for the loop to compile, hence the explicit
      // string_view. The second group gives each catalog table its four common columns.
      for (auto group : {t.words, std::string_view("status ver sync_ver deleted_at")}) {
        size_t i = 0;
        // Splits the words at single spaces. For "status ver" the first pass takes positions 0 to
        // 6 and continues at 7; the second finds no space, takes the rest and sets i to 11, past
        // the end. With a prefix of rooms the columns become rooms_status and rooms_ver.
        while (i < group.size()) {
          size_t j = group.find(' ', i);
          if (j == std::string_view::npos) j = group.size();
          cols.push_back(fmt::format("{}_{}", t.prefix, group.substr(i, j - i)));
          i = j + 1;
        }
      }
      KILN_TRY(createTable(t.table, cols));
    }
    for (const auto& d : DictionaryTables()) {
      std::vector<std::string> cols(d.columns.begin(), d.columns.end());
      KILN_TRY(createTable(d.table, cols));
    }
    // The checkpoint tests build their views with the same source, generation, version, terminal
    // and app, so a change here has to be made there too.
    manifest.SourceInstance = "src-1";
    manifest.SourceGeneration = 5;
    manifest.ManifestVersion = 42;
    manifest.TerminalID = "term-1";
    manifest.AppCode = "app";
    manifest.TokenIssuer = "issuer-1";
    manifest.ProtocolVersion = "terminal.v3";
    // createTable filled this list, so a table that was not created cannot slip into the manifest.
    for (const auto& name : tables_) {
      upstream::Table t;
      t.Collection = name;
      t.CollectionID = CollectionIdOf(name);
      // The latest version equals the applied and target versions set below, so no table looks
      // behind.
      t.LatestVersion = 10;
      manifest.Tables.push_back(t);
      KILN_TRY(SetReady(name, 10, 10));
    }
    return WriteManifest();
  }

  // The manifest member is a plain copy in memory. Changes to it reach the store's readers when
  // this is called.
  kiln::Error WriteManifest() { return store_->PutMeta(kMetaManifest, manifest); }

  // The status is stored as given and is not worked out from the versions, so a table can be
  // marked ready while applied is below target.
  kiln::Error SetReady(std::string_view table, int64_t applied, int64_t target, std::string status = "ready") {
    State st;
    st.Table = std::string(table);
    st.Applied = applied;
    st.Target = target;
    st.Status = std::move(status);
    return store_->SetState(st);
  }

  // Column names double as parameter names. The cells id=v1 and room_virtuals_room=r1 produce the
  // columns id and room_virtuals_room with the values {:id} and {:room_virtuals_room}. The pairs
  // may come in any order, but one must be id, because its placeholder is part of the statement
  // from the start.
  kiln::Error Insert(std::string_view table, const Cells& cells) {
    std::string names = "\"id\"";
    std::string values = "{:id}";
    db::Params params;
    for (const auto& [name, value] : cells) {
      // The id column is already in both lists, so here it just gets its value; adding it again
      // would name the column twice.
      if (name == "id") {
        params["id"] = value;
        continue;
      }
      names += "," + db::QuoteIdentUnchecked(name);
      values += ",{:" + name + "}";
      params[name] = value;
    }
    auto n = db_.NewQuery(fmt::format("INSERT INTO {} ({}) VALUES ({})", db::QuoteIdentUnchecked(table), names, values))
                 .Bind(params)
                 .Execute();
    return n.ok() ? kiln::Error() : n.error();
  }

  kiln::Error Update(std::string_view table, std::string_view id, std::string_view column, db::SqlValue value) {
    // fmt turns each doubled brace into a single one, which leaves {:v} and {:id} for the query
    // binder.
    auto n = db_.NewQuery(fmt::format("UPDATE {} SET {} = {{:v}} WHERE id = {{:id}}", db::QuoteIdentUnchecked(table),
                                      db::QuoteIdentUnchecked(column)))
                 .Bind("v", std::move(value))
                 .Bind("id", id)
                 .Execute();
    if (!n.ok()) return n.error();
    // A mistyped id would otherwise change nothing and let the test continue on wrong data.
    return *n == 1 ? kiln::Error() : kiln::Error::New("no such row");
  }

  // Unlike Update, this succeeds when no row has the id.
  kiln::Error Delete(std::string_view table, std::string_view id) {
    auto n = db_.NewQuery(fmt::format("DELETE FROM {} WHERE id = {{:id}}", db::QuoteIdentUnchecked(table)))
                 .Bind("id", id)
                 .Execute();
    return n.ok() ? kiln::Error() : n.error();
  }

  // One consistent site: one row per table.
  kiln::Error InsertMinimalSite() {
    // Rows follow their references, parents before children: hotel, building, floor, room, area.
    // The name holds characters that some JSON encoders escape. hotels_sort is passed as text,
    // because createTable makes a sort column a number just in the dictionary tables.
    KILN_TRY(Insert("qeva_space_hotels", {{"id", "h1"}, {"hotels_code", "H1"}, {"hotels_name", "Hotel <&>"},
                                          {"hotels_status", "active"}, {"hotels_sort", "1"}}));
    KILN_TRY(Insert("qeva_space_buildings", {{"id", "b1"}, {"buildings_hotel", "h1"}, {"buildings_status", "active"}}));
    KILN_TRY(Insert("qeva_space_floors", {{"id", "f1"}, {"floors_building", "b1"}, {"floors_status", "active"}}));
    KILN_TRY(Insert("qeva_space_room_types", {{"id", "rt1"}, {"room_types_hotel", "h1"}, {"room_types_status", "active"}}));
    KILN_TRY(Insert("qeva_space_rooms", {{"id", "r1"}, {"rooms_floor", "f1"}, {"rooms_room_type", "rt1"},
                                         {"rooms_status", "active"}}));
    KILN_TRY(Insert("qeva_space_areas", {{"id", "a1"}, {"areas_room", "r1"}, {"areas_status", "active"}}));
    KILN_TRY(Insert("qeva_space_room_virtuals", {{"id", "v1"}, {"room_virtuals_room", "r1"}}));
    // The two device ids are the same number, 255 being FF in hexadecimal; a row that changes one
    // must change the other to stay consistent.
    KILN_TRY(Insert("qeva_device_network_devices", {{"id", "d1"},
                                                    {"network_devices_device_id_int", 255},
                                                    {"network_devices_device_id_hex", "000000FF"},
                                                    {"network_devices_status", "active"}}));
    // The deployment names room r1 together with area a1, which lies in that room, and with rt1,
    // the room's own type. Breaking one of these links makes the site inconsistent.
    KILN_TRY(Insert("qeva_device_deployments", {{"id", "dep1"},
                                                {"deployments_device", "d1"},
                                                {"deployments_room", "r1"},
                                                {"deployments_area", "a1"},
                                                {"deployments_room_type", "rt1"},
                                                {"deployments_status", "active"}}));
    // Templates use published where the other rows with a status use active.
    KILN_TRY(Insert("qeva_config_templates", {{"id", "t1"},
                                              {"templates_hotel", "h1"},
                                              {"templates_room_type", "rt1"},
                                              {"templates_status", "published"}}));
    KILN_TRY(Insert("qeva_config_loop_types", {{"id", "lt1"}, {"loop_types_hotel", "h1"}, {"loop_types_status", "active"}}));
    KILN_TRY(Insert("qeva_config_loop_templates", {{"id", "l1"},
                                                   {"loop_templates_template", "t1"},
                                                   {"loop_templates_loop_type", "lt1"},
                                                   {"loop_templates_status", "active"}}));
    KILN_TRY(Insert("qeva_config_channels", {{"id", "c1"}, {"channels_template", "t1"}, {"channels_status", "active"}}));
    KILN_TRY(Insert("qeva_config_air_definitions", {{"id", "ad1"},
                                                    {"air_definitions_template", "t1"},
                                                    {"air_definitions_loop_type", "lt1"},
                                                    {"air_definitions_status", "active"}}));
    KILN_TRY(Insert("qeva_config_scenes", {{"id", "s1"},
                                           {"scenes_template", "t1"},
                                           {"scenes_hotel", "h1"},
                                           {"scenes_room_type", "rt1"},
                                           {"scenes_status", "active"}}));
    // The action joins scene s1 to loop l1, and both belong to template t1.
    KILN_TRY(Insert("qeva_config_scene_actions", {{"id", "sa1"},
                                                  {"scene_actions_scene", "s1"},
                                                  {"scene_actions_loop", "l1"},
                                                  {"scene_actions_status", "active"}}));
    return {};
  }

  Store& store() { return *store_; }
  db::Db& root() { return db_; }
  db::Instance& instance() { return *instance_; }

  upstream::Manifest manifest;

 private:
  // Creates the collection, remembers its name for CreateAll and registers it as an active synced
  // collection under the same collection id that the manifest will carry.
  kiln::Error createTable(std::string_view name, const std::vector<std::string>& cols) {
    db::Collection c = db::Collection::NewBase(std::string(name));
    c.id = CollectionIdOf(name);
    for (const auto& col : cols) {
      db::Field f;
      // Dropping the four characters of pbc_ leaves the eleven digits, so a hash of 255 gives
      // f00000000255. The same column name yields the same field id on each run.
      f.id = "f" + CollectionIdOf(col).substr(4);
      f.name = col;
      f.type = db::FieldType::kText;
      // The name's ending picks the type, and a column matching none of the endings stays text.
      // dictionary_values_sort becomes a number while hotels_sort does not, since the table name
      // is checked as well.
      if (col.ends_with("_device_id_int") || col.ends_with("_power") ||
          (col.ends_with("_sort") && name.starts_with("qeva_dictionary"))) {
        f.type = db::FieldType::kNumber;
      } else if (col.ends_with("_deleted_at")) {
        f.type = db::FieldType::kDate;
      } else if (col.ends_with("_enabled") || col.ends_with("_app_visible") || col.ends_with("_locked")) {
        f.type = db::FieldType::kBool;
      } else if (col.ends_with("_members")) {
        f.type = db::FieldType::kJson;
      }
      c.fields.push_back(f);
    }
    KILN_TRY(db::SaveCollection(db_, c));
    // Recorded after the save, so a failed creation adds no name.
    tables_.push_back(std::string(name));
    // This text does not go through fmt, so the placeholders have single braces and the policy is
    // stored as an empty JSON object.
    auto n = db_.NewQuery(
                    "INSERT INTO slot_sync_collections (id, slot_sync_collections_name, slot_sync_collections_collection_id, "
                    "slot_sync_collections_schema_sha256, slot_sync_collections_policy_sha256, slot_sync_collections_policy, "
                    "slot_sync_collections_status) VALUES ({:id}, {:name}, {:cid}, 'x', 'x', '{}', 'active')")
                 .Bind("id", db::NewRecordId())
                 .Bind("name", name)
                 .Bind("cid", c.id)
                 .Execute();
    return n.ok() ? kiln::Error() : n.error();
  }

  // Declared first so that it is destroyed last: the store and the instance are gone before their
  // files are deleted.
  ScratchDir dir_;
  std::unique_ptr<db::Instance> instance_;
  db::Db db_;
  std::unique_ptr<Store> store_;
  std::vector<std::string> tables_;
};

}  // namespace slot::store::catalogtest
