/*
 * Stores login and remember-me sessions with their upstream tokens sealed, and supplies the
 * sealing and row helpers that the SSO state code also uses. A put purges expired rows, finds or
 * creates the record, seals the token, sets the fields and saves; a read finds the row by its
 * token id or hash, opens the token and then checks the expiry. The methods share one database
 * handle, one key and one clock, all fixed in the constructor. Rows sealed under one key cannot be
 * read by an object built with another.
 */
#include "store/sessions.h"

#include <cmath>
#include <string>

#include "kiln/core/base64.h"
#include "kiln/core/crypto.h"
#include "kiln/db/collections.h"
#include "kiln/db/query.h"
#include "kiln/db/records.h"
#include "store/own_tables.h"
#include "store/session_rows.h"

namespace slot::store {

namespace db = kiln::db;
using kiln::Error;
using kiln::Result;

kiln::Result<std::string> encryptSession(std::string_view key, std::string_view plain) {
  auto sealed = kiln::AesGcmSeal(key, plain);
  if (!sealed.ok()) return sealed.error();
  return kiln::Base64RawStdEncode(*sealed);
}

kiln::Result<std::string> decryptSession(std::string_view key, std::string_view sealed) {
  auto raw = kiln::Base64RawStdDecode(sealed);
  // The decoded text must be longer than the nonce, or nothing would be left to open; both this
  // case and bad Base64 give the same error.
  if (!raw.ok() || raw->size() <= kiln::kAesGcmNonceSize) return Error::New("invalid session ciphertext");
  return kiln::AesGcmOpen(key, *raw);
}

namespace detail {

// Builds one AND condition from the pairs, with column names quoted into the SQL and values bound.
// For kind and key the condition compares them with {:v0} and {:v1}. An empty list adds no
// condition, so the first row found would be returned.
Result<db::Record> findOne(const db::Db& d, std::string_view table, const std::vector<std::pair<std::string_view, std::string_view>>& equal) {
  auto c = db::FindCollectionByNameOrId(d, table);
  if (!c.ok()) return c.error();
  db::RecordSelect sel;
  int n = 0;
  for (const auto& [column, value] : equal) {
    const std::string param = "v" + std::to_string(n++);
    if (!sel.where.empty()) sel.where += " AND ";
    sel.where += db::QuoteIdentUnchecked(column) + " = {:" + param + "}";
    sel.params[param] = std::string(value);
  }
  sel.limit = 1;
  auto rows = db::FindRecords(d, *c, sel);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return db::ErrNoRows();
  return std::move(rows->front());
}

// The record exists in memory until the caller passes it to SaveRecord.
Result<db::Record> newRecord(const db::Db& d, std::string_view table) {
  auto c = db::FindCollectionByNameOrId(d, table);
  if (!c.ok()) return c.error();
  return db::Record(*c);
}

int64_t intField(const db::Record& r, std::string_view field) {
  const db::Value& v = r.Get(field);
  // A number may be held as a double or as an int64. NaN and infinity become 0 because casting
  // them to an integer is undefined; a fraction is cut, so 12.9 gives 12.
  if (const double* d = v.As<double>()) return std::isfinite(*d) ? static_cast<int64_t>(*d) : 0;
  if (const int64_t* i = v.As<int64_t>()) return *i;
  return 0;
}

// Stops at the first field that refuses its value. Earlier fields are already changed in the
// record by then, so a caller must not save it after an error.
Error setAll(db::Record& r, const std::vector<std::pair<std::string_view, db::Value>>& values) {
  for (const auto& [field, value] : values) {
    auto set = r.Set(field, value);
    if (!set.ok()) return set.error();
  }
  return {};
}

}  // namespace detail

using detail::findOne;
using detail::intField;
using detail::newRecord;
using detail::setAll;

// The attached session database wins over the main one, and the choice holds for the life of this
// object. The clock is kept by address and must outlive it; the key is copied.
Sessions::Sessions(const Store& store, const kiln::Clock& clock)
    : db_(store.RuntimeApp() ? *store.RuntimeApp() : store.App()), key_(store.SessionKey()), clock_(&clock) {}

Error Sessions::PutSession(std::string_view jti, std::string_view userID, std::string_view upstreamToken,
                           int64_t expiresAt) const {
  const int64_t now = clock_->Now().Unix();
  // Expired sessions go with every put, so no task of its own is needed; a failed purge only
  // leaves them for the next put.
  (void)db_.NewQuery("DELETE FROM slot_sessions WHERE slot_sessions_expires_at < {:now}").Bind("now", now).Execute();
  // Reusing the row found keeps one record per jti and overwrites its user, token and expiry. Only
  // a missing row leads to a new record; another lookup error ends the put.
  auto row = findOne(db_, kSessions, {{"slot_sessions_jti", jti}});
  if (!row.ok()) {
    if (!row.error().Is(db::ErrNoRows())) return row.error();
    row = newRecord(db_, kSessions);
    if (!row.ok()) return row.error();
  }
  auto sealed = encryptSession(key_, upstreamToken);
  if (!sealed.ok()) return sealed.error();
  KILN_TRY(setAll(*row, {{"slot_sessions_jti", db::Value(jti)},
                         {"slot_sessions_user_id", db::Value(userID)},
                         {"slot_sessions_upstream_token", db::Value(*sealed)},
                         {"slot_sessions_expires_at", db::Value(expiresAt)}}));
  return db::SaveRecord(db_, *row);
}

Result<SessionRecord> Sessions::Session(std::string_view jti) const {
  auto row = findOne(db_, kSessions, {{"slot_sessions_jti", jti}});
  if (!row.ok()) return row.error();
  // Opening the token comes before the expiry check, so a row that is both unreadable and expired
  // is reported as unreadable.
  auto token = decryptSession(key_, row->GetString("slot_sessions_upstream_token"));
  if (!token.ok()) return Error::New(std::string(kSessionUnreadable));
  const int64_t expires = intField(*row, "slot_sessions_expires_at");
  // The expiry second itself still counts as valid: with an expiry of 1000 the session works at
  // 1000 and fails at 1001. The purge in PutSession uses the same strict comparison.
  if (expires < clock_->Now().Unix()) return Error::New(std::string(kSessionExpired));
  return SessionRecord{std::string(jti), row->GetString("slot_sessions_user_id"), std::move(*token), expires};
}

Error Sessions::PutRememberSession(std::string_view previousHash, std::string_view newHash, std::string_view userID,
                                   std::string_view appCode, std::string_view upstreamToken, int64_t expiresAt) const {
  const int64_t now = clock_->Now().Unix();
  (void)db_.NewQuery("DELETE FROM slot_remember_sessions WHERE slot_remember_expires_at < {:now}")
      .Bind("now", now)
      .Execute();
  // Starting from "no rows" sends an empty previousHash down the same path as an unknown one: both
  // create a new record.
  Result<db::Record> row = db::ErrNoRows();
  if (!previousHash.empty()) {
    // This runs after the purge, so a previous session that has expired is normally gone by now
    // and the new hash gets a fresh row.
    row = findOne(db_, kRememberSessions, {{"slot_remember_token_hash", previousHash}});
    if (!row.ok() && !row.error().Is(db::ErrNoRows())) return row.error();
  }
  if (!row.ok()) {
    row = newRecord(db_, kRememberSessions);
    if (!row.ok()) return row.error();
  }
  auto sealed = encryptSession(key_, upstreamToken);
  if (!sealed.ok()) return sealed.error();
  // The new hash replaces the old one in the same save as the new token, so there is no moment at
  // which both hashes match.
  KILN_TRY(setAll(*row, {{"slot_remember_token_hash", db::Value(newHash)},
                         {"slot_remember_user_id", db::Value(userID)},
                         {"slot_remember_app_code", db::Value(appCode)},
                         {"slot_remember_upstream_token", db::Value(*sealed)},
                         {"slot_remember_expires_at", db::Value(expiresAt)}}));
  return db::SaveRecord(db_, *row);
}

Result<RememberRecord> Sessions::RememberSession(std::string_view hash) const {
  auto row = findOne(db_, kRememberSessions, {{"slot_remember_token_hash", hash}});
  if (!row.ok()) return row.error();
  auto token = decryptSession(key_, row->GetString("slot_remember_upstream_token"));
  if (!token.ok()) return Error::New(std::string(kRememberUnreadable));  // the row stays
  const int64_t expires = intField(*row, "slot_remember_expires_at");
  // The result of the delete is ignored because the caller gets the expired error either way, and
  // the purge in PutRememberSession picks up a row that stays behind.
  if (expires < clock_->Now().Unix()) {
    (void)db::DeleteRecord(db_, *row);
    return Error::New(std::string(kRememberExpired));
  }
  return RememberRecord{std::string(hash), row->GetString("slot_remember_user_id"),
                        row->GetString("slot_remember_app_code"), std::move(*token), expires};
}

Error Sessions::DeleteRememberSession(std::string_view hash) const {
  auto row = findOne(db_, kRememberSessions, {{"slot_remember_token_hash", hash}});
  // Treating a missing row as success lets a caller repeat the delete without a special case.
  if (!row.ok()) return row.error().Is(db::ErrNoRows()) ? Error() : row.error();
  return db::DeleteRecord(db_, *row);
}

}  // namespace slot::store
