#pragma once

// The pieces of the device service and catalog routes that stand on their own: the device token
// check, the slot epoch, the authorization snapshot's query and body, and the catalog event frame.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/result.h"
#include "runtimecatalog/catalog.h"

namespace slot::localapi {

// The tables a device needs to check device credentials, in the order their versions are read.
inline constexpr std::array<std::string_view, 6> kIoTAuthTables = {
    "qeva_device_iot_types", "qeva_device_platforms",         "qeva_device_products",
    "qeva_device_models",    "qeva_device_protocol_versions", "qeva_device_iot_identities",
};

// The member of an authorization version map that carries the slot epoch.
inline constexpr std::string_view kSlotEpochKey = "__slot_epoch";

// Whether an "Authorization" value carries the configured device token: a token shorter than 32
// bytes accepts nothing; an exact leading "Bearer " is dropped, then blanks around; the rest must
// equal the token, compared in time independent of where they differ.
bool deviceTokenAccepted(std::string_view configured, std::string_view authorization);

// The number that names the source of the slot's data as the runtime catalog's Version describes
// it: the first four bytes of SHA-256 over "epoch:instance:generation:terminal:app", big-endian,
// plus one (1 .. 2^32).
std::uint64_t slotEpoch(const runtimecatalog::Version& v);

// The query sent upstream for a snapshot: the first `since`, when present and not empty, must be
// an object of texts to 64-bit integers whose "__slot_epoch" (0 when absent) is `epoch`; otherwise
// every `since` is left out. Names in byte order (values of one name keep their order),
// form-encoded.
std::string snapshotQuery(std::vector<std::pair<std::string, std::string>> pairs, std::uint64_t epoch);

// The upstream's snapshot body with "__slot_epoch" set in data.versions: the outer object, `data`
// and `versions` written with their members in byte order (a repeated name: the last), every
// other member's JSON compacted from the bytes as received. An error when the body is not an
// object whose `data` is an object whose `versions` is an object of texts to 64-bit integers.
kiln::Result<std::string> stampSnapshot(std::string_view body, std::uint64_t epoch);

// One server-sent event for a catalog Version whose JSON text is `versionJSON`.
std::string catalogFrame(const runtimecatalog::Version& v, std::string_view versionJSON);
inline constexpr std::string_view kCatalogHeartbeat = ": heartbeat\n\n";

}  // namespace slot::localapi
