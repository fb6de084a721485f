/*
 * Defines the store's own tables in code and creates those a database lacks. Small builders turn
 * names and limits into fields, table() joins them with an id field and index statements, and
 * OwnTableLayouts lists the results in creation order. Ensure walks that list, gives each missing
 * table an id and saves it. Since existing tables are left as they are, a changed layout reaches
 * only databases where that table is still to be created.
 */
#include "store/own_tables.h"

#include <fmt/format.h>

#include <array>

#include "kiln/db/collections.h"
#include "store/store.h"

namespace slot::store {

namespace {

using kiln::db::Field;
using kiln::db::FieldType;

// Field ids only need to be unique within their collection and stable; derive them from the name
// so every database gets the same definitions.
std::string fieldId(std::string_view type, std::string_view name) {
  // This is 32-bit FNV-1a: the product wraps modulo 2^32, and unsigned char keeps bytes above 127
  // from being sign-extended. Only the name is hashed and the type is put in front, so an empty
  // name of type text would give text2166136261. Any change here changes the ids of newly created
  // tables.
  uint32_t h = 2166136261u;
  for (unsigned char ch : name) {
    h ^= ch;
    h *= 16777619u;
  }
  return fmt::format("{}{}", type, h);
}

// A max of 0 is what fields without a stated limit pass on, such as kind and key of the SSO table.
Field text(std::string_view name, bool required, int64_t max = 0, bool hidden = false) {
  Field f;
  f.id = fieldId("text", name);
  f.name = std::string(name);
  f.type = FieldType::kText;
  f.required = required;
  f.maxLength = max;
  f.hidden = hidden;
  return f;
}

Field integer(std::string_view name, bool required) {
  Field f;
  f.id = fieldId("number", name);
  f.name = std::string(name);
  f.type = FieldType::kNumber;
  f.required = required;
  f.onlyInt = true;
  return f;
}

Field jsonField(std::string_view name, bool required, int64_t maxBytes) {
  Field f;
  f.id = fieldId("json", name);
  f.name = std::string(name);
  f.type = FieldType::kJson;
  f.required = required;
  f.maxSize = maxBytes;
  return f;
}

// Takes no required flag because the last sync time is written only when a table's final page is
// applied; until then a state row has none.
Field date(std::string_view name) {
  Field f;
  f.id = fieldId("date", name);
  f.name = std::string(name);
  f.type = FieldType::kDate;
  return f;
}

// The index statements are stored as given, so they must spell the table and column names exactly
// as the fields do. The collection id stays unset until Ensure fills it.
kiln::db::Collection table(std::string_view name, std::vector<Field> fields, std::vector<std::string> indexes) {
  kiln::db::Collection c;
  c.name = std::string(name);
  c.type = std::string(kiln::db::kCollectionTypeBase);
  c.fields.push_back(kiln::db::Collection::NewIdField());
  for (auto& f : fields) c.fields.push_back(std::move(f));
  c.indexes = std::move(indexes);
  return c;
}

}  // namespace

// Compares whole names, so slot_meta is reserved but slot_meta_old is not.
bool IsReservedName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReserved{kRecords, kTableStates, kMetaTable, kSessions,
                                                             kSyncCollections};
  for (auto r : kReserved) {
    if (r == name) return true;
  }
  return false;
}

std::vector<kiln::db::Collection> OwnTableLayouts() {
  std::vector<kiln::db::Collection> out;
  // Uniqueness covers the pair, so the same key may occur under different kinds.
  out.push_back(table(kSSOStates,
                      {text("kind", true), text("key", true), text("ciphertext", true, 1048576),
                       integer("expires_at", true), integer("version", true)},
                      {"CREATE UNIQUE INDEX idx_sso_state_key ON slot_sso_states (kind,key)",
                       "CREATE INDEX idx_sso_state_expiry ON slot_sso_states (expires_at)"}));
  // Name and collection id are each unique on their own, so neither can appear in two rows. The 64
  // characters of the hash columns fit a SHA-256 digest in hex (256 bits at 4 per digit).
  out.push_back(table(kSyncCollections,
                      {text(kSyncName, true, 255), text(kSyncCollectionID, true, 64), text(kSyncSchemaSHA, true, 64),
                       text(kSyncPolicySHA, true, 64), jsonField(kSyncPolicy, true, 1048576),
                       text(kSyncStatus, true, 32)},
                      {"CREATE UNIQUE INDEX idx_slot_sync_collections_name ON slot_sync_collections "
                       "(slot_sync_collections_name)",
                       "CREATE UNIQUE INDEX idx_slot_sync_collections_id ON slot_sync_collections "
                       "(slot_sync_collections_collection_id)"}));
  // A source id may repeat across tables but not within one. The version index also starts with
  // the table, so one table's rows can be read in version order.
  out.push_back(table(kRecords,
                      {text("slot_records_table", true, 255), text("slot_records_source_id", true, 64),
                       integer("slot_records_sync_version", true), jsonField("slot_records_payload", true, 33554432)},
                      {"CREATE UNIQUE INDEX idx_slot_records_key ON slot_records "
                       "(slot_records_table,slot_records_source_id)",
                       "CREATE INDEX idx_slot_records_version ON slot_records "
                       "(slot_records_table,slot_records_sync_version)"}));
  // The 4096 limits equal kStateTextLimit and must change together with it. The cursor is not
  // required because it is stored empty once a sync completes.
  out.push_back(table(kTableStates,
                      {text(kStateTable, true, 255), integer(kStateApplied, false), integer(kStateTarget, false),
                       text(kStateCursor, false, 4096), text(kStateStatus, true, 32),
                       text(kStateLastError, false, 4096), date(kStateLastSync)},
                      {"CREATE UNIQUE INDEX idx_slot_table_states_table ON slot_table_states (slot_table_states_table)"}));
  out.push_back(table(kMetaTable, {text(kMetaKey, true, 128), jsonField(kMetaValue, true, 33554432)},
                      {"CREATE UNIQUE INDEX idx_slot_meta_key ON slot_meta (slot_meta_key)"}));
  // The last argument marks the upstream token as a hidden field; the remember table below does
  // the same.
  out.push_back(table(kSessions,
                      {text("slot_sessions_jti", true, 64), text("slot_sessions_user_id", true, 64),
                       text("slot_sessions_upstream_token", true, 8192, true), integer("slot_sessions_expires_at", true)},
                      {"CREATE UNIQUE INDEX idx_slot_sessions_jti ON slot_sessions (slot_sessions_jti)"}));
  out.push_back(table(kRememberSessions,
                      {text("slot_remember_token_hash", true, 64), text("slot_remember_user_id", true, 64),
                       text("slot_remember_app_code", true, 128), text("slot_remember_upstream_token", true, 8192, true),
                       integer("slot_remember_expires_at", true)},
                      {"CREATE UNIQUE INDEX idx_slot_remember_token_hash ON slot_remember_sessions "
                       "(slot_remember_token_hash)"}));
  return out;
}

// Can be called repeatedly: tables that are found are skipped. The first failed save ends the
// loop, leaving later tables untried.
Error Ensure(const db::Db& app) {
  for (auto& c : OwnTableLayouts()) {
    // Any lookup failure counts as missing; an existing table is never compared or altered.
    if (db::FindCollectionByNameOrId(app, c.name).ok()) continue;
    c.id = "pbc_" + db::NewRecordId();
    if (Error err = db::SaveCollection(app, c)) return err;
  }
  return {};
}

}  // namespace slot::store
