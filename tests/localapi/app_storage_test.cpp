/*
 * Checks how AppStorage turns a manifest and a caller's claims into a table prefix, a decision on
 * a shared table and a decision on a single record. The first suites hand it manifest text through
 * a ManifestSource and no mirror, so they need no store. The SharedRecord fixture fills a real
 * store with roles, bindings, hotels and the same kShared manifest, and reads them back through a
 * StoreMirror. The audience of the claims selects the app and the subject selects the user. A
 * source is asked again on later calls, so a test can change the manifest under a living
 * AppStorage and expect the next call to follow it.
 */
#include "localapi/app_storage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiln/core/log.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"

namespace slot::localapi {
namespace {

// Fills just the two claims these tests vary: the audience carries the app code and the subject
// the user id. The default "u1" is the user whose role bindings the SharedRecord fixture stores,
// so As("crm") already stands for a user with read access to h1.
localauth::Claims As(std::string app, std::string user = "u1") {
  localauth::Claims c;
  c.Audience = std::move(app);
  c.Subject = std::move(user);
  return c;
}

// A source that decodes the given text on every call; an empty text is a missing manifest.
ManifestSource Source(std::string text) {
  // The lambda holds its own copy of the text, so the source stays usable after Source has
  // returned and gives the same manifest however often it is called.
  return [text]() -> kiln::Result<StoredManifestPtr> {
    if (text.empty()) return kiln::db::ErrNoRows();
    return decodeStoredManifest(text);
  };
}

// The terminal's own app is not listed; "notes" keeps tables of its own; "crm", "billing" and
// "writer" share the "crm_shared_" namespace; "outsider" is a member of the namespace whose entry
// does not name it.
constexpr std::string_view kShared = R"({
  "protocol_version": "terminal.v3", "app_code": "qeva_terminal",
  "consumer_apps": [
    {"app_code": "notes", "app_id": "a1", "local_prefix": "notes_"},
    {"app_code": "crm", "app_id": "a2", "local_prefix": "crm_shared_", "storage_namespace": "crm"},
    {"app_code": "billing", "app_id": "a3", "local_prefix": "crm_shared_", "storage_namespace": "crm"},
    {"app_code": "writer", "app_id": "a4", "local_prefix": "crm_shared_", "storage_namespace": "crm"},
    {"app_code": "outsider", "app_id": "a5", "local_prefix": "out_"}
  ],
  "storage_namespaces": [{
    "id": "crm", "prefix": "crm_shared_", "members": ["crm", "billing", "writer", "outsider"],
    "policies": [
      {"collection": "crm_shared_contacts", "owner_app": "crm", "scope_type": "hotel_user",
       "hotel_field": "contacts_hotel", "user_field": "contacts_user",
       "reader_apps": ["crm", "billing"], "writer_apps": ["crm", "writer", "billing"], "schema_version": "1"},
      {"collection": "crm_shared_notes", "owner_app": "crm", "scope_type": "user", "user_field": "notes_owner",
       "reader_apps": ["crm"], "writer_apps": ["crm"], "schema_version": "1"},
      {"collection": "crm_shared_rooms", "owner_app": "crm", "scope_type": "hotel", "hotel_field": "rooms_hotel",
       "reader_apps": ["crm"], "writer_apps": ["crm"], "schema_version": "1"}
    ]
  }]
})";

// The same namespace under a protocol that may not carry one: ValidateStorage refuses it.
std::string invalidShared() {
  // Derived from kShared so that the protocol version is the one difference between both
  // manifests. Both version texts are 11 characters long. If kShared stopped containing
  // "terminal.v3", find would give npos and replace would throw, so the cases that use this cannot
  // silently run on a valid manifest.
  std::string text(kShared);
  text.replace(text.find("terminal.v3"), 11, "terminal.v2");
  return text;
}

// The prefix comes from the entry whose app code matches the audience. The configured prefix is a
// fallback for the terminal's own app alone: any other app without a usable entry gets an error
// instead of a borrowed namespace.
TEST(AppPrefix, Table) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string app;
    std::string configured;
    std::string want;  // the prefix, or the error text
  };
  // Wraps the entries in a manifest whose own app is "qeva_terminal". An empty argument gives an
  // empty consumer list, which leaves the own app with nothing but the configured prefix.
  auto apps = [](std::string entries) { return R"({"app_code":"qeva_terminal","consumer_apps":[)" + entries + "]}"; };
  // The configured value counts when the own app has no entry or a blank one: "   " gives "tav3_".
  // A listed but malformed prefix is an error even for the own app, so "Tav3_" does not fall back
  // to "tav3_". The fallback is checked as well: a configured "qeva_" starts with a reserved
  // prefix and yields kAppPrefixMissing, not kAppPrefixInvalid.
  const Case cases[] = {
      {"trimmed", apps(R"({"app_code":"notes","local_prefix":"  notes_\t"})"), "notes", "tav3_", "notes_"},
      {"app code ignores case", apps(R"({"app_code":"Notes","local_prefix":"notes_"})"), "NOTES", "tav3_", "notes_"},
      {"app code folds beyond ASCII", apps(R"({"app_code":"Ärzte","local_prefix":"aerzte_"})"), "äRZTE", "tav3_",
       "aerzte_"},
      {"Kelvin sign folds to k", apps(R"({"app_code":"kivo","local_prefix":"kivo_"})"), "\u212Aivo", "tav3_", "kivo_"},
      {"capital letter, no fallback", apps(R"({"app_code":"qeva_terminal","local_prefix":"Tav3_"})"), "qeva_terminal",
       "tav3_", std::string(kAppPrefixInvalid)},
      {"reserved qeva_", apps(R"({"app_code":"notes","local_prefix":"qeva_notes_"})"), "notes", "tav3_",
       std::string(kAppPrefixInvalid)},
      {"reserved sys_", apps(R"({"app_code":"notes","local_prefix":"sys_"})"), "notes", "tav3_",
       std::string(kAppPrefixInvalid)},
      {"reserved slot_", apps(R"({"app_code":"notes","local_prefix":"slot_x_"})"), "notes", "tav3_",
       std::string(kAppPrefixInvalid)},
      {"no final underscore", apps(R"({"app_code":"notes","local_prefix":"notes"})"), "notes", "tav3_",
       std::string(kAppPrefixInvalid)},
      {"digit first", apps(R"({"app_code":"notes","local_prefix":"1notes_"})"), "notes", "tav3_",
       std::string(kAppPrefixInvalid)},
      {"no length limit", apps(R"({"app_code":"notes","local_prefix":")" + std::string(60, 'n') + R"(_"})"), "notes",
       "tav3_", std::string(60, 'n') + "_"},
      {"own app unlisted", apps(R"({"app_code":"notes","local_prefix":"notes_"})"), "qeva_terminal", "tav3_", "tav3_"},
      {"own app listed without prefix", apps(R"({"app_code":"qeva_terminal"})"), "QEVA_TERMINAL", "tav3_", "tav3_"},
      {"own app with blank prefix", apps(R"({"app_code":"qeva_terminal","local_prefix":"   "})"), "qeva_terminal",
       "tav3_", "tav3_"},
      {"own app, configured prefix invalid", apps(""), "qeva_terminal", "qeva_", std::string(kAppPrefixMissing)},
      {"other app unlisted", apps(R"({"app_code":"notes","local_prefix":"notes_"})"), "crm", "tav3_",
       std::string(kAppPrefixMissing)},
      {"blank entry passed over",
       apps(R"({"app_code":"notes","local_prefix":""},{"app_code":"notes","local_prefix":"second_"})"), "notes",
       "tav3_", "second_"},
      {"first non-blank decides",
       apps(R"({"app_code":"notes","local_prefix":"BAD_"},{"app_code":"notes","local_prefix":"second_"})"), "notes",
       "tav3_", std::string(kAppPrefixInvalid)},
      {"namespace member", std::string(kShared), "billing", "tav3_", "crm_shared_"},
      {"own app beside namespaces", std::string(kShared), "qeva_terminal", "tav3_", "tav3_"},
      {"failed storage check", invalidShared(), "notes", "tav3_", "shared namespace requires terminal.v3"},
      {"unreadable manifest", "", "notes", "tav3_", std::string(kManifestNotReady)},
      {"undecodable manifest", "{\"consumer_apps\": 5}", "notes", "tav3_", std::string(kManifestNotReady)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new AppStorage per case keeps anything remembered about one manifest out of the next. The
    // prefix depends on the manifest and the configured value alone, so the mirror may be null
    // here.
    AppStorage storage(Source(c.manifest), c.configured, nullptr);
    auto got = storage.localPrefixFor(As(c.app));
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want);
  }
}

// "tav3_n_" begins with the own prefix "tav3_", so a table such as "tav3_n_x" would lie in both
// namespaces. That is reported in the log and does not refuse the prefix: each call still answers
// "tav3_".
TEST(AppPrefix, OverlapWarnedOncePerManifest) {
  std::vector<std::string> lines;
  // Log lines are collected through a reference to the local vector, so the previous sink has to
  // be put back before the vector goes out of scope. The checks below are EXPECT, which go on
  // after a failure and so still reach that last step.
  kiln::log::Sink previous = kiln::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  std::string text = R"({"app_code":"qeva_terminal","consumer_apps":[{"app_code":"notes","local_prefix":"tav3_n_"}]})";
  // The source captures text by reference. Assigning to text therefore swaps the manifest under
  // this same AppStorage, which is what lets the test tell a repeated call from a changed
  // manifest.
  AppStorage storage([&]() { return decodeStoredManifest(text); }, "tav3_", nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*storage.localPrefixFor(As("qeva_terminal")), "tav3_");
  EXPECT_EQ(lines.size(), 1u);
  text = R"({"app_code":"qeva_terminal","consumer_apps":[{"app_code":"notes","local_prefix":"tav3_m_"}]})";
  // Another overlapping prefix in a changed manifest is worth a second warning: one line from the
  // three earlier calls plus one now makes 2.
  EXPECT_EQ(*storage.localPrefixFor(As("qeva_terminal")), "tav3_");
  EXPECT_EQ(lines.size(), 2u);
  text = R"({"app_code":"qeva_terminal","consumer_apps":[{"app_code":"notes","local_prefix":"notes_"}]})";
  // "notes_" does not overlap "tav3_", so a changed manifest by itself adds no line and the count
  // stays at 2.
  EXPECT_EQ(*storage.localPrefixFor(As("qeva_terminal")), "tav3_");
  EXPECT_EQ(lines.size(), 2u);
  kiln::log::SetSink(previous);
}

// Two answers are tested apart. shared says that the table name lies in a storage namespace,
// whoever asks; granted says that a policy also gives this app the wanted access. Shared without a
// grant is a refusal, while not shared means that these rules have no say over the table.
TEST(SharedPolicy, Table) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string table;
    bool write;
    std::string app;
    bool shared;
    bool granted;
  };
  const std::string ok(kShared);
  // Reading and writing are separate grants: "writer" stands in writer_apps of the contacts policy
  // but not in reader_apps, so it may write there and not read. The namespace test needs the whole
  // prefix: "crm_shared_" itself is inside, "crm_sharedx" is outside. Without a readable manifest
  // no name can be shown to lie outside a namespace, so even "notes_todo" is reported as shared
  // and refused.
  const Case cases[] = {
      {"reader", ok, "crm_shared_contacts", false, "crm", true, true},
      {"reader ignoring case", ok, "crm_shared_contacts", false, "CRM", true, true},
      {"writer", ok, "crm_shared_contacts", true, "crm", true, true},
      {"reader and writer", ok, "crm_shared_contacts", true, "billing", true, true},
      {"writer only has no read grant", ok, "crm_shared_contacts", false, "writer", true, false},
      {"writer only may write", ok, "crm_shared_contacts", true, "writer", true, true},
      {"neither reader nor writer", ok, "crm_shared_notes", true, "billing", true, false},
      {"member whose entry names no namespace", ok, "crm_shared_contacts", false, "outsider", true, false},
      {"non-member", ok, "crm_shared_contacts", false, "notes", true, false},
      {"no policy, member", ok, "crm_shared_other", false, "crm", true, false},
      {"no policy, non-member", ok, "crm_shared_other", false, "notes", true, false},
      {"table names compare exactly", ok, "crm_shared_Contacts", false, "crm", true, false},
      {"name equal to the prefix", ok, "crm_shared_", false, "crm", true, false},
      {"outside every namespace", ok, "crm_sharedx", false, "crm", false, false},
      {"own table", ok, "notes_todo", true, "notes", false, false},
      {"failed storage check, inside", invalidShared(), "crm_shared_contacts", false, "crm", true, false},
      {"failed storage check, outside", invalidShared(), "notes_todo", false, "notes", false, false},
      {"unreadable manifest", "", "notes_todo", false, "notes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppStorage storage(Source(c.manifest), "tav3_", nullptr);
    const SharedAccess got = storage.sharedPolicy(c.table, c.write, As(c.app));
    EXPECT_EQ(got.shared, c.shared);
    EXPECT_EQ(got.granted(), c.granted);
    // The policy pointer is followed only after granted() has said yes, since a refused access may
    // come without a policy, as for "crm_shared_other".
    if (got.granted()) {
      EXPECT_EQ(got.policy->Collection, c.table);
    }
    // sharedDefinitionAllowed takes no write flag and has to agree with the read answer, so rows
    // about writing are skipped. For "writer" on contacts it must say no although writing is
    // granted; for "notes_todo" it says yes because the table is not shared.
    if (!c.write) {
      EXPECT_EQ(storage.sharedDefinitionAllowed(c.table, As(c.app)), !c.shared || c.granted);
    }
  }
}

// An app counts as a consumer when its own entry names the namespace. "outsider" is in the member
// list, but its entry has no storage_namespace, so the answer is false.
TEST(SharedPolicy, Consumer) {
  struct Case {
    std::string manifest;
    std::string app;
    bool want;
  };
  // The last row has no manifest and still expects true: when sharing cannot be ruled out, the app
  // is treated as a consumer.
  const Case cases[] = {
      {std::string(kShared), "crm", true},      {std::string(kShared), "Billing", true},
      {std::string(kShared), "notes", false},   {std::string(kShared), "outsider", false},
      {std::string(kShared), "unknown", false}, {"", "notes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + (c.manifest.empty() ? " without a manifest" : ""));
    AppStorage storage(Source(c.manifest), "tav3_", nullptr);
    EXPECT_EQ(storage.sharedConsumer(As(c.app)), c.want);
  }
}

TEST(AppPrefix, NamespaceMembership) {
  // A table equal to the prefix is inside, and "tav3notes" is outside for want of the underscore.
  // "misc_spa_ledger" is an exception to the plain prefix test, since "misc_other" passes with the
  // same prefix. An empty prefix contains nothing, although each text starts with it.
  const struct {
    std::string_view table;
    std::string_view prefix;
    bool want;
  } cases[] = {
      {"tav3_", "tav3_", true},      {"tav3_notes", "tav3_", true},
      {"tav3notes", "tav3_", false}, {"misc_spa_ledger", "misc_", false},
      {"misc_other", "misc_", true}, {"anything", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(inLocalNamespace(c.table, c.prefix), c.want);
  }
}

const kiln::ManualClock& Clock() {
  // A static object, so the returned reference outlives the storages and authorizers that receive
  // it. The time is 2026-01-01T00:00:00Z and does not move, so results do not depend on the day of
  // the run.
  static const kiln::ManualClock clock(kiln::Time::FromUnix(1767225600));
  return clock;
}

// The record rules over the real mirror: "u1" may read hotel h1 only; h2 is archived; h3 belongs
// to someone else.
class SharedRecord : public ::testing::Test {
 protected:
  // The order matters: the table definitions must be applied before records can be put in, and the
  // manifest goes in last. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(site_.Err()) << site_.Err().Text();
    testing::DefineAuthorizationTables(site_);
    ASSERT_FALSE(site_.Apply());
    // ASSERT_FALSE returns from the lambda, not from SetUp, so later puts still run after a failed
    // one. The failure remains recorded as fatal, with the table name in its message.
    auto put = [&](std::string_view table, std::string_view records) {
      auto e = site_.Put(table, records);
      ASSERT_FALSE(e) << table << ": " << e.Text();
    };
    put("sys_auth_roles", R"([{"id":"r1","roles_code":"STAFF","roles_status":"active"}])");
    put("sys_auth_permission_modules",
        R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"}])");
    // The role has no more than "read" on project_domain. The write cases in the table below
    // therefore show that a shared write asks for the app's write grant and a readable hotel, not
    // for a write level of the user.
    put("sys_auth_role_permissions",
        R"([{"id":"p1","role_permissions_role":"r1","role_permissions_module":"mp",
             "role_permissions_level":"read","role_permissions_status":"active"}])");
    // u1 is bound to h2 just as to h1, so a refusal for h2 can only come from its archived status.
    // h3 has no binding at all, which makes it the unreadable hotel.
    put("sys_auth_user_roles",
        R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"r1","user_roles_status":"active",
             "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true},
            {"id":"b2","user_roles_user":"u1","user_roles_role":"r1","user_roles_status":"active",
             "user_roles_scope":"hotel","user_roles_hotel":"h2","user_roles_children":true}])");
    // The sharing apps are listed because an app without a catalog row is refused at each hotel,
    // which would turn the expected grants below into refusals.
    put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"crm"},{"id":"c2","catalog_code":"billing"},
                                {"id":"c3","catalog_code":"writer"}])");
    // The hotels need an existing group: a hotel whose group record is missing has no complete
    // path, and bindings on it give nothing.
    put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])");
    put("qeva_space_hotels", R"([{"id":"h1","hotels_group":"g1","hotels_status":"active"},
                                 {"id":"h2","hotels_group":"g1","hotels_status":"archived"},
                                 {"id":"h3","hotels_group":"g1","hotels_status":"active"}])");
    ASSERT_FALSE(site_.Store().PutMetaJSON("manifest", kShared));
  }
  testing::StoreSite site_;
};

// A granted app is not enough: the record itself must belong to the caller's scope. Scope "user"
// compares the owner field with the subject, "hotel" asks whether the user can read that hotel,
// and "hotel_user" needs both.
TEST_F(SharedRecord, Table) {
  struct Case {
    const char* name;
    std::string table;
    RecordMap record;
    bool write;
    std::string app;
    std::string user;
    bool want;
  };
  // User ids compare exactly, so "U1" is not "u1", unlike app codes. An empty or absent scope
  // field never matches, so a record without an owner belongs to nobody. The last row passes with
  // an empty record because "notes_todo" lies outside the shared namespace and no record rule
  // applies.
  const Case cases[] = {
      {"hotel_user in scope",
       "crm_shared_contacts",
       {{"contacts_hotel", "h1"}, {"contacts_user", "u1"}},
       false,
       "crm",
       "u1",
       true},
      {"hotel_user, user differs in case",
       "crm_shared_contacts",
       {{"contacts_hotel", "h1"}, {"contacts_user", "U1"}},
       false,
       "crm",
       "u1",
       false},
      {"hotel_user, empty hotel",
       "crm_shared_contacts",
       {{"contacts_hotel", ""}, {"contacts_user", "u1"}},
       false,
       "crm",
       "u1",
       false},
      {"hotel_user, no hotel field", "crm_shared_contacts", {{"contacts_user", "u1"}}, false, "crm", "u1", false},
      {"hotel_user, archived hotel",
       "crm_shared_contacts",
       {{"contacts_hotel", "h2"}, {"contacts_user", "u1"}},
       false,
       "crm",
       "u1",
       false},
      {"hotel_user, unreadable hotel",
       "crm_shared_contacts",
       {{"contacts_hotel", "h3"}, {"contacts_user", "u1"}},
       false,
       "crm",
       "u1",
       false},
      {"hotel_user, missing hotel",
       "crm_shared_contacts",
       {{"contacts_hotel", "h9"}, {"contacts_user", "u1"}},
       false,
       "crm",
       "u1",
       false},
      {"hotel_user, another user",
       "crm_shared_contacts",
       {{"contacts_hotel", "h1"}, {"contacts_user", "u2"}},
       false,
       "crm",
       "u1",
       false},
      {"write checks the write grant",
       "crm_shared_contacts",
       {{"contacts_hotel", "h1"}, {"contacts_user", "u1"}},
       true,
       "writer",
       "u1",
       true},
      {"writer only cannot read",
       "crm_shared_contacts",
       {{"contacts_hotel", "h1"}, {"contacts_user", "u1"}},
       false,
       "writer",
       "u1",
       false},
      {"user scope", "crm_shared_notes", {{"notes_owner", "u1"}}, false, "crm", "u1", true},
      {"user scope, case differs", "crm_shared_notes", {{"notes_owner", "u1"}}, false, "crm", "U1", false},
      {"user scope, no owner", "crm_shared_notes", {}, false, "crm", "u1", false},
      {"hotel scope", "crm_shared_rooms", {{"rooms_hotel", "h1"}}, false, "crm", "u1", true},
      {"hotel scope, unreadable hotel", "crm_shared_rooms", {{"rooms_hotel", "h3"}}, false, "crm", "u1", false},
      {"hotel scope, archived hotel", "crm_shared_rooms", {{"rooms_hotel", "h2"}}, false, "crm", "u1", false},
      {"not granted", "crm_shared_rooms", {{"rooms_hotel", "h1"}}, false, "billing", "u1", false},
      {"not shared", "notes_todo", {}, true, "notes", "u1", true},
  };
  // Declared before the storage, which is given its address, so that the mirror is destroyed after
  // it.
  StoreMirror mirror(site_.Store());
  AppStorage storage(StoreManifestSource(site_.Store()), "tav3_", &mirror, Clock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage.sharedRecordAllowed(c.table, c.record, c.write, As(c.app, c.user)), c.want);
    // The request's own authorizer gives the same answers.
    RequestReadAuthorizer authz(mirror, c.user, c.app, Clock());
    EXPECT_EQ(storage.sharedRecordAllowed(c.table, c.record, c.write, As(c.app, c.user), &authz), c.want);
  }
}

// Guards against a cached policy: one AppStorage lives through the whole test while the stored
// manifest changes beneath it.
TEST_F(SharedRecord, FollowsTheStoredManifest) {
  StoreMirror mirror(site_.Store());
  AppStorage storage(StoreManifestSource(site_.Store()), "tav3_", &mirror, Clock());
  const RecordMap note{{"notes_owner", "u1"}};
  EXPECT_TRUE(storage.sharedRecordAllowed("crm_shared_notes", note, false, As("crm")));
  // The grant is withdrawn by the next manifest: the very next call follows it.
  std::string text(kShared);
  const std::string_view readers = R"("reader_apps": ["crm"])";
  // The search starts at "notes_owner" because the reader list of the notes policy comes after its
  // user field. The rooms policy contains the same reader text further on and stays as it is.
  text.replace(text.find(readers, text.find("notes_owner")), readers.size(), R"("reader_apps": [])");
  ASSERT_FALSE(site_.Store().PutMetaJSON("manifest", text));
  EXPECT_FALSE(storage.sharedRecordAllowed("crm_shared_notes", note, false, As("crm")));
  // Only the reader list was emptied. crm is still in writer_apps, so the same record can be
  // written though no longer read.
  EXPECT_TRUE(storage.sharedRecordAllowed("crm_shared_notes", note, true, As("crm")));
}

}  // namespace
}  // namespace slot::localapi
