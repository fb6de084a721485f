/*
 * Turns reports of a device's state into a stored observation per room, and serves the hotel's
 * processed events as a paged feed. ObservePresence matches a report against the room's valve
 * binding, then against the last observation, and replaces that observation; it adds a row to the
 * operations table only for a first observation or a change of state. ProcessedEvents reads that
 * same table, where rows of the kinds "pms" and "relay_feedback" are accepted too. Both sides meet
 * in validPresenceEvent: it describes the events the writer produces, and the feed refuses rows
 * that differ, so a change to one side needs the other.
 */
#include <algorithm>
#include <array>

#include "kiln/core/log.h"
#include "kiln/db/records.h"
#include "spastore/internal.h"
#include "spastore/store.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;

namespace {

constexpr size_t kPageSize = 50;
// Must match the LIMIT in the feed's SQL, because a shorter batch is taken as the end of the
// table.
constexpr int64_t kBatch = 128;

// Required text: neither empty nor longer than max bytes.
bool sized(std::string_view s, size_t max) { return !s.empty() && s.size() <= max; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The same three words serve as the state of an observation and as the event type of a presence
// event.
bool presenceState(std::string_view s) { return oneOf(s, {"online", "offline", "unknown"}); }

// The members of a stored binding that presence is matched against.
struct presenceRelay {
  std::string DeviceID;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("device_id", &presenceRelay::DeviceID));
  }
};

struct presenceBinding {
  // Has to equal the version of the binding's row; ObservePresence refuses a binding where the two
  // differ.
  int64_t Revision = 0;
  Timestamp EffectiveAt;
  presenceRelay Relay;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("revision", &presenceBinding::Revision),
                     j::Field("effective_at", &presenceBinding::EffectiveAt),
                     j::Field("relay", &presenceBinding::Relay));
  }
};

// The presence event's payload; members in sorted order.
struct presenceTimeline {
  int64_t BindingRevision = 0;
  std::string EventType;
  std::string Kind = "device_presence";
  Timestamp OccurredAt;
  // Left out of the JSON when empty, which is the case for a first observation.
  std::string PreviousState;
  Timestamp ProcessedAt;
  // The feed selects on timeline.version 1, so an event written with another number would not
  // appear there.
  int64_t Version = 1;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using T = presenceTimeline;
    return j::Fields(j::Field("binding_revision", &T::BindingRevision), j::Field("event_type", &T::EventType),
                     j::Field("kind", &T::Kind), j::Field("occurred_at", &T::OccurredAt),
                     j::Field("previous_state", &T::PreviousState, j::kOmitEmpty),
                     j::Field("processed_at", &T::ProcessedAt), j::Field("version", &T::Version));
  }
};

// Carries no balance_after or close_queued, and validProjection insists that both are absent for
// this kind.
struct presenceEvent {
  std::string Status;
  presenceTimeline Timeline;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("status", &presenceEvent::Status), j::Field("timeline", &presenceEvent::Timeline));
  }
};

// What the feed reads of an operation row.
struct feedTimeline {
  std::string CycleID;
  int64_t Version = 0;
  std::string Kind;
  std::string EventType;
  std::string PreviousState;
  Timestamp OccurredAt;
  Timestamp ProcessedAt;
  int64_t BindingRevision = 0;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using T = feedTimeline;
    return j::Fields(j::Field("cycle_id", &T::CycleID), j::Field("version", &T::Version), j::Field("kind", &T::Kind),
                     j::Field("event_type", &T::EventType), j::Field("previous_state", &T::PreviousState),
                     j::Field("occurred_at", &T::OccurredAt), j::Field("processed_at", &T::ProcessedAt),
                     j::Field("binding_revision", &T::BindingRevision));
  }
};

struct feedProjection {
  feedTimeline Timeline;
  std::string Status;
  // Absent and null read alike: neither is "present".
  std::optional<int64_t> BalanceAfter;
  std::optional<bool> CloseQueued;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("timeline", &feedProjection::Timeline), j::Field("status", &feedProjection::Status),
                     j::Field("balance_after", &feedProjection::BalanceAfter),
                     j::Field("close_queued", &feedProjection::CloseQueued));
  }
};

// The outcomes accepted for stored "pms" events. A row with any other status fails the feed page
// that reaches it.
constexpr std::array<std::string_view, 10> kPMSProcessedStatuses = {
    "created",         "checkout_updated", "unchanged", "incomplete",   "not_configured",
    "checked_out",     "room_state_only",  "duplicate", "out_of_order", "order_conflict"};

// Holds the ten statuses above plus the four used by relay feedback and presence events. A new
// status has to be added here as well as to the check of its kind, or it can be read but not
// filtered by.
constexpr std::array<std::string_view, 14> kFilterStatuses = {
    "created",        "observed",        "duplicate",        "recovered",        "unchanged",
    "incomplete",     "checked_out",     "out_of_order",     "not_configured",   "order_conflict",
    "room_state_only", "checkout_updated", "first_observation", "late_feedback_review"};

template <size_t N>
bool inSet(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Decides whether a stored row may enter the feed. The first test applies to every kind; after
// that each kind has its own event types, statuses and required members.
bool validProjection(const feedProjection& p) {
  const feedTimeline& t = p.Timeline;
  if (!(t.CycleID.empty() || isLowerHex64(t.CycleID)) || t.OccurredAt.IsZero() || t.ProcessedAt.IsZero() ||
      (p.BalanceAfter && *p.BalanceAfter < 0)) {
    return false;
  }
  // Presence of the members is what counts, not their value: a balance of 0 with close_queued
  // false satisfies this.
  const bool both = p.BalanceAfter.has_value() && p.CloseQueued.has_value();
  if (t.Kind == "pms") {
    return oneOf(t.EventType, {"checkin", "checkout", "rentroom"}) && inSet(kPMSProcessedStatuses, p.Status) &&
           t.PreviousState.empty() && both;
  }
  if (t.Kind == "relay_feedback") {
    return oneOf(t.EventType, {"on", "off", "unknown"}) && oneOf(p.Status, {"observed", "late_feedback_review"}) &&
           t.BindingRevision >= 1 && t.PreviousState.empty() && both;
  }
  // The reverse of the other two kinds: a balance or a close flag on a presence event makes the
  // row invalid.
  if (t.Kind == "device_presence") {
    return validPresenceEvent(t.EventType, t.PreviousState, p.Status) && t.BindingRevision >= 1 &&
           !p.BalanceAfter.has_value() && !p.CloseQueued.has_value();
  }
  return false;
}

// The feed's own cursor is canonical: formatting its value gives the same text.
bool canonicalCursor(std::string_view s) {
  // "007" parses as 7 but formats as "7", so it is refused here, while the history cursor accepts
  // leading zeros.
  auto v = parseCursor(s);
  return v && std::to_string(*v) == s;
}

}  // namespace

// Applied to incoming reports and again to the stored observation when it is read back. Sequence
// numbers start at 1; 0 counts as missing.
Error PresenceInput::Validate() const {
  if (!sized(HotelID, 128) || !sized(RoomID, 128) || !sized(DeviceID, 128) || BindingRevision < 1 ||
      !sized(Epoch, 128) || Sequence == 0 || !presenceState(State) || At.IsZero()) {
    return invalid("invalid presence observation");
  }
  return {};
}

// Each status fixes what the previous state may be. A change from offline to online must be called
// "recovered", and any other change "observed"; an unchanged state is no event at all.
bool validPresenceEvent(std::string_view eventType, std::string_view previousState, std::string_view status) {
  if (!presenceState(eventType)) return false;
  if (status == "first_observation") return previousState.empty();
  if (status == "recovered") return previousState == "offline" && eventType == "online";
  if (status == "observed") {
    return presenceState(previousState) && previousState != eventType &&
           !(previousState == "offline" && eventType == "online");
  }
  return false;
}

// Takes one report and says through Recorded whether it produced an event. Reports that are stale
// or do not fit the binding are dropped without an error, so an empty result does not mean
// failure.
kiln::Result<PresenceResult> Store::ObservePresence(const kiln::Context& ctx, const PresenceInput& in) const {
  KILN_TRY(in.Validate());
  KILN_TRY(ctx.Err());
  PresenceResult out;
  Error err = InTransaction(ctx, [&](const Store& tx) -> Error {
    // Starts each run of the callback with a clean result, so nothing from an earlier run can
    // remain in it.
    out = PresenceResult{};
    KILN_TRY(ctx.Err());
    auto bindingRow = find(tx.App(), kValveBindings, in.HotelID, in.RoomID, kBindingKey);
    // A room without a binding is a normal case and ends quietly; other lookup errors are passed
    // on.
    if (!bindingRow.ok()) return bindingRow.error().Is(db::ErrNoRows()) ? Error() : bindingRow.error();
    auto binding = decodeExact<presenceBinding>(jsonField(*bindingRow, "payload"));
    if (!binding.ok() || binding->Revision < 1 || binding->Revision != intField(*bindingRow, "version") ||
        binding->EffectiveAt.IsZero()) {
      // Kept as a failure: the billing service owns the binding and must commit it again.
      kiln::log::Warn("spa presence: stored binding is not usable", {{"record", bindingRow->Id()},
                                                                      {"hotel_id", in.HotelID},
                                                                      {"room_id", in.RoomID}});
      return invalid("invalid stored binding");
    }
    // A report made for an earlier binding or another device says nothing about the current one
    // and is ignored.
    if (in.BindingRevision != binding->Revision || in.DeviceID != binding->Relay.DeviceID) return {};
    // Strictly later: a report stamped with the very moment the binding took effect is dropped as
    // well.
    if (!(in.At.time > binding->EffectiveAt.time)) return {};

    auto storedRow = find(tx.App(), kPresenceObservations, in.HotelID, in.RoomID, kPresenceKey);
    if (!storedRow.ok() && !storedRow.error().Is(db::ErrNoRows())) return storedRow.error();
    std::optional<PresenceInput> stored;
    if (storedRow.ok()) {
      auto decoded = decodeExact<PresenceInput>(jsonField(*storedRow, "payload"));
      // A stored observation that fails these checks stops the report with an error and is not
      // overwritten.
      if (!decoded.ok() || decoded->Validate() || decoded->HotelID != in.HotelID || decoded->RoomID != in.RoomID) {
        return invalid("invalid stored presence");
      }
      stored = std::move(*decoded);
      // Together these three tests let only newer reports through. With epoch "a", sequence 5 at
      // 10:00:00 stored, "a" 6 at 10:00:00 is accepted, while "a" 5 at 10:00:01 is a repeat and is
      // dropped. For another epoch "b" only the time can decide: 10:00:00 is dropped, 10:00:01
      // accepted.
      if (in.At.time < stored->At.time) return {};
      if (in.At.time == stored->At.time && in.Epoch != stored->Epoch) return {};
      if (in.Epoch == stored->Epoch && in.Sequence <= stored->Sequence) return {};
    }

    presenceEvent event;
    // After a new epoch, binding revision or device, the old state is no basis for comparison. The
    // event is then a first observation without a previous state, even if the state differs.
    if (!stored || stored->Epoch != in.Epoch || stored->BindingRevision != in.BindingRevision ||
        stored->DeviceID != in.DeviceID) {
      event.Status = "first_observation";
    } else if (stored->State != in.State) {
      event.Status = stored->State == "offline" && in.State == "online" ? "recovered" : "observed";
      event.Timeline.PreviousState = stored->State;
    }

    auto text = kiln::json::Encode(in);
    if (!text.ok()) return text.error();
    // An existing row is updated in place and its version raised by one; the first observation of
    // a room inserts the row with version 1.
    if (storedRow.ok()) {
      auto setPayload = storedRow->Set("payload", db::Value(db::RawJson{*text}));
      if (!setPayload.ok()) return setPayload.error();
      auto setVersion = storedRow->Set("version", db::Value(intField(*storedRow, "version") + 1));
      if (!setVersion.ok()) return setVersion.error();
      KILN_TRY(db::SaveRecord(tx.App(), *storedRow));
    } else {
      KILN_TRY(save(tx.App(), kPresenceObservations, in.HotelID, in.RoomID, 1, kPresenceKey, *text, ""));
    }
    if (!event.Status.empty()) {
      event.Timeline.BindingRevision = in.BindingRevision;
      event.Timeline.EventType = in.State;
      event.Timeline.OccurredAt = in.At;
      // The time of processing comes from the store's clock, while OccurredAt is the time given in
      // the report.
      event.Timeline.ProcessedAt = Timestamp{tx.Clock().Now(), 0};
      auto payload = kiln::json::Encode(event);
      if (!payload.ok()) return payload.error();
      // The key is derived from the encoded report, so the same report always leads to the same
      // key.
      const std::string key = hash("presence:" + *text);
      KILN_TRY(save(tx.App(), kOperations, in.HotelID, in.RoomID, 0, key, *payload, key));
      // Stays false when only the observation was renewed.
      out.Recorded = true;
    }
    // Cancelled while writing: both writes roll back.
    return ctx.Err();
  });
  if (err) return err;
  return out;
}

// Checks the filter's form before anything is read. Empty members are not filtered on, and the
// interval must have From before To when both are given.
Error ProcessedEventFilter::Validate() const {
  if (!(Status.empty() || inSet(kFilterStatuses, Status)) || !(CycleID.empty() || isLowerHex64(CycleID)) ||
      RoomID.size() > 128 || !(Kind.empty() || oneOf(Kind, {"pms", "relay_feedback", "device_presence"}))) {
    return invalid("invalid event filter");
  }
  if (!Before.empty() && !canonicalCursor(Before)) return invalid("invalid event cursor");
  std::optional<Timestamp> from, to;
  if (!From.empty()) {
    auto t = ParseTimestamp(From);
    if (!t.ok()) return t.error();
    from = *t;
  }
  if (!To.empty()) {
    auto t = ParseTimestamp(To);
    if (!t.ok()) return t.error();
    to = *t;
  }
  if (from && to && !(from->time < to->time)) return invalid("invalid event interval");
  return {};
}

// Returns up to 50 events of a hotel, newest first, leaving out rows stored under the pseudo room
// "_hotel". The time window is not part of the SQL, so a narrow window far in the past can walk
// through many batches before it finds a match.
kiln::Result<ProcessedEventsPage> Store::ProcessedEvents(const kiln::Context& ctx, std::string_view hotelID,
                                                         const ProcessedEventFilter& filter) const {
  KILN_TRY(filter.Validate());
  std::optional<kiln::Time> from, to;
  // The results are used without a check because Validate has just parsed the same texts
  // successfully.
  if (!filter.From.empty()) from = ParseTimestamp(filter.From)->time;
  if (!filter.To.empty()) to = ParseTimestamp(filter.To)->time;

  // A room is found through the unique key index (the room's rows sorted by rowid); every other
  // shape walks the table by rowid downward, which yields the newest rows first without a sort.
  std::string where =
      filter.RoomID.empty()
          ? " NOT INDEXED WHERE hotel_id={:hotel} AND room_id!='_hotel'"
          : " INDEXED BY idx_misc_spa_operations_key WHERE hotel_id={:hotel} AND room_id!='_hotel' AND "
            "room_id={:room}";
  where += " AND json_extract(payload,'$.timeline.version')=1";
  // Each optional condition here has its Bind in the loop below under the same test; the two lists
  // must be changed together.
  if (!filter.Kind.empty()) where += " AND json_extract(payload,'$.timeline.kind')={:kind}";
  if (!filter.Status.empty()) where += " AND json_extract(payload,'$.status')={:status}";
  if (!filter.CycleID.empty()) where += " AND json_extract(payload,'$.timeline.cycle_id')={:cycle}";
  where += " AND rowid<CAST({:before} AS INTEGER)";
  const std::string sql =
      "SELECT rowid AS sequence,id,room_id,payload FROM misc_spa_operations" + where + " ORDER BY rowid DESC LIMIT 128";

  ProcessedEventsPage page;
  page.HotelID = std::string(hotelID);
  // The bound is kept as text, in the form of the cursor, and the SQL casts it back to an integer
  // before comparing it with rowid.
  std::string before = filter.Before.empty() ? std::to_string(std::numeric_limits<int64_t>::max()) : filter.Before;
  int64_t lastTaken = 0;
  for (;;) {
    KILN_TRY(ctx.Err());
    auto q = app_.NewQuery(sql).Bind("hotel", std::string(hotelID)).Bind("before", before);
    if (!filter.RoomID.empty()) q.Bind("room", filter.RoomID);
    if (!filter.Kind.empty()) q.Bind("kind", filter.Kind);
    if (!filter.Status.empty()) q.Bind("status", filter.Status);
    if (!filter.CycleID.empty()) q.Bind("cycle", filter.CycleID);
    auto rows = q.WithContext(ctx).All();
    if (!rows.ok()) return rows.error();
    for (const auto& row : *rows) {
      auto p = decodeExact<feedProjection>(row.Text("payload"));
      // Runs before the time window is applied, so an invalid row fails the page even when its
      // time lies outside the window.
      if (!p.ok() || !validProjection(*p)) {
        kiln::log::Warn("spa processed events: stored event is not readable",
                        {{"record", row.Text("id")}, {"hotel_id", std::string(hotelID)}, {"room_id", row.Text("room_id")}});
        return invalid(p.ok() ? "invalid processed event projection" : "invalid processed event");
      }
      const feedTimeline& t = p->Timeline;
      // The window includes From and excludes To, so adjoining windows share no event.
      if (from && t.OccurredAt.time < *from) continue;
      if (to && !(t.OccurredAt.time < *to)) continue;
      // A 51st match shows that another page exists. If the 50th event has rowid 430, Next is
      // "430" and the following page continues below it, starting with the event found here.
      if (page.Items.size() == kPageSize) {
        page.Next = std::to_string(lastTaken);
        page.ReadAt = clock_->Now();
        return page;
      }
      ProcessedEventEntry e;
      e.ID = row.Text("id");
      e.CycleID = t.CycleID;
      e.RoomID = row.Text("room_id");
      e.Kind = t.Kind;
      e.EventType = t.EventType;
      e.PreviousState = t.PreviousState;
      e.OccurredAt = t.OccurredAt;
      e.ProcessedAt = t.ProcessedAt;
      e.Status = p->Status;
      e.BalanceAfter = p->BalanceAfter;
      e.CloseQueued = p->CloseQueued;
      e.BindingRevision = t.BindingRevision;
      page.Items.push_back(std::move(e));
      // Set only for events that were taken. Pointing the cursor at the row just read would skip
      // that row on the next page.
      lastTaken = row.Int("sequence");
    }
    // Fewer than 128 rows means the table holds nothing further below for this filter; the page
    // then ends without a Next.
    if (static_cast<int64_t>(rows->size()) < kBatch) break;
    // Continues below the last row fetched, including rows the time window rejected, so each batch
    // makes progress even when none of its rows is kept.
    before = std::to_string(rows->back().Int("sequence"));
  }
  page.ReadAt = clock_->Now();
  return page;
}

}  // namespace slot::spastore
