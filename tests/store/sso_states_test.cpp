/*
 * Tests short-lived SSO states, which are handled through one call that takes an operation name
 * and a state: put, get, consume or delete. A put names the version it expects to replace, 0 for a
 * new state, and the result carries the next one, so a stale writer gets a conflict. The row holds
 * the state sealed, beside plain copies of its version and expiry that must agree with the seal
 * when read. The tests move a manual clock to reach expiry and edit rows with SQL to break that
 * agreement.
 */
#include "store/sso_states.h"

#include <gtest/gtest.h>

#include <string>

#include "kiln/db/query.h"
#include "store/sessions.h"
#include "store/store_test_util.h"

namespace slot::store {
namespace {

using testing::StoreTest;

constexpr int64_t kNow = 1767225600;
// 64 hex digits, half lower-case and half upper-case, so the accepted cases also show that both
// are allowed.
const std::string kKey = std::string(32, 'a') + std::string(32, 'F');

class SSOTest : public StoreTest {
 protected:
  // The version is the one expected in the table, not the one to be written. The default payload
  // contains spaces so that the compact stored form can be told from the input.
  SSOState State(int64_t version, int64_t expiresIn = 60, std::string payload = R"({"a": [1, 2]})") {
    SSOState s;
    s.kind = "code";
    s.key = kKey;
    s.payload = kiln::json::RawJson(std::move(payload));
    s.expires_at = kNow + expiresIn;
    s.version = version;
    return s;
  }
  // Each call makes a new Sessions object, so between operations state is carried by the database
  // and the clock alone.
  kiln::Result<SSOState> Op(std::string_view op, const SSOState& s) { return sessions().SSOStateOperation(op, s); }
  Sessions sessions() { return Sessions(*store_, clock_); }

  kiln::ManualClock clock_{kiln::Time::FromUnix(kNow)};
};

TEST_F(SSOTest, InputChecksComeFirst) {
  struct Case {
    std::string name;
    std::string op, kind, key;
    std::string want;
  };
  // The checks run in a fixed order: kind and key length, then hex digits, then the operation
  // name. "not hex" keeps 64 characters by swapping one for "g", and the last case is wrong in
  // both kind and operation but reports the key.
  const Case cases[] = {
      {"unknown kind", "get", "session", kKey, "invalid state key"},
      {"63 characters", "get", "code", kKey.substr(1), "invalid state key"},
      {"65 characters", "get", "code", kKey + "a", "invalid state key"},
      {"not hex", "get", "code", kKey.substr(1) + "g", "invalid state hash"},
      {"unknown operation", "list", "code", kKey, "invalid state operation"},
      {"kind before operation", "list", "nope", kKey, "invalid state key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSOState s = State(0);
    s.kind = c.kind;
    s.key = c.key;
    EXPECT_EQ(Op(c.op, s).error().Text(), c.want);
  }
  EXPECT_EQ(Count("slot_sso_states"), 0);
}

TEST_F(SSOTest, VersionsAndLifecycle) {
  auto put = Op("put", State(0));
  ASSERT_TRUE(put.ok()) << put.error().Text();
  EXPECT_EQ(put->version, 1);
  EXPECT_EQ(put->payload.text, R"({"a":[1,2]})") << "stored compact";
  // The stored version is now 1, so a put that expects 0 is a conflict and not an overwrite.
  EXPECT_TRUE(Op("put", State(0)).error().Is(ErrSSOStateConflict()));
  auto second = Op("put", State(1, 120, R"("x")"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->version, 2);

  // The row holds the state sealed; the plain columns duplicate its metadata.
  auto row = db_.NewQuery("SELECT ciphertext, version, expires_at FROM slot_sso_states").One();
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("ciphertext").find("\"x\""), std::string::npos);
  EXPECT_EQ(row->Int("version"), 2);

  // The request says version 0 while the row is at 2: get does not compare versions.
  auto got = Op("get", State(0));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->payload.text, R"("x")");
  EXPECT_EQ(got->version, 2);
  EXPECT_EQ(got->expires_at, kNow + 120);
  EXPECT_EQ(got->kind, "code");
  EXPECT_TRUE(Op("get", State(0)).ok()) << "get keeps the state";

  ASSERT_TRUE(Op("consume", State(0)).ok());
  EXPECT_TRUE(Op("consume", State(0)).error().Is(db::ErrNoRows())) << "a consumed state cannot be replayed";
  EXPECT_EQ(Count("slot_sso_states"), 0);
}

TEST_F(SSOTest, ValueAndExpiryBoundaries) {
  struct Case {
    std::string name;
    int64_t expiresIn;
    std::string payload;
    bool ok;
  };
  // Expiry must lie after now and at most 8 days ahead: 8 * 86400 = 691200 seconds passes, one
  // more fails. The payload limit counts the JSON text with its quotes: 262142 + 2 = 262144 bytes
  // passes, 262145 fails.
  const Case cases[] = {
      {"expiry now", 0, "{}", false},
      {"expiry past", -5, "{}", false},
      {"8 days ahead", 691200, "{}", true},
      {"8 days and a second", 691201, "{}", false},
      {"not JSON", 60, "{", false},
      {"absent payload", 60, "", false},
      {"payload at the limit", 60, "\"" + std::string(262142, 'p') + "\"", true},
      {"payload over the limit", 60, "\"" + std::string(262143, 'p') + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an accepted case left behind; otherwise the next put with version 0 would meet a
    // row at version 1. Deleting a missing state is no error, so the first round passes too.
    ASSERT_FALSE(Op("delete", State(0)).error());
    auto got = Op("put", State(0, c.expiresIn, c.payload));
    EXPECT_EQ(got.ok(), c.ok) << got.error().Text();
    if (!c.ok) {
      EXPECT_EQ(got.error().Text(), "invalid state value");
    }
  }
}

TEST_F(SSOTest, ExpiryReadsAsAbsentAndDeleteStillRemoves) {
  ASSERT_TRUE(Op("put", State(0, 10)).ok());
  // Unlike a login session, a state is already gone in its expiry second: readable at kNow + 9,
  // absent at kNow + 10.
  clock_.Set(kiln::Time::FromUnix(kNow + 9));
  EXPECT_TRUE(Op("get", State(0)).ok());
  clock_.Set(kiln::Time::FromUnix(kNow + 10));
  EXPECT_TRUE(Op("get", State(0)).error().Is(db::ErrNoRows()));
  EXPECT_EQ(Count("slot_sso_states"), 1) << "get does not delete";
  auto del = Op("delete", State(0));
  ASSERT_TRUE(del.ok());
  // Delete hands back an empty state, not the one it removed.
  EXPECT_TRUE(del->kind.empty());
  EXPECT_EQ(del->version, 0);
  EXPECT_EQ(Count("slot_sso_states"), 0);
  EXPECT_TRUE(Op("delete", State(0)).ok()) << "a missing state is success";
}

TEST_F(SSOTest, FailedPutRollsBackItsPurge) {
  SSOState other = State(0, 5);
  other.key = std::string(64, 'b');
  ASSERT_TRUE(Op("put", other).ok());
  ASSERT_TRUE(Op("put", State(0, 60)).ok());
  clock_.Set(kiln::Time::FromUnix(kNow + 30));  // `other` has expired
  // The unexpired state is at version 1, so expecting 0 fails. The purge of `other` belongs to the
  // same put and is undone with it.
  EXPECT_TRUE(Op("put", State(0, 60)).error().Is(ErrSSOStateConflict()));
  EXPECT_EQ(Count("slot_sso_states"), 2) << "the expired row is still there";
  // The version is right this time, but 5000000 seconds is far over the 691200 limit.
  EXPECT_EQ(Op("put", State(1, 5000000)).error().Text(), "invalid state value");
  EXPECT_EQ(Count("slot_sso_states"), 2);
  ASSERT_TRUE(Op("put", State(1, 60)).ok());
  EXPECT_EQ(Count("slot_sso_states"), 1) << "a successful put purges";
}

TEST_F(SSOTest, TamperedRowsAreRefused) {
  ASSERT_TRUE(Op("put", State(0)).ok());
  // Changes only the plain column; the sealed state still says version 1, and the difference makes
  // the read fail.
  ASSERT_TRUE(db_.NewQuery("UPDATE slot_sso_states SET version = 5").Execute().ok());
  EXPECT_EQ(Op("get", State(0)).error().Text(), "SSO state metadata authentication failed");
  // The version is put back to 1, so the expiry alone is wrong in this second check.
  ASSERT_TRUE(db_.NewQuery("UPDATE slot_sso_states SET version = 1, expires_at = expires_at + 1").Execute().ok());
  EXPECT_EQ(Op("get", State(0)).error().Text(), "SSO state metadata authentication failed");

  // A state sealed under another key.
  auto other = Store::New(db_, std::string(32, 'z'));
  ASSERT_TRUE(other.ok());
  // Restores the expiry, so the row is whole again and the other key is the only cause left.
  ASSERT_TRUE(db_.NewQuery("UPDATE slot_sso_states SET expires_at = expires_at - 1").Execute().ok());
  auto got = Sessions(*other, clock_).SSOStateOperation("get", State(0));
  EXPECT_EQ(got.error().Text(), "read SSO state: message authentication failed");
  // The added "read SSO state: " prefix does not hide the cipher's error from Is.
  EXPECT_TRUE(got.error().Is(kiln::ErrMessageAuthentication()));
}

}  // namespace
}  // namespace slot::store
