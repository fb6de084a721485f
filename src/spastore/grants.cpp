/*
 * Stores proposed daily advances so that they can be listed and retried later without being
 * applied twice. PrepareGrantProposal checks a commit and saves it under its key, which must be
 * the hash of its canonical text. Listing and retrying read the saved row back, check that it
 * belongs to that row, and let inspectGrant derive its status from the current receipt, account
 * and binding. RetryGrant commits only when that status is still pending, all within one
 * transaction.
 */
#include <fmt/format.h>

#include "kiln/db/records.h"
#include "kiln/json/write.h"
#include "spastore/internal.h"
#include "spastore/store.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;

namespace {

// Limit in bytes on the whole encoded proposal, creation time included.
constexpr size_t kMaxProposal = 262144;
// The list query's LIMIT 51 is this size plus one, so the two must change together.
constexpr size_t kPageSize = 50;

// The receipt members that mark a daily advance.
struct advanceReceipt {
  std::string Kind;
  std::string ID;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("kind", &advanceReceipt::Kind), j::Field("id", &advanceReceipt::ID));
  }
};

// The members of a ledger entry that a daily advance is judged by; others are ignored.
struct grantMovement {
  std::string Kind;
  std::string StayID;
  std::string CycleID;
  // Optional so that a missing member is told apart from a number; grantProjection refuses a daily
  // grant without it.
  std::optional<int64_t> Seconds;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("kind", &grantMovement::Kind), j::Field("stay_id", &grantMovement::StayID),
                     j::Field("cycle_id", &grantMovement::CycleID), j::Field("seconds", &grantMovement::Seconds));
  }
};

// A stored proposal must belong to the row it was read from.
bool inScope(const grantProposal& p, std::string_view hotelID, std::string_view roomID, std::string_view key,
             std::string_view digest) {
  return p.Proposed.HotelID == hotelID && p.Proposed.RoomID == roomID && p.Proposed.Key == key &&
         p.Proposed.Digest == digest;
}

}  // namespace

// Writes the text whose hash is the commit's key. Member names, their order and the null forms are
// all part of that hash, so changing any of them makes proposals already stored fail the key
// check. The receipt is left out because it holds the key itself.
kiln::Result<std::string> grantCanonicalText(const Commit& c) {
  std::string out;
  kiln::json::Writer w(out);
  w.BeginObject();
  w.Key("Kind");
  w.String("daily_advance");
  w.Key("Version");
  w.Int(c.ExpectedVersion);
  w.Key("State");
  w.Raw(c.State.text);
  w.Key("BindingVersion");
  if (c.ExpectedBindingVersion) {
    w.Int(*c.ExpectedBindingVersion);
  } else {
    w.Null();
  }
  w.Key("Jobs");
  // An absent job list is written as null and an empty one as [], so the two give different keys.
  if (c.Jobs) {
    w.BeginArray();
    for (const auto& job : *c.Jobs) {
      w.BeginObject();
      w.Key("key");
      w.String(job.Key);
      w.Key("payload");
      w.Raw(job.Payload.text);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  if (w.error()) return w.error();
  return out;
}

// Checks that a commit is a well-formed daily advance and sums up its grants; status and times are
// left for inspectGrant to fill in.
kiln::Result<GrantAttempt> grantProjection(const Commit& c) {
  if (c.HotelID.empty() || c.RoomID.empty() || c.HotelIdempotency || !isHexKey(c.Key) || !isHexKey(c.Digest) ||
      !validJSON(c.State.text) || !validJSON(c.Receipt.text) || c.ExpectedVersion < 0) {
    return invalid("invalid grant proposal");
  }
  auto receipt = decodeExact<advanceReceipt>(c.Receipt.text);
  if (!receipt.ok() || receipt->Kind != "daily_advance" || receipt->ID != c.Key) {
    return invalid("not a daily advance");
  }
  // A canonical text that cannot be written has no key, so it cannot match.
  auto canonical = grantCanonicalText(c);
  if (!canonical.ok() || hash(*canonical) != c.Key || c.Digest != c.Key) {
    return invalid("grant proposal key mismatch");
  }
  GrantAttempt a;
  a.ID = c.Key;
  bool anyGrant = false;
  for (const auto& entry : c.Ledger) {
    auto m = decodeExact<grantMovement>(entry.text);
    if (!m.ok()) return invalid("invalid ledger");
    // Other kinds of movement may sit in the same ledger; they need only decode and add nothing to
    // the totals.
    if (m->Kind != "daily_grant") continue;
    // All grants of one proposal must name the same stay. The sum builds up in place with an
    // overflow check: grants of 600 and 900 seconds give 1500.
    if (!isHexKey(m->StayID) || !isHexKey(m->CycleID) || !m->Seconds || *m->Seconds <= 0 ||
        (anyGrant && m->StayID != a.StayID) || !addChecked(a.GrantSeconds, *m->Seconds, a.GrantSeconds)) {
      return invalid("invalid grant movement");
    }
    if (!anyGrant) a.StayID = m->StayID;
    anyGrant = true;
    // Two grants for one cycle both count towards the seconds, but the cycle is listed once, in
    // order of first appearance.
    if (std::find(a.CycleIDs.begin(), a.CycleIDs.end(), m->CycleID) == a.CycleIDs.end()) {
      a.CycleIDs.push_back(m->CycleID);
    }
  }
  if (!anyGrant) return invalid("no daily grant");
  return a;
}

kiln::Result<GrantAttempt> inspectGrant(const Store& store, const grantProposal& p) {
  auto a = grantProjection(p.Proposed);
  if (!a.ok()) return a.error();
  if (p.CreatedAt.IsZero()) return invalid("missing grant attempt time");
  a->CreatedAt = p.CreatedAt;
  a->CheckedAt = store.Clock().Now();
  const Commit& c = p.Proposed;
  // The receipt is looked up before any version: after a successful commit the account may have
  // moved past the expected version, and the version test alone would then report an applied grant
  // as version_changed.
  auto receipt = store.Receipt(c.HotelID, c.RoomID, c.Key, c.Digest);
  if (receipt.ok()) {
    a->Status = "applied";
    return a;
  }
  if (!receipt.error().Is(db::ErrNoRows())) return receipt.error();
  auto account = store.Load(c.HotelID, c.RoomID);
  if (!account.ok() && !account.error().Is(db::ErrNoRows())) return account.error();
  // A missing account counts as version 0, so a proposal expecting 0 is pending before the first
  // commit. With the account at 3 and 2 expected, it is version_changed.
  bool pending = (account.ok() ? account->Version : 0) == c.ExpectedVersion;
  // The binding matters only when the proposal names a binding version; a missing binding also
  // counts as 0.
  if (pending && c.ExpectedBindingVersion) {
    auto binding = store.LoadBinding(c.HotelID, c.RoomID);
    if (!binding.ok() && !binding.error().Is(db::ErrNoRows())) return binding.error();
    pending = (binding.ok() ? binding->Version : 0) == *c.ExpectedBindingVersion;
  }
  a->Status = pending ? "pending" : "version_changed";
  a->CanRetry = pending;
  return a;
}

// Saves the proposal on the first call for a hotel, room and key; a repeat returns the stored
// commit and writes nothing, so the first creation time stays.
kiln::Result<Commit> Store::PrepareGrantProposal(const spastore::Commit& c) const {
  KILN_TRY(grantProjection(c).error());
  grantProposal proposal{c, clock_->Now()};
  auto text = kiln::json::Encode(proposal);
  if (!text.ok() || text->size() > kMaxProposal) return invalid("grant proposal too large");
  // Qualified because inside a Store member the plain name Commit finds the member function.
  spastore::Commit out;
  Error err = InTransaction([&](const Store& tx) -> Error {
    auto row = find(tx.App(), kGrantAttempts, c.HotelID, c.RoomID, c.Key);
    if (!row.ok()) {
      if (!row.error().Is(db::ErrNoRows())) return row.error();
      out = c;
      return save(tx.App(), kGrantAttempts, c.HotelID, c.RoomID, c.ExpectedVersion, c.Key, *text, c.Digest);
    }
    auto stored = decodeExact<grantProposal>(jsonField(*row, "payload"));
    if (!stored.ok()) return invalid("invalid stored grant proposal");
    // The stored copy passes the same checks as a new one before it is handed out.
    KILN_TRY(grantProjection(stored->Proposed).error());
    if (!inScope(*stored, c.HotelID, c.RoomID, c.Key, c.Digest) || row->GetString("digest") != c.Digest) {
      return ErrIdempotencyKeyReused();
    }
    // The stored commit wins over the caller's: parts the key does not cover, such as the ledger,
    // come from the first call.
    out = std::move(stored->Proposed);
    return {};
  });
  if (err) return err;
  return out;
}

// Pages run from newest to oldest by rowid, and the cursor is the rowid of the last item already
// returned, itself excluded.
kiln::Result<GrantAttemptPage> Store::GrantAttemptList(const kiln::Context& ctx, std::string_view hotelID,
                                                       std::string_view roomID, std::string_view cursor) const {
  KILN_TRY(ctx.Err());
  std::optional<int64_t> before;
  if (!cursor.empty()) {
    before = parseCursor(cursor);
    if (!before) return invalid("invalid grant cursor");
  }
  GrantAttemptPage page;
  Error err = InTransaction(ctx, [&](const Store& tx) -> Error {
    std::string sql =
        "SELECT rowid AS sequence,payload,key,digest FROM misc_spa_grant_attempts WHERE hotel_id={:hotel} AND "
        "room_id={:room}";
    if (before) sql += " AND rowid < {:before}";
    sql += " ORDER BY rowid DESC LIMIT 51";
    auto q = tx.App().NewQuery(sql).Bind("hotel", std::string(hotelID)).Bind("room", std::string(roomID));
    if (before) q.Bind("before", *before);
    auto rows = q.WithContext(ctx).All();
    if (!rows.ok()) return rows.error();
    GrantAttemptPage built;
    for (size_t i = 0; i < rows->size(); ++i) {
      const db::Row& row = (*rows)[i];
      // The 51st row only proves that more exist. At i = 50 the cursor is taken from row 49, the
      // last one returned, so the next page begins with the row dropped here. With exactly 50 rows
      // Next is left unset.
      if (i == kPageSize) {
        built.Next = std::to_string((*rows)[i - 1].Int("sequence"));
        break;
      }
      // Checked for each row because inspectGrant runs several lookups and takes no context.
      KILN_TRY(ctx.Err());
      auto stored = decodeExact<grantProposal>(row.Text("payload"));
      if (!stored.ok()) return invalid("invalid stored grant");
      // One row that fails to decode or match fails the whole page instead of being skipped.
      if (!inScope(*stored, hotelID, roomID, row.Text("key"), row.Text("digest"))) {
        return invalid("grant scope mismatch");
      }
      auto attempt = inspectGrant(tx, *stored);
      if (!attempt.ok()) return attempt.error();
      built.Items.push_back(std::move(*attempt));
    }
    page = std::move(built);
    return {};
  });
  if (err) return err;
  return page;
}

// Applies a stored proposal if it is still pending and returns its resulting status; an unknown
// key returns the lookup's error.
kiln::Result<GrantAttempt> Store::RetryGrant(const kiln::Context& ctx, std::string_view hotelID,
                                             std::string_view roomID, std::string_view key) const {
  KILN_TRY(ctx.Err());
  GrantAttempt out;
  Error err = InTransaction(ctx, [&](const Store& tx) -> Error {
    auto row = find(tx.App(), kGrantAttempts, hotelID, roomID, key);
    if (!row.ok()) return row.error();
    auto stored = decodeExact<grantProposal>(jsonField(*row, "payload"));
    if (!stored.ok()) return invalid("invalid stored grant");
    if (!inScope(*stored, hotelID, roomID, row->GetString("key"), row->GetString("digest"))) {
      return invalid("grant scope mismatch");
    }
    auto attempt = inspectGrant(tx, *stored);
    if (!attempt.ok()) return attempt.error();
    // An applied or outdated proposal is a normal result, not an error, so repeating a retry
    // reports the status and commits nothing.
    if (!attempt->CanRetry) {
      out = std::move(*attempt);
      return {};
    }
    KILN_TRY(ctx.Err());
    // Commits through tx, so the status check and the write share one transaction.
    auto applied = tx.Commit(stored->Proposed);
    if (!applied.ok()) return applied.error();
    // Inspected again so that the returned status reflects what the commit stored.
    auto again = inspectGrant(tx, *stored);
    if (!again.ok()) return again.error();
    out = std::move(*again);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace slot::spastore
