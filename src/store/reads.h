#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/db/query.h"
#include "upstream/records.h"

namespace slot::store {

namespace db = kiln::db;

// Statuses of a synced collection.
inline constexpr std::string_view kCollectionActive = "active";
inline constexpr std::string_view kCollectionRetired = "retired";

// One row of slot_sync_collections, decoded.
struct SyncCollection {
  std::string Name;
  std::string CollectionID;
  std::string SchemaSHA256;
  std::string MutationPolicySHA256;
  upstream::MutationPolicy MutationPolicy;
  std::string Status;
};

// "Collection未同步或已退役": the collection is not synced or is retired.
const kiln::Error& ErrCollectionUnavailable();

// The queries GetMany runs: groups of at most 100 ids, "id = {:id_0} || id = {:id_1} ...".
inline constexpr size_t kGetManyGroup = 100;
struct ManyGroup {
  std::string filter;
  db::Params params;
};
std::vector<ManyGroup> getManyGroups(const std::vector<std::string>& ids);

}  // namespace slot::store
