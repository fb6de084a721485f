/*
 * Checks a manifest's storage rules and its app lookup by feeding small variations to
 * ValidateStorage and SupportsApp. The storage table starts each case from a freshly built
 * manifest that passes, applies one edit and compares the resulting error text with the exact text
 * expected. Because a case begins with valid data, the reported error can be traced to its edit.
 * Cases that break two rules at once also pin down which check reports first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "upstream/records.h"

namespace slot::upstream {
namespace {

// A manifest that passes: one namespace "misc" (prefix "misc_") with two members, one shared
// table, a member app and an app of its own outside the namespace.
Manifest sharedManifest() {
  Manifest m;
  m.ProtocolVersion = "terminal.v3";
  m.AppCode = "slot_terminal";
  StorageNamespace ns;
  ns.ID = "misc";
  ns.Prefix = "misc_";
  ns.Members = {"spa_web", "spa_pad"};
  // Owner and writer names are in mixed case here while the members are in lower case. The
  // unedited manifest must pass, so the base case already shows that membership ignores case.
  StoragePolicy p;
  p.Collection = "misc_spa_rooms";
  p.OwnerApp = "SPA_WEB";
  p.Scope = "hotel_user";
  p.HotelField = "hotel_id";
  p.UserField = "user_id";
  p.Readers = {"spa_pad"};
  p.Writers = {"spa_web", "Spa_Pad"};
  p.SchemaVersion = "1";
  ns.Policies = {p};
  m.StorageNamespaces = {ns};
  // The first field names the namespace the app belongs to, the third is its app code and the
  // fifth its local prefix. A member repeats the namespace's own prefix, "misc_", while an
  // outsider leaves the namespace empty and needs a prefix that does not collide with it.
  m.ConsumerApps = {{"misc", "a1", "spa_web", "", "misc_", false},
                    {"", "a2", "tav3_app", "", "tav3_", true}};
  return m;
}

// Overlap means that one prefix begins with the other, not that they share some letters. An
// outsider with "mi_" passes beside "misc_" because the third character differs, while "misc_a_"
// and "misc_" itself are refused.
TEST(ValidateStorage, Table) {
  using Edit = std::function<void(Manifest&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;  // empty: passes
  };
  // The explicit reference return types matter: with plain deduction these lambdas would return
  // copies, and the edits would leave the manifest under test unchanged.
  auto ns0 = [](Manifest& m) -> StorageNamespace& { return m.StorageNamespaces[0]; };
  auto pol0 = [](Manifest& m) -> StoragePolicy& { return m.StorageNamespaces[0].Policies[0]; };
  const std::string badNS = "共享命名空间标识或前缀无效";
  const std::string badPolicy = "共享表登记无效";
  const std::string badGrant = "共享表授权必须属于当前命名空间成员";
  const std::string exclusive = "shared and exclusive storage prefixes overlap";
  const std::string consumers = "storage consumer prefixes overlap";
  const std::string consumerCfg = "shared consumer configuration invalid";
  // A second namespace whose id, prefix and member clash with nothing in the base manifest. Cases
  // copy it and change one field, so that field alone causes the failure.
  StorageNamespace second;
  second.ID = "other";
  second.Prefix = "oth_";
  second.Members = {"x_app"};
  const Case cases[] = {
      {"valid", [](Manifest&) {}, ""},
      // Protocol.
      {"no namespaces on v2",
       [](Manifest& m) {
         // The first consumer app still names "misc", so its link is cleared along with the
         // namespace it pointed to.
         m.ProtocolVersion = "terminal.v2";
         m.StorageNamespaces.clear();
         m.ConsumerApps[0].StorageNamespace = "";
       },
       ""},
      {"namespace on v2 fails first",
       [&](Manifest& m) {
         // Two rules are broken here, the protocol version and the one-letter capital id. The
         // expected text is the version error, which fixes that check as the earlier one.
         m.ProtocolVersion = "terminal.v2";
         ns0(m).ID = "X";
       },
       "shared namespace requires terminal.v3"},
      // Namespace id and prefix.
      {"id of one character", [&](Manifest& m) { ns0(m).ID = "m"; }, badNS},
      {"id with capital", [&](Manifest& m) { ns0(m).ID = "Misc"; }, badNS},
      {"id of 100 characters",
       [&](Manifest& m) {
         // One letter plus 99 gives exactly 100 characters, the longest id accepted. The consumer
         // app is renamed with it, or it would name an unknown namespace and the case would fail
         // for that reason instead.
         ns0(m).ID = "m" + std::string(99, 'x');
         m.ConsumerApps[0].StorageNamespace = ns0(m).ID;
       },
       ""},
      {"id of 101 characters", [&](Manifest& m) { ns0(m).ID = "m" + std::string(100, 'x'); },
       badNS},
      {"repeated id",
       [&](Manifest& m) {
         // The copy keeps its own prefix "oth_", so the repeated id is the only clash.
         StorageNamespace again = second;
         again.ID = "misc";
         m.StorageNamespaces.push_back(again);
       },
       badNS},
      {"prefix without final _", [&](Manifest& m) { ns0(m).Prefix = "misc"; }, badNS},
      {"prefix with capital", [&](Manifest& m) { ns0(m).Prefix = "Misc_"; }, badNS},
      {"reserved prefix sys_", [&](Manifest& m) { ns0(m).Prefix = "sys_x_"; }, badNS},
      {"reserved prefix slot_", [&](Manifest& m) { ns0(m).Prefix = "slot_"; }, badNS},
      {"reserved prefix qeva_", [&](Manifest& m) { ns0(m).Prefix = "qeva_a_"; }, badNS},
      {"prefixes overlap",
       [&](Manifest& m) {
         // "misc_inner_" begins with "misc_", so the two overlap. The id stays "other" to keep the
         // duplicate id check out of this case.
         StorageNamespace inner = second;
         inner.Prefix = "misc_inner_";
         m.StorageNamespaces.push_back(inner);
       },
       "共享命名空间前缀冲突"},
      {"second namespace passes", [&](Manifest& m) { m.StorageNamespaces.push_back(second); }, ""},
      // Members.
      {"no members", [&](Manifest& m) { ns0(m).Members.clear(); }, "共享命名空间必须明确成员"},
      {"members differ only in case", [&](Manifest& m) { ns0(m).Members.push_back("SPA_WEB"); },
       "共享命名空间成员重复或为空"},
      {"empty member", [&](Manifest& m) { ns0(m).Members.push_back(""); },
       "共享命名空间成员重复或为空"},
      // Policies.
      {"collection outside the prefix", [&](Manifest& m) { pol0(m).Collection = "spa_rooms"; },
       badPolicy},
      {"collection not an identifier", [&](Manifest& m) { pol0(m).Collection = "misc_Rooms"; },
       badPolicy},
      {"collection repeated", [&](Manifest& m) { ns0(m).Policies.push_back(pol0(m)); }, badPolicy},
      {"owner not a member", [&](Manifest& m) { pol0(m).OwnerApp = "tav3_app"; }, badPolicy},
      {"schema version empty", [&](Manifest& m) { pol0(m).SchemaVersion = ""; }, badPolicy},
      {"scope HOTEL", [&](Manifest& m) { pol0(m).Scope = "HOTEL"; },
       "共享表必须声明酒店、用户或酒店加用户范围"},
      {"scope empty", [&](Manifest& m) { pol0(m).Scope = ""; },
       "共享表必须声明酒店、用户或酒店加用户范围"},
      {"hotel scope without hotel field",
       [&](Manifest& m) {
         // A scope that includes the hotel needs a valid hotel field, and an empty one does not
         // count.
         pol0(m).Scope = "hotel";
         pol0(m).HotelField = "";
       },
       "共享表酒店范围字段无效"},
      {"hotel scope ignores user field",
       [&](Manifest& m) {
         // With hotel scope the user field is not looked at, so leaving it empty is no error.
         pol0(m).Scope = "hotel";
         pol0(m).UserField = "";
       },
       ""},
      {"hotel_user with bad user field", [&](Manifest& m) { pol0(m).UserField = "User"; },
       "共享表用户范围字段无效"},
      {"user scope ignores hotel field",
       [&](Manifest& m) {
         // The mirror of the hotel case: user scope needs only the user field.
         pol0(m).Scope = "user";
         pol0(m).HotelField = "";
       },
       ""},
      {"reader not a member", [&](Manifest& m) { pol0(m).Readers.push_back("tav3_app"); },
       badGrant},
      {"empty writer", [&](Manifest& m) { pol0(m).Writers.push_back(""); }, badGrant},
      {"no readers or writers",
       [&](Manifest& m) {
         // Empty grant lists are allowed. The membership rule applies to the entries that are
         // present, which is why an empty string in a list fails while an empty list passes.
         pol0(m).Readers.clear();
         pol0(m).Writers.clear();
       },
       ""},
      // Consumer apps.
      {"member app with another prefix",
       [](Manifest& m) { m.ConsumerApps[0].LocalPrefix = "misc_a_"; }, consumerCfg},
      {"member app not a member", [](Manifest& m) { m.ConsumerApps[0].AppCode = "tav3_app2"; },
       consumerCfg},
      {"unknown namespace", [](Manifest& m) { m.ConsumerApps[0].StorageNamespace = "nope"; },
       consumerCfg},
      {"member app in upper case", [](Manifest& m) { m.ConsumerApps[0].AppCode = "SPA_WEB"; }, ""},
      {"outsider with empty prefix", [](Manifest& m) { m.ConsumerApps[1].LocalPrefix = ""; },
       exclusive},
      {"outsider inside the namespace prefix",
       [](Manifest& m) { m.ConsumerApps[1].LocalPrefix = "misc_a_"; }, exclusive},
      {"outsider with a shorter prefix", [](Manifest& m) { m.ConsumerApps[1].LocalPrefix = "mi_"; },
       ""},
      {"outsider covering the namespace prefix",
       [](Manifest& m) { m.ConsumerApps[1].LocalPrefix = "misc_"; }, exclusive},
      {"two outsiders with tav3_",
       [](Manifest& m) {
         // Both outsiders claim "tav3_". No namespace prefix is involved, so the error is the one
         // between consumers, not the shared and exclusive one.
         m.ConsumerApps.push_back({"", "a3", "other_app", "", "tav3_", false});
       },
       consumers},
      {"outsiders with nested prefixes",
       [](Manifest& m) {
         // Equality is not required for a clash: "tav3_x_" lies inside "tav3_".
         m.ConsumerApps.push_back({"", "a3", "other_app", "", "tav3_x_", false});
       },
       consumers},
      {"two members with the namespace prefix",
       [](Manifest& m) {
         // Members of one namespace are meant to carry the same prefix, so this repetition must
         // not count as a consumer overlap.
         m.ConsumerApps.push_back({"misc", "a3", "spa_pad", "", "misc_", false});
       },
       ""},
      {"empty prefixes between apps are skipped without namespaces",
       [](Manifest& m) {
         // An empty string begins every other string, so comparing it would make any pair overlap.
         // With no namespaces such entries are skipped, whereas an outsider's empty prefix is
         // refused once a namespace exists.
         m.StorageNamespaces.clear();
         m.ConsumerApps = {{"", "a1", "x", "", "", false},
                           {"", "a2", "y", "", "", false},
                           {"", "a3", "z", "", "tav3_", false}};
       },
       ""},
      {"without namespaces only consumer prefixes are checked",
       [](Manifest& m) {
         // Shows that the consumer overlap check runs on an older protocol version with no
         // namespaces declared.
         m.StorageNamespaces.clear();
         m.ProtocolVersion = "terminal.v2";
         m.ConsumerApps = {{"", "a1", "x", "", "tav3_", false},
                           {"", "a2", "y", "", "tav3_", false}};
       },
       consumers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manifest for each case keeps one edit from leaking into the next.
    Manifest m = sharedManifest();
    c.edit(m);
    // Success is compared through the same call: a result without an error has empty text, which
    // is what the passing cases expect.
    EXPECT_EQ(m.ValidateStorage().Text(), c.want);
  }
}

// Lookup trims blanks, tabs and newlines, ignores case and matches the whole code. "spa_billing"
// and "spa_billing_web_x" therefore both fail against "SPA_BILLING_WEB", one being too short and
// the other too long.
TEST(SupportsApp, Table) {
  Manifest m;
  // The manifest's own code carries blanks on both sides, so trimming has to happen on the stored
  // value as well as on the argument.
  m.AppCode = " slot_terminal ";
  m.ConsumerApps = {{"", "a1", "SPA_BILLING_WEB", "", "", false}, {"", "a2", "", "", "", false}};
  struct Case {
    std::string code;
    bool want;
  };
  const Case cases[] = {
      {"slot_terminal", true}, {"SLOT_TERMINAL", true},      {" spa_billing_web ", true},
      {"spa_billing", false},  {"spa_billing_web_x", false}, {"\tSpa_Billing_Web\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(m.SupportsApp(c.code), c.want);
  }
}

}  // namespace
}  // namespace slot::upstream
