/*
 * Checks the storage part of a terminal manifest and answers whether the manifest serves a given
 * app. Validation runs from the shared namespaces, through each one's members and table policies,
 * to the consumer apps, and stops at the first broken rule. The order matters: the consumer checks
 * rely on namespace ids already being unique and namespace prefixes being non-empty and disjoint.
 * Nothing is changed on the way, so an empty Error is the only sign of success.
 */
#include <re2/re2.h>

#include <algorithm>
#include <span>

#include "kiln/core/parse.h"
#include "kiln/core/ascii.h"
#include "upstream/records.h"

namespace slot::upstream {

namespace {

kiln::Error fail(std::string_view text) {
  return kiln::Error::New(std::string(text), kiln::ErrorKind::kInvalid);
}

// App codes are ASCII identifiers, so ASCII letter case is all that needs folding.
bool sameAppCode(std::string_view a, std::string_view b) {
  return kiln::EqualFoldASCII(a, b);
}

// A lower-case letter and 1 to 99 lower-case letters, digits or underscores.
const RE2& identifierPattern() {
  // Compiled once, on the first call, and then shared by all later calls.
  static const RE2 re("^[a-z][a-z0-9_]{1,99}$");
  return re;
}
// A lower-case letter, any lower-case letters, digits or underscores, and a final underscore.
const RE2& prefixPattern() {
  static const RE2 re("^[a-z][a-z0-9_]*_$");
  return re;
}

bool isIdentifier(std::string_view s) { return RE2::FullMatch(s, identifierPattern()); }

// Equal prefixes overlap too; the empty prefix overlaps every prefix.
bool overlap(std::string_view a, std::string_view b) {
  // "crm_" and "crm_vip_" overlap, since a table "crm_vip_x" would fall under both; "crm_" and
  // "crmx_" do not, because the underscore is part of the comparison.
  return a.starts_with(b) || b.starts_with(a);
}

bool isMember(const StorageNamespace& ns, std::string_view app) {
  if (app.empty()) return false;
  // Codes are compared untrimmed here, unlike in SupportsApp.
  return std::any_of(ns.Members.begin(), ns.Members.end(),
                     [&](const std::string& m) { return sameAppCode(m, app); });
}

kiln::Error validatePolicies(const StorageNamespace& ns) {
  // The views point into ns.Policies, which stays unchanged while they are in use.
  std::vector<std::string_view> seen;
  for (const StoragePolicy& p : ns.Policies) {
    const bool repeated = std::find(seen.begin(), seen.end(), p.Collection) != seen.end();
    if (!isIdentifier(p.Collection) || !std::string_view(p.Collection).starts_with(ns.Prefix) ||
        repeated || !isMember(ns, p.OwnerApp) || p.SchemaVersion.empty()) {
      return fail("共享表登记无效");
    }
    seen.push_back(p.Collection);
    // "hotel_user" sets both flags, so both field names are then required; with "hotel" alone
    // UserField is not looked at.
    const bool hotel = p.Scope == "hotel" || p.Scope == "hotel_user";
    const bool user = p.Scope == "user" || p.Scope == "hotel_user";
    if (!hotel && !user) return fail("共享表必须声明酒店、用户或酒店加用户范围");
    if (hotel && !isIdentifier(p.HotelField)) return fail("共享表酒店范围字段无效");
    if (user && !isIdentifier(p.UserField)) return fail("共享表用户范围字段无效");
    // Empty reader and writer lists pass.
    for (const auto* apps : {&p.Readers, &p.Writers}) {
      for (const std::string& app : *apps) {
        if (!isMember(ns, app)) return fail("共享表授权必须属于当前命名空间成员");
      }
    }
  }
  return {};
}

kiln::Error validateNamespaces(const std::vector<StorageNamespace>& namespaces) {
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    const StorageNamespace& ns = namespaces[i];
    // Only the entries before this one, so a namespace is never compared with itself and each pair
    // is checked once.
    const auto earlier = std::span(namespaces).first(i);
    const bool repeatedID = std::any_of(earlier.begin(), earlier.end(),
                                        [&](const StorageNamespace& e) { return e.ID == ns.ID; });
    const std::string_view prefix = ns.Prefix;
    // "sys_x_" is refused, while "system_" passes.
    const bool reserved =
        prefix.starts_with("sys_") || prefix.starts_with("slot_") || prefix.starts_with("qeva_");
    if (!isIdentifier(ns.ID) || repeatedID || !RE2::FullMatch(prefix, prefixPattern()) ||
        reserved) {
      return fail("共享命名空间标识或前缀无效");
    }
    if (std::any_of(earlier.begin(), earlier.end(),
                    [&](const StorageNamespace& e) { return overlap(e.Prefix, ns.Prefix); })) {
      return fail("共享命名空间前缀冲突");
    }
    if (ns.Members.empty()) return fail("共享命名空间必须明确成员");
    for (std::size_t m = 0; m < ns.Members.size(); ++m) {
      const std::string& member = ns.Members[m];
      // Letter case is ignored, so "Spa" after "spa" counts as a repeat.
      const bool repeated =
          std::any_of(ns.Members.begin(), ns.Members.begin() + m,
                      [&](const std::string& e) { return sameAppCode(e, member); });
      if (member.empty() || repeated) return fail("共享命名空间成员重复或为空");
    }
    // Runs last because the policy checks look apps up in the member list and match tables against
    // the prefix, both verified above.
    KILN_TRY(validatePolicies(ns));
  }
  return {};
}

}  // namespace

bool Manifest::SupportsApp(std::string_view appCode) const {
  const std::string_view code = kiln::TrimSpace(appCode);
  if (sameAppCode(code, kiln::TrimSpace(AppCode))) return true;
  return std::any_of(ConsumerApps.begin(), ConsumerApps.end(), [&](const ConsumerApp& app) {
    return sameAppCode(code, kiln::TrimSpace(app.AppCode));
  });
}

kiln::Error Manifest::ValidateStorage() const {
  // A manifest without shared namespaces passes with any protocol version.
  if (!StorageNamespaces.empty() && ProtocolVersion != "terminal.v3") {
    return fail("shared namespace requires terminal.v3");
  }
  KILN_TRY(validateNamespaces(StorageNamespaces));
  for (std::size_t i = 0; i < ConsumerApps.size(); ++i) {
    const ConsumerApp& app = ConsumerApps[i];
    if (!app.StorageNamespace.empty()) {
      const auto ns =
          std::find_if(StorageNamespaces.begin(), StorageNamespaces.end(),
                       [&](const StorageNamespace& n) { return n.ID == app.StorageNamespace; });
      // The prefix must equal the namespace's exactly: "crm_a_" is refused under "crm_". The end
      // test comes first because the later ones dereference ns.
      if (ns == StorageNamespaces.end() || app.LocalPrefix != ns->Prefix ||
          !isMember(*ns, app.AppCode)) {
        return fail("shared consumer configuration invalid");
      }
    }
    // An empty local prefix overlaps every namespace prefix: an app outside a namespace needs a
    // prefix of its own once namespaces exist.
    for (const StorageNamespace& ns : StorageNamespaces) {
      // The app's own namespace is skipped, since their prefixes are equal by the check above.
      if (ns.ID != app.StorageNamespace && overlap(app.LocalPrefix, ns.Prefix)) {
        return fail("shared and exclusive storage prefixes overlap");
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      const ConsumerApp& other = ConsumerApps[j];
      // Without this, an empty prefix would clash with every other app. One gets this far only
      // when the manifest has no namespaces.
      if (app.LocalPrefix.empty() || other.LocalPrefix.empty() ||
          !overlap(app.LocalPrefix, other.LocalPrefix)) {
        continue;
      }
      // Two apps may both use "spa_" only as members of one namespace; without a namespace the
      // same pair is refused.
      const bool sameNamespace = !app.StorageNamespace.empty() &&
                                 app.StorageNamespace == other.StorageNamespace &&
                                 app.LocalPrefix == other.LocalPrefix;
      if (!sameNamespace) return fail("storage consumer prefixes overlap");
    }
  }
  return {};
}

}  // namespace slot::upstream
