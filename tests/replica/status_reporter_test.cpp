/*
 * Checks how the stored table states and the shared pass status turn into what others see: the
 * JSON report sent upstream, the answers of Probe and Status, and the progress estimate inside a
 * report. The sync pass writes that state and the reporter reads it, so the tests run passes or
 * set a state by hand and then look at the result. A pass started with Run also sends a report
 * when it ends.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "replica/replica_fixture.h"

namespace slot::replica::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The percentage comes from the record id alone, read as a fraction in base 36 with digits before
// letters; the cursor's version only has to lie above Applied and not above Target. A cursor that
// does not fit the state gives no estimate rather than an error.
TEST(BatchProgress, FromCursor) {
  // Counted from zero, i is character 18 of 36, so this id lies halfway, at 50 percent, for
  // version 150 here as for version 180 in a later test.
  const std::string id15 = "i" + std::string(14, '0');
  struct Case {
    const char* name;
    std::string cursor;
    std::optional<double> percent;
  };
  // Fifteen z come to just under 100 and give 99.9, so an unfinished table does not show 100.
  const Case cases[] = {
      {"half", Cursor("t", 100, 200, 150, id15), 50.0},
      {"all z", Cursor("t", 100, 200, 200, std::string(15, 'z')), 99.9},
      {"zeros", Cursor("t", 100, 200, 101, std::string(15, '0')), 0.0},
      {"capital letter", Cursor("t", 100, 200, 150, "I" + std::string(14, '0')), std::nullopt},
      {"14 characters", Cursor("t", 100, 200, 150, std::string(14, '0')), std::nullopt},
      {"version equal to from", Cursor("t", 100, 200, 100, id15), std::nullopt},
      {"version above to", Cursor("t", 100, 200, 201, id15), std::nullopt},
      {"another table", Cursor("u", 100, 200, 150, id15), std::nullopt},
      {"another range", Cursor("t", 90, 200, 150, id15), std::nullopt},
      {"not base64url", "!!!", std::nullopt},
      {"not JSON", kiln::Base64RawURLEncode("nope"), std::nullopt},
      {"no cursor", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applied and Target must equal the cursor's from and to: the cursor with from 90 is turned
    // down against Applied 100.
    store::State s{.Table = "t", .Applied = 100, .Target = 200, .Cursor = c.cursor, .Status = "syncing"};
    auto p = EstimateBatchProgress(s);
    ASSERT_EQ(p.has_value(), c.percent.has_value());
    if (p) {
      EXPECT_DOUBLE_EQ(p->Percent, *c.percent);
      EXPECT_EQ(p->Version, json::parse(*kiln::Base64RawURLDecode(c.cursor)).at("version").as_int64());
    }
  }
}

json::object LastReport(Env& e) {
  auto reports = e.up.StatusReports();
  // A fatal ASSERT needs a function that returns void, so this records the failure and the next
  // line falls back to an empty object.
  EXPECT_FALSE(reports.empty());
  return reports.empty() ? json::object() : json::parse(reports.back()).as_object();
}

TEST(StatusReport, StatesAndTables) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 5);
  e.AddTable("qeva_gone", 1);
  e.cfg.PageSize = 2;
  e.NewPass();

  e.reporter->Report(kiln::Context::Background());
  EXPECT_EQ(LastReport(e), json::parse(R"({"plugin_version":"1.2.3","platform":"windows-amd64","state":"starting",)"
                                       R"("manifest_version":0,"tables":{}})"));

  // During a pass, held on the page of qeva_gone. That page is fetched while the last page of
  // qeva_things is applied, so the report waits until qeva_things is done and qeva_gone's turn
  // has begun.
  {
    sim::FaultRule rule;
    rule.endpoint = Endpoint::kPage;
    rule.table = "qeva_gone";
    rule.fault.gate = std::make_shared<sim::Gate>();
    auto gate = rule.fault.gate;
    e.up.AddFault(rule);
    std::thread pass([&] { e.pass->Run(kiln::Context::Background()); });
    ASSERT_TRUE(gate->WaitArrived(1));
    for (int i = 0; i < 500 && (e.State("qeva_things").Status != "ready" || !e.HasState("qeva_gone")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    e.reporter->Report(kiln::Context::Background());
    auto r = LastReport(e);
    EXPECT_EQ(r.at("state"), "syncing");
    EXPECT_EQ(r.at("manifest_version").as_int64(), e.up.ManifestVersion());
    auto things = r.at("tables").at("qeva_things").as_object();
    EXPECT_EQ(things.at("status"), "ready");
    EXPECT_EQ(things.at("applied"), 5);
    EXPECT_TRUE(things.contains("last_sync_at"));
    auto gone = r.at("tables").at("qeva_gone").as_object();
    EXPECT_EQ(gone, json::parse(R"({"applied":0,"target":0,"status":"pending"})")) << "never synced: no last_sync_at";
    gate->Release();
    pass.join();
  }
  // Sent by the pass itself as it ended, which is why no Report call comes before it; the join
  // makes sure it is there.
  auto r = LastReport(e);
  EXPECT_EQ(r.at("state"), "ready");
  EXPECT_FALSE(r.contains("last_error"));
  EXPECT_TRUE(kiln::ParseRFC3339(r.at("last_success_at").as_string()).ok());

  // Retired tables and tables the stored manifest does not list are left out; a failed pass
  // reports "degraded" with its error.
  e.up.RemoveTable("qeva_gone");
  ASSERT_FALSE(e.st->SetState({.Table = "qeva_unassigned", .Status = "ready"}));
  // The failure hits a request made after the new manifest is stored, so qeva_gone is already
  // retired when the pass fails.
  e.up.Fail(Endpoint::kVersions, 500, "later");
  e.pass->Run(kiln::Context::Background());
  r = LastReport(e);
  EXPECT_EQ(r.at("state"), "degraded");
  EXPECT_EQ(r.at("last_error"), "QEVA HTTP 500: later");
  std::vector<std::string> reported;
  for (const auto& [k, v] : r.at("tables").as_object()) reported.emplace_back(k);
  EXPECT_EQ(reported, std::vector<std::string>{"qeva_things"});
}

TEST(StatusReport, BatchProgressOfAnUnfinishedSnapshot) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things");
  e.NewPass();
  // The pass stores a manifest that lists the table; without it the report would leave the table
  // out.
  ASSERT_FALSE(e.Pass());
  ASSERT_FALSE(e.st->SetState({.Table = "qeva_things", .Applied = 100, .Target = 200,
                               .Cursor = Cursor("qeva_things", 100, 200, 180, "i" + std::string(14, '0')),
                               .Status = "syncing"}));
  e.reporter->Report(kiln::Context::Background());
  auto things = LastReport(e).at("tables").at("qeva_things").as_object();
  things.erase("last_sync_at");  // kept from the first pass
  EXPECT_EQ(things,
            json::parse(R"({"batch_progress":{"percent":50,"version":180},"applied":100,"target":200,"status":"syncing"})"));
}

TEST(StatusReport, AReportUnderWayStandsForTheNext) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.NewPass();
  auto gate = e.up.Hold(Endpoint::kStatus);
  std::thread first([&] { e.reporter->Report(kiln::Context::Background()); });
  // Once its request has arrived, the first report is surely under way. The second call is then
  // dropped, not queued: the count stays at 1 after the release.
  ASSERT_TRUE(gate->WaitArrived(1));
  e.reporter->Report(kiln::Context::Background());  // returns at once
  gate->Release();
  first.join();
  EXPECT_EQ(e.up.Count(Endpoint::kStatus), 1u);
  e.reporter->Report(kiln::Context::Background());
  EXPECT_EQ(e.up.Count(Endpoint::kStatus), 2u);
}

TEST(Probe, MapsAndTables) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 1);
  e.NewPass();
  auto p = e.reporter->Probe();
  std::vector<std::string> keys;
  for (const auto& [k, v] : p) keys.emplace_back(k);
  // JSON objects compare equal whatever the order of their keys, so the order is checked apart
  // from the values.
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "syncing", "last_error", "plugin_version", "platform", "build",
                                            "applied_manifest_version", "runtime_catalog"}));
  json::object rest = p;
  rest.erase("runtime_catalog");
  EXPECT_EQ(rest, json::parse(R"({"ready":false,"syncing":false,"last_error":"","plugin_version":"1.2.3",)"
                              R"("platform":"windows-amd64","build":{"source_revision":"rev","source_digest":"dig",)"
                              R"("build_time":"t"},"applied_manifest_version":0})"));
  EXPECT_EQ(p.at("runtime_catalog").at("ready"), false);

  e.pass->Run(kiln::Context::Background());
  // Once a text is stored, even an empty one, Probe includes runtime_catalog_refresh_error, a key
  // its first answer lacked.
  e.parts.catalogLastError.Store("");
  p = e.reporter->Probe();
  EXPECT_EQ(p.at("ready"), true);
  EXPECT_EQ(p.at("applied_manifest_version").as_int64(), e.up.ManifestVersion());
  EXPECT_EQ(p.at("runtime_catalog_refresh_error"), "");

  auto s = e.reporter->Status();
  ASSERT_TRUE(s.at("tables").is_array());
  ASSERT_EQ(s.at("tables").as_array().size(), 1u);
  EXPECT_EQ(s.at("tables").at(0).at("Table"), "qeva_things");
  EXPECT_EQ(s.at("tables").at(0).at("Applied"), 1);
  // Without this table the states cannot be read, and Status answers null instead of an empty
  // array. The step comes last because the store has lost its states afterwards.
  ASSERT_FALSE(e.instance->Root().NewQuery("DROP TABLE slot_table_states").Execute().error());
  EXPECT_TRUE(e.reporter->Status().at("tables").is_null());
}

}  // namespace
}  // namespace slot::replica::testing
