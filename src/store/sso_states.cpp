/*
 * Runs the four operations on single sign-on states, each inside one database transaction. The
 * input check comes first; then the row is looked up by kind and key, and the operation deletes
 * it, replaces it or opens its sealed copy. The whole state is sealed as JSON, while kind, key,
 * expiry and version are also kept as plain columns that a read compares with the sealed values.
 * The version column drives optimistic locking between puts.
 */
#include "store/sso_states.h"

#include <array>
#include <string>

#include "kiln/core/hex.h"
#include "kiln/db/query.h"
#include "kiln/db/records.h"
#include "kiln/json/parse.h"
#include "kiln/json/write.h"
#include "store/own_tables.h"
#include "store/session_rows.h"
#include "store/sessions.h"

namespace slot::store {

namespace db = kiln::db;
using kiln::Error;
using kiln::Result;

const Error& ErrSSOStateConflict() {
  static const Error& e = Error::Immortal("SSO state conflict", kiln::ErrorKind::kConflict);
  return e;
}

namespace {

constexpr std::array<std::string_view, 8> kKinds{"identity", "site",   "transaction", "authorization",
                                                 "code",     "access", "family",      "interaction"};

bool knownKind(std::string_view kind) {
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

// The operation name is checked last, so a bad key is reported first even if the operation is
// unknown too. A key of 64 hex digits stands for 32 bytes.
Error checkInput(std::string_view op, const SSOState& s) {
  if (!knownKind(s.kind) || s.key.size() != 64) return Error::New("invalid state key");
  if (!kiln::HexDecode(s.key).ok()) return Error::New("invalid state hash");
  if (op != "get" && op != "put" && op != "consume" && op != "delete") return Error::New("invalid state operation");
  return {};
}

}  // namespace

Result<SSOState> Sessions::SSOStateOperation(std::string_view op, const SSOState& state) const {
  KILN_TRY(checkInput(op, state));
  const int64_t now = clock_->Now().Unix();
  SSOState result;
  // Lookup, version check and write share this transaction. If two puts carry the same version,
  // the one that runs second sees the raised version and gets a conflict.
  Error err = db_.RunInTransaction([&](const db::Db& tx) -> Error {
    if (op == "put") {
      // Bounded purge: one put never pays for a large backlog of expired states.
      auto purged = tx.NewQuery("DELETE FROM slot_sso_states WHERE id IN (SELECT id FROM slot_sso_states WHERE "
                                "expires_at < {:now} LIMIT 200)")
                        .Bind("now", now)
                        .Execute();
      if (!purged.ok()) return purged.error();
    }
    auto row = detail::findOne(tx, kSSOStates, {{"kind", state.kind}, {"key", state.key}});
    if (!row.ok() && !row.error().Is(db::ErrNoRows())) return row.error();

    // Delete needs neither the right version nor a readable or unexpired row, and a missing row is
    // success.
    if (op == "delete") {
      if (row.ok()) return db::DeleteRecord(tx, *row);
      return {};
    }

    if (op == "put") {
      auto payload = kiln::json::Parse(state.payload.text);
      // The size limit applies to the text as received, before it is compacted. The expiry must
      // lie from now + 1 to now + 691200 seconds, both ends included.
      if (state.payload.text.size() > static_cast<size_t>(kSSOPayloadLimit) || !payload.ok() ||
          state.expires_at <= now || state.expires_at > now + kSSOMaxLifetime) {
        return Error::New("invalid state value");
      }
      // A missing row counts as version 0. The first put therefore passes 0 and stores 1, and the
      // next must pass 1 and stores 2.
      const int64_t current = row.ok() ? detail::intField(*row, "version") : 0;
      if (state.version != current) return ErrSSOStateConflict();
      SSOState stored = state;
      stored.version = state.version + 1;
      auto compact = kiln::json::Write(*payload);
      if (!compact.ok()) return compact.error();
      stored.payload = kiln::json::RawJson(std::move(*compact));
      // Sealing happens after the version is raised and the payload compacted, so the sealed copy
      // agrees with the columns set below; a read fails if they differ.
      auto plain = kiln::json::Encode(stored);
      if (!plain.ok()) return plain.error();
      auto sealed = encryptSession(key_, *plain);
      if (!sealed.ok()) return sealed.error();
      if (!row.ok()) {
        row = detail::newRecord(tx, kSSOStates);
        if (!row.ok()) return row.error();
      }
      KILN_TRY(detail::setAll(*row, {{"kind", db::Value(stored.kind)},
                                     {"key", db::Value(stored.key)},
                                     {"ciphertext", db::Value(*sealed)},
                                     {"expires_at", db::Value(stored.expires_at)},
                                     {"version", db::Value(stored.version)}}));
      KILN_TRY(db::SaveRecord(tx, *row));
      result = std::move(stored);
      return {};
    }

    // get and consume
    if (!row.ok()) return row.error();
    const int64_t expires = detail::intField(*row, "expires_at");
    // Here the expiry second already counts as expired, unlike in the login sessions. The row is
    // left in place for a later purge.
    if (expires <= now) return db::ErrNoRows();
    auto plain = decryptSession(key_, row->GetString("ciphertext"));
    if (!plain.ok()) return plain.error().WrapAs("read SSO state: " + plain.error().Text());
    auto decoded = kiln::json::Decode<SSOState>(*plain);
    if (!decoded.ok()) return decoded.error();
    // The plain columns serve lookups and purges; only the sealed copy is trusted, and a row whose
    // columns disagree with it has been tampered with.
    if (decoded->kind != state.kind || decoded->key != state.key || decoded->expires_at != expires ||
        detail::intField(*row, "version") != decoded->version) {
      return Error::New("SSO state metadata authentication failed");
    }
    // A failed delete returns before result is filled, so a state is not handed out while its row
    // remains to be consumed again.
    if (op == "consume") KILN_TRY(db::DeleteRecord(tx, *row));
    result = std::move(*decoded);
    return {};
  });
  // The error is checked before result, because the lambda may have filled result in a transaction
  // that then failed to commit.
  if (err) return err;
  return result;
}

}  // namespace slot::store
