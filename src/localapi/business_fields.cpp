/*
 * Keeps a fixed table of translatable name fields and hands out views of it, either whole or cut
 * down to one table's rows. The per-table lookup returns a slice of the same array instead of
 * building a list, which works only while equal `collection` values are adjacent. The data is
 * constant and lives as long as the program, so callers may keep the spans and share them between
 * threads.
 */
#include "localapi/business_fields.h"

#include <array>

namespace slot::localapi {

namespace {

// Rows of one table stay next to each other, so a table's rows are one contiguous span.
constexpr std::array<BusinessField, 25> kBusinessFields{{
    {"qeva_space_hotel_groups", "hotel_groups_name_term", "hotel_groups_name", "", ""},
    {"qeva_space_hotels", "hotels_name_term", "hotels_name", "hotels_en_name", "hotels_tw_name"},
    {"qeva_space_buildings", "buildings_name_term", "buildings_name", "", ""},
    {"qeva_space_floors", "floors_name_term", "floors_name", "", ""},
    {"qeva_space_rooms", "rooms_name_term", "rooms_name", "", ""},
    {"qeva_space_rooms", "rooms_alias_term", "rooms_alias", "", ""},
    {"qeva_space_areas", "areas_name_term", "areas_name", "", ""},
    {"qeva_space_room_types", "room_types_name_term", "room_types_name", "", ""},
    {"qeva_space_room_types", "room_types_host_name_term", "room_types_host_name", "", ""},
    {"qeva_config_loop_types", "loop_types_name_term", "loop_types_name", "loop_types_en_name", ""},
    {"qeva_config_templates", "templates_name_term", "templates_name", "", ""},
    {"qeva_config_loop_templates", "loop_templates_name_term", "loop_templates_name", "loop_templates_en_name",
     "loop_templates_tw_name"},
    {"qeva_config_loop_templates", "loop_templates_alias_name_term", "loop_templates_alias_name", "", ""},
    {"qeva_config_channels", "channels_name_term", "channels_name", "", ""},
    {"qeva_config_air_definitions", "air_definitions_customer_name_term", "air_definitions_customer_name",
     "air_definitions_en_name", ""},
    {"qeva_config_scenes", "scenes_name_term", "scenes_name", "scenes_en_name", "scenes_tw_name"},
    {"qeva_config_scenes", "scenes_alias_name_term", "scenes_alias_name", "", ""},
    {"qeva_resource_library", "resources_name_term", "resources_name", "", ""},
    {"qeva_device_artifacts", "artifacts_name_term", "artifacts_name", "", ""},
    {"qeva_device_trees", "trees_name_term", "trees_name", "", ""},
    {"qeva_device_tree_nodes", "tree_nodes_name_term", "tree_nodes_name", "", ""},
    {"qeva_device_iot_types", "iot_types_name_term", "iot_types_name", "", ""},
    {"qeva_device_platforms", "platforms_name_term", "platforms_name", "", ""},
    {"qeva_device_products", "products_name_term", "products_name", "", ""},
    {"qeva_device_models", "models_name_term", "models_name", "", ""},
}};

}  // namespace

// The span points at the static array itself, so nothing is allocated and the order is that of the
// initializer.
std::span<const BusinessField> businessFields() { return kBusinessFields; }

// Finds the first matching row and counts the matches, then slices. For "qeva_space_rooms" the
// matches are at indexes 4 and 5, so `first` is 4, `count` is 2 and the result is rows 4 to 5.
// Were the second row moved to index 7, the slice would still cover 4 to 5 and return a row of
// another table.
std::span<const BusinessField> businessFieldsFor(std::string_view table) {
  size_t first = kBusinessFields.size();
  size_t count = 0;
  for (size_t i = 0; i < kBusinessFields.size(); ++i) {
    // The comparison is exact, including case.
    if (kBusinessFields[i].collection != table) continue;
    // Set on the first match only; later matches just lengthen the slice.
    if (count == 0) first = i;
    ++count;
  }
  // Without a match `first` is still the array size, 25, which is no row's index.
  if (count == 0) return {};
  return std::span<const BusinessField>(kBusinessFields).subspan(first, count);
}

}  // namespace slot::localapi
