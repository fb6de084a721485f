#pragma once

#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/timefmt.h"
#include "kiln/json/raw.h"
#include "kiln/json/record.h"
#include "kiln/json/time.h"
#include "spastore/timestamp.h"

// The records the spa store takes and returns. JSON member names are the billing service's own.
// The store's decoders match member names exactly (a "Hotel_ID" is not "hotel_id"), so what the
// store reads in memory and what its SQL JSON paths read are always the same members.

namespace slot::spastore {

using kiln::json::RawJson;

// A valve job to create with a commit.
struct Job {
  std::string Key;  // 64 hexadecimal digits, unique per hotel and room
  RawJson Payload;  // a JSON object

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("key", &Job::Key), j::Field("payload", &Job::Payload));
  }
};

// One versioned idempotent change of a room's (or a hotel's) state, as the billing service sends it.
struct Commit {
  bool HotelIdempotency = false;                // the key is unique per hotel, not per room
  std::optional<int64_t> ExpectedBindingVersion;  // precondition on the room's valve binding
  std::string HotelID;
  std::string RoomID;  // "_hotel" for settings
  std::string Key;     // idempotency key, 64 hexadecimal digits
  std::string Digest;  // digest of the request, 64 hexadecimal digits
  int64_t ExpectedVersion = 0;  // 0 when the state does not exist yet
  RawJson State;
  RawJson Receipt;
  std::vector<RawJson> Ledger;
  // Absent (or null) stays apart from an empty list: a proposal's key covers the difference.
  std::optional<std::vector<Job>> Jobs;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("hotel_idempotency", &Commit::HotelIdempotency, j::kOmitEmpty),
                     j::Field("expected_binding_version", &Commit::ExpectedBindingVersion, j::kOmitEmpty),
                     j::Field("hotel_id", &Commit::HotelID), j::Field("room_id", &Commit::RoomID),
                     j::Field("key", &Commit::Key), j::Field("digest", &Commit::Digest),
                     j::Field("expected_version", &Commit::ExpectedVersion), j::Field("state", &Commit::State),
                     j::Field("receipt", &Commit::Receipt), j::Field("ledger", &Commit::Ledger),
                     j::Field("jobs", &Commit::Jobs));
  }
};

// The answer of a commit or a receipt read.
struct Result {
  bool Replayed = false;
  int64_t Version = 0;
  RawJson Receipt;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("replayed", &Result::Replayed, j::kOmitEmpty), j::Field("version", &Result::Version),
                     j::Field("receipt", &Result::Receipt));
  }
};

// A stored state: a stay account, a hotel's settings or a room's valve binding.
struct State {
  int64_t Version = 0;
  RawJson Payload;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("version", &State::Version), j::Field("payload", &State::Payload));
  }
};

// One relay output of a valve binding: a loop of a device, with its transport and output kind.
struct bindingRelay {
  std::string DeviceID;
  std::string LoopID;
  std::string Transport;
  std::string Kind;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("device_id", &bindingRelay::DeviceID), j::Field("loop_id", &bindingRelay::LoopID),
                     j::Field("transport", &bindingRelay::Transport), j::Field("kind", &bindingRelay::Kind));
  }
};

// A lease on a valve job.
struct Lease {
  std::string Key;
  std::string Token;  // 64 lower-case hexadecimal digits
  int64_t Until = 0;  // Unix milliseconds at which the lease ends
  int64_t Attempt = 0;
  RawJson Payload;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("key", &Lease::Key), j::Field("token", &Lease::Token), j::Field("until", &Lease::Until),
                     j::Field("attempt", &Lease::Attempt), j::Field("payload", &Lease::Payload));
  }
};

struct JobStatus {
  bool Done = false;
  int64_t Attempts = 0;
  RawJson Result;  // the stored result, or {"status":"queued","confirmed":false}

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("done", &JobStatus::Done), j::Field("attempts", &JobStatus::Attempts),
                     j::Field("result", &JobStatus::Result));
  }
};

// The binding part of a valve job's payload that may be shown.
struct SafeValveBinding {
  int64_t Revision = 0;
  Timestamp EffectiveAt;
  bindingRelay Relay;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("revision", &SafeValveBinding::Revision),
                     j::Field("effective_at", &SafeValveBinding::EffectiveAt),
                     j::Field("relay", &SafeValveBinding::Relay));
  }
};

// The part of a valve job's payload that may be shown: the payload decoded onto exactly these
// members and written again.
struct SafeValveIntent {
  std::string Kind;
  std::string Action;
  std::string Reason;
  std::string StayID;
  std::string CommandID;
  Timestamp CreatedAt;
  SafeValveBinding Binding;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("kind", &SafeValveIntent::Kind), j::Field("action", &SafeValveIntent::Action),
                     j::Field("reason", &SafeValveIntent::Reason), j::Field("stay_id", &SafeValveIntent::StayID),
                     j::Field("command_id", &SafeValveIntent::CommandID),
                     j::Field("created_at", &SafeValveIntent::CreatedAt),
                     j::Field("binding", &SafeValveIntent::Binding));
  }
};

struct RoomJobStatus {
  std::string Key;
  std::optional<SafeValveIntent> Intent;  // null when the payload is not a readable valve job
  std::string Status;
  bool Confirmed = false;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("key", &RoomJobStatus::Key), j::Field("intent", &RoomJobStatus::Intent),
                     j::Field("status", &RoomJobStatus::Status), j::Field("confirmed", &RoomJobStatus::Confirmed));
  }
};

// A room's open jobs (not done: due, leased or scheduled), in record-id order.
struct RoomJobStatuses {
  std::string HotelID;
  std::string RoomID;
  bool Complete = true;  // false when more open jobs exist than are listed
  std::vector<RoomJobStatus> Items;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("hotel_id", &RoomJobStatuses::HotelID), j::Field("room_id", &RoomJobStatuses::RoomID),
                     j::Field("complete", &RoomJobStatuses::Complete), j::Field("items", &RoomJobStatuses::Items));
  }
};

// ---- grant proposals ----

// The view of one recorded daily-advance proposal.
struct GrantAttempt {
  std::string ID;  // the proposal key
  std::string StayID;
  std::vector<std::string> CycleIDs;  // distinct, in order of first appearance
  int64_t GrantSeconds = 0;
  std::string Status;  // "applied", "pending" or "version_changed"
  kiln::Time CreatedAt;
  kiln::Time CheckedAt;
  bool CanRetry = false;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("id", &GrantAttempt::ID), j::Field("stay_id", &GrantAttempt::StayID),
                     j::Field("cycle_ids", &GrantAttempt::CycleIDs),
                     j::Field("grant_seconds", &GrantAttempt::GrantSeconds), j::Field("status", &GrantAttempt::Status),
                     j::Field("created_at", &GrantAttempt::CreatedAt), j::Field("checked_at", &GrantAttempt::CheckedAt),
                     j::Field("can_retry", &GrantAttempt::CanRetry));
  }
};

struct GrantAttemptPage {
  std::vector<GrantAttempt> Items;
  std::string Next;  // empty on the last page

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("items", &GrantAttemptPage::Items), j::Field("next", &GrantAttemptPage::Next));
  }
};

// ---- presence ----

// One observation of a room's relay device. Written back in this member order: the presence
// event's key hashes that text.
struct PresenceInput {
  std::string HotelID;
  std::string RoomID;
  std::string DeviceID;
  int64_t BindingRevision = 0;
  std::string Epoch;
  uint64_t Sequence = 0;
  std::string State;  // "online", "offline" or "unknown"
  Timestamp At;

  // "invalid presence observation" unless every member keeps its rule.
  kiln::Error Validate() const;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("hotel_id", &PresenceInput::HotelID), j::Field("room_id", &PresenceInput::RoomID),
                     j::Field("device_id", &PresenceInput::DeviceID),
                     j::Field("binding_revision", &PresenceInput::BindingRevision),
                     j::Field("epoch", &PresenceInput::Epoch), j::Field("sequence", &PresenceInput::Sequence),
                     j::Field("state", &PresenceInput::State), j::Field("at", &PresenceInput::At));
  }
};

struct PresenceResult {
  bool Recorded = false;  // a presence event was written

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("recorded", &PresenceResult::Recorded));
  }
};

// Filters of the processed-event feed; each empty when not used.
struct ProcessedEventFilter {
  std::string RoomID;
  std::string Kind;
  std::string Status;
  std::string CycleID;
  std::string From;
  std::string To;
  std::string Before;

  kiln::Error Validate() const;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("room_id", &ProcessedEventFilter::RoomID), j::Field("kind", &ProcessedEventFilter::Kind),
                     j::Field("status", &ProcessedEventFilter::Status),
                     j::Field("cycle_id", &ProcessedEventFilter::CycleID),
                     j::Field("from", &ProcessedEventFilter::From), j::Field("to", &ProcessedEventFilter::To),
                     j::Field("before", &ProcessedEventFilter::Before));
  }
};

struct ProcessedEventEntry {
  std::string ID;
  std::string CycleID;
  std::string RoomID;
  std::string Kind;
  std::string EventType;
  std::string PreviousState;
  Timestamp OccurredAt;
  Timestamp ProcessedAt;
  std::string Status;
  std::optional<int64_t> BalanceAfter;
  std::optional<bool> CloseQueued;
  int64_t BindingRevision = 0;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("id", &ProcessedEventEntry::ID),
                     j::Field("cycle_id", &ProcessedEventEntry::CycleID, j::kOmitEmpty),
                     j::Field("room_id", &ProcessedEventEntry::RoomID), j::Field("kind", &ProcessedEventEntry::Kind),
                     j::Field("event_type", &ProcessedEventEntry::EventType),
                     j::Field("previous_state", &ProcessedEventEntry::PreviousState, j::kOmitEmpty),
                     j::Field("occurred_at", &ProcessedEventEntry::OccurredAt),
                     j::Field("processed_at", &ProcessedEventEntry::ProcessedAt),
                     j::Field("status", &ProcessedEventEntry::Status),
                     j::Field("balance_after", &ProcessedEventEntry::BalanceAfter, j::kOmitEmpty),
                     j::Field("close_queued", &ProcessedEventEntry::CloseQueued, j::kOmitEmpty),
                     j::Field("binding_revision", &ProcessedEventEntry::BindingRevision, j::kOmitEmpty));
  }
};

struct ProcessedEventsPage {
  std::string HotelID;
  std::vector<ProcessedEventEntry> Items;
  std::string Next;  // empty on the last page
  kiln::Time ReadAt;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("hotel_id", &ProcessedEventsPage::HotelID), j::Field("items", &ProcessedEventsPage::Items),
                     j::Field("next", &ProcessedEventsPage::Next), j::Field("read_at", &ProcessedEventsPage::ReadAt));
  }
};

// ---- history, daily summary, account scan ----

// Filters of the ledger history; each empty when not used.
struct HistoryFilter {
  std::string Kind;
  std::string From;
  std::string To;
  std::string CycleID;
  std::string StayID;
  std::string Status;
  std::string Actor;
  std::string SourceApp;
  std::string ExternalOrderNo;
};

// One ledger entry as the history shows it. Times are the texts as the entry holds them.
struct HistoryEntry {
  std::string StayID;
  std::string EventType;
  std::string RelayName;
  std::string RelayAddress;
  std::string OpenedAt;
  std::string ClosedAt;
  std::optional<int64_t> DurationSeconds;
  std::string SourceApp;        // "api_recharge" entries only
  std::string ExternalOrderNo;  // "api_recharge" entries only; else their request_id
  std::string Status;
  std::optional<bool> Confirmed;
  std::optional<bool> Done;
  int64_t Attempts = 0;
  std::string CycleID;
  std::string RoomID;
  std::string RoomNumber;      // filled by the route
  bool RoomAvailable = false;  // filled by the route
  std::string ID;              // the ledger row's record id
  std::string Kind;
  std::string At;
  std::string Start;
  std::string End;
  std::optional<int64_t> Seconds;
  std::optional<int64_t> BalanceAfter;
  int64_t DurationNS = 0;
  int64_t OverrunNS = 0;
  std::string Actor;
  std::string Reason;
  std::string Action;
  std::string JobID;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using E = HistoryEntry;
    constexpr unsigned o = j::kOmitEmpty;
    return j::Fields(
        j::Field("stay_id", &E::StayID, o), j::Field("event_type", &E::EventType, o),
        j::Field("relay_name", &E::RelayName, o), j::Field("relay_address", &E::RelayAddress, o),
        j::Field("opened_at", &E::OpenedAt, o), j::Field("closed_at", &E::ClosedAt, o),
        j::Field("duration_seconds", &E::DurationSeconds, o), j::Field("source_app", &E::SourceApp, o),
        j::Field("external_order_no", &E::ExternalOrderNo, o), j::Field("status", &E::Status, o),
        j::Field("confirmed", &E::Confirmed, o), j::Field("done", &E::Done, o), j::Field("attempts", &E::Attempts, o),
        j::Field("cycle_id", &E::CycleID, o), j::Field("room_id", &E::RoomID),
        j::Field("room_number", &E::RoomNumber, o), j::Field("room_available", &E::RoomAvailable),
        j::Field("id", &E::ID), j::Field("kind", &E::Kind), j::Field("at", &E::At), j::Field("start", &E::Start, o),
        j::Field("end", &E::End, o), j::Field("seconds", &E::Seconds, o),
        j::Field("balance_after", &E::BalanceAfter, o), j::Field("duration_ns", &E::DurationNS, o),
        j::Field("overrun_ns", &E::OverrunNS, o), j::Field("actor", &E::Actor, o), j::Field("reason", &E::Reason, o),
        j::Field("action", &E::Action, o), j::Field("job_id", &E::JobID, o));
  }
};

struct HistoryPage {
  std::vector<HistoryEntry> Items;
  std::string Next;  // empty on the last page

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("items", &HistoryPage::Items), j::Field("next", &HistoryPage::Next));
  }
};

// A hotel's ledger over a window of at most 26 h.
struct DailySummary {
  std::string HotelID;
  Timestamp From;  // as given, at its own offset
  Timestamp To;
  kiln::Time ReadAt;
  std::string Watermark = "0";  // the hotel's largest ledger rowid when the read began
  bool Complete = true;
  int64_t InvalidEntries = 0;
  int64_t ReviewEntries = 0;
  int64_t DailyGrantSeconds = 0;
  int64_t ManualRechargeSeconds = 0;
  int64_t APIRechargeSeconds = 0;
  std::string ConfirmedDurationNS = "0";
  std::string FundedDurationNS = "0";
  std::string OverrunDurationNS = "0";

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using S = DailySummary;
    return j::Fields(j::Field("hotel_id", &S::HotelID), j::Field("from", &S::From), j::Field("to", &S::To),
                     j::Field("read_at", &S::ReadAt), j::Field("watermark", &S::Watermark),
                     j::Field("complete", &S::Complete), j::Field("invalid_entries", &S::InvalidEntries),
                     j::Field("review_entries", &S::ReviewEntries),
                     j::Field("daily_grant_seconds", &S::DailyGrantSeconds),
                     j::Field("manual_recharge_seconds", &S::ManualRechargeSeconds),
                     j::Field("api_recharge_seconds", &S::APIRechargeSeconds),
                     j::Field("confirmed_duration_ns", &S::ConfirmedDurationNS),
                     j::Field("funded_duration_ns", &S::FundedDurationNS),
                     j::Field("overrun_duration_ns", &S::OverrunDurationNS));
  }
};

struct AccountRef {
  std::string HotelID;
  std::string RoomID;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("hotel_id", &AccountRef::HotelID), j::Field("room_id", &AccountRef::RoomID));
  }
};

struct AccountPage {
  std::vector<AccountRef> Items;
  std::string Next;  // empty when the page held fewer than 100 accounts

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("items", &AccountPage::Items), j::Field("next", &AccountPage::Next));
  }
};

}  // namespace slot::spastore
