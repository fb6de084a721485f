/*
 * Checks that the session tables are copied once from the main database into a separate session
 * instance kept in its own directory. The tests fill the main tables, call OpenSessionRuntime, and
 * compare raw row dumps and collection definitions on both sides. A row in slot_runtime_migration
 * marks a finished copy, and its presence or absence decides whether the next start copies. Tests
 * that open the same directory twice release the first instance before they open the second.
 */
#include "store/session_runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "kiln/db/collections.h"
#include "kiln/db/query.h"
#include "store/sessions.h"
#include "store/store_test_util.h"

namespace slot::store {
namespace {

using testing::StoreTest;

constexpr int64_t kNow = 1767225600;

// Rows are ordered by id and printed with column names, so equal strings mean equal contents, ids
// and sealed texts included. A failed query gives text starting with "error: ", which keeps a
// missing table apart from an empty one, whose dump is "".
std::string Dump(const db::Db& d, std::string_view table) {
  auto rows = d.NewQuery("SELECT * FROM " + db::QuoteIdentUnchecked(table) + " ORDER BY id").All();
  if (!rows.ok()) return "error: " + rows.error().Text();
  std::string out;
  for (const auto& r : *rows) {
    for (size_t i = 0; i < r.size(); ++i) out += r.Name(i) + "=" + r.At(i).AsText() + ";";
    out += "\n";
  }
  return out;
}

class SessionRuntimeTest : public StoreTest {
 protected:
  // Rows in the main database's session tables, as an older slot wrote them.
  void FillMain() {
    // This store has no runtime attached, so the puts land in the main database's tables.
    Sessions main(*store_, clock_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(main.PutSession("jti-" + std::to_string(i), "u1", "token-" + std::to_string(i), kNow + 100));
    }
    // The empty first argument means that no earlier hash is being replaced, so a new row is made.
    ASSERT_FALSE(main.PutRememberSession("", std::string(64, 'a'), "u1", "APP", "remember-token", kNow + 100));
    SSOState s;
    s.kind = "site";
    s.key = std::string(64, 'c');
    s.payload = kiln::json::RawJson("{\"x\":1}");
    s.expires_at = kNow + 100;
    ASSERT_TRUE(main.SSOStateOperation("put", s).ok());
  }
  // Derives the session instance's configuration from the main data directory, so a test can open
  // the directory that OpenSessionRuntime uses without starting a copy.
  db::InstanceConfig RuntimeConfig() {
    db::InstanceConfig main;
    main.dataDir = instance_->DataDir();
    return db::SessionRuntimeConfig(main);
  }

  kiln::ManualClock clock_{kiln::Time::FromUnix(kNow)};
};

TEST_F(SessionRuntimeTest, CopiesOnceExactlyAsStored) {
  FillMain();
  auto rt = OpenSessionRuntime(*instance_);
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  const db::Db s = (*rt)->Root();
  EXPECT_EQ((*rt)->DataDir(), instance_->DataDir() / "session-runtime");
  for (std::string_view t : {"slot_sessions", "slot_remember_sessions", "slot_sso_states"}) {
    SCOPED_TRACE(t);
    // Sealing draws a fresh nonce each time, so the dumps match only if the sealed texts were
    // carried over as they are, not opened and sealed again.
    EXPECT_EQ(Dump(s, t), Dump(db_, t));
    auto mainC = db::FindCollectionByNameOrId(db_, t);
    auto copyC = db::FindCollectionByNameOrId(s, t);
    ASSERT_TRUE(mainC.ok() && copyC.ok());
    EXPECT_EQ((*copyC)->id, (*mainC)->id);
    EXPECT_EQ((*copyC)->indexes, (*mainC)->indexes);
    EXPECT_EQ((*copyC)->fields.size(), (*mainC)->fields.size());
  }
  EXPECT_EQ(Dump(s, "slot_runtime_migration"), "id=sessions-v1;\n");

  // The copied sealed texts open with the same key.
  Sessions copied(store_->WithRuntime(s), clock_);
  auto got = copied.Session("jti-1");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->UpstreamToken, "token-1");
  EXPECT_EQ(copied.RememberSession(std::string(64, 'a'))->UpstreamToken, "remember-token");

  // A second start copies nothing, even after the main tables changed.
  const std::string before = Dump(s, "slot_sessions");
  // The dump had to be taken first, because s reads through the instance released here.
  rt->reset();
  // This session goes to the main table only; a repeated copy that brought it over would change
  // the dump.
  ASSERT_FALSE(Sessions(*store_, clock_).PutSession("jti-new", "u9", "t", kNow + 100));
  auto again = OpenSessionRuntime(*instance_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(Dump((*again)->Root(), "slot_sessions"), before);
}

TEST_F(SessionRuntimeTest, EmptyMainCopiesTheTablesAndSetsTheMarker) {
  auto rt = OpenSessionRuntime(*instance_);
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  // An empty dump, not an "error: " text, shows that the table exists without rows.
  EXPECT_EQ(Dump((*rt)->Root(), "slot_sessions"), "");
  EXPECT_EQ(Dump((*rt)->Root(), "slot_runtime_migration"), "id=sessions-v1;\n");
}

TEST_F(SessionRuntimeTest, IdentityMismatchStopsTheStart) {
  {
    // The inner scope closes this instance before OpenSessionRuntime needs the same directory. It
    // leaves a table with the right name but another collection id.
    db::Instance pre(RuntimeConfig());
    ASSERT_FALSE(pre.Bootstrap());
    db::Collection c = db::Collection::NewBase("slot_sessions");
    c.id = "pbc_other00000001";
    ASSERT_FALSE(db::SaveCollection(pre.Root(), c));
  }
  auto rt = OpenSessionRuntime(*instance_);
  ASSERT_FALSE(rt.ok());
  EXPECT_EQ(rt.error().Text(), "session collection identity mismatch: slot_sessions");
  // The failed open released the session instance: it can be opened again at once.
  db::Instance after(RuntimeConfig());
  EXPECT_FALSE(after.Bootstrap());
}

TEST_F(SessionRuntimeTest, AFailedCopyLeavesNothingAndTheNextStartRetries) {
  FillMain();
  auto sso = db::FindCollectionByNameOrId(db_, "slot_sso_states");
  ASSERT_TRUE(sso.ok());
  // Copied by value, so that the definition, id included, outlives the deletion and can be saved
  // again below.
  const db::Collection saved = **sso;
  ASSERT_FALSE(db::DeleteCollection(db_, saved));  // the third table is missing: the copy fails late

  auto rt = OpenSessionRuntime(*instance_);
  ASSERT_FALSE(rt.ok());
  {
    db::Instance look(RuntimeConfig());
    ASSERT_FALSE(look.Bootstrap());
    // Both tables come before the missing one, so their absence shows that the failed copy also
    // takes back tables it had already made.
    EXPECT_TRUE(db::FindCollectionByNameOrId(look.Root(), "slot_sessions").error().Is(db::ErrNoRows()));
    EXPECT_TRUE(db::FindCollectionByNameOrId(look.Root(), "slot_remember_sessions").error().Is(db::ErrNoRows()));
    // The marker table can be queried but holds no row, which is what lets the next start try
    // again.
    EXPECT_EQ(Dump(look.Root(), "slot_runtime_migration"), "");
    EXPECT_NE(Dump(look.Root(), "slot_sessions").rfind("error", 0), std::string::npos) << "no table";
  }

  db::Collection restored = saved;
  ASSERT_FALSE(db::SaveCollection(db_, restored));
  auto retry = OpenSessionRuntime(*instance_);
  ASSERT_TRUE(retry.ok()) << retry.error().Text();
  EXPECT_EQ(Dump((*retry)->Root(), "slot_sessions"), Dump(db_, "slot_sessions"));
  EXPECT_EQ(Dump((*retry)->Root(), "slot_runtime_migration"), "id=sessions-v1;\n");
}

}  // namespace
}  // namespace slot::store
