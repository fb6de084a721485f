/*
 * Decides which tables an app may use through the native API, working from the stored manifest and
 * the caller's claims. A ManifestSource supplies the decoded manifest, and AppStorage::load folds
 * each way of failing to get it into one error. localPrefixFor leads to appLocalPrefix, which
 * picks the prefix an app owns. sharedPolicy settles namespace, membership and policy, and
 * sharedRecordAllowed adds the policy's user and hotel scope for a single record. The only state
 * AppStorage changes between calls is the text of the last overlap seen, kept behind a mutex.
 */
#include "localapi/app_storage.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "kiln/core/log.h"
#include "kiln/core/parse.h"
#include "localapi/permissions.h"
#include "store/store.h"

namespace slot::localapi {

namespace {

constexpr std::string_view kHotelsTable = kTableHotels;
constexpr std::string_view kSpaTablePrefix = "misc_spa_";

const RE2& prefixPattern() {
  static const RE2 re("^[a-z][a-z0-9_]*_$");
  return re;
}

bool sameApp(std::string_view a, std::string_view b) { return equalFold(a, b); }

// Tests both directions: "app_" and "app_room_" overlap because a table "app_room_x" begins with
// both, while "app_" and "apps_" do not. Empty prefixes are ruled out first, since every string
// starts with the empty one.
bool overlaps(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && (a.starts_with(b) || b.starts_with(a));
}

// The namespace whose prefix begins the table name, first in manifest order.
const upstream::StorageNamespace* namespaceOf(const upstream::Manifest& m, std::string_view table) {
  for (const auto& ns : m.StorageNamespaces) {
    if (table.starts_with(ns.Prefix)) return &ns;
  }
  return nullptr;
}

// The storage check's error, which counts only when the manifest declares namespaces.
const kiln::Error& storageError(const StoredManifest& m) {
  // Static because the function returns a reference, which must still point at a live object after
  // the return.
  static const kiln::Error none;
  return m.Manifest.StorageNamespaces.empty() ? none : m.Storage;
}

}  // namespace

kiln::Result<StoredManifestPtr> decodeStoredManifest(std::string_view text) {
  auto out = std::make_shared<StoredManifest>();
  if (kiln::Error err = store::decodeJSON(text, out->Manifest)) return err;
  // A failed storage check is kept in the result and does not fail the decode; storageError later
  // decides whether it counts.
  out->Storage = out->Manifest.ValidateStorage();
  return StoredManifestPtr(std::move(out));
}

ManifestSource StoreManifestSource(const store::Store& store) {
  // Captures the store by reference, so the store must outlive the returned source and every
  // AppStorage holding it.
  return [&store]() -> kiln::Result<StoredManifestPtr> { return store.Manifest(); };
}

bool validAppLocalPrefix(std::string_view prefix) {
  if (prefix.starts_with("qeva_") || prefix.starts_with("sys_") || prefix.starts_with("slot_")) return false;
  return RE2::FullMatch(prefix, prefixPattern());
}

bool appIn(const std::vector<std::string>& list, std::string_view appCode) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& code) { return sameApp(code, appCode); });
}

kiln::Result<std::string> appLocalPrefix(std::string_view appCode, std::string_view configuredPrefix,
                                         const upstream::Manifest& manifest) {
  for (const auto& app : manifest.ConsumerApps) {
    if (!sameApp(app.AppCode, appCode)) continue;
    const std::string_view prefix = kiln::TrimSpace(std::string_view(app.LocalPrefix));
    if (prefix.empty()) continue;
    if (!validAppLocalPrefix(prefix)) return kiln::Error::New(std::string(kAppPrefixInvalid));
    return std::string(prefix);
  }
  // The configured prefix is not trimmed, unlike a manifest entry: " shop_" fails the pattern here
  // and ends as kAppPrefixMissing, whereas an invalid manifest entry has already returned
  // kAppPrefixInvalid.
  if (sameApp(manifest.AppCode, appCode) && validAppLocalPrefix(configuredPrefix)) {
    return std::string(configuredPrefix);
  }
  return kiln::Error::New(std::string(kAppPrefixMissing));
}

bool inLocalNamespace(std::string_view table, std::string_view prefix) {
  // With prefix "misc_", the table "misc_note" belongs to the app but "misc_spa_x" does not.
  return !prefix.empty() && table.starts_with(prefix) && !table.starts_with(kSpaTablePrefix);
}

AppStorage::AppStorage(ManifestSource manifest, std::string configuredPrefix, const MirrorReader* mirror,
                       const kiln::Clock& clock)
    : manifest_(std::move(manifest)), configuredPrefix_(std::move(configuredPrefix)), mirror_(mirror), clock_(clock) {}

kiln::Result<StoredManifestPtr> AppStorage::load() const {
  if (!manifest_) return kiln::Error::New(std::string(kManifestNotReady));
  auto m = manifest_();
  if (!m.ok() || *m == nullptr) return kiln::Error::New(std::string(kManifestNotReady));
  return m;
}

kiln::Result<std::string> AppStorage::localPrefixFor(const localauth::Claims& claims) const {
  auto m = load();
  if (!m.ok()) return m.error();
  const StoredManifest& stored = **m;
  if (const kiln::Error& err = storageError(stored)) return err;
  auto prefix = appLocalPrefix(claims.Audience, configuredPrefix_, stored.Manifest);
  if (prefix.ok() && *prefix == configuredPrefix_) warnOverlap(stored.Manifest);
  return prefix;
}

void AppStorage::warnOverlap(const upstream::Manifest& m) const {
  // A set sorts and removes duplicates, so the same overlaps give the same joined text in whatever
  // order the manifest lists them. The comparison with warned_ relies on that.
  std::set<std::string> with;
  for (const auto& app : m.ConsumerApps) {
    const std::string_view other = kiln::TrimSpace(std::string_view(app.LocalPrefix));
    if (!sameApp(app.AppCode, m.AppCode) && overlaps(configuredPrefix_, other)) with.insert(std::string(other));
  }
  for (const auto& ns : m.StorageNamespaces) {
    if (overlaps(configuredPrefix_, ns.Prefix)) with.insert(ns.Prefix);
  }
  std::string list;
  for (const auto& p : with) list += (list.empty() ? "" : ",") + p;
  {
    std::lock_guard<std::mutex> lock(warnedMu_);
    if (warned_ == list) return;
    // An empty list is stored too, so an overlap that disappears and later returns is logged
    // again. The lock ends before the logging call.
    warned_ = list;
  }
  if (list.empty()) return;
  kiln::log::Warn("local table prefix overlaps another app's or the shared namespace's prefix",
                  {{"local_prefix", configuredPrefix_}, {"overlapping", list}});
}

bool AppStorage::sharedConsumer(const localauth::Claims& claims) const {
  auto m = load();
  if (!m.ok()) return true;
  for (const auto& app : (*m)->Manifest.ConsumerApps) {
    if (sameApp(app.AppCode, claims.Audience)) return !app.StorageNamespace.empty();
  }
  return false;
}

SharedAccess AppStorage::sharedPolicy(std::string_view table, bool write, const localauth::Claims& claims) const {
  auto m = load();
  if (!m.ok()) return SharedAccess{true, nullptr, nullptr};
  const upstream::Manifest& manifest = (*m)->Manifest;
  const upstream::StorageNamespace* ns = namespaceOf(manifest, table);
  if (ns == nullptr) return SharedAccess{};
  SharedAccess refused{true, nullptr, nullptr};
  // Checked only after the namespace lookup, so faulty storage declarations refuse tables inside a
  // namespace and leave the others unshared. An unreadable manifest, by contrast, refuses every
  // table above.
  if (storageError(**m)) return refused;
  if (!appIn(ns->Members, claims.Audience)) return refused;
  const bool consumer = std::any_of(manifest.ConsumerApps.begin(), manifest.ConsumerApps.end(), [&](const auto& app) {
    return sameApp(app.AppCode, claims.Audience) && app.StorageNamespace == ns->ID;
  });
  if (!consumer) return refused;
  const auto policy = std::find_if(ns->Policies.begin(), ns->Policies.end(),
                                   [&](const upstream::StoragePolicy& p) { return p.Collection == table; });
  if (policy == ns->Policies.end()) return refused;
  if (!appIn(write ? policy->Writers : policy->Readers, claims.Audience)) return refused;
  // The policy pointer leads into the manifest's own list, so the manifest travels with it;
  // without that, a replaced manifest could leave the pointer dangling.
  return SharedAccess{true, &*policy, *m};
}

bool AppStorage::sharedDefinitionAllowed(std::string_view table, const localauth::Claims& claims) const {
  const SharedAccess access = sharedPolicy(table, false, claims);
  return !access.shared || access.granted();
}

bool AppStorage::sharedRecordAllowed(std::string_view table, const RecordMap& record, bool write,
                                     const localauth::Claims& claims, RequestReadAuthorizer* authz) const {
  const SharedAccess access = sharedPolicy(table, write, claims);
  if (!access.shared) return true;
  if (!access.granted()) return false;
  const upstream::StoragePolicy& policy = *access.policy;
  // "hotel_user" sets both flags, so the record must match the user and also pass the hotel check.
  // A scope outside the three known values sets neither and is refused.
  const bool userScope = policy.Scope == "user" || policy.Scope == "hotel_user";
  const bool hotelScope = policy.Scope == "hotel" || policy.Scope == "hotel_user";
  if (!userScope && !hotelScope) return false;
  if (userScope && valueString(record, policy.UserField) != claims.Subject) return false;
  if (!hotelScope) return true;

  const std::string hotelID = valueString(record, policy.HotelField);
  if (hotelID.empty() || mirror_ == nullptr) return false;
  // Declared outside the branch because authz may point into it until the last line of the method.
  std::optional<RequestReadAuthorizer> own;
  if (authz == nullptr) {
    own.emplace(*mirror_, claims.Subject, claims.Audience, clock_);
    authz = &*own;
  }
  const RecordMap* hotel = authz->get(kHotelsTable, hotelID);
  if (hotel == nullptr || storeArchived(*hotel)) return false;
  return authz->canRead(kHotelsTable, "", *hotel);
}

}  // namespace slot::localapi
