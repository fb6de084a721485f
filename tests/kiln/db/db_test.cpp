/*
 * Exercises the SQLite-backed database layer, from the rewriting of placeholders up to whole
 * instances and the files they leave on disk. Most tests drive the db_ handle that DbTest
 * provides, while those that look at files, locks or permissions bootstrap an Instance of their
 * own in a temporary directory. Transactions, snapshots and root reads are played against each
 * other, so a result often depends on which handle a statement goes through. Errors come back as
 * values: an Error is true when it holds a failure, so success reads as ASSERT_FALSE on an Error
 * but as ok() on a result.
 */
#include "kiln/db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <type_traits>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "kiln/core/context.h"
#include "kiln/db/collections.h"
#include "kiln/db/filesystem.h"
#include "test_util.h"

namespace kiln::db {
namespace {

using testing::DbTest;
using testing::TempDir;

// The rewriter has to follow SQL quoting: a placeholder inside a string, a quoted or bracketed
// identifier or a comment is plain text and must neither change nor add a name. The doubled quote
// in 'it''s {:x}' does not end the string, so only y is collected there. A name used twice is
// listed once, and a malformed placeholder fails the whole statement.
TEST(RewritePlaceholders, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::vector<std::string> names;
    bool ok = true;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE a={:a} AND b = {:b_2}", "SELECT * FROM t WHERE a=:a AND b = :b_2", {"a", "b_2"}},
      {"SELECT '{:a}', \"{:b}\", {:c}", "SELECT '{:a}', \"{:b}\", :c", {"c"}},
      {"SELECT 'it''s {:x}' || {:y}", "SELECT 'it''s {:x}' || :y", {"y"}},
      {"SELECT 1 -- {:a}\n, {:b} /* {:c} */", "SELECT 1 -- {:a}\n, :b /* {:c} */", {"b"}},
      {"SELECT {:a}, {:a}", "SELECT :a, :a", {"a"}},
      {"SELECT [{:a}]", "SELECT [{:a}]", {}},
      {"SELECT {:}", "", {}, false},
      {"SELECT {:a b}", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = RewritePlaceholders(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    // A failed result holds no value to dereference, so want and names do not matter for those
    // cases.
    if (!c.ok) continue;
    EXPECT_EQ(r->sql, c.want);
    EXPECT_EQ(r->names, c.names);
  }
}

// Identifiers cannot be bound as parameters, so anything beyond a plain name is refused instead of
// escaped: a"b gives an error, not "a""b", and a.b is not split into two parts.
TEST(QuoteIdent, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"rooms", "\"rooms\""},      {"slot_meta", "\"slot_meta\""}, {"a1", "\"a1\""},
      {"", std::nullopt},          {"a\"b", std::nullopt},         {"x; DROP TABLE y", std::nullopt},
      {"a.b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = QuoteIdent(c.in);
    // Folding the result into an optional lets one comparison cover both whether the name was
    // accepted and what it became.
    EXPECT_EQ(r.ok() ? std::optional<std::string>(*r) : std::nullopt, c.want);
  }
}

// The id would close its literal and run a second statement if it were spliced into the SQL.
// Reading it back unchanged from a table that still exists shows that it travels as a value. The
// binding named extra has no placeholder and does not make the insert fail.
TEST_F(DbTest, QueryBindsValuesAndReadsKinds) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT PRIMARY KEY, n NUMERIC, j TEXT)").Execute().ok());
  auto ins = db_.NewQuery("INSERT INTO t (id, n, j) VALUES ({:id}, {:n}, {:j})")
                 .Bind({{"id", "a'); DROP TABLE t; --"}, {"n", 2.5}, {"j", nullptr}, {"extra", 1}})
                 .Execute();
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_EQ(*ins, 1);
  auto row = db_.NewQuery("SELECT id, n, j FROM t WHERE id={:id}").Bind("id", "a'); DROP TABLE t; --").One();
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(row->Text("id"), "a'); DROP TABLE t; --");
  // A NUMERIC column turns numbers that are whole into integers, so 2.5 is used because it has to
  // stay a double.
  EXPECT_EQ(row->Get("n").kind(), SqlValue::Kind::kDouble);
  EXPECT_EQ(row->Double("n"), 2.5);
  // A NULL column and a column that is not in the result both read as an empty optional, so
  // OptText alone cannot tell them apart.
  EXPECT_FALSE(row->OptText("j").has_value());
  EXPECT_FALSE(row->OptText("missing").has_value());
}

TEST_F(DbTest, MissingParameterAndNoRows) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT)").Execute().ok());
  auto missing = db_.NewQuery("SELECT id FROM t WHERE id={:id}").One();
  ASSERT_FALSE(missing.ok());
  // An unbound placeholder is an error that names the parameter; it is not quietly run as NULL,
  // which would look like a query without matches.
  EXPECT_NE(missing.error().Text().find("missing parameter id"), std::string::npos);
  auto none = db_.NewQuery("SELECT id FROM t WHERE id={:id}").Bind("id", "x").One();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
  // Wrapping adds context to the message but keeps the cause, so callers can still test for the
  // no-rows error further up.
  EXPECT_TRUE(Wrap("lookup", none.error()).Is(ErrNoRows()));
}

TEST_F(DbTest, TransactionsCommitRollbackAndCallbacks) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT PRIMARY KEY)").Execute().ok());
  // Counts through the root handle, not through a transaction's handle, so it sees committed rows
  // only, even when called from inside the callback.
  auto count = [&] { return db_.NewQuery("SELECT count(*) AS n FROM t").One()->Int("n"); };
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    bool fail;
    bool nestedFail;
    bool throws;
    int64_t wantRows;
  };
  const Case cases[] = {
      {"commit", false, false, false, 2},
      {"rollback on error", true, false, false, 0},
      {"nested error rolls back everything", false, true, false, 0},
      {"exception rolls back", false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table; rows left by the commit case would also collide with
    // the primary keys inserted below.
    ASSERT_TRUE(db_.NewQuery("DELETE FROM t").Execute().ok());
    std::vector<std::string> seen;
    // Both levels insert one row, so a commit leaves two rows and any failure leaves none. A
    // nested error is passed on by KILN_TRY, which makes the outer callback fail with the same
    // boom.
    Error err = db_.RunInTransaction([&](const Db& tx) -> Error {
      EXPECT_TRUE(tx.IsTransactional());
      tx.OnComplete([&](const Error& e) { seen.push_back(e ? "rollback" : "commit"); });
      KILN_TRY(tx.NewQuery("INSERT INTO t (id) VALUES ('a')").Execute().error());
      // A nested call joins the same transaction and sees its writes.
      KILN_TRY(tx.RunInTransaction([&](const Db& inner) -> Error {
        inner.OnComplete([&](const Error& e) { seen.push_back(e ? "inner rollback" : "inner commit"); });
        auto n = inner.NewQuery("SELECT count(*) AS n FROM t").One();
        EXPECT_EQ(n->Int("n"), 1);
        KILN_TRY(inner.NewQuery("INSERT INTO t (id) VALUES ('b')").Execute().error());
        return c.nestedFail ? boom : Error();
      }));
      // Outside the transaction nothing is visible yet.
      EXPECT_EQ(count(), 0);
      if (c.throws) throw std::runtime_error("thrown");
      return c.fail ? boom : Error();
    });
    // An exception thrown by the callback arrives here as an Error as well; it does not propagate
    // out of RunInTransaction.
    EXPECT_EQ(static_cast<bool>(err), c.fail || c.nestedFail || c.throws);
    if (c.fail || c.nestedFail) {
      EXPECT_TRUE(err.Is(boom));
    }
    EXPECT_EQ(count(), c.wantRows);
    bool committed = c.wantRows > 0;
    // Completion callbacks run in the order they were registered, outer before inner, and both get
    // the outcome of the whole transaction. With a late failure the inner one reports a rollback
    // although its own callback returned success.
    EXPECT_EQ(seen, (std::vector<std::string>{committed ? "commit" : "rollback",
                                               committed ? "inner commit" : "inner rollback"}));
  }
}

// The transaction already holds the writer, so a write through the root handle on the same thread
// would wait for itself. It has to come back as a conflict instead of hanging.
TEST_F(DbTest, RootWriteInsideOwnTransactionFailsFast) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT)").Execute().ok());
  Error inner;
  Error err = db_.RunInTransaction([&](const Db&) -> Error {
    inner = db_.NewQuery("INSERT INTO t (id) VALUES ('x')").Execute().error();
    // Reads through the root handle use a reader and do not wait for the writer.
    auto n = db_.NewQuery("SELECT count(*) AS n FROM t").One();
    EXPECT_TRUE(n.ok());
    // The refused write went through another handle and its error is only recorded, so the
    // transaction itself still commits.
    return {};
  });
  EXPECT_FALSE(err);
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner.Is(ErrorKind::kConflict));
}

// The snapshot is taken between two inserts. Its view stays at one row while the root handle
// already counts two.
TEST_F(DbTest, SnapshotIgnoresLaterCommitsAndIsRefusedInTransaction) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT)").Execute().ok());
  ASSERT_TRUE(db_.NewQuery("INSERT INTO t (id) VALUES ('a')").Execute().ok());
  auto snap = db_.BeginReadSnapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  ASSERT_TRUE(db_.NewQuery("INSERT INTO t (id) VALUES ('b')").Execute().ok());
  EXPECT_EQ(snap->NewQuery("SELECT count(*) AS n FROM t").One()->Int("n"), 1);
  EXPECT_EQ(db_.NewQuery("SELECT count(*) AS n FROM t").One()->Int("n"), 2);
  // A snapshot is read-only, so the write is refused.
  EXPECT_FALSE(snap->NewQuery("INSERT INTO t (id) VALUES ('c')").Execute().ok());
  // Committing ends the snapshot, and its handle cannot be queried after that.
  EXPECT_FALSE(snap->Commit());
  EXPECT_FALSE(snap->NewQuery("SELECT 1").One().ok());

  Error err = db_.RunInTransaction([&](const Db& tx) -> Error {
    auto s = tx.BeginReadSnapshot();
    EXPECT_FALSE(s.ok());
    return {};
  });
  EXPECT_FALSE(err);
}

TEST_F(DbTest, ContextCancelsLongStatement) {
  // Up to a billion rows, produced one at a time since nothing sorts them. A statement that
  // ignored its context would keep the test running far too long to miss.
  const char* kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 1000000000) "
      "SELECT x FROM c";
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    // The context is already cancelled, so the call has to fail before it collects the rows in
    // memory.
    auto r = db_.NewQuery(kLong).WithContext(ctx).All();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
  }
  {
    // Cancelled while the statement runs: the next rows are never produced.
    auto [ctx, cancel] = Context::Background().WithCancel();
    int rows = 0;
    Error err = db_.NewQuery(kLong).WithContext(ctx).Each([&](const Row&) -> Error {
      if (++rows == 10) cancel();
      return {};
    });
    EXPECT_TRUE(err.Is(ErrCanceled()));
    // Cancellation may be noticed some rows after the tenth, so the bound is loose; it only has to
    // be far below the billion rows the statement could give.
    EXPECT_LT(rows, 100000);
  }
  // The connection is usable again afterwards.
  EXPECT_TRUE(db_.NewQuery("SELECT 1 AS one").One().ok());
}

TEST_F(DbTest, SnapshotBoundToAContextStopsWithIt) {
  const char* kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 1000000000) "
      "SELECT x FROM c";
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    // With a context that is already cancelled no snapshot is opened at all.
    auto snap = db_.BeginReadSnapshot(ctx);
    ASSERT_FALSE(snap.ok());
    EXPECT_TRUE(snap.error().Is(ErrCanceled()));
  }
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto snap = db_.BeginReadSnapshot(ctx);
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  EXPECT_TRUE(snap->NewQuery("SELECT 1 AS one").One().ok());
  // No context of its own: the statement takes the snapshot's.
  int rows = 0;
  Error err = snap->NewQuery(kLong).Each([&, c = cancel](const Row&) -> Error {
    // Cancels the context given to BeginReadSnapshot, from within a statement that was never
    // handed one itself.
    if (++rows == 10) c();
    return {};
  });
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.Text();
  EXPECT_LT(rows, 100000);
  EXPECT_FALSE(snap->NewQuery("SELECT 1").One().ok()) << "later statements of the snapshot stop too";
}

// CommitGeneration is a counter that moves when a commit is to be noticed. Each case runs one
// operation and says whether the counter must differ afterwards; WithoutCommitCount gives a handle
// whose writes are left out of it.
TEST_F(DbTest, CommitGenerationCountsCommittedWritesOnly) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT)").Execute().ok());
  struct Case {
    std::string name;
    std::function<void()> run;
    bool counts;
  };
  const Case cases[] = {
      {"root write", [&] { ASSERT_TRUE(db_.NewQuery("INSERT INTO t (id) VALUES ('a')").Execute().ok()); }, true},
      {"committed transaction", [&] {
         ASSERT_FALSE(db_.RunInTransaction([](const Db& tx) {
           auto n = tx.NewQuery("INSERT INTO t (id) VALUES ('b')").Execute();
           return n.ok() ? Error() : n.error();
         }));
       }, true},
      {"rolled back transaction", [&] {
         // The insert does run, but the returned error rolls it back, so the call must report a
         // failure and the counter must stay put.
         ASSERT_TRUE(db_.RunInTransaction([](const Db& tx) {
           (void)tx.NewQuery("INSERT INTO t (id) VALUES ('c')").Execute();
           return Error::New("no");
         }));
       }, false},
      {"read", [&] { ASSERT_TRUE(db_.NewQuery("SELECT count(*) AS n FROM t").One().ok()); }, false},
      {"snapshot read", [&] {
         auto snap = db_.BeginReadSnapshot();
         ASSERT_TRUE(snap.ok());
         ASSERT_TRUE(snap->NewQuery("SELECT count(*) AS n FROM t").One().ok());
       }, false},
      {"root write left out", [&] {
         ASSERT_TRUE(db_.WithoutCommitCount().NewQuery("INSERT INTO t (id) VALUES ('d')").Execute().ok());
       }, false},
      {"transaction left out", [&] {
         ASSERT_FALSE(db_.WithoutCommitCount().RunInTransaction([](const Db& tx) {
           auto n = tx.NewQuery("INSERT INTO t (id) VALUES ('e')").Execute();
           return n.ok() ? Error() : n.error();
         }));
       }, false},
      {"counted transaction joined through a copy that is left out", [&] {
         ASSERT_FALSE(db_.RunInTransaction([](const Db& tx) {
           // Whether a commit counts is settled by the outermost transaction. The inner call joins
           // one that was opened by the counting handle, so leaving out the copy changes nothing.
           return tx.WithoutCommitCount().RunInTransaction([](const Db& inner) {
             auto n = inner.NewQuery("INSERT INTO t (id) VALUES ('f')").Execute();
             return n.ok() ? Error() : n.error();
           });
         }));
       }, true},
      {"transaction left out that makes a collection", [&] {
         // Saving a collection counts even on a handle that is left out, so a change of schema is
         // not hidden from those who watch the generation.
         ASSERT_FALSE(db_.WithoutCommitCount().RunInTransaction([](const Db& tx) {
           Collection c = Collection::NewBase("made_uncounted");
           return SaveCollection(tx, c);
         }));
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = db_.CommitGeneration();
    c.run();
    // Only a difference is checked, so a step may move the counter by more than one.
    EXPECT_EQ(db_.CommitGeneration() != before, c.counts);
  }
}

// A large commit normally copies the write-ahead log into the database file itself; a transaction
// that defers that copy commits just as durably (a copy of the files as they stand after the
// commit, as a crash would leave them, holds every row) and the copy comes with CheckpointWal or
// the next commit, so the log stays bounded either way.
TEST(Instance, DeferredWalCheckpoint) {
  // About 6 MB: past the automatic checkpoint size of the log.
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO t (id, body) SELECT i, randomblob(4000) FROM n";
  // A little less than the data written: 1500 blobs of 4000 bytes are 6,000,000 bytes, against
  // 5,242,880 here. Growth by this much therefore means the rows reached the database file.
  constexpr uintmax_t kLarge = 5u << 20;
  struct Case {
    std::string name;
    bool defer;
    bool checkpoint;  // CheckpointWal after the commit
    bool nextCommit;  // a small ordinary commit after that
    // Whether the database file has already grown when the commit returns.
    bool copiedAtCommit;
  };
  const Case cases[] = {
      {"ordinary commit", false, false, false, true},
      {"deferred, then checkpoint", true, true, false, false},
      {"deferred, then the next commit", true, false, true, false},
      {"deferred, checkpoint, next commit", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    InstanceConfig cfg;
    cfg.dataDir = dir.path() / "data";
    Instance inst(cfg);
    ASSERT_FALSE(inst.Bootstrap());
    const Db db = inst.Root();
    const auto dbFile = cfg.dataDir / kMainDatabaseFile;
    ASSERT_TRUE(db.NewQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)").Execute().ok());
    // Moves the new table out of the log first, so that the size taken next is a settled baseline
    // and later growth comes from the large insert.
    ASSERT_TRUE(db.CheckpointWal().ok());
    const uintmax_t empty = std::filesystem::file_size(dbFile);

    ASSERT_FALSE(db.RunInTransaction([&](const Db& tx) -> Error {
      // The request belongs to the open transaction, so it is made on tx and before the callback
      // returns, since the commit follows the return.
      if (c.defer) KILN_TRY(tx.DeferWalCheckpoint());
      auto n = tx.NewQuery(fill).Execute();
      return n.ok() ? Error() : n.error();
    }));
    // The size of the main file shows the copy from outside: pages that are still only in the log
    // do not make it grow.
    EXPECT_EQ(std::filesystem::file_size(dbFile) >= empty + kLarge, c.copiedAtCommit);

    // The files as a crash right after the commit would leave them replay every row.
    TempDir crashed;
    const auto copyDir = crashed.path() / "data";
    std::filesystem::create_directories(copyDir);
    // The shared-memory index is not copied, because SQLite rebuilds it from the log when it opens
    // the database. The log itself is needed: in the deferred cases the rows are in no other file
    // yet.
    for (const std::string& name : {std::string(kMainDatabaseFile), std::string(kMainDatabaseFile) + "-wal"}) {
      std::filesystem::copy_file(cfg.dataDir / name, copyDir / name);
    }
    {
      InstanceConfig copyCfg;
      copyCfg.dataDir = copyDir;
      // Opened in its own block so that the copy is closed before its directory is removed, and
      // while the original instance is still running.
      Instance copy(copyCfg);
      ASSERT_FALSE(copy.Bootstrap());
      auto rows = copy.Root().NewQuery("SELECT count(*) AS n FROM t").One();
      ASSERT_TRUE(rows.ok()) << rows.error().Text();
      EXPECT_EQ(rows->Get("n").AsInt(), 1500);
    }

    if (c.checkpoint) {
      auto ck = db.CheckpointWal();
      ASSERT_TRUE(ck.ok()) << ck.error().Text();
      // With SQLite's default page of 4096 bytes a 4000-byte blob leaves no room for a second row,
      // so 1500 rows take well over 1000 frames.
      EXPECT_GT(ck->logFrames, 1000);
      // Equal numbers mean that the whole log was copied and no frame was held back.
      EXPECT_EQ(ck->checkpointedFrames, ck->logFrames);
    }
    if (c.nextCommit) {
      // Takes id 0, which the fill does not use and the count below leaves out, so the expected
      // number stays 1500 in every case.
      ASSERT_TRUE(db.NewQuery("INSERT INTO t (id, body) VALUES (0, x'00')").Execute().ok());
    }
    // The ordinary case was already checked right after its commit; the deferred ones must have
    // caught up by now, by either route.
    if (c.checkpoint || c.nextCommit) {
      EXPECT_GE(std::filesystem::file_size(dbFile), empty + kLarge);
    }
    auto rows = db.NewQuery("SELECT count(*) AS n FROM t WHERE id > 0").One();
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->Get("n").AsInt(), 1500);
  }
}

TEST_F(DbTest, DeferredCheckpointAndCheckpointAreRefusedOnTheWrongHandle) {
  // The two calls are accepted on opposite handles: deferring needs an open write transaction,
  // while a checkpoint is run from the root handle outside one. A snapshot takes neither.
  EXPECT_TRUE(db_.DeferWalCheckpoint());
  ASSERT_FALSE(db_.RunInTransaction([](const Db& tx) -> Error {
    EXPECT_FALSE(tx.DeferWalCheckpoint());
    EXPECT_FALSE(tx.CheckpointWal().ok());
    return {};
  }));
  auto snap = db_.BeginReadSnapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->db().DeferWalCheckpoint());
  EXPECT_FALSE(snap->db().CheckpointWal().ok());
}

TEST_F(DbTest, WaitingForTheWriterHonoursContext) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT)").Execute().ok());
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  // This thread takes the writer and parks inside its transaction until release is set, so the
  // writer is certainly busy during the calls below.
  std::thread holder([&] {
    (void)db_.RunInTransaction([&](const Db&) -> Error {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return {};
    });
  });
  {
    std::unique_lock lock(mu);
    // Waits until the holder is inside its transaction; without this the calls below could get the
    // writer first and would not meet a busy one.
    cv.wait(lock, [&] { return holding; });
  }
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // The holder is released only further down, so a wait that ignored the context would never end.
  // The transaction and the single write below are checked separately, as each has to wait for the
  // writer.
  Error err = db_.RunInTransaction(ctx, [](const Db&) -> Error { return {}; });
  EXPECT_TRUE(err.Is(ErrCanceled()));
  auto write = db_.NewQuery("INSERT INTO t (id) VALUES ('x')").WithContext(ctx).Execute();
  EXPECT_TRUE(write.error().Is(ErrCanceled()));
  {
    // The flag is changed under the mutex, so the holder cannot miss the wake-up between testing
    // it and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // After the cancelled attempts the writer must be free again, not left reserved for a caller
  // that gave up.
  EXPECT_TRUE(db_.NewQuery("INSERT INTO t (id) VALUES ('y')").Execute().ok());
}

// Four threads count rows through the root handle while the main thread commits forty transactions
// of ten rows each.
TEST_F(DbTest, ReadersNeverSeeHalfATransaction) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id INTEGER)").Execute().ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0}, failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto n = db_.NewQuery("SELECT count(*) AS n FROM t").One();
        if (!n.ok()) {
          ++failures;
          continue;
        }
        // Committed states hold a multiple of ten rows. A count of 37, for example, would show
        // seven rows of an unfinished fourth transaction.
        if (n->Int("n") % 10 != 0) ++torn;
        ++reads;
      }
    });
  }
  for (int tx = 0; tx < 40; ++tx) {
    Error err = db_.RunInTransaction([&](const Db& t) -> Error {
      for (int i = 0; i < 10; ++i) {
        // Gives distinct ids across the run, from 0 to 399.
        KILN_TRY(t.NewQuery("INSERT INTO t (id) VALUES ({:i})").Bind("i", tx * 10 + i).Execute().error());
      }
      return {};
    });
    ASSERT_FALSE(err) << err.Text();
  }
  // The readers loop until this is set, so it has to come before the joins.
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
  // Reads must not fail merely because a write is in progress, so a busy database counts as a
  // failure here.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db_.NewQuery("SELECT count(*) AS n FROM t").One()->Int("n"), 400);
}

TEST_F(DbTest, StatementHookSeesEveryStatement) {
  std::vector<std::string> seen;
  instance_->SetStatementHook([&](std::string_view sql) { seen.emplace_back(sql); });
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (id TEXT)").Execute().ok());
  ASSERT_TRUE(db_.NewQuery("SELECT id FROM t WHERE id = {:id}").Bind("id", "x").All().ok());
  // An empty function removes the hook, which refers to the local vector and must not outlive it.
  // The SELECT 1 that follows is absent from the list, which shows that the removal took effect.
  instance_->SetStatementHook({});
  ASSERT_TRUE(db_.NewQuery("SELECT 1").All().ok());
  // The hook gets the text as the caller wrote it, with {:id} still in place and without the bound
  // value.
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE TABLE t (id TEXT)", "SELECT id FROM t WHERE id = {:id}"}));
}

// The in-place row view reads every storage class as the copying reads do, blobs as their bytes.
TEST_F(DbTest, EachViewReadsColumnsInPlace) {
  // The column v has no declared type, so SQLite stores each value in the class it was inserted
  // with and does not convert it.
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (k INTEGER PRIMARY KEY, v)").Execute().ok());
  // The length is given because the second byte is zero; without it the string would end after the
  // a. The bytes match x'610062ff' in the insert.
  const std::string blob("a\0b\xff", 4);
  ASSERT_TRUE(db_.NewQuery("INSERT INTO t (k, v) VALUES (1, 42), (2, 2.5), (3, 'text'), (4, NULL), (5, ''), "
                           "(6, x'610062ff'), (7, zeroblob(0)), (8, '12abc')")
                  .Execute()
                  .ok());
  struct Case {
    ColumnView::Kind kind;
    SqlValue copy;
    int64_t asInt;
    std::string asText;
  };
  // Expected reads in the order of k. Numbers are cut, not rounded, so 2.5 reads as 2; text gives
  // its leading digits, so '12abc' reads as 12 and 'text' as 0. Blobs are reported as text, and
  // the zero-length one is an empty text, not NULL.
  const Case want[] = {
      {ColumnView::Kind::kInt, 42, 42, "42"},
      {ColumnView::Kind::kDouble, 2.5, 2, "2.5"},
      {ColumnView::Kind::kText, "text", 0, "text"},
      {ColumnView::Kind::kNull, nullptr, 0, ""},
      {ColumnView::Kind::kText, "", 0, ""},
      {ColumnView::Kind::kText, blob, 0, blob},
      {ColumnView::Kind::kText, "", 0, ""},
      {ColumnView::Kind::kText, "12abc", 12, "12abc"},
  };
  auto copied = db_.NewQuery("SELECT k, v FROM t ORDER BY k").All();
  ASSERT_TRUE(copied.ok()) << copied.error().Text();
  ASSERT_EQ(copied->size(), std::size(want));

  size_t i = 0;
  Error err = db_.NewQuery("SELECT k, v FROM t ORDER BY k").EachView([&](const RowView& row) -> Error {
    SCOPED_TRACE(i);
    EXPECT_EQ(row.size(), 2u);
    EXPECT_EQ(row.Name(0), "k");
    EXPECT_EQ(row.Name(1), "v");
    const ColumnView v = row.At(1);
    EXPECT_EQ(v.kind(), want[i].kind);
    EXPECT_EQ(v.IsNull(), want[i].kind == ColumnView::Kind::kNull);
    EXPECT_EQ(v.Copy(), want[i].copy);
    EXPECT_EQ(v.Copy(), (*copied)[i].At(1));
    EXPECT_EQ(v.AsInt(), want[i].asInt);
    EXPECT_EQ(v.AsText(), want[i].asText);
    // The pointer is set for empty text and empty blobs too, so it tells an empty value from NULL,
    // although AsText gives "" for both.
    EXPECT_EQ(v.TextPtr() != nullptr, want[i].kind == ColumnView::Kind::kText);
    if (v.TextPtr() != nullptr) {
      EXPECT_EQ(*v.TextPtr(), want[i].asText);
    }
    const Row owned = row.Copy(nullptr);
    EXPECT_EQ(owned.At(0), (*copied)[i].At(0));
    EXPECT_EQ(owned.At(1), (*copied)[i].At(1));
    ++i;
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  // Catches a callback that was never run or stopped early, which would otherwise pass without a
  // single comparison.
  EXPECT_EQ(i, std::size(want));
}

// A view lives only as long as its callback; what is copied out of it stays intact after the
// statement has moved on and finished.
TEST_F(DbTest, EachViewCopiesOutliveTheRow) {
  static_assert(!std::is_copy_constructible_v<RowView> && !std::is_move_constructible_v<RowView>,
                "a row view must not escape its callback");
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)").Execute().ok());
  for (int k = 0; k < 50; ++k) {
    ASSERT_TRUE(db_.NewQuery("INSERT INTO t (k, v) VALUES ({:k}, {:v})")
                    .Bind("k", k)
                    .Bind("v", std::string(100 + k, static_cast<char>('a' + k % 26)))
                    .Execute()
                    .ok());
  }
  std::vector<SqlValue> kept;
  Error err = db_.NewQuery("SELECT v FROM t ORDER BY k").EachView([&](const RowView& row) -> Error {
    // Copy takes ownership of the bytes; keeping the column view itself would leave it pointing at
    // a row that is gone after the callback.
    kept.push_back(row.At(0).Copy());
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(kept.size(), 50u);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(kept[k], SqlValue(std::string(100 + k, static_cast<char>('a' + k % 26))));
}

TEST_F(DbTest, EachViewStopsOnErrorAndCancellation) {
  ASSERT_TRUE(db_.NewQuery("CREATE TABLE t (k INTEGER PRIMARY KEY)").Execute().ok());
  ASSERT_TRUE(db_.NewQuery("INSERT INTO t (k) VALUES (1), (2), (3)").Execute().ok());
  int seen = 0;
  Error err = db_.NewQuery("SELECT k FROM t ORDER BY k").EachView([&](const RowView& row) -> Error {
    ++seen;
    // An error from the callback ends the iteration and reaches the caller as it is, so the third
    // row is not visited.
    if (row.At(0).AsInt() == 2) return Error::New("stop here");
    return {};
  });
  EXPECT_EQ(err.Text(), "stop here");
  EXPECT_EQ(seen, 2);

  const char* kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 1000000000) "
      "SELECT x FROM c";
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    int rows = 0;
    err = db_.NewQuery(kLong).WithContext(ctx).EachView([&](const RowView&) -> Error {
      ++rows;
      return {};
    });
    EXPECT_TRUE(err.Is(ErrCanceled()));
    // With a context cancelled beforehand the callback must not run even once.
    EXPECT_EQ(rows, 0);
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    int rows = 0;
    err = db_.NewQuery(kLong).WithContext(ctx).EachView([&](const RowView&) -> Error {
      if (++rows == 10) cancel();
      return {};
    });
    EXPECT_TRUE(err.Is(ErrCanceled()));
    EXPECT_LT(rows, 100000);
  }
  // The connection and the cached statement are usable again afterwards.
  int rows = 0;
  // The same text as the query that was stopped at its second row. It has to start again from the
  // first row, so a statement left halfway must have been reset.
  err = db_.NewQuery("SELECT k FROM t ORDER BY k").EachView([&](const RowView&) -> Error {
    ++rows;
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(rows, 3);
}

TEST(Instance, LockAndSessionRuntimeLayout) {
  testing::TempDir dir;
  InstanceConfig cfg;
  cfg.dataDir = dir.path() / "kl_data";
  Instance a(cfg);
  ASSERT_FALSE(a.Bootstrap());
  EXPECT_TRUE(std::filesystem::exists(cfg.dataDir / "data.db"));
  EXPECT_TRUE(std::filesystem::is_directory(cfg.dataDir / "storage"));

  // A second instance on the same directory, while the first one still holds it.
  Instance b(cfg);
  Error err = b.Bootstrap();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kConflict));
  // The operator learns which directory is held.
  EXPECT_NE(err.Text().find(cfg.dataDir.string()), std::string::npos) << err.Text();

  InstanceConfig sessionCfg = SessionRuntimeConfig(cfg);
  EXPECT_EQ(sessionCfg.dataDir, cfg.dataDir / "session-runtime");
  // The session runtime lives in a subdirectory with its own database, so it can be bootstrapped
  // while the first instance keeps its directory.
  Instance session(sessionCfg);
  ASSERT_FALSE(session.Bootstrap());
  EXPECT_TRUE(std::filesystem::exists(cfg.dataDir / "session-runtime" / "data.db"));

  // Reads through a handle of a released instance fail instead of touching closed connections.
  Db root = a.Root();
  // Gives up the connections and the hold on the directory, while the root handle made just before
  // stays behind.
  ASSERT_FALSE(a.ResetBootstrapState());
  EXPECT_FALSE(root.NewQuery("SELECT 1").One().ok());
  // The instance that was refused earlier can be bootstrapped now, so a failed attempt does not
  // spoil it for a later one.
  EXPECT_FALSE(b.Bootstrap());
}

#ifndef _WIN32
// The mirror holds users' phone numbers and roles: nothing in the data directory is readable by
// other accounts, whatever the umask, and also when the directory and files existed before.
TEST(Instance, DataDirectoryAndFilesArePrivate) {
  struct Case {
    std::string name;
    bool existing;  // the directory and database were left open to others by an earlier run
  };
  const Case cases[] = {{"fresh", false}, {"existing", true}};
  // This common mask would let others read: new files usually end up as 0644 and directories as
  // 0755. The private modes below must therefore be set by the code itself. The mask belongs to
  // the whole process, so the old one is put back at the end.
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InstanceConfig cfg;
    // In the fresh case the parent does not exist either, so Bootstrap has to create the whole
    // path.
    cfg.dataDir = dir.path() / "outer" / "data";
    if (c.existing) {
      std::filesystem::create_directories(cfg.dataDir / "storage");
      std::filesystem::permissions(cfg.dataDir, std::filesystem::perms(0755));
      std::filesystem::permissions(cfg.dataDir / "storage", std::filesystem::perms(0755));
      // Leaves an empty file, which SQLite accepts as a new database, so the existing case can
      // give it open permissions before Bootstrap runs.
      std::ofstream(cfg.dataDir / "data.db").flush();
      std::filesystem::permissions(cfg.dataDir / "data.db", std::filesystem::perms(0644));
    }
    Instance inst(cfg);
    ASSERT_FALSE(inst.Bootstrap());
    // A write makes sure that the log and its shared-memory file exist before their modes are
    // read.
    ASSERT_TRUE(inst.Root().NewQuery("CREATE TABLE t (a)").Execute().ok());
    Filesystem fs(inst.Root().StorageRoot());
    // The key has two directory levels, so directories created during an upload are checked along
    // with the file.
    ASSERT_FALSE(fs.Upload("x", "pbc_rooms/r1/photo.png"));

    auto mode = [](const std::filesystem::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      // Drops the file type and keeps the permission bits together with setuid, setgid and sticky,
      // so a stray special bit would fail the comparison too.
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(cfg.dataDir), 0700u);
    EXPECT_EQ(mode(cfg.dataDir / "storage"), 0700u);
    EXPECT_EQ(mode(cfg.dataDir / "storage" / "pbc_rooms"), 0700u);
    EXPECT_EQ(mode(cfg.dataDir / "storage" / "pbc_rooms" / "r1"), 0700u);
    EXPECT_EQ(mode(cfg.dataDir / "storage" / "pbc_rooms" / "r1" / "photo.png"), 0600u);
    EXPECT_EQ(mode(cfg.dataDir / "data.db"), 0600u);
    EXPECT_EQ(mode(cfg.dataDir / "data.db-wal"), 0600u);
    EXPECT_EQ(mode(cfg.dataDir / "data.db-shm"), 0600u);
  }
  ::umask(oldMask);
}
#endif

}  // namespace
}  // namespace kiln::db
