/*
 * Applies versioned, idempotent changes to a room's or hotel's state and reads stored states and
 * receipts back. The public commit methods choose a table and record key and meet in one private
 * commit, which validates, then in one transaction looks for a logged operation, compares
 * versions, writes the state, ledger rows and jobs, and logs the operation. A caller passes the
 * version it loaded as ExpectedVersion and gets the next one, or a conflict if another commit came
 * first. Repeating a key with the same digest returns the logged receipt and writes nothing.
 */
#include "spastore/store.h"

#include <set>

#include "kiln/db/records.h"
#include "spastore/internal.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;

namespace {

// The checks of a commit that need no database, first failure first.
Error validateCommit(std::string_view target, const Commit& c) {
  // Only a stay account commit may depend on the binding's version. Zero is allowed and means that
  // the room has no binding yet.
  if (c.ExpectedBindingVersion &&
      (target != kStayAccounts || *c.ExpectedBindingVersion < 0 || *c.ExpectedBindingVersion > kMaxVersion)) {
    return invalid("invalid binding precondition");
  }
  auto idOK = [](const std::string& s) { return !s.empty() && s.size() <= 128; };
  // The 128 counts bytes here, so an id that passes also fits the column's 128 characters.
  // ExpectedVersion 0 stands for a state not stored yet.
  if (!idOK(c.HotelID) || !idOK(c.RoomID) || !isHexKey(c.Key) || !isHexKey(c.Digest) || c.ExpectedVersion < 0 ||
      c.ExpectedVersion > kMaxVersion || !validJSON(c.State.text) || !validJSON(c.Receipt.text) ||
      c.Ledger.size() > 100 || (c.Jobs && c.Jobs->size() > 100)) {
    return invalid("invalid spa transaction");
  }
  for (const auto& entry : c.Ledger) {
    if (!validJSON(entry.text)) return invalid("invalid spa ledger entry");
  }
  if (c.Jobs) {
    // The views point into c.Jobs, which outlives the set. A repeated key is refused here, before
    // the unique index would fail the transaction halfway.
    std::set<std::string_view> seen;
    for (const auto& job : *c.Jobs) {
      // Keys compare as written: an upper-case key is another key than its lower-case form.
      if (!isHexKey(job.Key) || !seen.insert(job.Key).second || !validJSON(job.Payload.text)) {
        return invalid("invalid spa job");
      }
    }
  }
  // The operation will be logged under kHotelRoom, while state, ledger and jobs still need a room
  // of their own.
  if (c.HotelIdempotency && (target != kStayAccounts || c.RoomID == kHotelRoom)) {
    return invalid("hotel idempotency requires room account");
  }
  return {};
}

// A missing list and an empty one count the same, so either satisfies a commit that allows no
// jobs.
size_t jobCount(const Commit& c) { return c.Jobs ? c.Jobs->size() : 0; }

kiln::Result<State> loadState(const db::Db& app, std::string_view collection, std::string_view hotelID,
                              std::string_view roomID, std::string_view key) {
  auto row = find(app, collection, hotelID, roomID, key);
  // A state never written comes back as a no-rows error, not as version 0; commit is what treats
  // it as 0.
  if (!row.ok()) return row.error();
  return State{intField(*row, "version"), RawJson(jsonField(*row, "payload"))};
}

}  // namespace

Store Store::New(db::Db app, const kiln::Clock& clock, kiln::Random& random) {
  // No cache of committed data reads the spa tables, so their commits leave those caches current.
  return Store(app.WithoutCommitCount(), clock, random);
}

Error Store::InTransaction(const std::function<Error(const Store& tx)>& fn) const {
  // fn has to work through the store it is given: that one holds the transaction's handle, while
  // this store keeps its own.
  return app_.RunInTransaction([&](const db::Db& tx) { return fn(WithApp(tx)); });
}

Error Store::InTransaction(const kiln::Context& ctx, const std::function<Error(const Store& tx)>& fn) const {
  return app_.RunInTransaction(ctx, [&](const db::Db& tx) { return fn(WithApp(tx)); });
}

kiln::Result<Result> Store::Commit(const spastore::Commit& c) const { return commit(kStayAccounts, kAccountKey, c); }

kiln::Result<Result> Store::CommitSettings(const spastore::Commit& c) const {
  if (c.RoomID != kHotelRoom || c.Ledger.size() != 1 || jobCount(c) != 0) {
    return invalid("invalid spa settings transaction");
  }
  return commit(kHotelSettings, kSettingsKey, c);
}

kiln::Result<Result> Store::CommitBinding(const spastore::Commit& c) const {
  if (c.Ledger.size() != 1 || jobCount(c) != 0) return invalid("invalid binding transaction");
  return commit(kValveBindings, kBindingKey, c);
}

kiln::Result<Result> Store::commit(std::string_view target, std::string_view recordKey,
                                   const spastore::Commit& c) const {
  KILN_TRY(validateCommit(target, c));
  // Hotel idempotency spends a key for the whole hotel: the same key and digest sent for another
  // room is a replay, and APIOrder finds the operation without knowing the room.
  const std::string_view opRoom = c.HotelIdempotency ? kHotelRoom : std::string_view(c.RoomID);
  Result out;
  // The checks and the writes share one write transaction, so no other commit can get between the
  // version comparison and the save.
  Error err = app_.RunInTransaction([&](const db::Db& tx) -> Error {
    // A replay answers before any version check, with the version it produced then.
    auto op = find(tx, kOperations, c.HotelID, opRoom, c.Key);
    if (op.ok()) {
      // The same key with another digest is a different request, so it fails instead of receiving
      // a receipt that is not its own.
      if (op->GetString("digest") != c.Digest) return ErrIdempotencyKeyReused();
      out = Result{true, intField(*op, "version"), RawJson(jsonField(*op, "payload"))};
      return {};
    }
    if (!op.error().Is(db::ErrNoRows())) return op.error();

    auto state = find(tx, target, c.HotelID, c.RoomID, recordKey);
    if (!state.ok() && !state.error().Is(db::ErrNoRows())) return state.error();
    // An absent row counts as version 0: the first commit must expect 0 and produces 1.
    const int64_t current = state.ok() ? intField(*state, "version") : 0;
    if (current != c.ExpectedVersion) return ErrVersionConflict();
    // The binding is read, not changed. This stops an account change that was worked out against a
    // binding replaced since.
    if (c.ExpectedBindingVersion) {
      auto binding = find(tx, kValveBindings, c.HotelID, c.RoomID, kBindingKey);
      if (!binding.ok() && !binding.error().Is(db::ErrNoRows())) return binding.error();
      const int64_t bindingVersion = binding.ok() ? intField(*binding, "version") : 0;
      if (bindingVersion != *c.ExpectedBindingVersion) return ErrVersionConflict();
    }
    if (target == kValveBindings) KILN_TRY(validateBindingTransaction(tx, c));

    // With 7 stored and expected, 8 goes into the state, ledger, job and operation rows alike,
    // which ties them to one commit.
    const int64_t version = c.ExpectedVersion + 1;
    if (state.ok()) {
      // Updated in place: the row keeps its id and rowid.
      auto setPayload = state->Set("payload", db::Value(db::RawJson{c.State.text}));
      if (!setPayload.ok()) return setPayload.error();
      auto setVersion = state->Set("version", db::Value(version));
      if (!setVersion.ok()) return setVersion.error();
      KILN_TRY(db::SaveRecord(tx, *state));
    } else {
      KILN_TRY(save(tx, target, c.HotelID, c.RoomID, version, recordKey, c.State.text, ""));
    }
    // Ledger rows and jobs stay in the commit's room, also under hotel idempotency.
    for (size_t i = 0; i < c.Ledger.size(); ++i) {
      // The commit key alone would break the unique index at the second entry, so the position is
      // hashed in: key + ":0", key + ":1" and so on.
      KILN_TRY(save(tx, kLedger, c.HotelID, c.RoomID, version, hash(c.Key + ":" + std::to_string(i)), c.Ledger[i].text,
                    ""));
    }
    if (c.Jobs) {
      for (const auto& job : *c.Jobs) {
        KILN_TRY(save(tx, kJobs, c.HotelID, c.RoomID, version, job.Key, job.Payload.text, ""));
      }
    }
    // Logged in the same transaction as the state, so a later replay cannot find a receipt for
    // work that was not stored. Only this row carries the digest.
    KILN_TRY(save(tx, kOperations, c.HotelID, opRoom, version, c.Key, c.Receipt.text, c.Digest));
    out = Result{false, version, c.Receipt};
    return {};
  });
  // The lambda may have filled out before the transaction itself fails, so the error is tested
  // first.
  if (err) return err;
  return out;
}

kiln::Result<State> Store::Load(std::string_view hotelID, std::string_view roomID) const {
  return loadState(app_, kStayAccounts, hotelID, roomID, kAccountKey);
}

kiln::Result<State> Store::LoadSettings(std::string_view hotelID) const {
  return loadState(app_, kHotelSettings, hotelID, kHotelRoom, kSettingsKey);
}

kiln::Result<State> Store::LoadBinding(std::string_view hotelID, std::string_view roomID) const {
  return loadState(app_, kValveBindings, hotelID, roomID, kBindingKey);
}

kiln::Result<Result> Store::receipt(std::string_view hotelID, std::string_view roomID, std::string_view key,
                                    std::string_view digest) const {
  auto op = find(app_, kOperations, hotelID, roomID, key);
  if (!op.ok()) return op.error();
  // Only APIOrder can arrive with an empty digest; Receipt has already refused it as malformed.
  if (!digest.empty() && op->GetString("digest") != digest) return ErrIdempotencyKeyReused();
  return Result{false, intField(*op, "version"), RawJson(jsonField(*op, "payload"))};
}

kiln::Result<Result> Store::Receipt(std::string_view hotelID, std::string_view roomID, std::string_view key,
                                    std::string_view digest) const {
  // A malformed key or digest cannot name a logged operation of this request: a conflict, as the
  // billing service reads it, not a bad request.
  if (!isHexKey(key) || !isHexKey(digest)) return ErrIdempotencyKeyReused();
  return receipt(hotelID, roomID, key, digest);
}

kiln::Result<Result> Store::APIOrder(std::string_view hotelID, std::string_view key, std::string_view digest) const {
  if (!isHexKey(key) || (!digest.empty() && !isHexKey(digest))) return ErrIdempotencyKeyReused();
  // Settings commits are logged under the same room, so their keys are found here too.
  return receipt(hotelID, kHotelRoom, key, digest);
}

}  // namespace slot::spastore
