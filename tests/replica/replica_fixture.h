#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/base64.h"
#include "kiln/db/db.h"
#include "kiln/db/query.h"
#include "replica/manager.h"
#include "replica/status_reporter.h"
#include "replica/sync_pass.h"
#include "sim/upstream.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "upstream/client.h"

namespace slot::replica::testing {

namespace db = kiln::db;
using sim::Endpoint;

// A record id of the framework's form (15 characters of [a-z0-9]).
inline std::string RecordID(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "r%014d", n);
  return buf;
}

// The upstream's page cursor as the simulator writes it.
inline std::string Cursor(std::string_view table, int64_t from, int64_t to, int64_t version, std::string_view id) {
  boost::json::object c;
  c["table"] = table;
  c["from"] = from;
  c["to"] = to;
  c["version"] = version;
  c["id"] = id;
  return kiln::Base64RawURLEncode(boost::json::serialize(c));
}

// One page request as the upstream received it.
struct PageCall {
  std::string table;
  int64_t from = 0;
  int64_t to = 0;
  int size = 0;
  std::string cursor;
};

// What the manager's units share, owned here so that a test builds the units itself.
struct Parts {
  SyncStatus status;
  Signal syncRequests;
  runtimecatalog::Publisher dictionaryCatalog;
  runtimecatalog::Publisher catalog;
  std::mutex catalogMu;
  Signal catalogRequests;
  SharedText catalogLastError;
  TableLocks locks;
};

// A simulated upstream, a fresh data directory with a bootstrapped database and the mirror store,
// and a client of the upstream; the sync pass and the status reporter (or a whole manager) are
// made per test with the options they need. One per case: `Env e; ASSERT_TRUE(e.ok);`.
class Env {
 public:
  Env() {
    ok = !up.Start();
    db::InstanceConfig ic;
    ic.dataDir = dir.path() / "data";
    instance = std::make_unique<db::Instance>(ic);
    ok = ok && !instance->Bootstrap() && !store::Ensure(instance->Root());
    if (!ok) return;
    auto s = store::Store::New(instance->Root(), std::string(32, 'k'));
    ok = s.ok();
    if (!ok) return;
    st = std::make_shared<store::Store>(*s);
    cfg.QEVABaseURL = up.BaseURL();
    cfg.ClientID = up.ClientID();
    cfg.ClientSecret = up.ClientSecret();
    cfg.RequestTimeout = std::chrono::seconds(20);
    cfg.MaxResponseSize = 8 << 20;
    cfg.AllowInsecure = true;
    cfg.PageSize = 20000;
    cfg.PollInterval = std::chrono::hours(1);
  }
  ~Env() {
    // The manager's tasks end before the database goes.
    if (mgr) mgr->Stop();
    mgr.reset();
    pass.reset();
    reporter.reset();
    client.reset();
    st.reset();
    instance.reset();
    up.Stop();
  }

  // The sync pass and the status reporter over `parts`; as in the manager, a scheduled pass ends
  // with a report.
  SyncPass& NewPass(ManagerOptions opts = {}) {
    client = std::make_shared<upstream::Client>(cfg);
    reporter = std::make_unique<StatusReporter>(StatusReporterParts{.client = client,
                                                                    .store = st,
                                                                    .version = "1.2.3",
                                                                    .status = &parts.status,
                                                                    .catalog = &parts.catalog,
                                                                    .catalogLastError = &parts.catalogLastError,
                                                                    .buildStamps = opts.buildStamps ? opts.buildStamps : BuildStamps,
                                                                    .timer = opts.timer});
    pass = std::make_unique<SyncPass>(
        SyncPassParts{.client = client,
                      .store = st,
                      .cfg = cfg,
                      .timer = opts.timer,
                      .clock = opts.clock,
                      .status = &parts.status,
                      .catalog = &parts.catalog,
                      .dictionaryCatalog = &parts.dictionaryCatalog,
                      .catalogMu = &parts.catalogMu,
                      .syncRequests = &parts.syncRequests,
                      .catalogRequests = &parts.catalogRequests,
                      .locks = &parts.locks,
                      .signingKeysStored = opts.signingKeysStored,
                      .signingKeysCleared = opts.signingKeysCleared,
                      .passEnded = [this](const kiln::Context& ctx) { reporter->Report(ctx); }});
    return *pass;
  }
  // A whole manager, for what only its tasks show.
  Manager& NewManager(ManagerOptions opts = {}) {
    client = std::make_shared<upstream::Client>(cfg);
    if (!opts.buildStamps) opts.buildStamps = BuildStamps;
    mgr = std::make_unique<Manager>(client, st, "1.2.3", cfg, std::move(opts));
    return *mgr;
  }
  static boost::json::object BuildStamps() {
    return boost::json::object{{"source_revision", "rev"}, {"source_digest", "dig"}, {"build_time", "t"}};
  }

  // A table with a text field "label"; `n` records at versions 1..n (one write per record).
  void AddTable(const std::string& name, int n = 0, std::vector<std::pair<std::string, std::string>> fields = {}) {
    fields.insert(fields.begin(), {"label", "text"});
    auto [it, fresh] = ids.emplace(name, "");
    if (fresh) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "pbc_tbl%08zu", ids.size());
      it->second = buf;
    }
    const std::string id = it->second;
    up.AddTable({.name = name, .collection_id = id, .collection_json = sim::BaseCollectionJson(name, id, fields)});
    for (int i = 1; i <= n; ++i) Put(name, i);
  }
  int64_t Put(const std::string& table, int n) {
    return up.PutRecords(table, {boost::json::object{{"id", RecordID(n)}, {"label", "L" + std::to_string(n)}}});
  }

  std::vector<PageCall> Pages() const {
    std::vector<PageCall> out;
    for (const auto& r : up.RequestsTo(Endpoint::kPage)) {
      PageCall c;
      c.table = r.params.at("table");
      c.from = std::stoll(r.QueryValue("from_version").value_or("-1"));
      c.to = std::stoll(r.QueryValue("to_version").value_or("-1"));
      c.size = std::stoi(r.QueryValue("page_size").value_or("-1"));
      c.cursor = r.QueryValue("cursor").value_or("");
      out.push_back(c);
    }
    return out;
  }

  store::State State(std::string_view table) {
    auto s = st->ExistingState(table);
    EXPECT_TRUE(s.ok()) << table << ": " << s.error().Text();
    return s.ok() ? *s : store::State{};
  }
  bool HasState(std::string_view table) { return st->ExistingState(table).ok(); }
  int64_t Rows(std::string_view table) {
    auto row = instance->Root().NewQuery("SELECT COUNT(*) AS n FROM " + db::QuoteIdentUnchecked(table)).One();
    return row.ok() ? row->Int("n") : -1;
  }
  std::optional<std::string> Meta(std::string_view key) {
    auto v = st->MetaJSON(key);
    if (!v.ok()) return std::nullopt;
    return *v;
  }

  kiln::Error Pass() { return pass->SyncAll(kiln::Context::Background()); }

  bool ok = false;
  slot::testing::TempDir dir;
  sim::Upstream up;
  std::unique_ptr<db::Instance> instance;
  std::shared_ptr<store::Store> st;
  config::Config cfg;
  std::shared_ptr<upstream::Client> client;
  Parts parts;
  std::unique_ptr<StatusReporter> reporter;
  std::unique_ptr<SyncPass> pass;
  std::unique_ptr<Manager> mgr;
  std::map<std::string, std::string> ids;
};

}  // namespace slot::replica::testing
