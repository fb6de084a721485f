/*
 * Keeps the sync bookkeeping of the mirrored tables in the main database: a state row per table,
 * the list of synced collections, and JSON values under meta keys. Reads turn rows into State
 * values; writes go through saveOwnRow, with an id and isNew = false when a known row is updated.
 * Changes that touch several tables, such as reconciling the manifest or a reset, run in one
 * transaction so that collection list, states and data stay in step. The With... methods return
 * changed copies of the Store.
 */
#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <set>

#include "kiln/core/parse.h"
#include "kiln/core/utf8.h"
#include "kiln/db/collections.h"
#include "kiln/db/query.h"
#include "store/own_tables.h"
#include "store/rows.h"

namespace slot::store {

using detail::OwnRow;

namespace {

store::State stateFromRow(const OwnRow& row) {
  store::State s;
  s.Table = row.Text(kStateTable);
  s.Applied = row.Int(kStateApplied);
  s.Target = row.Int(kStateTarget);
  s.Cursor = row.Text(kStateCursor);
  s.Status = row.Text(kStateStatus);
  s.LastError = row.Text(kStateLastError);
  s.LastSync = detail::parseDate(row.Text(kStateLastSync));
  return s;
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these assignments is the key order in
// the output.
boost::json::object StateToJSON(const State& s) {
  boost::json::object o;
  o["Table"] = s.Table;
  o["Applied"] = s.Applied;
  o["Target"] = s.Target;
  o["Cursor"] = s.Cursor;
  o["Status"] = s.Status;
  o["LastError"] = s.LastError;
  o["LastSync"] = kiln::FormatRFC3339Nano(s.LastSync);
  return o;
}

Result<Store> Store::New(db::Db app, std::string_view sessionKey) {
  // AES-256 takes exactly 32 key bytes; the configuration admits nothing else, so this only
  // guards against a caller that bypassed it.
  if (sessionKey.size() != 32) {
    return Error::New(fmt::format("invalid slot session key: crypto/aes: invalid key size {}", sessionKey.size()),
                      kiln::ErrorKind::kInvalid);
  }
  Store s;
  s.app_ = std::move(app);
  s.sessionKey_ = std::string(sessionKey);
  s.caches_ = newCommitCaches();
  return s;
}

// Works on a copy and leaves this Store as it was, so the caller must use the returned value.
// WithCatalogReader and WithSchemaWatchdog follow the same pattern.
Store Store::WithRuntime(db::Db runtime) const {
  Store s = *this;
  s.runtimeApp_ = std::move(runtime);
  return s;
}

Store Store::WithCatalogReader(db::Db snapshot) const {
  Store s = *this;
  s.catalogReader_ = std::move(snapshot);
  return s;
}

Store Store::WithSchemaWatchdog(WatchdogOptions opts) const {
  Store s = *this;
  // The options are shared as const, so copies of the Store can point at one set that none of them
  // can change.
  s.watchdog_ = std::make_shared<const WatchdogOptions>(std::move(opts));
  return s;
}

// ---- table states ----

namespace {

// Returns the table's state row, creating it as pending with both versions at 0 when there is
// none. Callers that look like reads, such as State, can therefore write to the database. A lookup
// error other than "no rows" is returned without creating anything.
Result<OwnRow> ensureStateRow(const db::Db& db, std::string_view table) {
  auto row = detail::findOwnRow(db, kTableStates, kStateTable, table);
  if (row.ok()) return row;
  if (!row.error().Is(db::ErrNoRows())) return row.error();
  OwnRow fresh;
  fresh.values.emplace(std::string(kStateTable), table);
  fresh.values.emplace(std::string(kStateApplied), int64_t{0});
  fresh.values.emplace(std::string(kStateTarget), int64_t{0});
  fresh.values.emplace(std::string(kStateStatus), kStatusPending);
  if (Error err = detail::saveOwnRow(db, kTableStates, fresh)) return err;
  return fresh;
}

}  // namespace

Result<std::string> Store::EnsureState(std::string_view table) const {
  auto row = ensureStateRow(app_, table);
  if (!row.ok()) return row.error();
  // The id is also needed for a row created a moment ago, so this relies on saveOwnRow filling it
  // in on the row it is given.
  return row->id;
}

Result<store::State> Store::State(std::string_view table) const {
  auto row = ensureStateRow(app_, table);
  if (!row.ok()) return row.error();
  return stateFromRow(*row);
}

// Unlike State, this goes through reader() and creates nothing: a table without a row gives the
// lookup's error.
Result<store::State> Store::ExistingState(std::string_view table) const {
  auto row = detail::findOwnRow(reader(), kTableStates, kStateTable, table);
  if (!row.ok()) return row.error();
  return stateFromRow(*row);
}

Error Store::SetState(const store::State& s) const {
  auto row = ensureStateRow(app_, s.Table);
  if (!row.ok()) return row.error();
  OwnRow& r = *row;
  // The loaded values are dropped but the row's identity stays, so the save targets the same row
  // with just the values added below. The table name is not among them, since it does not change.
  r.values.clear();
  r.values.emplace(std::string(kStateApplied), s.Applied);
  r.values.emplace(std::string(kStateTarget), s.Target);
  r.values.emplace(std::string(kStateCursor), s.Cursor);
  r.values.emplace(std::string(kStateStatus), s.Status);
  // The error text is cut to the limit before it reaches the save, so a long message is shortened.
  r.values.emplace(std::string(kStateLastError), detail::cutRunes(s.LastError, kStateTextLimit));
  // A zero time means the table never became ready; it is left out of the save and not written as
  // a date.
  if (!s.LastSync.IsZero()) r.values.emplace(std::string(kStateLastSync), detail::formatDate(s.LastSync));
  return detail::saveOwnRow(app_, kTableStates, r);
}

Result<std::vector<store::State>> Store::Tables() const {
  auto rows = detail::listOwnRows(app_, kTableStates);
  if (!rows.ok()) return rows.error();
  std::vector<store::State> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(stateFromRow(r));
  // std::string compares as unsigned bytes, which is the order callers expect.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Table < b.Table; });
  return out;
}

// ---- manifest and resets ----

Error Store::ReconcileManifest(const std::vector<std::string>& tables) const {
  // Duplicates in the list make no difference. An empty list retires every collection and every
  // table state.
  const std::set<std::string, std::less<>> keep(tables.begin(), tables.end());
  return app_.RunInTransaction([&](const db::Db& tx) -> Error {
    auto colls = detail::listOwnRows(tx, kSyncCollections);
    if (!colls.ok()) return colls.error();
    for (auto& row : *colls) {
      // Names still in the manifest are skipped, so this pass only retires; it does not bring a
      // retired collection back to active.
      if (keep.count(row.Text(kSyncName)) != 0) continue;
      // The update carries the id and the one changed column, and the row's other values are not
      // passed to the save.
      OwnRow upd;
      upd.isNew = false;
      upd.id = row.id;
      upd.values.emplace(std::string(kSyncStatus), kCollectionRetired);
      if (Error err = detail::saveOwnRow(tx, kSyncCollections, upd)) return err;
    }
    auto states = detail::listOwnRows(tx, kTableStates);
    if (!states.ok()) return states.error();
    for (auto& row : *states) {
      if (keep.count(row.Text(kStateTable)) != 0) continue;
      OwnRow upd;
      upd.isNew = false;
      upd.id = row.id;
      upd.values.emplace(std::string(kStateStatus), kStatusRetired);
      // The note replaces whatever error the state held before, and a table that is already
      // retired gets the same values again.
      upd.values.emplace(std::string(kStateLastError), kRetiredNote);
      if (Error err = detail::saveOwnRow(tx, kTableStates, upd)) return err;
    }
    return {};
  });
}

namespace {

Error execute(const db::Db& db, const std::string& sql, const db::Params& params = {}) {
  auto n = db.NewQuery(sql).Bind(params).Execute();
  return n.ok() ? Error() : n.error();
}

}  // namespace

Error Store::ResetAll() const {
  // The session database is a separate file, so its delete cannot join the main transaction; it
  // runs first so that a failure leaves the mirror untouched.
  if (runtimeApp_) {
    if (Error err = execute(*runtimeApp_, "DELETE FROM slot_sessions")) return err;
  }
  // The list is read before the transaction and used twice inside it: first to empty the mirrored
  // tables, then to retire their rows.
  auto colls = detail::listOwnRows(app_, kSyncCollections);
  if (!colls.ok()) return colls.error();
  return app_.RunInTransaction([&](const db::Db& tx) -> Error {
    for (const auto& row : *colls) {
      // The name comes from a stored row and becomes part of the SQL text, where it cannot be
      // bound as a parameter. One that cannot be quoted ends the transaction, so the deletes
      // already made are rolled back.
      auto quoted = db::QuoteIdent(row.Text(kSyncName));
      if (!quoted.ok()) return quoted.error();
      if (Error err = execute(tx, "DELETE FROM " + *quoted)) return err;
    }
    // Sessions in the main database are cleared whether or not a session database is attached. The
    // remember-me and SSO tables are not in this list.
    for (auto t : {kRecords, kTableStates, kMetaTable, kSessions}) {
      if (Error err = execute(tx, "DELETE FROM " + std::string(t))) return err;
    }
    // The collection rows are kept and marked retired, while their state rows are gone. ResetTable
    // then no longer empties those tables until a collection is active again.
    for (const auto& row : *colls) {
      OwnRow upd;
      upd.isNew = false;
      upd.id = row.id;
      upd.values.emplace(std::string(kSyncStatus), kCollectionRetired);
      if (Error err = detail::saveOwnRow(tx, kSyncCollections, upd)) return err;
    }
    return {};
  });
}

Error Store::ResetTable(std::string_view table) const {
  return app_.RunInTransaction([&](const db::Db& tx) -> Error {
    auto row = detail::findOwnRow(tx, kSyncCollections, kSyncName, table);
    if (row.ok()) {
      // Only an active collection has its own table emptied. A retired or unknown name skips that
      // step but still loses its slot_records and state rows below.
      if (row->Text(kSyncStatus) == kCollectionActive) {
        auto quoted = db::QuoteIdent(table);
        if (!quoted.ok()) return quoted.error();
        if (Error err = execute(tx, "DELETE FROM " + *quoted)) return err;
      }
    } else if (!row.error().Is(db::ErrNoRows())) {
      return row.error();
    }
    const db::Params p{{"table", table}};
    if (Error err = execute(tx, "DELETE FROM slot_records WHERE slot_records_table={:table}", p)) return err;
    // With the state row gone, the next call to State or EnsureState creates a new pending one
    // with both versions at 0.
    return execute(tx, "DELETE FROM slot_table_states WHERE slot_table_states_table={:table}", p);
  });
}

// ---- meta ----

Error Store::PutMetaJSON(std::string_view key, std::string_view json) const {
  // Parsing serves as a check only. The text is stored as it came, so spacing and key order
  // survive, and invalid JSON is refused before the database is used.
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  if (ec) return Error::New(fmt::format("meta {}: invalid JSON: {}", key, ec.message()), kiln::ErrorKind::kInvalid);
  auto row = detail::findOwnRow(app_, kMetaTable, kMetaKey, key);
  OwnRow r;
  if (row.ok()) {
    r.id = row->id;
    r.isNew = false;
  } else if (!row.error().Is(db::ErrNoRows())) {
    return row.error();
  } else if (auto c = db::FindCollectionByNameOrId(app_, kMetaTable); !c.ok()) {
    // No row was found, so the collection itself is looked up: if it is missing, that error is
    // returned here. Otherwise r keeps its defaults and is saved as a new row.
    return c.error();
  }
  r.values.emplace(std::string(kMetaKey), key);
  r.values.emplace(std::string(kMetaValue), json);
  return detail::saveOwnRow(app_, kMetaTable, r);
}

// Reads through reader(), as ExistingState does, and returns the stored text without parsing it
// again. An unknown key gives the lookup's error, not an empty text.
Result<std::string> Store::MetaJSON(std::string_view key) const {
  auto row = detail::findOwnRow(reader(), kMetaTable, kMetaKey, key);
  if (!row.ok()) return row.error();
  return row->Text(kMetaValue);
}

}  // namespace slot::store
