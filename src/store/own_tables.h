#pragma once

#include <string_view>
#include <vector>

#include "kiln/db/collection.h"

namespace slot::store {

// The store's own tables, in the order Ensure creates them.
inline constexpr std::string_view kSSOStates = "slot_sso_states";
inline constexpr std::string_view kSyncCollections = "slot_sync_collections";
inline constexpr std::string_view kRecords = "slot_records";
inline constexpr std::string_view kTableStates = "slot_table_states";
inline constexpr std::string_view kMetaTable = "slot_meta";
inline constexpr std::string_view kSessions = "slot_sessions";
inline constexpr std::string_view kRememberSessions = "slot_remember_sessions";

// Columns.
inline constexpr std::string_view kSyncName = "slot_sync_collections_name";
inline constexpr std::string_view kSyncCollectionID = "slot_sync_collections_collection_id";
inline constexpr std::string_view kSyncSchemaSHA = "slot_sync_collections_schema_sha256";
inline constexpr std::string_view kSyncPolicySHA = "slot_sync_collections_policy_sha256";
inline constexpr std::string_view kSyncPolicy = "slot_sync_collections_policy";
inline constexpr std::string_view kSyncStatus = "slot_sync_collections_status";

inline constexpr std::string_view kStateTable = "slot_table_states_table";
inline constexpr std::string_view kStateApplied = "slot_table_states_applied_version";
inline constexpr std::string_view kStateTarget = "slot_table_states_target_version";
inline constexpr std::string_view kStateCursor = "slot_table_states_cursor";
inline constexpr std::string_view kStateStatus = "slot_table_states_status";
inline constexpr std::string_view kStateLastError = "slot_table_states_last_error";
inline constexpr std::string_view kStateLastSync = "slot_table_states_last_sync_at";

inline constexpr std::string_view kMetaKey = "slot_meta_key";
inline constexpr std::string_view kMetaValue = "slot_meta_value";

// The limit of a stored cursor and last error, in characters.
inline constexpr size_t kStateTextLimit = 4096;

// Names an upstream collection may never take: the store's own bookkeeping tables.
bool IsReservedName(std::string_view name);

// The layout of every own table, in creation order: a base collection without an id (the
// framework assigns one), the `id` field first.
std::vector<kiln::db::Collection> OwnTableLayouts();

}  // namespace slot::store
