/*
 * Checks how a table gets from its stored state to a target version: which ranges and cursors it
 * requests, how the page size shrinks, and what remains after a failure, a cancellation or a newer
 * request. Most tests run whole passes; some call SyncTable directly to choose the target
 * themselves. The results are read from the upstream's page log and from the state and rows in the
 * store. Where timing matters, a test holds the table's lock or a page request, so the pass stands
 * at a known point while the test acts.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <thread>

#include "replica/replica_fixture.h"

namespace slot::replica::testing {
namespace {

namespace json = boost::json;

// Leaves out the table name, so the result is only clear when a single table was requested. Calls
// stay in log order, which the callers compare exactly.
std::vector<std::tuple<int64_t, int64_t, std::string>> Ranges(const std::vector<PageCall>& calls) {
  std::vector<std::tuple<int64_t, int64_t, std::string>> out;
  for (const auto& c : calls) out.emplace_back(c.from, c.to, c.cursor);
  return out;
}

// Refused requests are in the log too, so the result shows every size that was tried, not just the
// accepted one.
std::vector<int> Sizes(const std::vector<PageCall>& calls) {
  std::vector<int> out;
  for (const auto& c : calls) out.push_back(c.size);
  return out;
}

// One table, its decision from the stored state against the pass's target.
TEST(TableSync, DecisionFromStoredState) {
  using Range = std::tuple<int64_t, int64_t, std::string>;
  // A snapshot from version 100 to 200 that stopped after record 1. What remains for it are
  // records 2, 3 and 4.
  const std::string snapshotCursor = Cursor("qeva_things", 100, 200, 200, RecordID(1));
  struct Case {
    const char* name;
    store::State stored;  // nothing stored when Table is empty
    int64_t upstream;
    std::vector<Range> want;
    int64_t wantRows;
  };
  // An unfinished snapshot is completed with its own range and cursor before a second range covers
  // newer versions: 100 to 200, then 200 to 250. A target below the stored Target or Applied
  // starts again at 0. An equal version needs no page, even after a failure, and just becomes
  // ready. The row counts include records above the target: a range from 0 brings all four, though
  // record 4 has version 230 and the target may be 90.
  const Case cases[] = {
      {"snapshot completed then continued", {"qeva_things", 100, 200, snapshotCursor, "syncing", "", {}}, 250,
       {{100, 200, snapshotCursor}, {200, 250, ""}}, 3},
      {"snapshot completed", {"qeva_things", 100, 200, snapshotCursor, "syncing", "", {}}, 200,
       {{100, 200, snapshotCursor}}, 3},
      {"below the snapshot's target", {"qeva_things", 100, 200, snapshotCursor, "syncing", "", {}}, 150, {{0, 150, ""}},
       4},
      {"below the applied version", {"qeva_things", 100, 100, "", "ready", "", {}}, 90, {{0, 90, ""}}, 4},
      {"equal and failed", {"qeva_things", 100, 100, "", "failed", "boom", {}}, 100, {}, 0},
      {"new table at version 0", {}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things");
    e.NewPass();
    ASSERT_FALSE(e.Pass());  // the schema; the table is ready at 0
    ASSERT_FALSE(e.st->ResetTable("qeva_things"));
    // Records at versions 60, 120, 190 and 230; the table's version is then set outright.
    std::vector<json::object> recs;
    for (auto [n, v] : {std::pair{1, 60}, {2, 120}, {3, 190}, {4, 230}}) {
      recs.push_back(json::object{{"id", RecordID(n)}, {"label", "x"}, {"sync_version", v}});
    }
    e.up.ImportRecords("qeva_things", recs);
    e.up.SetTableVersion("qeva_things", c.upstream);
    if (!c.stored.Table.empty()) {
      EXPECT_FALSE(e.st->SetState(c.stored));
    }
    // Drops the requests of the preparing pass, so the log holds only what SyncTable asks for.
    e.up.ClearRequests();

    // Called directly, SyncTable gets the target from the case and skips the manifest and versions
    // steps of a full pass.
    ASSERT_FALSE(e.pass->SyncTable(kiln::Context::Background(), "qeva_things", c.upstream));
    EXPECT_EQ(Ranges(e.Pages()), c.want);
    auto s = e.State("qeva_things");
    EXPECT_EQ(s.Status, "ready");
    EXPECT_EQ(s.Applied, c.upstream);
    EXPECT_EQ(s.Target, c.upstream);
    EXPECT_EQ(s.Cursor, "");
    EXPECT_EQ(s.LastError, "");
    EXPECT_FALSE(s.LastSync.IsZero());
    EXPECT_EQ(e.Rows("qeva_things"), c.wantRows);
  }
}

// Page refusals: which shrink the page and how far.
TEST(TableSync, AdaptivePageSize) {
  struct Case {
    const char* name;
    int configured;
    std::function<void(Env&)> script;
    std::vector<int> wantSizes;
    bool ok;
  };
  // Each refusal halves the size, but never below 1000: 1250 would give 625 and 1500 would give
  // 750, and both become 1000. A refusal at 1000 is final, which a refuse_above of 999 brings
  // about. A configured 1000 therefore gets a single attempt.
  const Case cases[] = {
      {"always refused from 20000", 20000, [](Env& e) { e.up.SetPagePolicy({.refuse_above = 999}); },
       {20000, 10000, 5000, 2500, 1250, 1000}, false},
      {"1500 once more at 1000", 1500, [](Env& e) { e.up.SetPagePolicy({.refuse_above = 999}); }, {1500, 1000}, false},
      {"1000 fails at once", 1000, [](Env& e) { e.up.SetPagePolicy({.refuse_above = 999}); }, {1000}, false},
      {"accepted at 2500", 20000, [](Env& e) { e.up.SetPagePolicy({.refuse_above = 4000}); },
       {20000, 10000, 5000, 2500}, true},
      {"upper-case PAGE_SIZE in a 400", 2000,
       [](Env& e) {
         // The final 1 limits the fault to one request, so the retry at 1000 succeeds. The next
         // case uses the same limit to prove the opposite: a retry would have worked, so its
         // failure shows that none was made.
         e.up.FailTable("qeva_things", 400, R"({"error":{"code":"PAGE_SIZE","message":"too big"}})", 1);
       },
       {2000, 1000}, true},
      {"400 without page_size", 2000,
       [](Env& e) { e.up.FailTable("qeva_things", 400, R"({"error":{"code":"BAD","message":"nope"}})", 1); }, {2000},
       false},
      {"reply over the response limit", 2000,
       [](Env& e) {
         // Pages larger than 1000 get a reply of 2 MiB, over the 1 MiB limit set below. That
         // counts as a page that is too large and not as a plain failure.
         e.up.SetPagePolicy({.oversize_above = 1000, .oversize_bytes = size_t(2) << 20});
       },
       {2000, 1000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 3);
    e.cfg.PageSize = c.configured;
    e.cfg.MaxResponseSize = 1 << 20;
    c.script(e);
    e.NewPass();
    auto err = e.Pass();
    // The three records fit into any accepted page, so all the sizes listed are attempts at the
    // first page.
    EXPECT_EQ(Sizes(e.Pages()), c.wantSizes);
    auto s = e.State("qeva_things");
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(s.Status, "ready");
    } else {
      // The pass puts the table name in front of the error, while the state keeps the text without
      // it. A result of 0 from rfind means that the text starts with the prefix.
      EXPECT_EQ(err.Text().rfind("同步qeva_things: ", 0), 0u) << err.Text();
      EXPECT_EQ(s.Status, "failed");
      EXPECT_EQ("同步qeva_things: " + s.LastError, err.Text());
    }
  }
}

// A page that announces more without a usable cursor fails the table and stores nothing of it.
TEST(TableSync, InvalidCursors) {
  struct Case {
    const char* name;
    std::function<void(Env&)> script;
    int64_t wantRows;
    size_t wantPages;
  };
  // The page with the bad cursor is counted but not stored. An empty cursor spoils the first page,
  // which leaves no rows. A repeated one shows up on the second page, so the two rows of the first
  // remain.
  const Case cases[] = {
      {"empty", [](Env& e) { e.up.SetPagePolicy({.cursor = sim::CursorMode::kEmpty}); }, 0, 1},
      {"the cursor just sent", [](Env& e) { e.up.SetPagePolicy({.cursor = sim::CursorMode::kRepeat}); }, 2, 2},
      {"a cycle",
       [](Env& e) {
         // The cursors run A, B, A. The third reply differs from the cursor just sent, B, so only
         // a memory of earlier cursors can stop this loop. The pages carry no records, hence no
         // rows.
         e.up.Handle("GET", "/api/qeva/v1/terminal/tables/{table}/records", [](const sim::Request& r) {
           const std::string sent = r.QueryValue("cursor").value_or("");
           const std::string next = sent.empty() ? "A" : sent == "A" ? "B" : "A";
           json::object page{{"table", "qeva_things"}, {"from_version", 0}, {"to_version", 5}, {"count", 0},
                             {"has_more", true}, {"next_cursor", next}, {"records", json::array()}};
           return sim::Response::Data(json::serialize(page));
         });
       },
       0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_things", 5);
    // Five records at two a page make sure that there is more to announce after the first page.
    e.cfg.PageSize = 2;
    c.script(e);
    e.NewPass();
    EXPECT_EQ(e.Pass().Text(), "同步qeva_things: QEVA返回无效分页游标");
    EXPECT_EQ(e.Pages().size(), c.wantPages);
    EXPECT_EQ(e.Rows("qeva_things"), c.wantRows);
    EXPECT_EQ(e.State("qeva_things").Status, "failed");
  }
}

// The next page is fetched while the current one is applied; a failure of that fetch leaves every
// page before it applied, with the cursor of the page that failed saved for the next pass.
TEST(TableSync, NextPageFetchedAheadFailsAfterTheCurrentPageIsApplied) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 4);
  std::vector<json::value> records;
  // Takes complete records from the simulated upstream, so the handmade pages below hold rows that
  // can be applied.
  for (int i = 1; i <= 4; ++i) records.push_back(*e.up.Record("qeva_things", RecordID(i)));
  e.up.Handle("GET", "/api/qeva/v1/terminal/tables/{table}/records", [records](const sim::Request& r) {
    const std::string sent = r.QueryValue("cursor").value_or("");
    if (sent == "B") return sim::Response::Error(500, "DOWN", "down");
    // The empty cursor gives records 1 and 2, cursor A gives 3 and 4. The second page still
    // announces more, although all four are out by then, to force the request for B that fails.
    const size_t first = sent.empty() ? 0 : 2;
    json::object page{{"table", "qeva_things"}, {"from_version", 0}, {"to_version", 4}, {"count", 2},
                      {"has_more", true}, {"next_cursor", sent.empty() ? "A" : "B"},
                      {"records", json::array{records[first], records[first + 1]}}};
    return sim::Response::Data(json::serialize(page));
  });
  e.cfg.PageSize = 2;
  e.NewPass();
  EXPECT_NE(e.Pass().Text().find("down"), std::string::npos);
  EXPECT_EQ(Ranges(e.Pages()), (std::vector<std::tuple<int64_t, int64_t, std::string>>{
                                   {0, 4, ""}, {0, 4, "A"}, {0, 4, "B"}}));
  // All four rows are there, so the failed fetch of page B did not undo or prevent applying page
  // A.
  EXPECT_EQ(e.Rows("qeva_things"), 4);
  auto s = e.State("qeva_things");
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Cursor, "B");
}

// The next table's first page is fetched while the last page of the table before it is applied;
// it is used only if the table's turn asks for the very same page, else it is dropped and the
// table fetches what its stored state asks for. Here the pass waits for the next table's lock,
// which the test holds, so the early request is seen before the table's turn.
TEST(TableSync, NextTablesFirstPageFetchedEarlyIsUsedOnlyForTheSamePage) {
  struct Case {
    const char* name;
    bool stateChangedMeanwhile;  // as a login's catch-up would leave it, before the table's turn
  };
  for (const Case& c : {Case{"same page: used", false}, Case{"state changed meanwhile: dropped", true}}) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_TRUE(e.ok);
    e.AddTable("qeva_first", 2);
    // Starts empty and gets two records one by one, so the version after the first is known and
    // can later serve as a stored state halfway to the target.
    e.AddTable("qeva_second", 0);
    const int64_t firstOfSecond = e.Put("qeva_second", 1);
    const int64_t target = e.Put("qeva_second", 2);
    e.NewPass();
    // Being optional, the lock can be given back in the middle of the test with reset.
    std::optional<TableLocks::Held> held;
    {
      auto h = e.parts.locks.Acquire(kiln::Context::Background(), "qeva_second");
      ASSERT_TRUE(h.ok());
      held.emplace(std::move(*h));
    }
    // Written by the pass thread and read only after join, so it needs no lock of its own.
    kiln::Error passErr;
    std::thread pass([&] { passErr = e.Pass(); });
    const auto requested = [&] {
      for (const auto& p : e.Pages()) {
        if (p.table == "qeva_second") return true;
      }
      return false;
    };
    // Waits up to 5 seconds, 1000 rounds of 5 ms, for a request that must come while the table's
    // lock is still held here.
    for (int i = 0; i < 1000 && !requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Not an ASSERT: returning at this point would destroy a thread that is not joined, which
    // terminates the program.
    EXPECT_TRUE(requested()) << "fetched before the table's turn";
    if (c.stateChangedMeanwhile) {
      // Set while the lock is still held, so the pass finds the new state when its turn comes.
      EXPECT_FALSE(e.st->SetState(
          {.Table = "qeva_second", .Applied = firstOfSecond, .Target = firstOfSecond, .Status = "ready"}));
    }
    held.reset();
    pass.join();
    ASSERT_FALSE(passErr) << passErr.Text();
    std::vector<std::tuple<int64_t, int64_t, std::string>> second;
    for (const auto& p : e.Pages()) {
      if (p.table == "qeva_second") second.emplace_back(p.from, p.to, p.cursor);
    }
    if (c.stateChangedMeanwhile) {
      // The early request from 0 stays in the log although its page is dropped; the second one
      // starts at the changed Applied. Record 1 was never stored and lies before that range, so
      // one row is left.
      EXPECT_EQ(second, (std::vector<std::tuple<int64_t, int64_t, std::string>>{{0, target, ""},
                                                                              {firstOfSecond, target, ""}}));
      EXPECT_EQ(e.Rows("qeva_second"), 1) << "only the page asked for from the changed state is applied";
    } else {
      EXPECT_EQ(second, (std::vector<std::tuple<int64_t, int64_t, std::string>>{{0, target, ""}}));
      EXPECT_EQ(e.Rows("qeva_second"), 2);
    }
    auto s = e.State("qeva_second");
    EXPECT_EQ(s.Status, "ready");
    EXPECT_EQ(s.Applied, target);
  }
}

TEST(TableSync, FailingTableEndsThePass) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("sys_auth_users", 2);
  e.AddTable("qeva_after", 2);
  // A 5 MB error body: the stored last error stays bounded.
  e.up.FailTable("sys_auth_users", 500, std::string(5 << 20, 'x'));
  e.NewPass();
  auto err = e.Pass();
  EXPECT_EQ(err.Text().rfind("同步sys_auth_users: QEVA HTTP 500: xxx", 0), 0u);
  auto s = e.State("sys_auth_users");
  EXPECT_EQ(s.Status, "failed");
  // The two bounds show that the text is cut close to 4096 bytes and not much shorter, so the
  // start of a long error stays readable.
  EXPECT_GT(s.LastError.size(), 4000u);
  EXPECT_LE(s.LastError.size(), 4096u);
  // The login table goes first and ends the pass, so the later table has neither state nor rows.
  EXPECT_FALSE(e.HasState("qeva_after"));
  EXPECT_EQ(e.Rows("qeva_after"), 0);

  // The next pass decides again from the stored state.
  e.up.ClearFaults();
  ASSERT_FALSE(e.Pass());
  EXPECT_EQ(e.State("sys_auth_users").Status, "ready");
  EXPECT_EQ(e.State("qeva_after").Status, "ready");
}

// A failed table is on record before its lock is free: a login's catch-up that takes the lock
// next is never overwritten afterwards by a state the pass read before the catch-up ran.
TEST(TableSync, FailureIsRecordedBeforeTheTableLockIsFree) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("sys_auth_users", 2);
  e.NewPass();
  ASSERT_FALSE(e.Pass());
  const int64_t target = e.Put("sys_auth_users", 3);
  e.up.FailTable("sys_auth_users", 500, "down");
  // SyncTable returns the error without the table name, so it can be compared directly with the
  // stored LastError.
  auto err = e.pass->SyncTable(kiln::Context::Background(), "sys_auth_users", target);
  ASSERT_TRUE(err);
  // Takes the lock as a login's catch-up would; the failure must already be on record at this
  // moment.
  auto held = e.parts.locks.Acquire(kiln::Context::Background(), "sys_auth_users");
  ASSERT_TRUE(held.ok());
  auto s = e.State("sys_auth_users");
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.LastError, err.Text());
  // A failure keeps the last version that was fully applied, which is where the next attempt
  // starts from.
  EXPECT_EQ(s.Applied, 2);
}

TEST(TableSync, NewRequestSupersedesAfterCommittedPageAndNextPassResumes) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 5);
  e.AddTable("qeva_later", 1);
  e.cfg.PageSize = 2;
  e.NewPass();
  // The request is pending before the pass begins, yet one page is still committed before the pass
  // gives way. Repeated requests therefore cannot keep a table from advancing.
  e.parts.syncRequests.Notify();
  EXPECT_EQ(e.Pass(), ErrSyncSuperseded());
  auto s = e.State("qeva_things");
  // Giving way is not a failure: the state stays syncing, with Applied at 0 and the cursor after
  // record 2, so the two stored rows are not fetched again.
  EXPECT_EQ(s.Status, "syncing");
  EXPECT_EQ(s.Applied, 0);
  EXPECT_EQ(s.Target, 5);
  EXPECT_EQ(s.Cursor, Cursor("qeva_things", 0, 5, 5, RecordID(2)));
  EXPECT_EQ(e.Rows("qeva_things"), 2);
  EXPECT_FALSE(e.HasState("qeva_later"));

  // The request has to be taken first, or the next pass would give way after one page as well.
  ASSERT_TRUE(e.parts.syncRequests.TryTake());
  e.up.ClearRequests();
  ASSERT_FALSE(e.Pass());
  auto pages = e.Pages();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0].cursor, s.Cursor);
  EXPECT_EQ(e.State("qeva_things").Applied, 5);
  EXPECT_EQ(e.Rows("qeva_things"), 5);
  EXPECT_EQ(e.State("qeva_later").Status, "ready");
}

TEST(TableSync, CancelWhileWaitingForTheTableLockRecordsFailure) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 2);
  e.NewPass();
  auto held = e.parts.locks.Acquire(kiln::Context::Background(), "qeva_things");
  ASSERT_TRUE(held.ok());
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  kiln::Error err;
  std::thread pass([&, ctx = ctx] { err = e.pass->SyncAll(ctx); });
  // Waits up to about 10 seconds until the pass stands in the queue for the lock, so that the
  // cancellation meets it there and not at an earlier step.
  for (int i = 0; i < 10000 && e.parts.locks.Waiting("qeva_things") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(e.parts.locks.Waiting("qeva_things"), 1);
  cancel();
  pass.join();
  EXPECT_EQ(err.Text(), "同步qeva_things: context canceled");
  auto s = e.State("qeva_things");
  // The test still holds the lock, so this failure is recorded without it, and the canceled
  // context does not prevent the write.
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.LastError, "context canceled");
}

// Stopping the manager in the middle of a page request ends and joins every task, so the database
// can go right after.
TEST(TableSync, StopJoinsTasksInTheMiddleOfATable) {
  Env e;
  ASSERT_TRUE(e.ok);
  e.AddTable("qeva_things", 2);
  // Keeps the page request unanswered, so Stop meets a task that is waiting for the upstream.
  auto gate = e.up.Hold(Endpoint::kPage, "qeva_things");
  e.NewManager().Start(kiln::Context::Background());
  ASSERT_TRUE(gate->WaitArrived(1));
  // The gate is still closed when Stop returns, so the cancellation ended the request and not a
  // reply.
  e.mgr->Stop();
  auto s = e.State("qeva_things");
  EXPECT_EQ(s.Status, "failed");
  // Only the end is compared, because the text in front of it describes the request that was
  // interrupted.
  EXPECT_TRUE(s.LastError.ends_with(": context canceled")) << s.LastError;
  EXPECT_FALSE(e.mgr->Ready());
  EXPECT_EQ(e.mgr->ProbeStatus().at("last_error").as_string(), "同步qeva_things: " + s.LastError);
  gate->Release();
  // Taken down from user to used: the manager first, then the store, then the database beneath it.
  e.mgr.reset();
  e.st.reset();
  e.instance.reset();
}

}  // namespace
}  // namespace slot::replica::testing
