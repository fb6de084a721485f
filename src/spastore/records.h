#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiln/json/raw.h"
#include "kiln/json/record.h"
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

}  // namespace slot::spastore
