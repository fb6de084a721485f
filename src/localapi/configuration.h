#pragma once

// The room-control configuration resources: their tables, hotel paths and filter parameters, the
// candidate filter of a list, and the upstream-shaped object of one record.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/db/sql_value.h"
#include "localapi/mirror.h"
#include "localapi/permissions.h"
#include "localapi/values.h"

namespace slot::localapi {

// One configuration resource: its mirrored table, the table's field prefix, status field, list
// sort and permission module.
struct ConfigurationResource {
  std::string_view name;
  std::string_view table;
  std::string_view prefix;
  std::string_view status;
  std::string_view sort;
  std::string_view module;
};

// The resource of that name (exact match), or null.
const ConfigurationResource* configurationResource(std::string_view name);
// Every resource, in table order.
const std::vector<ConfigurationResource>& configurationResources();

// The path from the resource's table to its hotel field; empty for a resource without one.
std::string_view configurationHotelPath(std::string_view name);

// One query parameter that filters a resource's list on one field.
struct ConfigurationFilterField {
  std::string_view param;
  std::string_view field;
};
// The filter parameters of a resource, in table order; empty for a resource without any.
std::vector<ConfigurationFilterField> configurationFilterFields(std::string_view name);

// The values a configuration list was asked for: each trimmed, empty meaning absent.
struct ConfigurationQuery {
  std::string hotel;
  std::string status;
  // Filter parameter to value, only the resource's own parameters that carry a value.
  std::vector<std::pair<ConfigurationFilterField, std::string>> filters;
};

// The candidate filter of a list: the AND of the filter parameters, the status and the hotel term,
// with the parameters bound; an empty filter lists the whole table.
struct ConfigurationFilter {
  std::string expression;
  kiln::db::Params params;
};
ConfigurationFilter configurationFilter(const ConfigurationResource& resource, const ConfigurationQuery& q);

// The hotel terms of the artifact scopes and of the artifacts, with the hotel as "{:hotel}".
extern const std::string_view kArtifactScopesHotelTerm;
extern const std::string_view kArtifactsHotelTerm;

// Whether a candidate holds the asked values: each filter field and the status equal to the
// value (numerically for a number field, else by printed form). The hotel is not checked here.
bool configurationValuesMatch(const ConfigurationResource& resource, const ConfigurationQuery& q,
                              const RecordMap& record);

// The active actions of the scenes by the printed id of their scene, each scene's in ascending id
// order: one query per chunk of at most 100 scenes. No scenes, no query.
kiln::Result<std::map<std::string, std::vector<RecordMap>>> publishedSceneActions(const MirrorReader& mirror,
                                                                                 const std::vector<RecordMap>& scenes);

// The enabled virtual rooms with the room among their members, in ascending id order.
kiln::Result<std::vector<RecordMap>> effectiveRoomVirtuals(const MirrorReader& mirror, std::string_view roomID);

// Where one member of a configuration object takes its value from.
struct ConfigurationMember {
  enum class Source {
    kStored,     // the record's `field` as stored (null when missing)
    kLocalized,  // the localized text of the translatable name whose plain column is `field`
    kSceneKind,  // the scene kind of the record
    kLoop,       // the loop template's object (scene actions, when a loop template is given)
  };
  std::string_view key;
  std::string field;
  Source source = Source::kStored;
};

// The members of a resource's object as the term resolver gives it (TermResolver::configurationDTO),
// in ascending byte order of their keys, the order replies write them in; empty for a name that is
// no configuration resource.
const std::vector<ConfigurationMember>& configurationMembers(std::string_view name);
// The members of the loop object inside a scene action, in the same order.
const std::vector<ConfigurationMember>& configurationLoopMembers();

// The term-id keys that the term resolver adds to a resource's object, and their fields.
struct ConfigurationTermKey {
  std::string_view key;
  std::string_view field;
};
std::vector<ConfigurationTermKey> configurationTermKeys(std::string_view name);

// The kind of a scene: "custom" for printed type "0", "command" for "1", else "unknown".
std::string_view configurationSceneKind(const RecordMap& scene);

// The upstream-shaped object of one record of a resource, from the stored values (null for a
// missing field); a scene action carries `loop` only when a loop template is given. Term-id keys
// are left to the term resolver. An unknown resource gives only `id`.
boost::json::object configurationDTO(std::string_view name, const RecordMap& record, const RecordMap* loop = nullptr);

}  // namespace slot::localapi
