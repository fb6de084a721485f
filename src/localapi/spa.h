#pragma once

// The pieces of the spa billing service's route that its operations share: the storage policy
// gate, the strict body decoder, and the hotel, room and settings checks against the mirror.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/http/event.h"
#include "kiln/json/record.h"
#include "localapi/authorizer.h"
#include "spastore/records.h"
#include "upstream/records.h"

namespace slot::store {
class Store;
}  // namespace slot::store

namespace slot::localapi {

// The app code of the billing service, in the catalog, the manifest and the storage policies.
inline constexpr std::string_view kSpaAppCode = "SPA_BILLING_WEB";
// The most any body of the route's own record may hold.
inline constexpr int64_t kSpaMaxBody = 1048576;

// The body of the operations the route carries out itself and of the two history reads. The first
// eleven members are the store's commit, under the same names.
struct spaStorageRequest {
  bool HotelIdempotency = false;
  std::optional<int64_t> ExpectedBindingVersion;
  std::string HotelID;
  std::string RoomID;
  std::string Key;
  std::string Digest;
  int64_t ExpectedVersion = 0;
  kiln::json::RawJson State;
  kiln::json::RawJson Receipt;
  std::vector<kiln::json::RawJson> Ledger;
  std::optional<std::vector<spastore::Job>> Jobs;
  std::string LeaseToken;
  kiln::json::RawJson Result;
  int64_t RetrySeconds = 0;
  std::string Before;
  std::string Kind;
  std::string From;
  std::string To;
  std::string StayID;
  std::string CycleID;
  std::string Status;
  std::string Actor;
  std::string SourceApp;
  std::string ExternalOrderNo;

  spastore::Commit commit() const;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using R = spaStorageRequest;
    return j::Fields(
        j::Field("hotel_idempotency", &R::HotelIdempotency), j::Field("expected_binding_version", &R::ExpectedBindingVersion),
        j::Field("hotel_id", &R::HotelID), j::Field("room_id", &R::RoomID), j::Field("key", &R::Key),
        j::Field("digest", &R::Digest), j::Field("expected_version", &R::ExpectedVersion), j::Field("state", &R::State),
        j::Field("receipt", &R::Receipt), j::Field("ledger", &R::Ledger), j::Field("jobs", &R::Jobs),
        j::Field("lease_token", &R::LeaseToken), j::Field("result", &R::Result),
        j::Field("retry_seconds", &R::RetrySeconds), j::Field("before", &R::Before), j::Field("kind", &R::Kind),
        j::Field("from", &R::From), j::Field("to", &R::To), j::Field("stay_id", &R::StayID),
        j::Field("cycle_id", &R::CycleID), j::Field("status", &R::Status), j::Field("actor", &R::Actor),
        j::Field("source_app", &R::SourceApp), j::Field("external_order_no", &R::ExternalOrderNo));
  }
};

// What "room-context" answers about a room.
struct spaContext {
  bool Allowed = false;
  std::string HotelID;
  std::string RoomID;
  std::string RoomTypeID;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("allowed", &spaContext::Allowed),
                     j::Field("hotel_id", &spaContext::HotelID, j::kOmitEmpty),
                     j::Field("room_id", &spaContext::RoomID, j::kOmitEmpty),
                     j::Field("room_type_id", &spaContext::RoomTypeID, j::kOmitEmpty));
  }
};

// Whether the mirror store is present and the five directory tables are active, ready and caught up.
bool spaDirectoryReady(const store::Store* mirror);
// Whether the manifest grants the billing service its six core collections, each under a policy
// that keeps them to the service alone.
bool spaPoliciesReady(const upstream::Manifest& manifest);
// Whether the namespace "misc" of the manifest holds a conforming policy for this collection (the
// collections only some operations use).
bool spaPolicyGranted(const upstream::Manifest& manifest, std::string_view collection);

// Strict decoding of a whole JSON text: undeclared keys (matched exactly) and trailing data refused.
template <class T>
kiln::Error decodeSPAText(std::string_view text, T& target) {
  return kiln::json::DecodeInto(text, target, kiln::json::Mode::kStrict, kiln::json::KeyMatch::kExact);
}

// Reads at most limit + 1 bytes of the body and decodes them strictly into target. The error's
// text is never for the caller: every caller answers it with a message of its own.
template <class T>
kiln::Error decodeSPABody(kiln::http::RequestEvent& e, int64_t limit, T& target) {
  auto body = e.ReadBody(limit + 1);
  if (!body.ok()) return body.error();
  if (static_cast<int64_t>(body->size()) > limit) return kiln::Error::New("SPA request too large");
  return decodeSPAText(*body, target);
}

// The spa app is enabled in the catalog, admits the hotel, and the hotel is live.
bool spaHotelAllowed(RequestReadAuthorizer& authz, std::string_view hotelID);
// The hotel check, and the room lies in that hotel with every place on its path live.
bool spaRoomAllowed(RequestReadAuthorizer& authz, std::string_view hotelID, std::string_view roomID);
// The room check's answer, with the room's type when it is a live room type of the hotel.
spaContext spaRoomContext(RequestReadAuthorizer& authz, std::string_view hotelID, std::string_view roomID);
// Whether a settings state is well formed and its newest version names only allowed rooms and
// live room types of the hotel, each with a positive value.
bool spaSettingsReferencesAllowed(RequestReadAuthorizer& authz, std::string_view hotelID, std::string_view state);

}  // namespace slot::localapi
