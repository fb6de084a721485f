/*
 * Runs the life of a job row: Pending lists the keys that are due, Claim leases one job under a
 * random token, and Finish accepts a result from the holder of that token, then closes the job or
 * schedules it again. The state lives in the row's done, due_at, lease_until, lease_token and
 * attempts fields, with times in Unix milliseconds. Claim and Finish each read and write inside
 * one transaction. Finish also has appendJobHistory record a changed valve outcome in the ledger,
 * which must happen before the row takes the new result. JobStatus and RoomJobStatuses only read.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kiln/core/crypto.h"
#include "kiln/core/hex.h"
#include "kiln/core/parse.h"
#include "kiln/core/random.h"
#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"
#include "spastore/internal.h"
#include "spastore/store.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;
using namespace std::chrono_literals;

namespace {


// What JobStatus answers for a job that has no stored result yet.
constexpr std::string_view kQueuedResult = R"({"status":"queued","confirmed":false})";
// Tighter than validJSON, which lets through up to 262144 bytes.
constexpr size_t kMaxResult = 65536;

// The two members of a reported result that the store interprets.
struct valveResult {
  std::string Status;
  // A result without this member counts as unconfirmed here, unlike in storedResult.
  bool Confirmed = false;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("status", &valveResult::Status), j::Field("confirmed", &valveResult::Confirmed));
  }
};

// A stored result as a room's job list reads it: `confirmed` must be present.
struct storedResult {
  std::string Status;
  // Optional so that RoomJobStatuses can tell a missing member from false: {"status":"opened"}
  // alone is shown as "unknown", not as opened and unconfirmed.
  std::optional<bool> Confirmed;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("status", &storedResult::Status), j::Field("confirmed", &storedResult::Confirmed));
  }
};

// The members of a job payload copied into a valve outcome's ledger entry.
struct jobIntent {
  std::string Kind;
  std::string Actor;
  std::string Action;
  std::string Reason;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("kind", &jobIntent::Kind), j::Field("actor", &jobIntent::Actor),
                     j::Field("action", &jobIntent::Action), j::Field("reason", &jobIntent::Reason));
  }
};

// The ledger entry of a valve outcome; members in sorted order.
struct valveResultEntry {
  std::string Action;
  std::string Actor;
  std::string At;
  int64_t Attempts = 0;
  bool Confirmed = false;
  bool Done = false;
  std::string JobID;
  // The status filter of the history matches on exactly this kind.
  std::string Kind = "valve_result";
  std::string Reason;
  std::string Status;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("action", &valveResultEntry::Action), j::Field("actor", &valveResultEntry::Actor),
                     j::Field("at", &valveResultEntry::At), j::Field("attempts", &valveResultEntry::Attempts),
                     j::Field("confirmed", &valveResultEntry::Confirmed), j::Field("done", &valveResultEntry::Done),
                     j::Field("job_id", &valveResultEntry::JobID), j::Field("kind", &valveResultEntry::Kind),
                     j::Field("reason", &valveResultEntry::Reason), j::Field("status", &valveResultEntry::Status));
  }
};

// Jobs of other kinds get no outcome entry in the ledger and show no intent in a room's job list.
bool isValveKind(std::string_view kind) { return kind == "valve_command" || kind == "close_valve"; }

// Empty text or the JSON null: no result stored yet.
bool noResult(std::string_view stored) {
  const std::string_view t = kiln::TrimSpace(stored);
  return t.empty() || t == "null";
}

// Cuts off fractions of a millisecond: 1.9 ms becomes 1.
int64_t millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Stops at the first field that cannot be set. Earlier fields are then already changed in the
// record in memory, so callers must return without saving it, as Claim and Finish do.
Error setFields(db::Record& r, std::initializer_list<std::pair<std::string_view, db::Value>> values) {
  for (const auto& [field, value] : values) {
    auto set = r.Set(field, value);
    if (!set.ok()) return set.error();
  }
  return {};
}

}  // namespace

// Lists up to 100 keys, longest due first, without reserving them. Another worker may take a job
// in the meantime, so Claim repeats the same tests.
kiln::Result<std::vector<std::string>> Store::Pending(std::string_view hotelID, std::string_view roomID) const {
  const int64_t now = clock_->Now().UnixMilli();
  auto c = db::FindCollectionByNameOrId(app_, kJobs);
  if (!c.ok()) return c.error();
  kiln::filter::RecordQuery q;
  q.filter = "hotel_id={:hotel} && room_id={:room} && done=false && due_at<={:now} && lease_until<={:now}";
  q.params = {{"hotel", std::string(hotelID)}, {"room", std::string(roomID)}, {"now", now}};
  q.sort = "+due_at,+id";
  q.limit = 100;
  auto sel = kiln::filter::NewRecordSelect(app_, **c, q);
  if (!sel.ok()) return sel.error();
  std::vector<std::string> keys;
  Error err = db::EachRecord(app_, *c, *sel, [&](db::Record& r) -> Error {
    keys.push_back(r.GetString("key"));
    return {};
  });
  if (err) return err;
  return keys;
}

// Takes a job for 1 to 60 seconds and returns the token that Finish will ask for. The job's
// payload comes along, so the holder needs no second read.
kiln::Result<Lease> Store::Claim(std::string_view hotelID, std::string_view roomID, std::string_view key,
                                 std::chrono::nanoseconds lease) const {
  if (!isHexKey(key) || lease < 1s || lease > 60s) return invalid("invalid job lease request");
  Lease out;
  Error err = InTransaction([&](const Store& tx) -> Error {
    auto job = find(tx.App(), kJobs, hotelID, roomID, key);
    if (!job.ok()) return job.error();
    const int64_t now = tx.Clock().Now().UnixMilli();
    // A lease ends at lease_until itself, matching the test in Finish. With lease_until 5000, at
    // 4999 the holder can still finish and a claim is refused; at 5000 it is the other way round.
    if (job->Get("done") == db::Value(true) || intField(*job, "due_at") > now || intField(*job, "lease_until") > now) {
      return ErrJobUnavailable();
    }
    auto bytes = kiln::RandomBytes(32, tx.Random());
    if (!bytes.ok()) return bytes.error();
    // 32 random bytes give 64 hexadecimal digits, the form isHexKey demands of a token in Finish.
    const std::string token = kiln::HexEncode(*bytes);
    const int64_t until = now + millis(lease);
    // Counts claims, not reports, so a lease that runs out unused also raises it. The number
    // becomes part of the ledger key in appendJobHistory.
    const int64_t attempts = intField(*job, "attempts") + 1;
    // Overwriting the token shuts out the holder of an expired lease, whose late report no longer
    // matches.
    KILN_TRY(setFields(*job, {{"lease_token", db::Value(token)},
                              {"lease_until", db::Value(until)},
                              {"attempts", db::Value(attempts)}}));
    KILN_TRY(db::SaveRecord(tx.App(), *job));
    out = Lease{job->GetString("key"), token, until, attempts, RawJson(jsonField(*job, "payload"))};
    return {};
  });
  if (err) return err;
  return out;
}

// Records the result of a leased job. A retry of 0 closes the job; a value up to 24 hours leaves
// it open and due again after that time.
kiln::Error Store::Finish(std::string_view hotelID, std::string_view roomID, std::string_view key,
                          std::string_view token, std::string_view result, std::chrono::nanoseconds retry) const {
  if (!isHexKey(key) || !isHexKey(token) || !validJSON(result) || result.size() > kMaxResult || retry < 0ns ||
      retry > 24h) {
    return invalid("invalid job completion");
  }
  return InTransaction([&](const Store& tx) -> Error {
    auto job = find(tx.App(), kJobs, hotelID, roomID, key);
    if (!job.ok()) return job.error();
    const kiln::Time now = tx.Clock().Now();
    const int64_t nowMs = now.UnixMilli();
    // All three must hold: still open, same token, lease not over. A finished report clears the
    // lease, so sending it a second time gets ErrJobLeaseLost.
    const bool leased = job->Get("done") != db::Value(true) &&
                        kiln::ConstantTimeEqual(job->GetString("lease_token"), token) &&
                        intField(*job, "lease_until") > nowMs;
    if (!leased) return ErrJobLeaseLost();
    // Tested on the full nanosecond value: a retry of 500 microseconds keeps the job open,
    // although millis turns it into 0 and the job is due at once.
    const bool done = retry == 0ns;
    // Has to run before the fields are set, because it compares the new report with the result and
    // done still held in the record. Its error rolls back the whole report.
    KILN_TRY(appendJobHistory(tx, *job, result, done, now));
    KILN_TRY(setFields(*job, {{"result", db::Value(db::RawJson{std::string(result)})},
                              {"done", db::Value(done)},
                              {"due_at", db::Value(nowMs + millis(retry))},
                              {"lease_token", db::Value("")},
                              {"lease_until", db::Value(int64_t{0})}}));
    return db::SaveRecord(tx.App(), *job);
  });
}

// Returns no error when there is nothing to record; only a failure to encode or save the entry
// reaches Finish.
Error appendJobHistory(const Store& txStore, const db::Record& job, std::string_view result, bool done,
                       kiln::Time now) {
  // Malformed results and payloads never fail the report: they only leave the ledger unchanged.
  auto next = decodeExact<valveResult>(result);
  if (!next.ok() || !knownValveStatus(next->Status)) return {};
  auto intent = decodeExact<jobIntent>(jsonField(job, "payload"));
  if (!intent.ok() || !isValveKind(intent->Kind)) return {};
  const bool storedDone = job.Get("done") == db::Value(true);
  auto stored = decodeExact<valveResult>(jsonField(job, "result"));
  // Done takes part in the comparison, so the same status is recorded again when the job closes
  // with it. If no stored result can be decoded, the report counts as new.
  if (stored.ok() && stored->Status == next->Status && stored->Confirmed == next->Confirmed && storedDone == done) {
    return {};  // an outcome that repeats the stored one is recorded once
  }
  // For this kind the actor and action are fixed, whatever the payload says.
  if (intent->Kind == "close_valve") {
    intent->Actor = "system";
    intent->Action = "close";
  }
  const int64_t attempts = intField(job, "attempts");
  valveResultEntry entry;
  entry.Action = intent->Action;
  entry.Actor = intent->Actor;
  // The round trip through milliseconds drops finer digits, so the entry has the same precision as
  // the job's own times.
  entry.At = kiln::FormatRFC3339Nano(kiln::Time::FromUnixMilli(now.UnixMilli()));
  entry.Attempts = attempts;
  // Stricter than the report: a confirmed "opened" sent with a retry is written as unconfirmed,
  // because the job is not done.
  entry.Confirmed = done && next->Confirmed && (next->Status == "opened" || next->Status == "closed");
  entry.Done = done;
  entry.JobID = job.GetString("key");
  entry.Reason = intent->Reason;
  entry.Status = next->Status;
  auto payload = kiln::json::Encode(entry);
  if (!payload.ok()) return payload.error();
  // The key joins job and attempt, for example the hash of "job-result:" plus the job key plus
  // ":3", so each claim's report has its own key.
  return save(txStore.App(), kLedger, job.GetString("hotel_id"), job.GetString("room_id"), intField(job, "version"),
              hash(fmt::format("job-result:{}:{}", entry.JobID, attempts)), *payload, "");
}

kiln::Result<JobStatus> Store::JobStatus(std::string_view hotelID, std::string_view roomID,
                                         std::string_view key) const {
  if (!isHexKey(key)) return invalid("invalid job key");
  auto job = find(app_, kJobs, hotelID, roomID, key);
  if (!job.ok()) return job.error();
  std::string result = jsonField(*job, "result");
  if (noResult(result)) result = std::string(kQueuedResult);
  // The namespace is spelled out because inside this method the plain name JobStatus means the
  // method itself.
  return spastore::JobStatus{job->Get("done") == db::Value(true), intField(*job, "attempts"), RawJson(std::move(result))};
}

// Lists a room's open jobs in id order; finished ones are left out.
kiln::Result<RoomJobStatuses> Store::RoomJobStatuses(const kiln::Context& ctx, std::string_view hotelID,
                                                     std::string_view roomID) const {
  KILN_TRY(ctx.Err());
  constexpr size_t kMaxItems = 200;
  // Asks for one row more than the 200 returned. A 201st row is cut off again and only serves to
  // mark the list as incomplete.
  auto rows = app_.NewQuery(
                      "SELECT key,payload,COALESCE(result,'') AS result FROM misc_spa_jobs WHERE hotel_id={:hotel} "
                      "AND room_id={:room} AND done=false ORDER BY id LIMIT 201")
                  .Bind("hotel", std::string(hotelID))
                  .Bind("room", std::string(roomID))
                  .WithContext(ctx)
                  .All();
  if (!rows.ok()) return rows.error();
  spastore::RoomJobStatuses out;
  out.HotelID = std::string(hotelID);
  out.RoomID = std::string(roomID);
  if (rows->size() > kMaxItems) {
    rows->resize(kMaxItems);
    out.Complete = false;
  }
  for (const auto& row : *rows) {
    KILN_TRY(ctx.Err());
    RoomJobStatus item;
    item.Key = row.Text("key");
    // Stays in place when no result is stored; a stored result that cannot be understood becomes
    // "unknown" instead, so the two cases remain distinct.
    item.Status = "queued";
    auto intent = decodeExact<SafeValveIntent>(row.Text("payload"));
    if (intent.ok() && isValveKind(intent->Kind)) item.Intent = std::move(*intent);
    const std::string stored = row.Text("result");
    if (!noResult(stored)) {
      auto r = decodeExact<storedResult>(stored);
      if (r.ok() && r->Confirmed && knownValveStatus(r->Status)) {
        item.Status = r->Status;
        item.Confirmed = *r->Confirmed;
      } else {
        item.Status = "unknown";
      }
    }
    out.Items.push_back(std::move(item));
  }
  return out;
}

}  // namespace slot::spastore
