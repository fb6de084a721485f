#pragma once

// The resource catalogue of the upstream-shaped reads "/api/qeva/v1/{resource}[/{id}]" and of the
// device catalogue display: static tables, fixed when the program is built and read by any number
// of requests without locks.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/result.h"

namespace slot::localapi {

// One catalogue row: the mirrored table, its field prefix (stripped from reply keys), its status
// field (carried, not consulted), its sort list and the permission module its records are read
// under (empty: the table's own).
struct Resource {
  std::string_view table;
  std::string_view prefix;
  std::string_view status;
  std::string_view sort;
  std::string_view module;
};

struct NamedResource {
  std::string_view name;
  Resource row;
};

// A filter alias of a resource and the field it names.
struct FilterAlias {
  std::string_view resource;
  std::string_view alias;
  std::string_view field;
};

// A resource whose records reach their hotel through fields of their own table.
struct HotelPath {
  std::string_view resource;
  std::string_view path;
};

std::span<const NamedResource> resourceCatalog();
// The resources that only the upstream's machine clients may query.
std::span<const std::string_view> qevaMachineOnlyResource();
std::span<const HotelPath> resourceHotelPaths();
// The resources that accept `hotel_id`.
std::span<const std::string_view> hotelScopedResources();
// Every alias of every resource, grouped by resource.
std::span<const FilterAlias> resourceFilterFields();
// The four tables of the device catalogue display; only `table` and `sort` are filled.
std::span<const NamedResource> iotDisplayResources();

// Lookups, exact and case-sensitive; null or empty when absent.
const Resource* findResource(std::span<const NamedResource> table, std::string_view name);
bool machineOnlyResource(std::string_view name);
bool hotelScopedResource(std::string_view name);
std::string_view resourceHotelPath(std::string_view name);
std::string_view resourceFilterField(std::string_view name, std::string_view alias);

// A comma-separated id list: pieces trimmed, empty and repeated pieces dropped, first-seen order;
// more than `max` ids is the error "筛选ID数量不能超过<max>".
kiln::Result<std::vector<std::string>> parseLocalIDList(std::string_view text, size_t max);

}  // namespace slot::localapi
