/*
 * Fills a simulated upstream with a generated hotel site, and carries a site to and from a
 * directory of JSON files. BuildSite registers the tables, sets identity and apps, generates
 * linked records into a SiteWriter and imports them table by table at the end. SiteSizeForRecords
 * turns a wanted record count into the dimensions BuildSite loops over. WriteDataset reads a site
 * back through the getters of Upstream, and LoadDataset replays the result through its setters. In
 * both directions the Upstream object is the shared state, and a table is added before its records
 * are imported.
 */
#include "sim/site.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace slot::sim {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Deterministic record ids: three letters and a 12-digit number, 15 characters of [a-z0-9], so a
// regenerated site keeps its ids and the demo's URLs stay stable.
std::string rid(std::string_view prefix, long long n) {
  char buf[32];
  // The precision cuts the prefix to three characters and the number is padded with zeros, so
  // ("htl", 1) gives "htl000000000001". The view is copied into a string first because "%s" needs
  // a terminated text. A number above twelve digits would make the id longer than 15 characters.
  std::snprintf(buf, sizeof buf, "%.3s%012lld", std::string(prefix).c_str(), n);
  return buf;
}

std::string hex8(std::uint32_t v) {
  char buf[16];
  // The zero padding gives a fixed width of eight for any 32-bit value, so callers can slice it by
  // position: 1048577 becomes "00100001".
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// A fixed date instead of the clock, so two builds of the same site give equal deployment records.
constexpr const char* kDate = "2024-01-01 00:00:00.000Z";

// A 1x1 transparent PNG, the content of every icon file.
const std::string& iconPNG() {
  // Built on the first call and shared from then on. Each icon's stored bytes, size and checksum
  // come from this one string, so they agree.
  static const std::string png = [] {
    const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed explicitly because the data holds zero bytes; a constructor taking just
    // the pointer would stop at the first of them.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }();
  return png;
}

// The compact form in which a table is declared here. BuildSite turns it into a TableSpec,
// replacing a type of the form "rel:<table>" by a relation to that table's collection id; other
// types go through as they are.
struct TableDef {
  std::string name;
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> fields;  // word and type; prefix added
  std::string status_field;
};

// Every table of the site with its fields, in manifest order: login tables, space, devices,
// configuration, dictionaries.
std::vector<TableDef> siteTables() {
  using F = std::vector<std::pair<std::string, std::string>>;
  // Expands the short words into full field names: word "status" with prefix "users" becomes
  // "users_status". Two number fields, "_ver" and "_sync_ver", are appended to each table. The
  // status field is named but not added, so a table's words must contain "status" themselves. The
  // body reads d.prefix because the parameter has been moved from.
  auto t = [](std::string name, std::string prefix, F words) {
    TableDef d{std::move(name), std::move(prefix), {}, ""};
    for (auto& [w, type] : words) d.fields.emplace_back(d.prefix + "_" + w, type);
    d.fields.emplace_back(d.prefix + "_ver", "number");
    d.fields.emplace_back(d.prefix + "_sync_ver", "number");
    d.status_field = d.prefix + "_status";
    return d;
  };
  // BuildSite numbers the tables in this order, so inserting one in the middle shifts the sort
  // value of those after it. A table may refer to one further down, as the user roles refer to the
  // roles, since collection ids depend on the name alone.
  return {
      t("sys_auth_users", "users",
        {{"username", "text"}, {"display_name", "text"}, {"status", "text"}, {"auth_epoch", "number"},
         {"initial_password_required", "bool"}, {"phone", "text"}}),
      t("qeva_app_catalog", "catalog",
        {{"code", "text"}, {"name", "text"}, {"status", "text"}, {"hotel_restricted", "bool"}, {"hotels", "json"}}),
      t("sys_auth_user_apps", "user_apps",
        {{"user", "rel:sys_auth_users"}, {"app", "rel:qeva_app_catalog"}, {"status", "text"}, {"can_login", "bool"}}),
      t("sys_auth_user_roles", "user_roles",
        {{"user", "rel:sys_auth_users"}, {"role", "rel:sys_auth_roles"}, {"status", "text"}, {"scope", "text"}, {"hotel_group", "rel:qeva_space_hotel_groups"},
         {"hotel", "rel:qeva_space_hotels"}, {"building", "rel:qeva_space_buildings"}, {"floor", "rel:qeva_space_floors"}, {"room", "rel:qeva_space_rooms"}, {"area", "rel:qeva_space_areas"},
         {"children", "bool"}, {"valid_from", "text"}, {"valid_to", "text"}}),
      t("sys_auth_roles", "roles", {{"code", "text"}, {"name", "text"}, {"status", "text"}}),
      t("sys_auth_permission_modules", "permission_modules", {{"code", "text"}, {"name", "text"}, {"status", "text"}}),
      t("sys_auth_role_permissions", "role_permissions",
        {{"role", "rel:sys_auth_roles"}, {"module", "rel:sys_auth_permission_modules"}, {"level", "text"}, {"status", "text"}}),
      t("qeva_space_hotel_groups", "hotel_groups",
        {{"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"parent", "rel:qeva_space_hotel_groups"}, {"status", "text"}}),
      t("qeva_space_hotels", "hotels",
        {{"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"en_name", "text"}, {"tw_name", "text"},
         {"tz", "text"}, {"sort", "number"}, {"group", "rel:qeva_space_hotel_groups"}, {"status", "text"}, {"deleted_at", "text"}}),
      t("qeva_space_buildings", "buildings",
        {{"hotel", "rel:qeva_space_hotels"}, {"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"sort", "number"},
         {"status", "text"}}),
      t("qeva_space_floors", "floors",
        {{"building", "rel:qeva_space_buildings"}, {"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"no", "number"},
         {"sort", "number"}, {"status", "text"}}),
      t("qeva_space_room_types", "room_types",
        {{"hotel", "rel:qeva_space_hotels"}, {"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"host_name", "text"},
         {"status", "text"}}),
      t("qeva_space_rooms", "rooms",
        {{"floor", "rel:qeva_space_floors"}, {"room_type", "rel:qeva_space_room_types"}, {"kind", "text"}, {"code", "text"}, {"name", "text"},
         {"name_term", "rel:qeva_i18n_terms"}, {"no", "text"}, {"alias", "text"}, {"sort", "number"}, {"status", "text"}}),
      t("qeva_space_areas", "areas",
        {{"room", "rel:qeva_space_rooms"}, {"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"sort", "number"},
         {"status", "text"}}),
      t("qeva_space_room_virtuals", "room_virtuals",
        {{"room", "rel:qeva_space_rooms"}, {"primary_room", "rel:qeva_space_rooms"}, {"members", "json"}, {"status", "text"}}),
      t("qeva_device_network_devices", "network_devices",
        {{"device_id_int", "number"}, {"device_id_hex", "text"}, {"host_number", "text"}, {"serial_number", "text"},
         {"source", "text"}, {"type", "text"}, {"comm_type", "text"}, {"model", "text"}, {"mac", "text"},
         {"lifecycle", "text"}, {"locked", "bool"}, {"protocol_version", "text"}, {"firmware_version", "text"},
         {"config_version", "text"}, {"launcher_version", "text"}, {"status", "text"}}),
      t("qeva_device_deployments", "deployments",
        {{"device", "rel:qeva_device_network_devices"}, {"room", "rel:qeva_space_rooms"}, {"area", "rel:qeva_space_areas"}, {"room_type", "rel:qeva_space_room_types"}, {"deployed_at", "text"},
         {"status", "text"}}),
      t("qeva_config_templates", "templates",
        {{"hotel", "rel:qeva_space_hotels"}, {"room_type", "rel:qeva_space_room_types"}, {"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"},
         {"revision", "number"}, {"status", "text"}}),
      t("qeva_config_loop_types", "loop_types",
        {{"hotel", "rel:qeva_space_hotels"}, {"namespace", "text"}, {"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"},
         {"en_name", "text"}, {"sort", "number"}, {"status", "text"}}),
      t("qeva_config_loop_templates", "loop_templates",
        {{"template", "rel:qeva_config_templates"}, {"parent", "rel:qeva_config_loop_templates"}, {"loop_type", "rel:qeva_config_loop_types"}, {"node_kind", "text"}, {"key", "text"},
         {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"en_name", "text"}, {"tw_name", "text"}, {"address", "text"},
         {"outlet", "number"}, {"power", "number"}, {"type_raw", "text"}, {"subtype_raw", "text"},
         {"source_type_raw", "text"}, {"sort", "number"}, {"app_visible", "bool"}, {"wechat_visible", "bool"},
         {"status", "text"}}),
      t("qeva_config_channels", "channels",
        {{"template", "rel:qeva_config_templates"}, {"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"sort", "number"},
         {"status", "text"}}),
      t("qeva_config_air_definitions", "air_definitions",
        {{"template", "rel:qeva_config_templates"}, {"loop_type", "rel:qeva_config_loop_types"}, {"modal_type_id_raw", "text"}, {"modal_type_name", "text"},
         {"customer_name", "text"}, {"en_name", "text"}, {"sort", "number"}, {"status", "text"}}),
      t("qeva_config_scenes", "scenes",
        {{"template", "rel:qeva_config_templates"}, {"hotel", "rel:qeva_space_hotels"}, {"room_type", "rel:qeva_space_room_types"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"},
         {"en_name", "text"}, {"tw_name", "text"}, {"group_address", "text"}, {"type_raw", "text"},
         {"sort", "number"}, {"status", "text"}}),
      t("qeva_config_scene_actions", "scene_actions",
        {{"scene", "rel:qeva_config_scenes"}, {"loop", "rel:qeva_config_loop_templates"}, {"sort", "number"}, {"status_raw", "text"}, {"brightness", "number"},
         {"modal_id_raw", "text"}, {"current_temp", "number"}, {"setting_temp", "number"}, {"fan_speed", "text"},
         {"mode", "text"}, {"valve", "text"}, {"status", "text"}}),
      t("qeva_i18n_terms", "terms",
        {{"zh_cn", "text"}, {"en_us", "text"}, {"zh_tw", "text"}, {"status", "text"}}),
      t("qeva_resource_library", "resources",
        {{"code", "text"}, {"name", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"type", "text"}, {"mime_type", "text"},
         {"sha256", "text"}, {"size", "number"}, {"file", "file"}, {"status", "text"}}),
      t("qeva_dictionaries", "dictionaries",
        {{"code", "text"}, {"name", "text"}, {"scope", "text"}, {"app", "rel:qeva_app_catalog"}, {"category", "text"},
         {"status", "text"}, {"deleted_at", "text"}}),
      t("qeva_dictionary_values", "dictionary_values",
        {{"dictionary", "rel:qeva_dictionaries"}, {"value", "text"}, {"name_term", "rel:qeva_i18n_terms"}, {"sort", "number"}, {"enabled", "bool"},
         {"icon_type", "text"}, {"icon_name", "text"}, {"icon_resource", "rel:qeva_resource_library"}, {"status", "text"},
         {"deleted_at", "text"}}),
  };
}

// Collects records per table while the site is generated; one import per table at the end.
class SiteWriter {
 public:
  // Takes the record by value and stamps it with a sync version before storing it, overwriting one
  // the caller may have set. A table's list comes into being with its first record, so a table
  // without records does not appear in Records(). The table name is not checked here; it has to
  // match one registered by BuildSite.
  void Add(const std::string& table, json::object record) {
    record["sync_version"] = 1;
    records_[table].push_back(std::move(record));
  }
  // A translated term; returns its id.
  std::string Term(std::string zh, std::string en, std::string tw = "") {
    // Ids follow the order of the calls, so adding a term early in the build renumbers those after
    // it. Equal texts are not merged: each call makes a new record, as for the bedroom of each
    // room. That is what SiteSizeForRecords counts on with two terms per room.
    std::string id = rid("trm", ++terms_);
    Add("qeva_i18n_terms", {{"id", id},
                            {"terms_zh_cn", std::move(zh)},
                            {"terms_en_us", std::move(en)},
                            {"terms_zh_tw", tw.empty() ? json::value(nullptr) : json::value(tw)},
                            {"terms_status", "active"}});
    return id;
  }
  // Hands out a mutable reference to the collected map, which stays owned by the writer; a caller
  // must finish with it while the writer lives.
  std::map<std::string, std::vector<json::object>>& Records() { return records_; }

 private:
  std::map<std::string, std::vector<json::object>> records_;
  long long terms_ = 0;
};

}  // namespace

// Builds one namespace "misc" with a policy per collection. The owner and the sole member are the
// spa billing app, and the lists of other readers and writers are empty. The collection names
// begin with the namespace's prefix "misc_", and each policy scopes its rows by "hotel_id". The
// app code here has to stay equal to the one in BuildSite's app list.
std::string SpaStorageNamespacesJson() {
  json::array policies;
  for (const char* collection :
       {"misc_spa_stay_accounts", "misc_spa_operations", "misc_spa_ledger", "misc_spa_jobs", "misc_spa_hotel_settings",
        "misc_spa_valve_bindings", "misc_spa_grant_attempts", "misc_spa_presence_observations"}) {
    policies.push_back(json::object{{"collection", collection},
                                    {"owner_app", "SPA_BILLING_WEB"},
                                    {"scope_type", "hotel"},
                                    {"hotel_field", "hotel_id"},
                                    {"reader_apps", json::array()},
                                    {"writer_apps", json::array()},
                                    {"schema_version", "1"}});
  }
  json::array namespaces;
  namespaces.push_back(json::object{{"id", "misc"},
                                    {"prefix", "misc_"},
                                    {"members", json::array{"SPA_BILLING_WEB"}},
                                    {"policies", std::move(policies)}});
  return json::serialize(namespaces);
}

// The result is an estimate that rounds upwards: it picks dimensions with at least records / 6
// rooms, and the small tables come on top. Zero or negative input counts as one room and so gives
// the default size, provided that has a room at all.
SiteSize SiteSizeForRecords(std::int64_t records) {
  SiteSize s;
  // A demo-sized site already holds a few hundred records; below that nothing is scaled.
  // Each room brings six records: the room, its area, their two terms, its device and the
  // device's deployment; everything else is small beside them.
  std::int64_t rooms = std::max<std::int64_t>(records / 6, 1);
  std::int64_t demo_rooms = s.hotels * s.buildings_per_hotel * s.floors_per_building * s.rooms_per_floor;
  // Up to the size of the demo site the defaults stand unchanged, so a small request gets more
  // records than it asked for.
  if (rooms <= demo_rooms) return s;
  s.rooms_per_floor = 40;
  s.floors_per_building = 20;
  std::int64_t per_hotel_building = s.rooms_per_floor * s.floors_per_building;
  // Division rounding up. With 600000 records there are 100000 rooms; a building holds 40 * 20 =
  // 800, so (100000 + 799) / 800 = 125 buildings are needed.
  std::int64_t buildings = (rooms + per_hotel_building - 1) / per_hotel_building;
  // Aims at four buildings per hotel with a minimum of two hotels. For 125 buildings that is (125
  // + 3) / 4 = 32 hotels, and the next line gives (125 + 31) / 32 = 4 buildings each: 128
  // buildings or 102400 rooms. Both divisions round up, so the total does not fall below the
  // target.
  s.hotels = static_cast<int>(std::max<std::int64_t>(2, (buildings + 3) / 4));
  s.buildings_per_hotel = static_cast<int>((buildings + s.hotels - 1) / s.hotels);
  s.room_types_per_hotel = 4;
  s.loops_per_template = 8;
  return s;
}

// The sections depend on their order. Tables come first; the apps take the terminal's code from
// the identity; the space section records the first building, floor and room that the users are
// later bound to; the import comes last. Ids are derived from running counters, so the same
// options on an upstream with the same identity give the same records.
void BuildSite(Upstream& up, const SiteOptions& options) {
  const SiteSize& z = options.size;
  SiteWriter w;

  // ---- Tables ----
  // References are single relations, as the upstream declares them, so that filters can follow
  // them (a room's hotel through its floor and building).
  auto collectionID = [](std::string_view table) { return "pbc" + Sha256Hex(table).substr(0, 12); };
  std::vector<TableDef> defs = siteTables();
  int sort = 0;
  for (const auto& d : defs) {
    TableSpec spec;
    spec.name = d.name;
    // Ids are "pbc" plus the first twelve characters of the name's hash, 15 in all. A relation can
    // therefore be written before its target table has been visited, and renaming a table changes
    // its id.
    spec.collection_id = collectionID(d.name);
    // Steps of ten: the first table gets 10, the second 20.
    spec.sort = (sort += 10);
    spec.schema_version = 1;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [field, type] : d.fields) {
      // rfind with position 0 is a prefix test. Plain types such as "text" or "json" are copied
      // and the loop moves on; the rest of the body handles relations.
      if (type.rfind("rel:", 0) != 0) {
        fields.emplace_back(field, type);
        continue;
      }
      // Four is the length of "rel:", so "rel:qeva_space_rooms" leaves "qeva_space_rooms".
      std::string target = type.substr(4);
      fields.emplace_back(field, "relation:" + collectionID(target));
      auto& deps = spec.relation_dependencies;
      // A table is not its own dependency, as with the parent of a hotel group, and a target is
      // listed once: the virtual rooms point at the rooms through two fields but depend on them
      // once.
      if (target != d.name && std::find(deps.begin(), deps.end(), target) == deps.end()) deps.push_back(target);
    }
    spec.collection_json = BaseCollectionJson(d.name, spec.collection_id, fields);
    // Gives the name of the field that holds a record's state in this table, for example
    // "rooms_status" for the rooms.
    spec.status_field = d.status_field;
    up.AddTable(std::move(spec));
  }

  // ---- Apps ----
  // Shared storage namespaces need the newer terminal protocol.
  Identity id = up.GetIdentity();
  id.protocol_version = "terminal.v3";
  up.SetIdentity(id);
  // The first catalog app takes its code from the upstream's identity instead of a literal, so the
  // catalog contains the app the terminal reports itself as.
  const std::string terminal_app = id.app_code;
  struct App {
    std::string id, code, name;
    bool restricted;
  };
  const std::vector<App> apps = {
      {rid("app", 1), terminal_app, "QEVA 客控终端", false},
      {rid("app", 2), "zanto", "Zanto", false},
      {rid("app", 3), "SPA_BILLING_WEB", "温泉计费", true},
      {rid("app", 4), "kivo-web", "Kivo Web", false},
  };
  // Every consumer app has its own table prefix, apart from the spa billing service, which keeps
  // its tables in the shared namespace "misc" (an empty prefix would overlap the namespace's).
  auto prefixOf = [](const std::string& code) -> std::string {
    if (code == "zanto") return "zanto_";
    if (code == "kivo-web") return "kivo_";
    return "misc_";
  };
  std::vector<ConsumerApp> consumers;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const App& a = apps[i];
    // Index 0 is the terminal's own app and is left out of the consumers, so it has to stay first
    // in the list. The fields are storage namespace, id, code, name, table prefix and the primary
    // flag; the namespace is filled for the spa billing app and empty for the others.
    if (i > 0) {
      consumers.push_back({a.code == "SPA_BILLING_WEB" ? "misc" : "", a.id, a.code, a.name, prefixOf(a.code), false});
    }
    json::array hotels;
    // The restricted app is admitted to the first hotel. For the other apps the list stays empty
    // and the restricted flag is false, so an empty list here does not mean "no hotel".
    if (a.restricted) hotels.push_back(json::value(rid("htl", 1)));
    w.Add("qeva_app_catalog", {{"id", a.id},
                               {"catalog_code", a.code},
                               {"catalog_name", a.name},
                               {"catalog_status", "active"},
                               {"catalog_hotel_restricted", a.restricted},
                               {"catalog_hotels", std::move(hotels)}});
  }
  up.SetConsumerApps(consumers);
  up.SetStorageNamespacesJson(SpaStorageNamespacesJson());

  // ---- Permission model ----
  const std::vector<std::string> modules = {"project_domain", "device_domain", "config_domain", "user_domain"};
  // Module ids count from 1 in list order. The role permissions below rebuild them from the index,
  // so both loops must go through the same list.
  for (std::size_t i = 0; i < modules.size(); ++i) {
    w.Add("sys_auth_permission_modules", {{"id", rid("pmd", static_cast<long long>(i + 1))},
                                          {"permission_modules_code", modules[i]},
                                          {"permission_modules_name", modules[i]},
                                          {"permission_modules_status", "active"}});
  }
  struct Role {
    std::string code, name;
    std::vector<std::string> levels;  // per module in the order above
  };
  const std::vector<Role> roles = {
      {"admin", "管理员", {"read_write_control", "read_write_control", "read_write_control", "read_write_control"}},
      {"manager", "酒店经理", {"read_write_control", "read_control", "read_control", "read"}},
      {"engineer", "工程师", {"read", "read_write_control", "read_write_control", "none"}},
      {"viewer", "访客", {"read", "none", "none", "none"}},
  };
  long long rp = 0;
  for (std::size_t r = 0; r < roles.size(); ++r) {
    std::string role_id = rid("rol", static_cast<long long>(r + 1));
    w.Add("sys_auth_roles", {{"id", role_id}, {"roles_code", roles[r].code}, {"roles_name", roles[r].name},
                             {"roles_status", "active"}});
    // Each role gets a row for each module, also for level "none", which makes 4 * 4 = 16 rows.
    // levels is indexed by module, so a new module needs a further level in each role. The
    // manager's "read" for users, for instance, sits at index 3 and refers to "pmd000000000004".
    for (std::size_t m = 0; m < modules.size(); ++m) {
      w.Add("sys_auth_role_permissions", {{"id", rid("rpm", ++rp)},
                                          {"role_permissions_role", role_id},
                                          {"role_permissions_module", rid("pmd", static_cast<long long>(m + 1))},
                                          {"role_permissions_level", roles[r].levels[m]},
                                          {"role_permissions_status", "active"}});
    }
  }

  // ---- Space, devices and configuration ----
  const std::string root_group = rid("hgp", 1);
  // The elements of a braced list are evaluated in order, and w.Term stores its own record before
  // the outer Add begins. The term made here is the first of the build, "trm000000000001", and
  // this group refers to it. The same nesting is used for names throughout the build.
  w.Add("qeva_space_hotel_groups", {{"id", root_group},
                                    {"hotel_groups_code", "QEVA-GROUP"},
                                    {"hotel_groups_name", "示例酒店集团"},
                                    {"hotel_groups_name_term", w.Term("示例酒店集团", "Demo Hotel Group", "示例酒店集團")},
                                    {"hotel_groups_parent", ""},
                                    {"hotel_groups_status", "active"}});
  const std::string sub_group = rid("hgp", 2);
  // The second level of the group tree. Hotel 1 hangs directly on the root and later hotels hang
  // here, so both a direct and a nested membership occur.
  w.Add("qeva_space_hotel_groups", {{"id", sub_group},
                                    {"hotel_groups_code", "QEVA-EAST"},
                                    {"hotel_groups_name", "华东区域"},
                                    {"hotel_groups_name_term", w.Term("华东区域", "East Region", "華東區域")},
                                    {"hotel_groups_parent", root_group},
                                    {"hotel_groups_status", "active"}});

  // These counters run over the whole site and are not reset per hotel, which keeps ids unique:
  // with two buildings per hotel, the second hotel starts at "bld000000000003". Codes and sort
  // values use the loop variables instead and start again at 1 within each parent.
  long long buildings = 0, floors = 0, room_types = 0, rooms = 0, areas = 0, devices = 0, templates = 0,
            loop_types = 0, loops = 0, channels = 0, airs = 0, scenes = 0, actions = 0, virtuals = 0;
  // Filled once, by the first pass through each loop, and used as the places of the engineer, the
  // floor viewer and the front desk. They stay empty if the size leaves out that level.
  std::string first_building, first_floor, first_room;
  for (int h = 1; h <= z.hotels; ++h) {
    std::string hotel = rid("htl", h);
    std::string code = "H" + std::to_string(h);
    std::string zh = "示例酒店" + std::to_string(h) + "号";
    // The Chinese name is stored on the hotel and again in its term. The Traditional Chinese name
    // goes into the hotel record alone, since the term is made without one and gets null there.
    w.Add("qeva_space_hotels", {{"id", hotel},
                                {"hotels_code", code},
                                {"hotels_name", zh},
                                {"hotels_name_term", w.Term(zh, "Demo Hotel " + std::to_string(h))},
                                {"hotels_en_name", "Demo Hotel " + std::to_string(h)},
                                {"hotels_tw_name", "示例酒店" + std::to_string(h) + "號"},
                                {"hotels_tz", "Asia/Shanghai"},
                                {"hotels_sort", h},
                                {"hotels_group", h == 1 ? root_group : sub_group},
                                {"hotels_status", "active"},
                                {"hotels_deleted_at", ""}});

    // Room types, each with one published configuration template.
    std::vector<std::string> hotel_types;
    // Ids of this hotel's loop types in the order light, curtain, air. The loops below index into
    // it, and the air definition takes its last entry, so "air" has to stay at the end.
    std::vector<std::string> hotel_loop_types;
    for (const char* lt : {"light", "curtain", "air"}) {
      std::string lid = rid("lpt", ++loop_types);
      hotel_loop_types.push_back(lid);
      w.Add("qeva_config_loop_types", {{"id", lid},
                                       {"loop_types_hotel", hotel},
                                       {"loop_types_namespace", "default"},
                                       {"loop_types_code", lt},
                                       {"loop_types_name", lt},
                                       {"loop_types_name_term", w.Term(lt, lt)},
                                       {"loop_types_en_name", lt},
                                       {"loop_types_sort", static_cast<std::int64_t>(loop_types)},
                                       {"loop_types_status", "active"}});
    }
    // A room type comes with one template, the template's loops, a channel, an air definition and
    // a scene with one action. With eight loops that is 14 records besides their terms, and the
    // number does not grow with the rooms.
    for (int t = 1; t <= z.room_types_per_hotel; ++t) {
      std::string type = rid("rty", ++room_types);
      hotel_types.push_back(type);
      std::string tname = t == 1 ? "大床房" : t == 2 ? "双床房" : "套房" + std::to_string(t);
      w.Add("qeva_space_room_types", {{"id", type},
                                      {"room_types_hotel", hotel},
                                      {"room_types_code", "RT" + std::to_string(t)},
                                      {"room_types_name", tname},
                                      {"room_types_name_term", w.Term(tname, "Room type " + std::to_string(t))},
                                      {"room_types_host_name", "host-" + std::to_string(t)},
                                      {"room_types_status", "active"}});
      std::string tpl = rid("tpl", ++templates);
      // The template code uses the site-wide counter, so "TPL-3" occurs once, whereas room type
      // codes such as "RT1" come back in each hotel and are told apart by the hotel reference.
      w.Add("qeva_config_templates", {{"id", tpl},
                                      {"templates_hotel", hotel},
                                      {"templates_room_type", type},
                                      {"templates_code", "TPL-" + std::to_string(templates)},
                                      {"templates_name", tname + "配置"},
                                      {"templates_name_term", w.Term(tname + "配置", "Template " + std::to_string(t))},
                                      {"templates_revision", 1},
                                      {"templates_status", "published"}});
      // Remembers the root of the template's loop tree: the later loops name it as their parent
      // and the scene action switches it. Without loops it stays empty, and so does the action's
      // reference.
      std::string first_loop;
      for (int l = 1; l <= z.loops_per_template; ++l) {
        std::string loop = rid("lop", ++loops);
        if (l == 1) first_loop = loop;
        // Deals the types out in turn: loop 1 is a light, 2 a curtain, 3 an air loop and 4 a light
        // again.
        const std::string& lt = hotel_loop_types[static_cast<std::size_t>(l - 1) % hotel_loop_types.size()];
        std::string lname = "回路" + std::to_string(l);
        // The first loop becomes a group without a parent and the others become its children,
        // giving a tree of two levels. Loops with odd numbers are visible to WeChat and even ones
        // are not, so a filter on that field has something to separate.
        w.Add("qeva_config_loop_templates", {{"id", loop},
                                             {"loop_templates_template", tpl},
                                             {"loop_templates_parent", l == 1 ? std::string() : first_loop},
                                             {"loop_templates_loop_type", lt},
                                             {"loop_templates_node_kind", l == 1 ? "group" : "loop"},
                                             {"loop_templates_key", "L" + std::to_string(l)},
                                             {"loop_templates_name", lname},
                                             {"loop_templates_name_term", w.Term(lname, "Loop " + std::to_string(l))},
                                             {"loop_templates_en_name", "Loop " + std::to_string(l)},
                                             {"loop_templates_tw_name", "迴路" + std::to_string(l)},
                                             {"loop_templates_address", "1." + std::to_string(l)},
                                             {"loop_templates_outlet", l},
                                             {"loop_templates_power", 60},
                                             {"loop_templates_type_raw", "1"},
                                             {"loop_templates_subtype_raw", "0"},
                                             {"loop_templates_source_type_raw", "0"},
                                             {"loop_templates_sort", l},
                                             {"loop_templates_app_visible", true},
                                             {"loop_templates_wechat_visible", l % 2 == 1},
                                             {"loop_templates_status", "active"}});
      }
      // The code "CH1" and the sort value are the same in each template; the template reference
      // and the id tell the channels apart.
      w.Add("qeva_config_channels", {{"id", rid("chn", ++channels)},
                                     {"channels_template", tpl},
                                     {"channels_code", "CH1"},
                                     {"channels_name", "频道1"},
                                     {"channels_name_term", w.Term("频道1", "Channel 1")},
                                     {"channels_sort", 1},
                                     {"channels_status", "active"}});
      // Tied to the hotel's own "air" type through the last id in the list, not to a particular
      // loop of the template.
      w.Add("qeva_config_air_definitions", {{"id", rid("air", ++airs)},
                                            {"air_definitions_template", tpl},
                                            {"air_definitions_loop_type", hotel_loop_types.back()},
                                            {"air_definitions_modal_type_id_raw", "1"},
                                            {"air_definitions_modal_type_name", "制冷"},
                                            {"air_definitions_customer_name", "空调"},
                                            {"air_definitions_en_name", "Air conditioner"},
                                            {"air_definitions_sort", 1},
                                            {"air_definitions_status", "active"}});
      std::string scene = rid("scn", ++scenes);
      // The scene repeats the hotel and room type of its template. The three references must
      // agree, as they do here because they come from the same pass of the loop.
      w.Add("qeva_config_scenes", {{"id", scene},
                                   {"scenes_template", tpl},
                                   {"scenes_hotel", hotel},
                                   {"scenes_room_type", type},
                                   {"scenes_name", "欢迎模式"},
                                   {"scenes_name_term", w.Term("欢迎模式", "Welcome", "歡迎模式")},
                                   {"scenes_en_name", "Welcome"},
                                   {"scenes_tw_name", "歡迎模式"},
                                   {"scenes_group_address", "9.1"},
                                   {"scenes_type_raw", "1"},
                                   {"scenes_sort", 1},
                                   {"scenes_status", "active"}});
      // The single action of the scene carries lighting and climate values side by side, although
      // its loop is the template's first one, a group of type "light".
      w.Add("qeva_config_scene_actions", {{"id", rid("sca", ++actions)},
                                          {"scene_actions_scene", scene},
                                          {"scene_actions_loop", first_loop},
                                          {"scene_actions_sort", 1},
                                          {"scene_actions_status_raw", "on"},
                                          {"scene_actions_brightness", 80},
                                          {"scene_actions_modal_id_raw", "0"},
                                          {"scene_actions_current_temp", 26},
                                          {"scene_actions_setting_temp", 24},
                                          {"scene_actions_fan_speed", "auto"},
                                          {"scene_actions_mode", "cool"},
                                          {"scene_actions_valve", "open"},
                                          {"scene_actions_status", "active"}});
    }

    for (int b = 1; b <= z.buildings_per_hotel; ++b) {
      std::string building = rid("bld", ++buildings);
      if (first_building.empty()) first_building = building;
      std::string bname = std::to_string(b) + "号楼";
      w.Add("qeva_space_buildings", {{"id", building},
                                     {"buildings_hotel", hotel},
                                     {"buildings_code", "B" + std::to_string(b)},
                                     {"buildings_name", bname},
                                     {"buildings_name_term", w.Term(bname, "Building " + std::to_string(b))},
                                     {"buildings_sort", b},
                                     {"buildings_status", "active"}});
      // A floor names its building but not its hotel; the hotel is reached through the building.
      // The floor number serves as its sort value too.
      for (int f = 1; f <= z.floors_per_building; ++f) {
        std::string floor = rid("flr", ++floors);
        if (first_floor.empty()) first_floor = floor;
        std::string fname = std::to_string(f) + "层";
        w.Add("qeva_space_floors", {{"id", floor},
                                    {"floors_building", building},
                                    {"floors_code", "F" + std::to_string(f)},
                                    {"floors_name", fname},
                                    {"floors_name_term", w.Term(fname, "Floor " + std::to_string(f))},
                                    {"floors_no", f},
                                    {"floors_sort", f},
                                    {"floors_status", "active"}});
        for (int r = 1; r <= z.rooms_per_floor; ++r) {
          std::string room = rid("rom", ++rooms);
          if (first_room.empty()) first_room = room;
          // Room types rotate along the floor: with four types, rooms 1 to 5 get types 1, 2, 3, 4
          // and 1. There must be at least one room type per hotel once there are rooms, because
          // its count is the divisor.
          const std::string& type = hotel_types[static_cast<std::size_t>(r - 1) % hotel_types.size()];
          char no[32];
          // The floor followed by the room in two digits: floor 3, room 7 gives "307", and floor
          // 20, room 40 gives "2040". Up to 99 rooms per floor this stays unambiguous.
          std::snprintf(no, sizeof no, "%d%02d", f, r);
          // The code joins hotel, building and number, as in "H1-1-101", and is unique in the
          // site, while the number alone repeats in each building. The room refers to its floor;
          // hotel and building are not stored on it as references.
          w.Add("qeva_space_rooms", {{"id", room},
                                     {"rooms_floor", floor},
                                     {"rooms_room_type", type},
                                     {"rooms_kind", "physical"},
                                     {"rooms_code", code + "-" + std::to_string(b) + "-" + no},
                                     {"rooms_name", std::string(no) + "房"},
                                     {"rooms_name_term", w.Term(std::string(no) + "房", std::string("Room ") + no)},
                                     {"rooms_no", no},
                                     {"rooms_alias", ""},
                                     {"rooms_sort", r},
                                     {"rooms_status", "active"}});
          // Each room gets exactly one area, so area and room counters run in step and the
          // deployment below can name both.
          std::string area = rid("are", ++areas);
          w.Add("qeva_space_areas", {{"id", area},
                                     {"areas_room", room},
                                     {"areas_code", "A1"},
                                     {"areas_name", "卧室"},
                                     {"areas_name_term", w.Term("卧室", "Bedroom")},
                                     {"areas_sort", 1},
                                     {"areas_status", "active"}});
          std::string device = rid("dev", ++devices);
          // The base keeps the device numbers clear of the small record numbers. Device 1 gets
          // 0x00100001, which is 1048577 in the integer field and "00100001" in the hex field;
          // both must come from the same value.
          auto device_int = static_cast<std::uint32_t>(0x00100000 + devices);
          // The identifying fields follow from the counter. The address puts the four bytes of the
          // device number behind "02:00:", so device 1 has the serial number "SN00100001" and the
          // address "02:00:00:10:00:01". Host numbers are plain decimal, starting at 1.
          w.Add("qeva_device_network_devices", {{"id", device},
                                                {"network_devices_device_id_int", device_int},
                                                {"network_devices_device_id_hex", hex8(device_int)},
                                                {"network_devices_host_number", std::to_string(devices)},
                                                {"network_devices_serial_number", "SN" + hex8(device_int)},
                                                {"network_devices_source", "factory"},
                                                {"network_devices_type", "room_controller"},
                                                {"network_devices_comm_type", "ethernet"},
                                                {"network_devices_model", "RC-200"},
                                                {"network_devices_mac", "02:00:" + hex8(device_int).substr(0, 2) +
                                                                            ":" + hex8(device_int).substr(2, 2) +
                                                                            ":" + hex8(device_int).substr(4, 2) +
                                                                            ":" + hex8(device_int).substr(6, 2)},
                                                {"network_devices_lifecycle", "in_service"},
                                                {"network_devices_locked", false},
                                                {"network_devices_protocol_version", "3"},
                                                {"network_devices_firmware_version", "2.4.1"},
                                                {"network_devices_config_version", "1"},
                                                {"network_devices_launcher_version", "1.0.0"},
                                                {"network_devices_status", "active"}});
          // Reuses the device counter, so deployment n belongs to device n and a device is
          // deployed once. Area and room come from the same pass and match each other; the room
          // type is the one stored on the room.
          w.Add("qeva_device_deployments", {{"id", rid("dep", devices)},
                                            {"deployments_device", device},
                                            {"deployments_room", room},
                                            {"deployments_area", area},
                                            {"deployments_room_type", type},
                                            {"deployments_deployed_at", kDate},
                                            {"deployments_status", "active"}});
        }
      }
    }
    // One suite of two rooms per hotel joined as a virtual room (when the hotel has two rooms).
    if (z.buildings_per_hotel * z.floors_per_building * z.rooms_per_floor >= 2) {
      // The room counter stands at the last room of the current hotel, so the two ids are its last
      // two rooms; the check above makes sure that both belong to it. With ten rooms per hotel,
      // the first hotel joins rooms 9 and 10 and the second joins 19 and 20. The first of the pair
      // is the primary room and is also listed among the members.
      std::string a = rid("rom", rooms - 1), b = rid("rom", rooms);
      w.Add("qeva_space_room_virtuals", {{"id", rid("vrm", ++virtuals)},
                                         {"room_virtuals_room", a},
                                         {"room_virtuals_primary_room", a},
                                         {"room_virtuals_members", json::array{json::value(a), json::value(b)}},
                                         {"room_virtuals_status", "active"}});
    }
  }

  // ---- Dictionaries, values, icons ----
  struct Value {
    std::string value, zh, en;
  };
  struct Dict {
    std::string code, name, scope;
    std::vector<Value> values;
  };
  // Two public dictionaries and one that belongs to a single app. The position counts: the
  // dictionary id is taken from it, and so is the choice of the disabled value below.
  const std::vector<Dict> dicts = {
      {"room_status", "房态", "public", {{"vacant", "空闲", "Vacant"}, {"occupied", "入住", "Occupied"},
                                          {"cleaning", "清扫中", "Cleaning"}}},
      {"device_type", "设备类型", "public", {{"controller", "主机", "Controller"}, {"panel", "面板", "Panel"}}},
      {"zanto_theme", "Zanto主题", "app", {{"dark", "深色", "Dark"}}},
  };
  long long values = 0, resources = 0;
  for (std::size_t d = 0; d < dicts.size(); ++d) {
    std::string dict = rid("dic", static_cast<long long>(d + 1));
    w.Add("qeva_dictionaries", {{"id", dict},
                                {"dictionaries_code", dicts[d].code},
                                {"dictionaries_name", dicts[d].name},
                                {"dictionaries_scope", dicts[d].scope},
                                {"dictionaries_app", dicts[d].scope == "app" ? rid("app", 2) : std::string()},
                                {"dictionaries_category", "system"},
                                {"dictionaries_status", "active"},
                                {"dictionaries_deleted_at", ""}});
    for (std::size_t v = 0; v < dicts[d].values.size(); ++v) {
      const Value& val = dicts[d].values[v];
      std::string res = rid("res", ++resources);
      // The name ends in the last four digits of the resource id, so "vacant" becomes
      // "icon_vacant_0001.png". This keeps names apart even if two dictionaries share a value.
      std::string file = "icon_" + val.value + "_" + res.substr(res.size() - 4) + ".png";
      // Stored under the resource's id and the same file name as the record's file field below.
      // The two must match, or the record would point to a file that was not put there.
      up.PutFile("qeva_resource_library", res, file, iconPNG());
      w.Add("qeva_resource_library", {{"id", res},
                                      {"resources_code", "icon-" + val.value},
                                      {"resources_name", val.zh},
                                      {"resources_name_term", ""},
                                      {"resources_type", "icon"},
                                      {"resources_mime_type", "image/png"},
                                      {"resources_sha256", Sha256Hex(iconPNG())},
                                      {"resources_size", static_cast<std::int64_t>(iconPNG().size())},
                                      {"resources_file", file},
                                      {"resources_status", "active"}});
      // Links the value to its dictionary, a new term and the icon made just above. The third
      // value of the first dictionary, "cleaning", is disabled but still active, so the two flags
      // can be told apart in the data.
      w.Add("qeva_dictionary_values", {{"id", rid("dvl", ++values)},
                                       {"dictionary_values_dictionary", dict},
                                       {"dictionary_values_value", val.value},
                                       {"dictionary_values_name_term", w.Term(val.zh, val.en)},
                                       {"dictionary_values_sort", static_cast<std::int64_t>(v + 1)},
                                       {"dictionary_values_enabled", !(d == 0 && v == 2)},
                                       {"dictionary_values_icon_type", "resource"},
                                       {"dictionary_values_icon_name", val.value},
                                       {"dictionary_values_icon_resource", res},
                                       {"dictionary_values_status", "active"},
                                       {"dictionary_values_deleted_at", ""}});
    }
  }

  // ---- Users, app rights, role bindings ----
  struct User {
    std::string name, display, status;
    bool initial;
    std::string role;  // role code
    std::string scope, place;
    bool children;
    std::string valid_to;
  };
  // The rows cover bindings from a hotel group down to a single room, with and without children,
  // one with an end date, one user who still has an initial password and one who is locked. The
  // place has to be an id of the kind named by the scope.
  const std::vector<User> users = {
      {"admin", "系统管理员", "active", false, "admin", "hotel_group", root_group, true, ""},
      {"manager", "酒店经理", "active", false, "manager", "hotel", rid("htl", 1), true, ""},
      {"engineer", "工程师", "active", false, "engineer", "building", first_building, true, ""},
      {"viewer", "楼层访客", "active", false, "viewer", "floor", first_floor, false, ""},
      {"frontdesk", "前台", "active", false, "viewer", "room", first_room, false, "2099-12-31T23:59:59Z"},
      {"newbie", "新员工", "active", true, "viewer", "hotel", rid("htl", 1), true, ""},
      {"locked", "停用账号", "locked", false, "viewer", "hotel", rid("htl", 1), true, ""},
  };
  long long bindings = 0, user_apps = 0;
  for (std::size_t u = 0; u < users.size(); ++u) {
    const User& usr = users[u];
    std::string user = rid("usr", static_cast<long long>(u + 1));
    w.Add("sys_auth_users", {{"id", user},
                             {"users_username", usr.name},
                             {"users_display_name", usr.display},
                             {"users_status", usr.status},
                             {"users_auth_epoch", 1},
                             {"users_initial_password_required", usr.initial},
                             {"users_phone", ""}});
    // The account carries what is needed to log in, the record above what is known about the user;
    // the shared user id connects them. All accounts get the password from the options, the locked
    // one included.
    up.AddAccount({usr.name, options.password, user});
    // These literals equal rid("app", 1) and rid("app", 2), the terminal app and zanto, so
    // reordering the app list changes what users may log in to. With seven users this makes 14
    // rows. The other two apps get no row.
    for (const char* app : {"app000000000001", "app000000000002"}) {
      w.Add("sys_auth_user_apps", {{"id", rid("uap", ++user_apps)},
                                   {"user_apps_user", user},
                                   {"user_apps_app", app},
                                   {"user_apps_status", "active"},
                                   {"user_apps_can_login", true}});
    }
    std::size_t role_index = 0;
    for (std::size_t r = 0; r < roles.size(); ++r) {
      // The index is turned back into the role's id by adding one: "engineer" sits at index 2 and
      // gives "rol000000000003".
      if (roles[r].code == usr.role) role_index = r;
    }
    // All place fields start out empty and the line after the object fills the one that applies,
    // so a binding names one place and its shape does not vary with the scope.
    json::object binding{{"id", rid("url", ++bindings)},
                         {"user_roles_user", user},
                         {"user_roles_role", rid("rol", static_cast<long long>(role_index + 1))},
                         {"user_roles_status", "active"},
                         {"user_roles_scope", usr.scope},
                         {"user_roles_hotel_group", ""},
                         {"user_roles_hotel", ""},
                         {"user_roles_building", ""},
                         {"user_roles_floor", ""},
                         {"user_roles_room", ""},
                         {"user_roles_area", ""},
                         {"user_roles_children", usr.children},
                         {"user_roles_valid_from", ""},
                         {"user_roles_valid_to", usr.valid_to}};
    // The scope doubles as the field name: "building" sets "user_roles_building". A new scope
    // therefore needs a place field of the same name in the table definition.
    binding["user_roles_" + usr.scope] = usr.place;
    w.Add("sys_auth_user_roles", std::move(binding));
  }

  // ---- Spa answer for the restricted hotel ----
  json::object spa{{"hotel_id", rid("htl", 1)}, {"checked_at", "2024-01-01T00:00:00Z"}};
  json::array items;
  // Answers for all four catalog apps, the terminal included. The spa billing app may recharge;
  // the others are refused with a reason, so a reader finds both outcomes for this hotel.
  for (const auto& a : apps) {
    bool allowed = a.code == "SPA_BILLING_WEB";
    items.push_back(json::object{{"app_code", a.code},
                                 {"app_name", a.name},
                                 {"recharge_enabled", allowed},
                                 {"reason", allowed ? "allowed" : "app_hotel_denied"}});
  }
  spa["items"] = std::move(items);
  // Filed under the first hotel, the one the restricted app is admitted to. No answer is set for
  // other hotels here.
  up.SetSpaRechargeApps(rid("htl", 1), json::serialize(spa));

  // The map is walked in order of table names, not in manifest order, so the configuration
  // templates go in before the hotels they refer to. The import must therefore accept a reference
  // whose target arrives later.
  for (auto& [table, records] : w.Records()) up.ImportRecords(table, records);
}

// ---------------------------------------------------------------------------------------------
// Data-set directories

namespace {

// Creates missing parent directories and replaces an existing file. Directories that are already
// there are no error. The file is written in place, so a failure halfway can leave a shortened
// file behind.
kiln::Error writeFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return kiln::Error::New("create " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check comes after it; a full disk may show up no earlier. A
  // file that could not be opened fails the same check.
  out.close();
  if (!out) return kiln::Error::New("write " + path.string() + " failed");
  return {};
}

// Empty and missing are different results: a file without content gives an empty string, and
// nullopt means that it could not be opened. LoadDataset relies on this for the optional policy
// and record files.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A name taken from a data set becomes one path component; anything that could climb out of the
// directory is refused.
bool safeComponent(std::string_view s) {
  // A separator would add path levels, and "." or ".." would name a directory. The backslash
  // counts because it is a separator on Windows, and a zero byte because system calls would end
  // the name there. Dots within a name are allowed, as in "icon_vacant_0001.png".
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Indented JSON, so a data set's site.json stays readable and editable by hand.
void pretty(const json::value& v, std::string& out, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  // Containers with content are spread over lines, two blanks per level. Empty ones fall through
  // to the last branch with the plain values and come out as "{}" or "[]" on the same line.
  if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& kv : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      // The key goes through the serializer as well, so quotes and control characters in it are
      // escaped.
      out += json::serialize(json::string(kv.key())) + ": ";
      // The value starts on the line of its key, so the first bracket is not indented here; the
      // depth passed on applies to its inner lines and the closing bracket.
      pretty(kv.value(), out, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "}";
  } else if (v.is_array() && !v.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      pretty(e, out, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "]";
  } else {
    out += json::serialize(v);
  }
}

// A missing key, another type and an empty string all give the same empty result. Callers that
// need a value test for empty, so a field set to "" in site.json counts as not given.
std::string text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// Spreads the site over collections/, policies/, records/ and files/ and keeps the rest in
// site.json, which is written last. In a fresh directory an aborted run thus leaves no site.json,
// and LoadDataset refuses it. Existing files are overwritten where names match but others are not
// removed, and LoadDataset picks up what lies under files/. The first failure ends the run.
kiln::Error WriteDataset(const Upstream& up, const fs::path& dir) {
  json::object site;
  Identity id = up.GetIdentity();
  site["identity"] = json::object{{"protocol_version", id.protocol_version},
                                  {"token_issuer", id.token_issuer},
                                  {"source_instance_id", id.source_instance_id},
                                  {"source_generation", id.source_generation},
                                  {"terminal_id", id.terminal_id},
                                  {"terminal_code", id.terminal_code},
                                  {"app_code", id.app_code}};
  json::array apps;
  for (const auto& a : up.ConsumerApps()) {
    // The keys are the ones LoadDataset looks up. A field added to the struct has to be added in
    // both places, or it is lost on the way through the directory.
    apps.push_back(json::object{{"storage_namespace", a.storage_namespace},
                                {"app_id", a.app_id},
                                {"app_code", a.app_code},
                                {"app_name", a.app_name},
                                {"local_prefix", a.local_prefix},
                                {"primary", a.primary}});
  }
  site["consumer_apps"] = std::move(apps);
  // The upstream keeps this setting as text. It is parsed so that it appears as nested JSON in
  // site.json instead of one quoted string; text that does not parse is left out.
  if (std::string ns = up.StorageNamespacesJson(); !ns.empty()) {
    json::error_code ec;
    json::value v = json::parse(ns, ec);
    if (!ec) site["storage_namespaces"] = std::move(v);
  }
  site["manifest_version"] = up.ManifestVersion();
  site["client_id"] = up.ClientID();
  site["client_secret"] = up.ClientSecret();
  json::array accounts;
  for (const auto& a : up.Accounts()) {
    accounts.push_back(json::object{{"username", a.username}, {"password", a.password}, {"user_id", a.user_id}});
  }
  site["accounts"] = std::move(accounts);
  json::object spa;
  // The stored answers are JSON texts too and are embedded as trees under their hotel id.
  // Serializing them again on loading keeps the content, though not necessarily the spacing.
  for (const auto& [hotel, answer] : up.SpaRechargeApps()) {
    json::error_code ec;
    json::value v = json::parse(answer, ec);
    if (!ec) spa[hotel] = std::move(v);
  }
  site["spa_recharge_apps"] = std::move(spa);

  json::array tables;
  for (const auto& name : up.Tables()) {
    // Checked before the first file of the table is written, because the name becomes part of
    // three paths.
    if (!safeComponent(name)) return kiln::Error::New("table name not usable as a file name: " + name);
    // The name was just listed by Tables(), so the lookup is expected to find it. The copy serves
    // for the rest of the pass.
    TableSpec spec = *up.Table(name);
    json::array deps;
    for (const auto& d : spec.relation_dependencies) deps.push_back(json::value(d));
    tables.push_back(json::object{{"name", spec.name},
                                  {"collection_id", spec.collection_id},
                                  {"sort", spec.sort},
                                  {"schema_version", spec.schema_version},
                                  {"relation_dependencies", std::move(deps)},
                                  {"status_field", spec.status_field},
                                  {"in_manifest", spec.in_manifest}});
    // The definition is written byte for byte, without a line end of its own. LoadDataset strips
    // trailing line ends, so a definition that does not end in one comes back unchanged.
    KILN_TRY(writeFile(dir / "collections" / (name + ".json"), spec.collection_json));
    // Written also when the table has no policy; the file is then empty and is read back as an
    // empty policy.
    KILN_TRY(writeFile(dir / "policies" / (name + ".json"), spec.mutation_policy_json));
    // One record per line inside a JSON list, so two data sets can be compared by line. The comma
    // goes before each record but the first; without records the file is still a valid empty list.
    std::string records = "[\n";
    bool first = true;
    for (const auto& r : up.Records(name)) {
      if (!first) records += ",\n";
      first = false;
      records += json::serialize(r);
    }
    records += "\n]\n";
    KILN_TRY(writeFile(dir / "records" / (name + ".json"), records));
  }
  site["tables"] = std::move(tables);
  for (const auto& f : up.Files()) {
    // Three names become three path levels, so each of them is checked separately.
    if (!safeComponent(f.collection) || !safeComponent(f.record_id) || !safeComponent(f.name)) {
      return kiln::Error::New("file path not usable: " + f.collection + "/" + f.record_id + "/" + f.name);
    }
    // The order collection, record, name is the one LoadDataset reads back from the path, since
    // files are not listed in site.json.
    KILN_TRY(writeFile(dir / "files" / f.collection / f.record_id / f.name, f.bytes));
  }
  std::string out;
  pretty(site, out, 0);
  return writeFile(dir / "site.json", out + "\n");
}

// Applies the parts while reading and does not undo them: after an error the upstream holds what
// was read up to that point. Optional parts that are missing or of the wrong type leave the
// present setting alone, while a missing table list, definition or unreadable record list ends the
// load. Tables go in before their records, files follow, and the manifest version is last.
kiln::Error LoadDataset(Upstream& up, const fs::path& dir) {
  auto site_text = readFile(dir / "site.json");
  if (!site_text) return kiln::Error::New("read " + (dir / "site.json").string() + " failed");
  json::error_code ec;
  json::value site_value = json::parse(*site_text, ec);
  if (ec || !site_value.is_object()) return kiln::Error::New("site.json is not a JSON object");
  const json::object& site = site_value.as_object();

  if (auto* idv = site.if_contains("identity"); idv != nullptr && idv->is_object()) {
    const json::object& o = idv->as_object();
    // Starts from the present identity and replaces the fields that site.json fills, so a
    // hand-written file may name just one or two of them.
    Identity id = up.GetIdentity();
    if (auto s = text(o, "protocol_version"); !s.empty()) id.protocol_version = s;
    if (auto s = text(o, "token_issuer"); !s.empty()) id.token_issuer = s;
    if (auto s = text(o, "source_instance_id"); !s.empty()) id.source_instance_id = s;
    // Needs a JSON integer: 3 is taken, whereas 3.0 is parsed as a double and leaves the old
    // value.
    if (auto* g = o.if_contains("source_generation"); g != nullptr && g->is_int64()) id.source_generation = g->get_int64();
    if (auto s = text(o, "terminal_id"); !s.empty()) id.terminal_id = s;
    if (auto s = text(o, "terminal_code"); !s.empty()) id.terminal_code = s;
    if (auto s = text(o, "app_code"); !s.empty()) id.app_code = s;
    up.SetIdentity(id);
  }
  if (auto* av = site.if_contains("consumer_apps"); av != nullptr && av->is_array()) {
    // The list replaces the present one as a whole, and an empty list is passed on as well.
    // Entries that are not objects are skipped, and missing texts become empty.
    std::vector<ConsumerApp> apps;
    for (const auto& a : av->as_array()) {
      if (!a.is_object()) continue;
      const json::object& o = a.as_object();
      // The primary flag is true for a JSON true and for nothing else; a missing key or the text
      // "true" gives false.
      auto* primary = o.if_contains("primary");
      apps.push_back({text(o, "storage_namespace"), text(o, "app_id"), text(o, "app_code"), text(o, "app_name"),
                      text(o, "local_prefix"), primary != nullptr && primary->is_bool() && primary->get_bool()});
    }
    up.SetConsumerApps(std::move(apps));
  }
  if (auto* ns = site.if_contains("storage_namespaces"); ns != nullptr && ns->is_array()) {
    // The tree is turned back into the text form in which the upstream keeps it, the reverse of
    // the parsing in WriteDataset.
    up.SetStorageNamespacesJson(json::serialize(*ns));
  }
  // Id and secret are replaced as a pair, and the id decides: without one both stay as they are.
  if (!text(site, "client_id").empty()) up.SetClientCredentials(text(site, "client_id"), text(site, "client_secret"));
  if (auto* av = site.if_contains("accounts"); av != nullptr && av->is_array()) {
    for (const auto& a : av->as_array()) {
      if (a.is_object()) {
        up.AddAccount({text(a.as_object(), "username"), text(a.as_object(), "password"), text(a.as_object(), "user_id")});
      }
    }
  }
  if (auto* sv = site.if_contains("spa_recharge_apps"); sv != nullptr && sv->is_object()) {
    // The key is the hotel id, and the value may be any JSON, as it is serialized without a look
    // inside.
    for (const auto& kv : sv->as_object()) up.SetSpaRechargeApps(kv.key(), json::serialize(kv.value()));
  }

  auto* tv = site.if_contains("tables");
  // The one part of site.json that is required. An empty list passes, so a site without tables can
  // be loaded.
  if (tv == nullptr || !tv->is_array()) return kiln::Error::New("site.json lacks its table list");
  for (const auto& t : tv->as_array()) {
    if (!t.is_object()) continue;
    const json::object& o = t.as_object();
    TableSpec spec;
    spec.name = text(o, "name");
    // The name leads to paths in three directories, so it is checked before the first read. An
    // empty name, which also stands for a missing one, fails here too.
    if (!safeComponent(spec.name)) return kiln::Error::New("table name not usable as a file name: " + spec.name);
    spec.collection_id = text(o, "collection_id");
    // Numbers that are missing or not integers leave the default of TableSpec in place; the same
    // goes for the schema version and the manifest flag.
    if (auto* v = o.if_contains("sort"); v != nullptr && v->is_int64()) spec.sort = static_cast<int>(v->get_int64());
    if (auto* v = o.if_contains("schema_version"); v != nullptr && v->is_int64()) spec.schema_version = v->get_int64();
    if (auto* v = o.if_contains("relation_dependencies"); v != nullptr && v->is_array()) {
      for (const auto& d : v->as_array()) {
        if (d.is_string()) spec.relation_dependencies.emplace_back(d.get_string());
      }
    }
    spec.status_field = text(o, "status_field");
    if (auto* v = o.if_contains("in_manifest"); v != nullptr && v->is_bool()) spec.in_manifest = v->get_bool();
    auto def = readFile(dir / "collections" / (spec.name + ".json"));
    // The definition is required, unlike the policy and the records, since a table cannot be set
    // up without it.
    if (!def) return kiln::Error::New("read collections/" + spec.name + ".json failed");
    spec.collection_json = *def;
    // Trailing line ends of an edited file are not part of the definition's bytes.
    while (!spec.collection_json.empty() &&
           (spec.collection_json.back() == '\n' || spec.collection_json.back() == '\r')) {
      spec.collection_json.pop_back();
    }
    // Without a policy file the default of TableSpec stays, while an empty file sets an empty
    // policy. Line ends are stripped as for the definition.
    if (auto policy = readFile(dir / "policies" / (spec.name + ".json"))) {
      spec.mutation_policy_json = *policy;
      while (!spec.mutation_policy_json.empty() &&
             (spec.mutation_policy_json.back() == '\n' || spec.mutation_policy_json.back() == '\r')) {
        spec.mutation_policy_json.pop_back();
      }
    }
    // The name is copied because spec is moved into the upstream on the next line and is still
    // needed for the record file.
    std::string name = spec.name;
    up.AddTable(std::move(spec));
    if (auto records = readFile(dir / "records" / (name + ".json"))) {
      // A table without a record file is simply left without imported rows, but a file that exists
      // must hold a JSON list. Elements that are not objects are skipped.
      json::value list = json::parse(*records, ec);
      if (ec || !list.is_array()) return kiln::Error::New("records/" + name + ".json is not a JSON list");
      std::vector<json::object> rows;
      for (auto& r : list.as_array()) {
        if (r.is_object()) rows.push_back(std::move(r.as_object()));
      }
      up.ImportRecords(name, rows);
    }
  }

  std::error_code fec;
  fs::path files = dir / "files";
  // The directory is optional, as a site without files has none. It is walked as it lies on disk,
  // so a file added by hand is picked up without an entry in site.json.
  if (fs::is_directory(files, fec)) {
    for (const auto& entry : fs::recursive_directory_iterator(files, fec)) {
      if (!entry.is_regular_file()) continue;
      fs::path rel = fs::relative(entry.path(), files, fec);
      std::vector<std::string> parts;
      for (const auto& p : rel) parts.push_back(p.string());
      // Exactly three parts are taken as collection, record id and name, as in
      // "qeva_resource_library/res000000000001/icon_vacant_0001.png". Files lying higher or deeper
      // are passed over.
      if (parts.size() != 3) continue;
      auto bytes = readFile(entry.path());
      if (!bytes) return kiln::Error::New("read " + entry.path().string() + " failed");
      up.PutFile(parts[0], parts[1], parts[2], std::move(*bytes));
    }
  }
  // Set after tables, records and files, so the stored number is the one that stands at the end
  // whatever those calls do to the version.
  if (auto* mv = site.if_contains("manifest_version"); mv != nullptr && mv->is_int64()) {
    up.SetManifestVersion(mv->get_int64());
  }
  return {};
}

}  // namespace slot::sim
