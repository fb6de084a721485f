/*
 * Gives tests a store they can fill in a few calls. Define turns a list of fields into a schema
 * and collects it, Apply hands all collected schemas to the store, and Put then writes records
 * into the tables, so the calls have to come in that order. DefineAuthorizationTables declares the
 * usual set of tables in one go, with a way to replace the fields of single ones. Check Err()
 * before anything else, since a failed setup leaves no store to work on.
 */
#pragma once

// A real mirror store on a temporary data directory, with mirrored collections declared field by
// field, for tests and benchmarks that must run the server's own filters and value kinds.

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "kiln/core/crypto.h"
#include "kiln/db/db.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "upstream/records.h"

namespace slot::localapi::testing {

// Filled by position, as in {"notes_secret", "text", "", false, true}, so the order of the members
// is part of how callers use it. The type goes into the schema exactly as written.
struct FieldDef {
  std::string name;
  std::string type;  // text, number, bool, date, json, relation
  // Relation fields: the table the ids name (declared earlier), and whether they hold a list.
  std::string target;
  // Read for relations only; for other types it has no effect.
  bool multiple = false;
  // Left out of the records' public export.
  bool hidden = false;
};

class StoreSite {
 public:
  // Keeps the first error in err_ and skips the steps after it, because each one builds on the one
  // before. After a failure store_ stays null.
  StoreSite() {
    kiln::db::InstanceConfig cfg;
    cfg.dataDir = dir_.path() / "data";
    instance_ = std::make_unique<kiln::db::Instance>(cfg);
    err_ = instance_->Bootstrap();
    if (!err_) err_ = store::Ensure(instance_->Root());
    if (!err_) {
      auto s = store::Store::New(instance_->Root(), std::string(32, 'k'));
      if (s.ok()) store_ = std::make_unique<store::Store>(*s);
      else err_ = s.error();
    }
  }
  // The store goes before the database it works on. The directory is removed after both, being the
  // first member declared.
  ~StoreSite() {
    store_.reset();
    instance_.reset();
  }

  kiln::Error Err() const { return err_; }
  // Dereferences the pointer without a check, so it may be called only when Err() is empty.
  const store::Store& Store() const { return *store_; }
  kiln::db::Instance& Instance() { return *instance_; }

  // Declares a mirrored collection; applied together by Apply.
  void Define(std::string table, std::vector<FieldDef> fields) {
    // The number of tables declared so far, padded with zeros to twelve digits, makes the
    // collection id. The twelfth table has n = "11" and gets "pbc_000000000011". Ids thus depend
    // on the order of declaration and repeat from run to run.
    std::string n = std::to_string(schemas_.size());
    const std::string id = "pbc_" + std::string(12 - n.size(), '0') + n;
    std::string def = R"({"id":")" + id + R"(","name":")" + table + R"(","type":"base","fields":[)";
    // At least one field is needed: the version field added after the loop starts with a comma,
    // and with nothing before it the text would not be valid JSON.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) def += ',';
      const FieldDef& f = fields[i];
      // Table number and position together keep field ids distinct across tables: the first field
      // of the third table is f2_0.
      def += R"({"id":"f)" + std::to_string(schemas_.size()) + "_" + std::to_string(i) + R"(","name":")" + f.name +
             R"(","type":")" + f.type + R"(")";
      if (f.hidden) def += R"(,"hidden":true)";
      if (f.type == "relation") {
        // The target's id is looked up by name. An undeclared target would yield an empty
        // collectionId, so the order of the Define calls matters for relations.
        def += R"(,"collectionId":")" + ids_[f.target] + R"(","maxSelect":)" + (f.multiple ? "999" : "1");
      }
      def += "}";
    }
    // The mirror keeps each record's upstream version in a field ending in "_sync_ver".
    def += R"(,{"id":"fv)" + std::to_string(schemas_.size()) + R"(","name":"mirror_sync_ver","type":"number"}]})";
    // The same policy for every table, since callers have no say in it.
    const std::string policy = R"({"create_mode":"proxy","update_mode":"proxy","delete_mode":"deny","fields":{}})";
    upstream::CollectionSchema s;
    s.ContractVersion = "terminal.schema.v1";
    s.Collection = table;
    s.CollectionID = id;
    s.SchemaVersion = 1;
    // Both digests are taken over the very texts stored below, so def and policy must be complete
    // at this point. An edit after it would leave digest and text out of step.
    s.SchemaSHA256 = kiln::Sha256Hex(def);
    s.MutationPolicySHA256 = kiln::Sha256Hex(policy);
    s.Definition.text = def;
    s.MutationPolicy.text = policy;
    // Recorded only after the definition is built, so a relation can name earlier tables but not
    // its own.
    ids_[table] = id;
    schemas_.push_back(std::move(s));
  }

  // Sends every table declared so far, not just the new ones, and can be called again after
  // further Define calls. It then asks for the state of each table, so a problem with one of them
  // is reported here and not at a later Put. Returns the first error.
  kiln::Error Apply() {
    if (auto e = store_->ApplySchemas("terminal.schema.v1", schemas_)) return e;
    for (const auto& s : schemas_) {
      if (auto st = store_->State(s.Collection); !st.ok()) return st.error();
    }
    return {};
  }

  // Writes records given as a JSON array; each gets sync_version 1 unless it has one.
  kiln::Error Put(std::string_view table, std::string_view jsonArray) {
    std::vector<boost::json::object> records;
    // Malformed text makes boost::json::parse throw; it does not come back as an Error.
    const boost::json::value doc = boost::json::parse(jsonArray);
    for (const auto& v : doc.as_array()) {
      // A copy, because the parsed document is const and the version may have to be added.
      boost::json::object o = v.as_object();
      if (!o.contains("sync_version")) o["sync_version"] = 1;
      records.push_back(std::move(o));
    }
    // The vector selects the overload below, so this is not a recursion.
    return Put(table, records);
  }
  // Passes the records on as they are. Unlike the text form it adds no sync_version, so callers
  // have to set it themselves.
  kiln::Error Put(std::string_view table, const std::vector<boost::json::object>& records) {
    return store_->ApplyPage(table, 1, "", true, records);
  }

  // Role "reader" (code "VIEWER") with read rights on each module named by its code.
  kiln::Error PutReaderRole(std::initializer_list<std::string_view> moduleCodes) {
    // Needs the authorization tables to be applied already. It binds no user to the role; for that
    // the caller adds a row to sys_auth_user_roles.
    if (auto e = Put("sys_auth_roles", R"([{"id":"reader","roles_code":"VIEWER","roles_status":"active"}])")) return e;
    std::vector<boost::json::object> modules, rights;
    for (std::string_view code : moduleCodes) {
      // The ids are derived from the code: "device_domain" gives the module "m_device_domain" and
      // the right "p_device_domain". Naming a code twice would repeat both ids.
      const std::string module = "m_" + std::string(code);
      modules.push_back({{"id", module},
                         {"permission_modules_code", code},
                         {"permission_modules_status", "active"},
                         {"sync_version", 1}});
      rights.push_back({{"id", "p_" + std::string(code)},
                        {"role_permissions_role", "reader"},
                        {"role_permissions_module", module},
                        {"role_permissions_level", "read"},
                        {"role_permissions_status", "active"},
                        {"sync_version", 1}});
    }
    if (auto e = Put("sys_auth_permission_modules", modules)) return e;
    return Put("sys_auth_role_permissions", rights);
  }

  // Sets nothing but the code in a fresh manifest, so whatever manifest was stored under this key
  // before is replaced as a whole.
  kiln::Error SetManifestAppCode(std::string code) {
    upstream::Manifest m;
    m.AppCode = std::move(code);
    return store_->PutMeta(store::kMetaManifest, m);
  }

 private:
  // Declared first so that it is destroyed last, when nothing uses the files any more.
  slot::testing::TempDir dir_;
  std::unique_ptr<kiln::db::Instance> instance_;
  std::unique_ptr<store::Store> store_;
  // Never emptied: its size numbers the next table, and Apply sends the full list.
  std::vector<upstream::CollectionSchema> schemas_;
  std::map<std::string, std::string> ids_;  // table to collection id
  kiln::Error err_;
};

// Declared ahead because the plain function below calls it before its definition. A Site needs no
// more than a Define taking a table name and its fields.
template <class Site>
void DefineAuthorizationTablesInto(Site& s);

// Fields declared in place of a table's usual ones, by table name.
using FieldOverrides = std::map<std::string, std::vector<FieldDef>, std::less<>>;

// The authorization tables, the space tables and the tables the read rules filter, with the
// field kinds the upstream declares for them; a table named in `overrides` gets those fields.
inline void DefineAuthorizationTables(StoreSite& s, const FieldOverrides& overrides = {}) {
  // Stands between the table list and the site, so the list itself knows nothing of overrides. An
  // override replaces the whole field list of its table and is not merged with it. A name that
  // matches no table in the list has no effect.
  struct Overriding {
    StoreSite& site;
    const FieldOverrides& overrides;
    void Define(std::string table, std::vector<FieldDef> fields) {
      // Looked up before the next line moves the name away.
      auto it = overrides.find(table);
      site.Define(std::move(table), it == overrides.end() ? std::move(fields) : it->second);
    }
  } o{s, overrides};
  DefineAuthorizationTablesInto(o);
}

template <class Site>
void DefineAuthorizationTablesInto(Site& s) {
  // Columns that hold ids of other tables are declared as text here, not as relations. No table
  // depends on another one's id, and the order of these calls is free.
  s.Define("sys_auth_roles", {{"roles_code", "text"}, {"roles_name", "text"}, {"roles_status", "text"}});
  s.Define("sys_auth_permission_modules", {{"permission_modules_code", "text"}, {"permission_modules_status", "text"}});
  s.Define("sys_auth_role_permissions", {{"role_permissions_role", "text"},
                                         {"role_permissions_module", "text"},
                                         {"role_permissions_level", "text"},
                                         {"role_permissions_status", "text"}});
  // One column per kind of place a binding can name, with user_roles_scope telling which applies.
  // The children flag and the two dates have their own types, so they are read back as booleans
  // and dates and not as text.
  s.Define("sys_auth_user_roles", {{"user_roles_user", "text"},
                                   {"user_roles_role", "text"},
                                   {"user_roles_status", "text"},
                                   {"user_roles_scope", "text"},
                                   {"user_roles_children", "bool"},
                                   {"user_roles_hotel_group", "text"},
                                   {"user_roles_hotel", "text"},
                                   {"user_roles_building", "text"},
                                   {"user_roles_floor", "text"},
                                   {"user_roles_room", "text"},
                                   {"user_roles_area", "text"},
                                   {"user_roles_valid_from", "date"},
                                   {"user_roles_valid_to", "date"}});
  s.Define("sys_auth_users", {{"users_username", "text"}, {"users_display_name", "text"}, {"users_status", "text"}});
  // The list of hotels is a JSON column, so it holds an array such as ["h1","h2"] in a single
  // value.
  s.Define("qeva_app_catalog",
           {{"catalog_code", "text"}, {"catalog_hotel_restricted", "bool"}, {"catalog_hotels", "json"}});
  s.Define("qeva_i18n_terms", {{"terms_zh_cn", "text"}, {"terms_en_us", "text"}, {"terms_zh_tw", "text"}});
  s.Define("qeva_space_hotel_groups", {{"hotel_groups_code", "text"},
                                       {"hotel_groups_name", "text"},
                                       {"hotel_groups_name_term", "text"},
                                       {"hotel_groups_parent", "text"},
                                       {"hotel_groups_status", "text"}});
  s.Define("qeva_space_hotels", {{"hotels_code", "text"},
                                 {"hotels_name", "text"},
                                 {"hotels_name_term", "text"},
                                 {"hotels_en_name", "text"},
                                 {"hotels_tw_name", "text"},
                                 {"hotels_group", "text"},
                                 {"hotels_status", "text"}});
  // Each level points upwards by id: a room to its floor, a floor to its building, a building to
  // its hotel, and the hotel above to its group. Finding a room's hotel takes these steps one
  // after another.
  s.Define("qeva_space_buildings", {{"buildings_hotel", "text"}, {"buildings_name", "text"}});
  s.Define("qeva_space_floors", {{"floors_building", "text"}, {"floors_name", "text"}});
  s.Define("qeva_space_rooms", {{"rooms_floor", "text"}, {"rooms_no", "text"}, {"rooms_name", "text"},
                                {"rooms_status", "text"}, {"rooms_sort", "number"}});
  s.Define("qeva_device_deployments",
           {{"deployments_device", "text"}, {"deployments_status", "text"}, {"deployments_room", "text"}});
  s.Define("qeva_device_network_devices", {{"network_devices_name", "text"}});
  s.Define("qeva_device_artifacts", {{"artifacts_hotel", "text"}, {"artifacts_resource", "text"}});
  // Links an artifact to the place it applies to, for artifacts whose own hotel column is empty.
  s.Define("qeva_config_artifact_scopes", {{"artifact_scopes_artifact", "text"},
                                           {"artifact_scopes_status", "text"},
                                           {"artifact_scopes_kind", "text"},
                                           {"artifact_scopes_hotel", "text"}});
  s.Define("qeva_dictionaries", {{"dictionaries_code", "text"}, {"dictionaries_name", "text"},
                                 {"dictionaries_category", "text"}, {"dictionaries_scope", "text"},
                                 {"dictionaries_app", "text"}, {"dictionaries_deleted_at", "text"}});
  // The time of deletion is text here as in qeva_dictionaries, so an entry that is not deleted can
  // hold an empty string.
  s.Define("qeva_dictionary_values", {{"dictionary_values_dictionary", "text"}, {"dictionary_values_value", "text"},
                                      {"dictionary_values_name_term", "text"}, {"dictionary_values_sort", "number"},
                                      {"dictionary_values_enabled", "bool"}, {"dictionary_values_deleted_at", "text"}});
  s.Define("qeva_resource_library", {{"resources_upgrade", "bool"}, {"resources_temporary", "bool"},
                                     {"resources_owner", "text"}});
}

}  // namespace slot::localapi::testing
