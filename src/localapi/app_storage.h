#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "localapi/authorizer.h"
#include "localapi/mirror.h"
#include "localauth/claims.h"
#include "store/store.h"
#include "upstream/records.h"

namespace slot::store {
class Store;
}

namespace slot::localapi {

// Errors of the prefix lookup. Callers see them only through a relation check's message.
inline constexpr std::string_view kManifestNotReady = "本地同步清单尚未就绪";
inline constexpr std::string_view kAppPrefixInvalid = "当前App本地表前缀无效";
inline constexpr std::string_view kAppPrefixMissing = "当前App未配置本地表前缀";

// The stored manifest as the app storage rules read it: decoded, with the verdict of its storage
// declarations. That verdict counts only when the manifest declares storage namespaces.
using StoredManifest = store::StoredManifest;
using StoredManifestPtr = std::shared_ptr<const StoredManifest>;

// Where the stored manifest comes from; called once per rule evaluation, so the rules always
// follow the manifest the mirror holds now. An error means it is missing or does not decode.
using ManifestSource = std::function<kiln::Result<StoredManifestPtr>()>;

// The stored manifest's text decoded and its storage declarations checked.
kiln::Result<StoredManifestPtr> decodeStoredManifest(std::string_view text);
// The store's manifest as of its last commit, decoded once per stored manifest.
ManifestSource StoreManifestSource(const store::Store& store);

// The answer of a shared-table lookup.
struct SharedAccess {
  bool shared = false;
  // The granting policy; null when not shared or not granted.
  const upstream::StoragePolicy* policy = nullptr;
  // Keeps `policy` alive.
  StoredManifestPtr manifest;

  bool granted() const { return policy != nullptr; }
};

// "^[a-z][a-z0-9_]*_$", without a length limit, and not beginning "qeva_", "sys_" or "slot_".
bool validAppLocalPrefix(std::string_view prefix);

// Whether the app code is in the list, ignoring case.
bool appIn(const std::vector<std::string>& list, std::string_view appCode);

// The local table prefix an app owns under a loaded manifest (whose storage declarations the
// caller has checked): the first entry of the app with a non-blank `local_prefix` decides, trimmed
// and without falling back to the configured prefix when it is invalid; with none, the terminal's
// own app uses the configured prefix when that is valid.
kiln::Result<std::string> appLocalPrefix(std::string_view appCode, std::string_view configuredPrefix,
                                         const upstream::Manifest& manifest);

// Whether a table belongs to the local collection namespace of that prefix. The spa store's own
// tables never do, whatever the prefix, so no app can reach the spa ledger through the native API.
bool inLocalNamespace(std::string_view table, std::string_view prefix);

// The local and shared table namespaces of the apps that use the native API. Every answer is taken
// from the stored manifest as it is at the call and the caller's claims (`Audience` the app code,
// `Subject` the user id). Every failure to read the manifest fails closed. Shared by all requests.
class AppStorage {
 public:
  AppStorage(ManifestSource manifest, std::string configuredPrefix, const MirrorReader* mirror,
             const kiln::Clock& clock = kiln::SystemClock());

  // The calling app's local table prefix, or one of the three errors above (or the manifest's own
  // storage error).
  kiln::Result<std::string> localPrefixFor(const localauth::Claims& claims) const;
  // Whether the calling app is a member of a storage namespace (true when the manifest cannot be
  // read).
  bool sharedConsumer(const localauth::Claims& claims) const;
  // Whether the table lies in a storage namespace, and the policy granting the caller read (or,
  // with `write`, write) access to it.
  SharedAccess sharedPolicy(std::string_view table, bool write, const localauth::Claims& claims) const;
  // Not shared, or shared with a read grant.
  bool sharedDefinitionAllowed(std::string_view table, const localauth::Claims& claims) const;
  // Whether the caller may read (or write) one record of the table under the shared storage rules;
  // records of tables that are not shared always pass. Hotel scopes are checked with `authz`, the
  // request's own authorizer for the caller, or a fresh one when none is given.
  bool sharedRecordAllowed(std::string_view table, const RecordMap& record, bool write, const localauth::Claims& claims,
                           RequestReadAuthorizer* authz = nullptr) const;

 private:
  kiln::Result<StoredManifestPtr> load() const;
  // Logs that the configured prefix overlaps another app's or a namespace's prefix, once for each
  // overlap a stored manifest brings (a manifest refreshed with the same overlap stays quiet).
  void warnOverlap(const upstream::Manifest& m) const;

  ManifestSource manifest_;
  const std::string configuredPrefix_;
  const MirrorReader* mirror_;
  const kiln::Clock& clock_;
  mutable std::mutex warnedMu_;
  mutable std::string warned_;
};

}  // namespace slot::localapi
