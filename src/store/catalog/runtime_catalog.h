#pragma once

// The runtime catalog: rooms, devices and the published room-control configuration of the site,
// read from sixteen mirrored tables in one read snapshot, filtered to live rows, cross-checked and
// flattened into catalog entries.

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/json/record.h"
#include "runtimecatalog/catalog.h"
#include "store/store.h"

namespace slot::store {

// Stored under "runtime_catalog_plan" by the sync pass: whether a pass is between its start and its
// table versions, and which upstream versions the build must wait for.
struct RuntimeCatalogPlan {
  bool Blocked = false;
  int64_t ManifestVersion = 0;
  std::optional<std::map<std::string, int64_t>> Targets;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("blocked", &RuntimeCatalogPlan::Blocked),
                     j::Field("manifest_version", &RuntimeCatalogPlan::ManifestVersion),
                     j::Field("targets", &RuntimeCatalogPlan::Targets));
  }
};

// One catalog table: the mirrored table (also the entries' entity), its field prefix and the words
// of the columns read besides id and "status ver sync_ver deleted_at".
struct CatalogTable {
  std::string_view table;
  std::string_view prefix;
  std::string_view words;
};

// The sixteen catalog tables in catalog order.
std::span<const CatalogTable> runtimeCatalogTables();
bool IsRuntimeCatalogTable(std::string_view table);

// Stores the plan under "runtime_catalog_plan".
Error SetRuntimeCatalogPlan(const Store& s, const RuntimeCatalogPlan& plan);
// The plan's targets for the stored manifest: nullopt when no plan is stored; the error
// "runtime catalog dependency plan not ready" while a pass runs or the plan is another manifest's.
Result<std::optional<std::map<std::string, int64_t>>> runtimeCatalogPlan(const Store& s,
                                                                         const upstream::Manifest& manifest);

// A catalog row: column name to the value as the field types it.
using CatalogRow = boost::json::object;

// The kept rows of one entity, in ascending id (byte) order as the table is read, so a row is found
// by its id with a binary search and needs no index of its own.
struct CatalogRows {
  std::vector<CatalogRow> rows;
  std::vector<runtimecatalog::EntryText> texts;  // a lean build's entry texts, by row

  const CatalogRow* Find(std::string_view id) const;
};
// Kept rows by entity prefix.
using CatalogSet = std::map<std::string, CatalogRows, std::less<>>;

// The text form of a row value for comparisons: empty when absent or null, else the value's
// default text form.
std::string catalogString(const CatalogRow& row, std::string_view column);

// All rows of one catalog table in ascending id (byte) order, read in keyset pages of 256 through
// the store's catalog reader when it has one. The rows allocate from `storage`.
Result<std::vector<CatalogRow>> catalogRows(const Store& s, const CatalogTable& t,
                                            const boost::json::storage_ptr& storage = {});

// The consistency checks of a build over its kept rows.
Error validateCatalog(const CatalogSet& kept);

// Counters and a test hook of one build.
struct RuntimeCatalogStats {
  int64_t tablePages = 0;  // keyset page queries on catalog tables
  int64_t rows = 0;        // catalog table rows read
};
struct RuntimeCatalogOptions {
  RuntimeCatalogStats* stats = nullptr;
  // Runs after each catalog table has been read, inside the build's snapshot.
  std::function<void(std::string_view table)> afterTable;
  // Entries carry their text and, in Data, only the id instead of the whole record (the build
  // checks the rows it read, then lets them go): for a build that is published, never inspected.
  bool lean = false;
};

// Builds the runtime catalog. With a current view whose identity and table versions the build
// would repeat (a higher source generation alone counts as no change), returns that view without
// entries and reads no table rows. Every entry of a new view carries its encoded text.
Result<runtimecatalog::View> RuntimeCatalog(const Store& s, const runtimecatalog::View* current,
                                            const RuntimeCatalogOptions& opts = {});

}  // namespace slot::store
