/*
 * Runs whole sync passes against a simulated upstream and checks what they leave behind: table
 * states, rows, stored metadata and the page requests the upstream logged. Each test, or each row
 * of a case table, builds its own Env, so nothing carries over between them. Upstream data and
 * settings in e.cfg are prepared first, then NewPass builds the pass and Pass runs it. Tests about
 * a change run one pass to get a filled mirror, alter the upstream, and run another on the same
 * Env. Where ClearRequests stands between the two, the page log speaks for the later pass alone.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

#include "replica/replica_fixture.h"
#include "store/catalog/runtime_catalog.h"

namespace slot::replica::testing {
namespace {

namespace json = boost::json;

// A small site: an ordinary table listed before two login tables, one table with a file field.
void Site(Env& e) {
  // The number serves as both record count and version: five records leave the table at version 5,
  // which lets the first test compare Rows and Applied with one value. qeva_pictures starts at 0
  // and reaches version 1 through its single record.
  e.AddTable("qeva_things", 5);
  e.AddTable("sys_auth_roles", 2);
  e.AddTable("sys_auth_users", 3);
  e.AddTable("qeva_pictures", 0, {{"photo", "file"}});
  e.up.PutRecords("qeva_pictures", {json::object{{"id", RecordID(1)}, {"label", "p"}, {"photo", "a.png"}}});
  // Table, record id and name must match the photo field above, since the pass downloads the file
  // that the record names.
  e.up.PutFile("qeva_pictures", RecordID(1), "a.png", "PNGDATA");
}

TEST(SyncPass, FirstPassSyncsEveryTablePageByPageLoginTablesFirst) {
  Env e;
  ASSERT_TRUE(e.ok);
  Site(e);
  // Two records a page split the five of qeva_things over several pages, so the chain of cursors
  // can be seen.
  e.cfg.PageSize = 2;
  e.NewPass();
  ASSERT_FALSE(e.Pass());

  for (auto [table, version] : {std::pair{"qeva_things", 5}, {"sys_auth_roles", 2}, {"sys_auth_users", 3},
                                {"qeva_pictures", 1}}) {
    SCOPED_TRACE(table);
    auto s = e.State(table);
    EXPECT_EQ(s.Status, "ready");
    EXPECT_EQ(s.Applied, version);
    EXPECT_EQ(s.Target, version);
    // A finished table has Applied equal to Target and no cursor; a cursor left here would mean a
    // snapshot still to be resumed.
    EXPECT_EQ(s.Cursor, "");
    EXPECT_FALSE(s.LastSync.IsZero());
    EXPECT_EQ(e.Rows(table), version);
  }

  // Login tables in manifest order first, then the others in manifest order; pages chained by
  // their cursors.
  std::vector<std::string> order;
  for (const auto& p : e.Pages()) {
    // Consecutive pages of one table collapse into one entry, so a table that was left and visited
    // again would appear twice and fail the comparison.
    if (order.empty() || order.back() != p.table) order.push_back(p.table);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sys_auth_roles", "sys_auth_users", "qeva_things", "qeva_pictures"}));
  std::vector<std::string> thingsCursors;
  for (const auto& p : e.Pages()) {
    if (p.table != "qeva_things") continue;
    // The version range stays fixed at 0 to 5 for the whole snapshot; only the cursor moves from
    // page to page.
    EXPECT_EQ(p.from, 0);
    EXPECT_EQ(p.to, 5);
    EXPECT_EQ(p.size, 2);
    thingsCursors.push_back(p.cursor);
  }
  // Five records at two a page take three requests: records 1 and 2, 3 and 4, then 5. Each later
  // cursor names the last record of the page before it, hence 2 and then 4.
  ASSERT_EQ(thingsCursors.size(), 3u);
  EXPECT_EQ(thingsCursors[0], "");
  EXPECT_EQ(thingsCursors[1], Cursor("qeva_things", 0, 5, 5, RecordID(2)));
  EXPECT_EQ(thingsCursors[2], Cursor("qeva_things", 0, 5, 5, RecordID(4)));

  EXPECT_EQ(e.up.FileDownloads("qeva_pictures", RecordID(1), "a.png"), 1u);
  auto missing = e.st->MissingFiles("qeva_pictures", e.up.Records("qeva_pictures"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  auto manifest = e.Meta("manifest");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(json::parse(*manifest).at("manifest_version").as_int64(), e.up.ManifestVersion());
  ASSERT_TRUE(e.Meta("jwks"));
  EXPECT_TRUE(json::parse(*e.Meta("jwks")).as_object().contains("keys"));
  // The plan holds the version that each table was to reach, together with the manifest version it
  // belongs to. When the versions cannot be matched to the manifest, it is stored blocked, with
  // null targets.
  auto plan = json::parse(*e.Meta("runtime_catalog_plan")).as_object();
  EXPECT_EQ(plan.at("blocked"), false);
  EXPECT_EQ(plan.at("manifest_version").as_int64(), e.up.ManifestVersion());
  EXPECT_EQ(plan.at("targets"), json::parse(R"({"qeva_pictures":1,"qeva_things":5,"sys_auth_roles":2,"sys_auth_users":3})"));
  EXPECT_EQ(e.parts.status.appliedManifestVersion.load(), e.up.ManifestVersion());
  // The pass leaves a request for catalog work, and nothing in this test takes it, so it is still
  // pending here.
  EXPECT_TRUE(e.parts.catalogRequests.Pending());

  // A second pass with nothing new fetches no page.
  e.up.ClearRequests();
  // Every stored version already equals its target, so the pass succeeds without asking for
  // records.
  ASSERT_FALSE(e.Pass());
  EXPECT_TRUE(e.Pages().empty());
}

// Each case spoils one property and expects the pass to stop with its own message before any page
// is requested. The flag separates two stages: identity faults end the pass before a runtime
// catalog plan is stored, while mismatches between manifest and contract are found after that. In
// both stages the manifest itself must not be stored yet.
TEST(SyncPass, ManifestAndContractChecks) {
  struct Case {
    const char* name;
    std::function<void(sim::Upstream&)> script;
    std::string want;
    bool catalogLockTaken;
  };
  const Case cases[] = {
      {"protocol v1",
       [](sim::Upstream& u) {
         auto id = u.GetIdentity();
         id.protocol_version = "terminal.v1";
         u.SetIdentity(id);
       },
       "不支持QEVA终端协议terminal.v1", false},
      {"generation 0",
       [](sim::Upstream& u) {
         auto id = u.GetIdentity();
         id.source_generation = 0;
         u.SetIdentity(id);
       },
       "QEVA终端清单缺少源身份或终端身份", false},
      {"no app code",
       [](sim::Upstream& u) {
         auto id = u.GetIdentity();
         id.app_code = "";
         u.SetIdentity(id);
       },
       "QEVA终端清单缺少源身份或终端身份", false},
      {"collection count",
       [](sim::Upstream& u) {
         // The table is put back with in_schema off, so the manifest still lists it while the
         // contract does not: one table against none.
         auto t = *u.Table("qeva_things");
         t.in_schema = false;
         u.AddTable(t);
       },
       "QEVA结构契约与终端清单表数量不一致", true},
      {"digest",
       [](sim::Upstream& u) {
         // The manifest keeps the true digest; the contract announces another.
         u.Handle("GET", "/api/qeva/v1/terminal/schema", [&u](const sim::Request&) {
           auto data = json::parse(u.SchemaJson()).as_object();
           for (auto& c : data.at("collections").as_array()) {
             // The replacement has the length and alphabet of a SHA-256 in hex, so the comparison
             // with the manifest fails, not a check of the format.
             if (c.at("collection") == "qeva_things") c.as_object()["schema_sha256"] = std::string(64, 'b');
           }
           return sim::Response::Data(json::serialize(data));
         });
       },
       "QEVA Collection qeva_things清单与结构契约不一致", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 1);
    // The script runs after AddTable because the last two cases change how qeva_things is
    // announced.
    c.script(e.up);
    e.NewPass();
    auto err = e.Pass();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(e.Meta("runtime_catalog_plan").has_value(), c.catalogLockTaken);
    EXPECT_FALSE(e.Meta("manifest"));
    EXPECT_FALSE(e.st->SyncCollection("qeva_things").ok()) << "nothing of the contract applied";
    EXPECT_EQ(e.up.Count(Endpoint::kPage), 0u);
  }
}

// The versions reply names a manifest one version above the one the pass has read, so its numbers
// may belong to another list of tables. Manifest and signing keys are stored by then and stay, but
// the plan is blocked and no page is requested.
TEST(SyncPass, VersionsOfAnotherManifestKeepManifestAndBlockThePlan) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 2);
  e.up.SetVersionsManifestVersionOverride(e.up.ManifestVersion() + 1);
  e.NewPass();
  EXPECT_EQ(e.Pass().Text(), "QEVA终端清单在版本校对期间发生变化");
  EXPECT_TRUE(e.Meta("manifest"));
  EXPECT_TRUE(e.Meta("jwks"));
  EXPECT_EQ(json::parse(*e.Meta("runtime_catalog_plan")), json::parse(R"({"blocked":true,"manifest_version":0,"targets":null})"));
  EXPECT_EQ(e.up.Count(Endpoint::kPage), 0u);
}

// A missing version is noticed at the table's own turn, not up front, so qeva_first is complete
// and ready by the time qeva_second ends the pass.
TEST(SyncPass, TableMissingFromVersionsEndsThePassAfterEarlierTables) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_first", 2);
  e.AddTable("qeva_second", 2);
  e.up.Handle("GET", "/api/qeva/v1/terminal/versions", [&e](const sim::Request&) {
    // The manifest version is the right one, so the pass gets beyond that check and fails only on
    // the absent table.
    json::object o{{"manifest_version", e.up.ManifestVersion()}, {"tables", json::object{{"qeva_first", 2}}}};
    return sim::Response::Data(json::serialize(o));
  });
  e.NewPass();
  EXPECT_EQ(e.Pass().Text(), "QEVA版本响应缺少清单表qeva_second");
  EXPECT_EQ(e.State("qeva_first").Status, "ready");
  EXPECT_FALSE(e.HasState("qeva_second"));
}

// Identity changes against a first pass: which ones reset the whole mirror.
TEST(SyncPass, IdentityChanges) {
  struct Case {
    const char* name;
    std::function<void(sim::Identity&)> change;
    bool reset;
  };
  const Case cases[] = {
      {"terminal", [](sim::Identity& i) { i.terminal_id = "term00000000002"; }, true},
      {"app code", [](sim::Identity& i) { i.app_code = "other_app"; }, true},
      {"issuer", [](sim::Identity& i) { i.token_issuer = "https://other.invalid/"; }, true},
      {"source", [](sim::Identity& i) { i.source_instance_id = "sim-source-0002"; }, true},
      {"lower generation", [](sim::Identity& i) { i.source_generation = 1; }, true},
      {"higher generation", [](sim::Identity& i) { i.source_generation = 3; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.ok);
    auto id = e.up.GetIdentity();
    // Starting at generation 2 leaves room for a change in both directions: going down to 1 resets
    // the mirror, going up to 3 does not.
    id.source_generation = 2;
    e.up.SetIdentity(id);
    e.AddTable("sys_auth_users", 2);
    e.AddTable("qeva_things", 3);
    e.NewPass();
    ASSERT_FALSE(e.Pass());
    // These rows are written directly because no login runs here. They show how far a reset
    // reaches: slot_sessions is emptied, slot_remember_sessions is kept.
    ASSERT_FALSE(e.instance->Root()
                     .NewQuery("INSERT INTO slot_sessions (id, slot_sessions_jti) VALUES ('sess00000000001', 'j1')")
                     .Execute()
                     .error());
    ASSERT_FALSE(e.instance->Root()
                     .NewQuery("INSERT INTO slot_remember_sessions (id) VALUES ('remb00000000001')")
                     .Execute()
                     .error());

    id = e.up.GetIdentity();
    c.change(id);
    e.up.SetIdentity(id);
    e.up.ClearRequests();
    ASSERT_FALSE(e.Pass());

    std::vector<int64_t> froms;
    for (const auto& p : e.Pages()) froms.push_back(p.from);
    // Table versions do not change between the passes, so pages can only come from a reset: one
    // page from 0 for each of the two tables, or none.
    EXPECT_EQ(froms, c.reset ? (std::vector<int64_t>{0, 0}) : std::vector<int64_t>{});
    EXPECT_EQ(e.Rows("slot_sessions"), c.reset ? 0 : 1);
    EXPECT_EQ(e.Rows("slot_remember_sessions"), 1);
    // A reset refetches in the same pass, so the tables end up the same in both outcomes.
    EXPECT_EQ(e.State("qeva_things").Applied, 3);
    EXPECT_EQ(e.State("sys_auth_users").Status, "ready");
  }
}

// The consumer apps are compared as a set of trimmed, non-empty ids, so order, repeats and blanks
// make no difference: " a ", b, a and a blank still mean a and b. A real change fetches the two
// dictionary tables again from 0 and leaves other tables alone.
TEST(SyncPass, DictionaryAudience) {
  using Apps = std::vector<sim::ConsumerApp>;
  auto app = [](std::string id) { return sim::ConsumerApp{.app_id = std::move(id), .app_code = "c" + id}; };
  struct Case {
    const char* name;
    Apps next;
    bool reset;
  };
  const Case cases[] = {
      {"reordered", {app("b"), app("a")}, false},
      {"blanks and repeats", {app(" a "), app("b"), app("a"), app("  ")}, false},
      {"one removed", {app("a")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.ok);
    e.up.SetConsumerApps({app("a"), app("b")});
    e.AddTable("qeva_dictionaries", 2);
    e.AddTable("qeva_dictionary_values", 3);
    e.AddTable("qeva_things", 1);
    e.NewPass();
    ASSERT_FALSE(e.Pass());
    e.up.SetConsumerApps(c.next);
    e.up.ClearRequests();
    ASSERT_FALSE(e.Pass());
    std::vector<std::string> synced;
    for (const auto& p : e.Pages()) {
      // No version moved, so a fetch caused by a changed audience has to start at 0 to bring
      // anything.
      EXPECT_EQ(p.from, 0);
      synced.push_back(p.table);
    }
    EXPECT_EQ(synced, c.reset ? (std::vector<std::string>{"qeva_dictionaries", "qeva_dictionary_values"})
                              : std::vector<std::string>{});
    EXPECT_EQ(e.Rows("qeva_dictionary_values"), 3);
    EXPECT_EQ(e.State("qeva_things").Applied, 1);
  }
}

// A table that leaves the manifest keeps its rows and its state record; only the status changes,
// to retired.
TEST(SyncPass, DroppedTableIsRetiredWithItsData) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 2);
  e.AddTable("qeva_gone", 2);
  e.NewPass();
  ASSERT_FALSE(e.Pass());
  e.up.RemoveTable("qeva_gone");
  ASSERT_FALSE(e.Pass());
  EXPECT_EQ(e.State("qeva_gone").Status, "retired");
  EXPECT_EQ(e.Rows("qeva_gone"), 2);
  EXPECT_EQ(e.State("qeva_things").Status, "ready");
}

TEST(SyncPass, RuntimeCatalogTableRegressionClearsTheCheckpoint) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_space_hotels", 3);
  e.NewPass();
  ASSERT_FALSE(e.Pass());
  // No catalog is built in this test, so a checkpoint and a chunk are planted by hand to see them
  // removed.
  ASSERT_FALSE(e.st->PutMetaJSON("runtime_catalog_checkpoint", R"({"format":1})"));
  ASSERT_FALSE(e.st->PutMetaJSON("runtime_catalog_chunk:0", R"(["x"])"));
  // Going from 3 to 2 puts upstream below the applied version. The pass follows it down, so
  // Applied ends at 2, and discards the catalog progress made from the old rows.
  e.up.SetTableVersion("qeva_space_hotels", 2);
  ASSERT_FALSE(e.Pass());
  EXPECT_FALSE(e.Meta("runtime_catalog_checkpoint"));
  EXPECT_FALSE(e.Meta("runtime_catalog_chunk:0"));
  EXPECT_EQ(e.parts.catalog.Version().LastError, "CATALOG_SOURCE_CHANGED");
  EXPECT_EQ(e.State("qeva_space_hotels").Applied, 2);
}

}  // namespace
}  // namespace slot::replica::testing

namespace slot::replica::testing {
namespace {

// Only a missing manifest means a first pass: a stored one that cannot be read ends the pass
// before anything is reset, so a passing fault can never skip a reset that a new identity needs.
TEST(SyncPass, UnreadableStoredManifestEndsThePassBeforeAnyReset) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 2);
  e.NewPass();
  ASSERT_FALSE(e.Pass());
  // This is valid JSON with a number where the source id should be a string, so the manifest is
  // present but cannot be read.
  ASSERT_FALSE(e.st->PutMetaJSON("manifest", R"({"source_instance_id":7})"));
  auto id = e.up.GetIdentity();
  // With a readable manifest this new terminal id would reset the mirror; the rows kept below show
  // that no reset ran.
  id.terminal_id = "term00000000009";
  e.up.SetIdentity(id);
  e.up.ClearRequests();
  EXPECT_TRUE(e.Pass());
  EXPECT_EQ(e.Rows("qeva_things"), 2);
  EXPECT_EQ(e.State("qeva_things").Applied, 2);
  // The log was cleared before this pass, so zero schema requests mean it ended before reading the
  // contract.
  EXPECT_EQ(e.up.Count(Endpoint::kSchema), 0u);
}

}  // namespace
}  // namespace slot::replica::testing

namespace slot::replica::testing {
namespace {

// The verifier follows the stored key set: every pass hands it the set it stored, and a full
// reset tells it to forget its keys, so a withdrawn key stops working with the next pass.
TEST(SyncPass, SigningKeysReachTheVerifierAndResetsClearThem) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("sys_auth_users", 1);
  std::vector<std::string> kidsSeen;
  int cleared = 0;
  ManagerOptions opts;
  // Each call adds one string with all key ids of the set, so the vector shows both how often keys
  // were handed over and what each set held.
  opts.signingKeysStored = [&](const boost::json::object& set) {
    std::string kids;
    for (const auto& k : set.at("keys").as_array()) kids += std::string(k.as_object().at("kid").as_string()) + ";";
    kidsSeen.push_back(kids);
  };
  opts.signingKeysCleared = [&] { ++cleared; };
  e.NewPass(opts);
  ASSERT_FALSE(e.Pass());
  ASSERT_EQ(kidsSeen.size(), 1u);

  // Without the old key the set has one member, so the expected string is exactly the new key id
  // and a semicolon.
  auto rotated = e.up.RotateSigningKey(/*keep_old=*/false);
  ASSERT_FALSE(e.Pass());
  ASSERT_EQ(kidsSeen.size(), 2u);
  EXPECT_EQ(kidsSeen[1], rotated.Kid() + ";");
  // A rotation replaces the keys through the stored set and is not a reset, so the clearing
  // callback stays silent until the identity changes below.
  EXPECT_EQ(cleared, 0);

  auto id = e.up.GetIdentity();
  id.terminal_id = "term00000000009";
  e.up.SetIdentity(id);
  ASSERT_FALSE(e.Pass());
  EXPECT_EQ(cleared, 1);
}

}  // namespace
}  // namespace slot::replica::testing
