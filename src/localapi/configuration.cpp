/*
 * Describes the configuration resources in fixed tables and derives from them the filter
 * expressions, the in-memory checks and the JSON shape of a record. A request names a resource,
 * configurationResource finds its row, and the other functions look up the same name in their own
 * tables. configurationFilter selects candidates in the mirror, while configurationValuesMatch
 * repeats the value tests on a loaded record. The output is described in two ways that must agree:
 * configurationDTO builds an object, and configurationMembers lists the same keys, plus the term
 * ids, in sorted order. The tables are constant and shared by all calls, so a resource name must
 * be spelled alike in each of them.
 */
#include "localapi/configuration.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "kiln/db/value.h"
#include "localapi/business_fields.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

// Each row gives name, table, field prefix, status field, sort order and module. membersOf and
// configurationDTO build the status field from the prefix instead of reading it, so the two must
// agree, as loop_types and loop_types_status do. Each sort ends in +id, so that records with equal
// sort values still have one fixed order across pages.
const std::vector<ConfigurationResource> kResources = {
    {"loop-types", "qeva_config_loop_types", "loop_types", "loop_types_status", "+loop_types_sort,+loop_types_code,+id",
     kModuleConfig},
    {"templates", "qeva_config_templates", "templates", "templates_status", "-templates_revision,+templates_code,+id",
     kModuleConfig},
    {"loop-templates", "qeva_config_loop_templates", "loop_templates", "loop_templates_status",
     "+loop_templates_sort,+loop_templates_key,+id", kModuleConfig},
    {"channels", "qeva_config_channels", "channels", "channels_status", "+channels_sort,+channels_code,+id",
     kModuleConfig},
    {"air-definitions", "qeva_config_air_definitions", "air_definitions", "air_definitions_status",
     "+air_definitions_sort,+id", kModuleConfig},
    {"resources", "qeva_resource_library", "resources", "resources_status", "+resources_code,+id", kModuleConfig},
    {"scenes", "qeva_config_scenes", "scenes", "scenes_status", "+scenes_sort,+id", kModuleConfig},
    {"scene-actions", "qeva_config_scene_actions", "scene_actions", "scene_actions_status", "+scene_actions_sort,+id",
     kModuleConfig},
    {"artifacts", "qeva_device_artifacts", "artifacts", "artifacts_status",
     "-artifacts_published_at,+artifacts_name,+id", kModuleConfig},
    {"artifact-scopes", "qeva_config_artifact_scopes", "artifact_scopes", "artifact_scopes_status",
     "+artifact_scopes_kind,+id", kModuleConfig},
};

// The field path that leads from a record to its hotel. A dotted path goes through a relation: a
// channel has no hotel field listed here and is judged by the hotel of its template.
struct HotelPath {
  std::string_view name;
  std::string_view path;
};
// Resources, artifacts and artifact-scopes have no row. The last two get their own hotel terms in
// configurationFilter, while a hotel adds no term for resources. The array size must follow the
// rows, as a larger number would leave blank entries.
constexpr std::array<HotelPath, 7> kHotelPaths{{
    {"loop-types", "loop_types_hotel"},
    {"templates", "templates_hotel"},
    {"scenes", "scenes_hotel"},
    {"loop-templates", "loop_templates_template.templates_hotel"},
    {"channels", "channels_template.templates_hotel"},
    {"air-definitions", "air_definitions_template.templates_hotel"},
    {"scene-actions", "scene_actions_scene.scenes_hotel"},
}};

// Ties a resource to one query parameter and the field it is compared with; a resource with
// several filters has several rows.
struct FilterRow {
  std::string_view name;
  ConfigurationFilterField field;
};
// The parameter name also becomes the placeholder name in the filter expression. It therefore has
// to be unique within a resource and must not be status or hotel, which configurationFilter binds
// itself.
constexpr std::array<FilterRow, 10> kFilterFields{{
    {"templates", {"room_type_id", "templates_room_type"}},
    {"loop-templates", {"template_id", "loop_templates_template"}},
    {"channels", {"template_id", "channels_template"}},
    {"air-definitions", {"template_id", "air_definitions_template"}},
    {"scenes", {"room_type_id", "scenes_room_type"}},
    {"scenes", {"template_id", "scenes_template"}},
    {"scene-actions", {"scene_id", "scene_actions_scene"}},
    {"artifact-scopes", {"room_type_id", "artifact_scopes_room_type"}},
    {"artifact-scopes", {"template_id", "artifact_scopes_template"}},
    {"artifact-scopes", {"artifact_id", "artifact_scopes_artifact"}},
}};

// Object key to field, per resource, after `id`, `status` and `version`.
struct Key {
  std::string_view key;
  std::string_view field;
};
struct KeyTable {
  std::string_view name;
  std::vector<Key> keys;
};

// Read by both membersOf and configurationDTO, so a key added here appears in both. Keys do not
// always follow the field names: alarm_upload comes from loop_templates_upload_baojing, and
// app_visible of a scene from scenes_app_apply.
const std::vector<KeyTable> kKeyTables = {
    {"loop-types",
     {{"hotel_id", "loop_types_hotel"},
      {"namespace", "loop_types_namespace"},
      {"code", "loop_types_code"},
      {"name", "loop_types_name"},
      {"english_name", "loop_types_en_name"},
      {"sort", "loop_types_sort"}}},
    {"templates",
     {{"hotel_id", "templates_hotel"},
      {"room_type_id", "templates_room_type"},
      {"code", "templates_code"},
      {"name", "templates_name"},
      {"revision", "templates_revision"},
      {"source", "templates_source"},
      {"note", "templates_note"}}},
    {"loop-templates",
     {{"template_id", "loop_templates_template"},
      {"parent_id", "loop_templates_parent"},
      {"loop_type_id", "loop_templates_loop_type"},
      {"node_kind", "loop_templates_node_kind"},
      {"key", "loop_templates_key"},
      {"name", "loop_templates_name"},
      {"english_name", "loop_templates_en_name"},
      {"traditional_name", "loop_templates_tw_name"},
      {"alias", "loop_templates_alias_name"},
      {"address", "loop_templates_address"},
      {"outlet", "loop_templates_outlet"},
      {"power", "loop_templates_power"},
      {"type_raw", "loop_templates_type_raw"},
      {"subtype_raw", "loop_templates_subtype_raw"},
      {"source_type_raw", "loop_templates_source_type_raw"},
      {"default", "loop_templates_default"},
      {"sort", "loop_templates_sort"},
      {"app_visible", "loop_templates_app_visible"},
      {"wechat_visible", "loop_templates_wechat_visible"},
      {"color", "loop_templates_color"},
      {"low_power", "loop_templates_low_power"},
      {"offline_display", "loop_templates_offline_display"},
      {"low_power_display", "loop_templates_low_power_display"},
      {"beep", "loop_templates_beep"},
      {"abnormal", "loop_templates_abnormal"},
      {"alarm_upload", "loop_templates_upload_baojing"},
      {"tcl_device_name", "loop_templates_tcl_device_name"},
      {"multiple_tcl_name", "loop_templates_multiple_tcl_name"},
      {"multiple_group_id", "loop_templates_multiple_group_id"}}},
    {"channels",
     {{"template_id", "channels_template"},
      {"code", "channels_code"},
      {"name", "channels_name"},
      {"sort", "channels_sort"}}},
    {"air-definitions",
     {{"template_id", "air_definitions_template"},
      {"loop_type_id", "air_definitions_loop_type"},
      {"modal_type_id_raw", "air_definitions_modal_type_id_raw"},
      {"modal_type_name", "air_definitions_modal_type_name"},
      {"customer_name", "air_definitions_customer_name"},
      {"english_name", "air_definitions_en_name"},
      {"sort", "air_definitions_sort"}}},
    {"resources",
     {{"code", "resources_code"},
      {"name", "resources_name"},
      {"type", "resources_type"},
      {"mime_type", "resources_mime_type"},
      {"sha256", "resources_sha256"},
      {"size", "resources_size"},
      {"description", "resources_description"}}},
    {"scenes",
     {{"template_id", "scenes_template"},
      {"hotel_id", "scenes_hotel"},
      {"room_type_id", "scenes_room_type"},
      {"icon_resource_id", "scenes_icon_resource"},
      {"type_raw", "scenes_type_raw"},
      {"name", "scenes_name"},
      {"english_name", "scenes_en_name"},
      {"traditional_name", "scenes_tw_name"},
      {"alias", "scenes_alias_name"},
      {"group_address", "scenes_group_address"},
      {"app_visible", "scenes_app_apply"},
      {"sort", "scenes_sort"},
      {"take_inverse", "scenes_take_inverse"}}},
    {"scene-actions",
     {{"scene_id", "scene_actions_scene"},
      {"loop_id", "scene_actions_loop"},
      {"sort", "scene_actions_sort"},
      {"status_raw", "scene_actions_status_raw"},
      {"brightness", "scene_actions_brightness"},
      {"current_temperature", "scene_actions_current_temp"},
      {"setting_temperature", "scene_actions_setting_temp"},
      {"fan_speed_raw", "scene_actions_fan_speed"},
      {"mode_raw", "scene_actions_mode"},
      {"valve_raw", "scene_actions_valve"}}},
    {"artifacts",
     {{"resource_id", "artifacts_resource"},
      {"firmware_info", "artifacts_firmware_info"},
      {"hotel_id", "artifacts_hotel"},
      {"room_type_id", "artifacts_room_type"},
      {"model_number", "artifacts_model_no"},
      {"type", "artifacts_type"},
      {"name", "artifacts_name"},
      {"business_version", "artifacts_ver_name"},
      {"sha256", "artifacts_sha256"},
      {"source_md5", "artifacts_source_md5"},
      {"source_file_name", "artifacts_source_file_name"},
      {"size", "artifacts_size"},
      {"published_at", "artifacts_published_at"},
      {"note", "artifacts_note"}}},
    {"artifact-scopes",
     {{"artifact_id", "artifact_scopes_artifact"},
      {"kind", "artifact_scopes_kind"},
      {"hotel_id", "artifact_scopes_hotel"},
      {"room_type_id", "artifact_scopes_room_type"},
      {"template_id", "artifact_scopes_template"},
      {"device_model", "artifact_scopes_device_model"},
      {"role", "artifact_scopes_role"},
      {"valid_from", "artifact_scopes_valid_from"},
      {"valid_to", "artifact_scopes_valid_to"}}},
};

// The short form of a loop that is nested in a scene action, kept apart from the full
// loop-templates keys above; a key added there does not show up here.
const std::vector<Key> kLoopKeys = {{"id", "id"},
                                    {"key", "loop_templates_key"},
                                    {"address", "loop_templates_address"},
                                    {"name", "loop_templates_name"},
                                    {"type_raw", "loop_templates_type_raw"}};

// The term-id keys the term resolver adds, per resource.
struct TermKeyRow {
  std::string_view name;
  ConfigurationTermKey key;
};
// configurationDTO does not write these keys; membersOf adds them to the member list, so that list
// is longer than the object built in this file.
constexpr std::array<TermKeyRow, 10> kTermKeys{{
    {"loop-types", {"name_term_id", "loop_types_name_term"}},
    {"templates", {"name_term_id", "templates_name_term"}},
    {"loop-templates", {"name_term_id", "loop_templates_name_term"}},
    {"loop-templates", {"alias_term_id", "loop_templates_alias_name_term"}},
    {"channels", {"name_term_id", "channels_name_term"}},
    {"air-definitions", {"customer_name_term_id", "air_definitions_customer_name_term"}},
    {"resources", {"name_term_id", "resources_name_term"}},
    {"scenes", {"name_term_id", "scenes_name_term"}},
    {"scenes", {"alias_term_id", "scenes_alias_name_term"}},
    {"artifacts", {"name_term_id", "artifacts_name_term"}},
}};

// Stands alone because kLoopKeys is also used by configurationDTO, which leaves the term id out;
// configurationLoopMembers adds it.
constexpr ConfigurationTermKey kLoopTermKey{"name_term_id", "loop_templates_name_term"};

// Members in the order the object is built (a later member of the same key replaces an earlier
// one, as in the built object), returned in ascending byte order of their keys.
std::vector<ConfigurationMember> sortedMembers(std::vector<ConfigurationMember> built, std::string_view table) {
  // A stored member whose field is the zhCN field of one of the table's business fields is marked
  // as localized. Members with another source, such as the scene kind, keep it. This has to happen
  // before the copy into out.
  for (ConfigurationMember& m : built) {
    if (m.source != ConfigurationMember::Source::kStored) continue;
    for (const BusinessField& f : businessFieldsFor(table)) {
      if (f.zhCN == m.field) m.source = ConfigurationMember::Source::kLocalized;
    }
  }
  std::vector<ConfigurationMember> out;
  // Walking backwards meets the latest member of a key first and skips the earlier ones. From
  // name, code, name the last name and code are kept; the sort then puts code before name.
  for (auto it = built.rbegin(); it != built.rend(); ++it) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const ConfigurationMember& m) { return m.key == it->key; });
    if (!seen) out.push_back(*it);
  }
  // Keys are distinct by now, so it does not matter that std::sort may reorder equal elements.
  std::sort(out.begin(), out.end(),
            [](const ConfigurationMember& a, const ConfigurationMember& b) { return a.key < b.key; });
  return out;
}

// Adds members in the order configurationDTO assigns them: id, status and version, the key table,
// then the computed ones, with the term ids last. sortedMembers lets the later of two equal keys
// win, so this order decides which field a repeated key reads.
std::vector<ConfigurationMember> membersOf(const ConfigurationResource& resource) {
  using Source = ConfigurationMember::Source;
  const std::string prefix(resource.prefix);
  std::vector<ConfigurationMember> built = {
      {"id", "id"}, {"status", prefix + "_status"}, {"version", prefix + "_ver"}};
  for (const KeyTable& t : kKeyTables) {
    if (t.name != resource.name) continue;
    for (const Key& k : t.keys) built.push_back({k.key, std::string(k.field)});
  }
  // Computed members have no stored field, so the field is empty and the source alone tells how to
  // get the value.
  if (resource.name == "scenes") built.push_back({"kind", "", Source::kSceneKind});
  if (resource.name == "scene-actions") built.push_back({"loop", "", Source::kLoop});
  for (const ConfigurationTermKey& k : configurationTermKeys(resource.name)) {
    built.push_back({k.key, std::string(k.field)});
  }
  return sortedMembers(std::move(built), resource.table);
}

// Assigns by key, so a key that is already in the object is overwritten rather than added twice.
void putKeys(json::object& out, const std::vector<Key>& keys, const RecordMap& record) {
  for (const Key& k : keys) out[k.key] = storedJSON(record, k.field);
}

}  // namespace

// Compares the printed form, so the test does not depend on the stored type: a value printed as 0
// is custom and 1 is command. A missing field and any other value give unknown.
std::string_view configurationSceneKind(const RecordMap& scene) {
  const Value* raw = fieldOf(scene, "scenes_type_raw");
  if (raw == nullptr) return "unknown";
  const std::string p = printed(raw);
  if (p == "0") return "custom";
  if (p == "1") return "command";
  return "unknown";
}

std::vector<ConfigurationTermKey> configurationTermKeys(std::string_view name) {
  std::vector<ConfigurationTermKey> out;
  for (const TermKeyRow& r : kTermKeys) {
    if (r.name == name) out.push_back(r.key);
  }
  return out;
}

// The lists are built once, on the first call, and the returned reference stays valid until the
// program ends. Do not call this while another file's globals are being initialised, since
// kResources may not be filled yet. An unknown name gets the shared empty list, not an error.
const std::vector<ConfigurationMember>& configurationMembers(std::string_view name) {
  static const std::map<std::string_view, std::vector<ConfigurationMember>> members = [] {
    std::map<std::string_view, std::vector<ConfigurationMember>> out;
    for (const ConfigurationResource& r : kResources) out.emplace(r.name, membersOf(r));
    return out;
  }();
  static const std::vector<ConfigurationMember> none;
  auto it = members.find(name);
  return it == members.end() ? none : it->second;
}

// Has the same lifetime as the lists of configurationMembers. The loop template table is passed
// along so that the loop's localized fields are recognised as they are for a full loop.
const std::vector<ConfigurationMember>& configurationLoopMembers() {
  static const std::vector<ConfigurationMember> members = [] {
    std::vector<ConfigurationMember> built;
    for (const Key& k : kLoopKeys) built.push_back({k.key, std::string(k.field)});
    built.push_back({kLoopTermKey.key, std::string(kLoopTermKey.field)});
    return sortedMembers(std::move(built), "qeva_config_loop_templates");
  }();
  return members;
}

// Each kind looks for its hotel elsewhere: in the scope itself, its room type or its template. An
// empty hotel matches whichever hotel is asked for, and a scope of another kind always passes. A
// room_type scope whose room type belongs to h1 is dropped when h2 is asked for.
const std::string_view kArtifactScopesHotelTerm =
    "((artifact_scopes_kind='hotel' && (artifact_scopes_hotel='' || artifact_scopes_hotel={:hotel})) || "
    "(artifact_scopes_kind='room_type' && (artifact_scopes_room_type.room_types_hotel='' || "
    "artifact_scopes_room_type.room_types_hotel={:hotel})) || "
    "(artifact_scopes_kind='template' && (artifact_scopes_template.templates_hotel='' || "
    "artifact_scopes_template.templates_hotel={:hotel})) || "
    "(artifact_scopes_kind!='hotel' && artifact_scopes_kind!='room_type' && artifact_scopes_kind!='template'))";

// Any one scope in the hotel keeps the artifact: with "=" every scope, inactive ones included,
// would have to match one branch, and an artifact with scopes in two hotels would reach neither.
// The exact test (an active scope in the hotel) follows in memory.
const std::string_view kArtifactsHotelTerm =
    "(qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_hotel?={:hotel} || "
    "qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_room_type.room_types_hotel?={:hotel} || "
    "qeva_config_artifact_scopes_via_artifact_scopes_artifact.artifact_scopes_template.templates_hotel?={:hotel})";

const std::vector<ConfigurationResource>& configurationResources() { return kResources; }

// The pointer leads into the constant table, so it stays valid and must not be freed. An unknown
// name gives null, which callers have to test before use.
const ConfigurationResource* configurationResource(std::string_view name) {
  for (const ConfigurationResource& r : kResources) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// An empty result means that no path is listed, not that the name is unknown.
std::string_view configurationHotelPath(std::string_view name) {
  for (const HotelPath& p : kHotelPaths) {
    if (p.name == name) return p.path;
  }
  return {};
}

std::vector<ConfigurationFilterField> configurationFilterFields(std::string_view name) {
  std::vector<ConfigurationFilterField> out;
  for (const FilterRow& r : kFilterFields) {
    if (r.name == name) out.push_back(r.field);
  }
  return out;
}

// Request values are bound as parameters and never become part of the expression text. For scenes
// with room_type_id=rt1, status=active and hotel h1 it gives scenes_room_type={:room_type_id} &&
// scenes_status={:status} && (scenes_hotel='' || scenes_hotel={:hotel}). A query without values
// leaves the expression empty.
ConfigurationFilter configurationFilter(const ConfigurationResource& resource, const ConfigurationQuery& q) {
  ConfigurationFilter out;
  auto add = [&](std::string_view term) {
    if (!out.expression.empty()) out.expression += " && ";
    out.expression += term;
  };
  for (const auto& [f, value] : q.filters) {
    add(std::string(f.field) + "={:" + std::string(f.param) + "}");
    out.params[std::string(f.param)] = kiln::db::SqlValue(value);
  }
  if (!q.status.empty() && !resource.status.empty()) {
    add(std::string(resource.status) + "={:status}");
    out.params["status"] = kiln::db::SqlValue(q.status);
  }
  if (!q.hotel.empty()) {
    const std::string_view path = configurationHotelPath(resource.name);
    if (resource.name == "artifact-scopes") {
      add(kArtifactScopesHotelTerm);
    } else if (resource.name == "artifacts") {
      add(kArtifactsHotelTerm);
    } else if (!path.empty()) {
      // The parentheses keep the || together; without them it would split the whole chain of &&
      // terms, and a match on the hotel alone could pass the other filters by.
      add("(" + std::string(path) + "='' || " + std::string(path) + "={:hotel})");
    }
    // Bound only when a term uses it, so a resource without a hotel term gets no parameter that
    // its expression does not mention.
    if (out.expression.find("{:hotel}") != std::string::npos) out.params["hotel"] = kiln::db::SqlValue(q.hotel);
  }
  return out;
}

// Checks the filters and the status but not the hotel, which ConfigurationList tests separately
// through its authorizer. With no filters and no status each record matches.
bool configurationValuesMatch(const ConfigurationResource& resource, const ConfigurationQuery& q,
                              const RecordMap& record) {
  for (const auto& [f, value] : q.filters) {
    if (!equalsFilterText(fieldOf(record, f.field), value)) return false;
  }
  if (!q.status.empty() && !equalsFilterText(fieldOf(record, resource.status), q.status)) return false;
  return true;
}

// Asks for 100 scenes at a time, which bounds the length of a filter: 250 scenes take three reads,
// of 100, 100 and 50. No scenes means no read and an empty map. A scene without active actions has
// no entry, so callers must look it up with find.
kiln::Result<std::map<std::string, std::vector<RecordMap>>> publishedSceneActions(const MirrorReader& mirror,
                                                                                 const std::vector<RecordMap>& scenes) {
  constexpr size_t kChunk = 100;
  std::map<std::string, std::vector<RecordMap>> out;
  for (size_t from = 0; from < scenes.size(); from += kChunk) {
    const size_t to = std::min(scenes.size(), from + kChunk);
    std::string filter = "scene_actions_status='active' && (";
    kiln::db::Params params;
    for (size_t i = from; i < to; ++i) {
      // Numbered from the start of the chunk, so each read uses scene0 up to scene99 at most, with
      // a fresh set of parameters.
      const std::string param = fmt::format("scene{}", i - from);
      if (i > from) filter += " || ";
      filter += "scene_actions_scene={:" + param + "}";
      const Value* id = fieldOf(scenes[i], "id");
      // A scene without an id binds null, which equals nothing, so it adds no actions.
      params[param] = id == nullptr ? kiln::db::SqlValue(nullptr) : kiln::db::SqlValue(printed(id));
    }
    filter += ")";
    // Grouped by scene below, so scene then id gives each scene's actions in id order, as "+id"
    // would; and SQLite reads the table once and sorts the matches instead of walking the id
    // index with a lookup of every row (the scene column has no index).
    auto actions = mirror.ListFiltered("qeva_config_scene_actions", filter, "+scene_actions_scene,+id", params);
    // One failed read discards the groups gathered so far; the caller gets all actions or an
    // error.
    if (!actions.ok()) return actions.error();
    // The key can still be read from the record here, because std::move is just a cast and the
    // record is emptied inside push_back, after the key has been evaluated.
    for (RecordMap& a : *actions) out[printed(a, "scene_actions_scene")].push_back(std::move(a));
  }
  return out;
}

// The ?= operator asks for at least one member with this id, so a virtual room with several
// members is found through any one of them. RoomEffective depends on the ascending id order when
// more than one matches.
kiln::Result<std::vector<RecordMap>> effectiveRoomVirtuals(const MirrorReader& mirror, std::string_view roomID) {
  return mirror.ListFiltered("qeva_space_room_virtuals",
                             "room_virtuals_status='enabled' && room_virtuals_members.id ?= {:room}", "+id",
                             {{"room", kiln::db::SqlValue(roomID)}});
}

// An unknown name yields an object with just the id. loop matters for scene-actions alone: when it
// is null the loop key is left out, not written as null.
json::object configurationDTO(std::string_view name, const RecordMap& record, const RecordMap* loop) {
  json::object out;
  out["id"] = storedJSON(record, "id");
  const ConfigurationResource* resource = configurationResource(name);
  if (resource == nullptr) return out;
  const std::string prefix(resource->prefix);
  out["status"] = storedJSON(record, prefix + "_status");
  out["version"] = storedJSON(record, prefix + "_ver");
  for (const KeyTable& t : kKeyTables) {
    if (t.name == name) putKeys(out, t.keys, record);
  }
  // Assigned after the key table, so the computed kind would replace a stored key of that name,
  // just as in membersOf.
  if (name == "scenes") out["kind"] = configurationSceneKind(record);
  if (name == "scene-actions" && loop != nullptr) {
    json::object l;
    putKeys(l, kLoopKeys, *loop);
    out["loop"] = std::move(l);
  }
  return out;
}

}  // namespace slot::localapi
