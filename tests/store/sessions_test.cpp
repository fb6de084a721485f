/*
 * Tests how upstream tokens are sealed and how login and remember-me sessions are stored, read,
 * replaced and expired. The cipher test calls the seal and open functions directly; the others go
 * through Sessions, with a hand-set clock deciding what has expired. The fixture attaches a
 * session runtime to the store, so its rows live there and the main tables stay empty. The two
 * kinds of session end differently: an expired login session stays until a later put purges it,
 * while an expired remember-me session is deleted by the read that finds it.
 */
#include "store/sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kiln/core/base64.h"
#include "kiln/core/crypto.h"
#include "kiln/db/query.h"
#include "store/session_runtime.h"
#include "store/store_test_util.h"

namespace slot::store {
namespace {

using testing::kTestKey;
using testing::StoreTest;

constexpr int64_t kNow = 1767225600;

TEST(SessionCipher, SealAndOpen) {
  // The 15-byte text matters to the padded case below: 12 bytes of nonce, 15 of ciphertext and 16
  // of tag make 43, not a multiple of 3, so standard base64 ends in "=". A 14-byte text would give
  // 42 bytes and no padding to refuse.
  auto a = encryptSession(kTestKey, "upstream-token1");
  auto b = encryptSession(kTestKey, "upstream-token1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b) << "every seal draws a fresh nonce";
  EXPECT_EQ(a->find('='), std::string::npos);
  EXPECT_EQ(*decryptSession(kTestKey, *a), "upstream-token1");

  const std::string raw = *kiln::Base64RawStdDecode(*a);
  std::string flipped = raw;
  // Bytes 0 to 11 are the nonce, so index 14 is the third ciphertext byte; one changed bit must be
  // enough to fail authentication.
  flipped[14] ^= 1;
  struct Case {
    std::string name;
    std::string sealed;
    std::string key;
    std::string wantErr;
  };
  // Two kinds of refusal are kept apart. Text that is not unpadded standard base64, or that
  // decodes to 12 bytes or fewer, is an invalid ciphertext; from 13 bytes on it reaches the cipher
  // and fails authentication. 27 bytes is one short of a nonce plus a tag. The URL-alphabet text
  // has 28 characters, a valid length that decodes to 21 bytes, so only "-" and "_" can cause its
  // refusal.
  const Case cases[] = {
      {"other key", *a, std::string(32, 'o'), "message authentication failed"},
      {"flipped ciphertext byte", kiln::Base64RawStdEncode(flipped), kTestKey, "message authentication failed"},
      {"padded", kiln::Base64StdEncode(raw), kTestKey, "invalid session ciphertext"},
      {"URL alphabet", "ab-_cdefghijklmnopqrstuvwxyz", kTestKey, "invalid session ciphertext"},
      {"exactly 12 bytes", kiln::Base64RawStdEncode(raw.substr(0, 12)), kTestKey, "invalid session ciphertext"},
      {"13 bytes: no room for a tag", kiln::Base64RawStdEncode(raw.substr(0, 13)), kTestKey, "message authentication failed"},
      {"27 bytes", kiln::Base64RawStdEncode(raw.substr(0, 27)), kTestKey, "message authentication failed"},
      {"empty", "", kTestKey, "invalid session ciphertext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decryptSession(c.key, c.sealed);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.wantErr);
    if (c.wantErr == "message authentication failed") {
      // Callers can test for the error's identity and need not compare its text.
      EXPECT_TRUE(got.error().Is(kiln::ErrMessageAuthentication()));
    }
  }
}

class SessionsTest : public StoreTest {
 protected:
  // The base set-up must come first, as it provides instance_ and store_. The new Store is built
  // from the old one before it replaces it, and Sessions comes last because it is given the final
  // store.
  void SetUp() override {
    StoreTest::SetUp();
    auto rt = OpenSessionRuntime(*instance_);
    ASSERT_TRUE(rt.ok()) << rt.error().Text();
    runtime_ = std::move(*rt);
    store_ = std::make_unique<Store>(store_->WithRuntime(runtime_->Root()));
    sessions_ = std::make_unique<Sessions>(*store_, clock_);
  }
  // Runs in the reverse order of SetUp: the sessions and the store that use the runtime database
  // go before the runtime, and the runtime goes before the main instance.
  void TearDown() override {
    sessions_.reset();
    store_.reset();
    runtime_.reset();
    StoreTest::TearDown();
  }
  // Counts rows in the session instance, where Count looks in the main database. A failed query
  // gives -1, so it can't pass for an empty table.
  int64_t RuntimeCount(std::string_view table) {
    auto row = runtime_->Root().NewQuery("SELECT COUNT(*) AS n FROM " + db::QuoteIdentUnchecked(table)).One();
    return row.ok() ? row->Int("n") : -1;
  }

  kiln::ManualClock clock_{kiln::Time::FromUnix(kNow)};
  std::unique_ptr<db::Instance> runtime_;
  std::unique_ptr<Sessions> sessions_;
};

TEST_F(SessionsTest, LoginSessionLifetime) {
  ASSERT_FALSE(sessions_->PutSession("jti-1", "u1", "up-token", kNow + 10));
  EXPECT_EQ(RuntimeCount("slot_sessions"), 1);
  EXPECT_EQ(Count("slot_sessions"), 0) << "the main database's copy is no longer written";

  // The token is stored sealed, never in the clear.
  auto stored = runtime_->Root().NewQuery("SELECT slot_sessions_upstream_token AS t FROM slot_sessions").One();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Text("t").find("up-token"), std::string::npos);
  EXPECT_EQ(*decryptSession(kTestKey, stored->Text("t")), "up-token");

  struct Case {
    int64_t at;
    std::string wantErr;  // empty: valid
  };
  // A login session is valid through its expiry second: with expiry at kNow + 10 it still reads at
  // kNow + 10 and is refused at kNow + 11.
  const Case cases[] = {{kNow, ""}, {kNow + 10, ""}, {kNow + 11, "会话已过期"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    clock_.Set(kiln::Time::FromUnix(c.at));
    auto s = sessions_->Session("jti-1");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ(s->JTI, "jti-1");
      EXPECT_EQ(s->UserID, "u1");
      EXPECT_EQ(s->UpstreamToken, "up-token");
      EXPECT_EQ(s->ExpiresAt, kNow + 10);
    } else {
      EXPECT_EQ(s.error().Text(), c.wantErr);
    }
  }
  EXPECT_EQ(RuntimeCount("slot_sessions"), 1) << "an expired session stays until the next put";
  // An unknown jti gives no-rows, while an expired one has its own error, so a caller can tell
  // them apart.
  EXPECT_TRUE(sessions_->Session("nope").error().Is(db::ErrNoRows()));

  // The next put purges it.
  ASSERT_FALSE(sessions_->PutSession("jti-2", "u2", "t2", kNow + 100));
  // The clock still stands at kNow + 11, so jti-1 goes as jti-2 comes in and the count stays at 1.
  EXPECT_EQ(RuntimeCount("slot_sessions"), 1);
  EXPECT_TRUE(sessions_->Session("jti-1").error().Is(db::ErrNoRows()));
}

TEST_F(SessionsTest, PutSessionReplacesInPlaceAndValidates) {
  ASSERT_FALSE(sessions_->PutSession("jti-1", "u1", "t1", kNow + 10));
  ASSERT_FALSE(sessions_->PutSession("jti-1", "u2", "t2", kNow + 20));
  // The jti is the key: the second put overwrites user, token and expiry in the same row.
  EXPECT_EQ(RuntimeCount("slot_sessions"), 1);
  auto s = sessions_->Session("jti-1");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->UserID, "u2");
  EXPECT_EQ(s->UpstreamToken, "t2");
  EXPECT_EQ(s->ExpiresAt, kNow + 20);

  // Put returns an error value that is true on failure, so EXPECT_TRUE here means the put was
  // refused.
  EXPECT_TRUE(sessions_->PutSession(std::string(65, 'j'), "u1", "t", kNow + 10)) << "jti over 64 characters";
  EXPECT_TRUE(sessions_->PutSession("jti-3", "", "t", kNow + 10)) << "user id required";
  EXPECT_EQ(RuntimeCount("slot_sessions"), 1);
}

TEST_F(SessionsTest, SealedUnderAnotherKeyIsUnreadable) {
  ASSERT_FALSE(sessions_->PutSession("jti-1", "u1", "t1", kNow + 10));
  ASSERT_FALSE(sessions_->PutRememberSession("", std::string(64, 'a'), "u1", "APP", "t1", kNow + 10));
  auto other = Store::New(db_, std::string(32, 'z'));
  ASSERT_TRUE(other.ok());
  // Same rows, same clock, different key: the key is the only thing that can make these reads
  // fail.
  Sessions stranger(other->WithRuntime(runtime_->Root()), clock_);
  EXPECT_EQ(stranger.Session("jti-1").error().Text(), "会话密文无法解密");
  EXPECT_EQ(stranger.RememberSession(std::string(64, 'a')).error().Text(), "持久登录会话密文无法解密");
  EXPECT_EQ(RuntimeCount("slot_remember_sessions"), 1) << "an unreadable remember-me session stays";
}

TEST_F(SessionsTest, RememberSessionsRotateAndExpire) {
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  ASSERT_FALSE(sessions_->PutRememberSession("", h1, "u1", "APP", "t1", kNow + 100));
  // A bystander row that the rotation from h1 to h2 must leave alone; its expiry is tested further
  // down.
  ASSERT_FALSE(sessions_->PutRememberSession("", h3, "u3", "APP", "t3", kNow + 100));
  // Rotation rewrites the same row under the new hash.
  ASSERT_FALSE(sessions_->PutRememberSession(h1, h2, "u1", "APP2", "t2", kNow + 200));
  // Two rows, not three, because the rotation reused h1's row. The old hash stops working at once.
  EXPECT_EQ(RuntimeCount("slot_remember_sessions"), 2);
  EXPECT_TRUE(sessions_->RememberSession(h1).error().Is(db::ErrNoRows()));
  auto r = sessions_->RememberSession(h2);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Hash, h2);
  EXPECT_EQ(r->UserID, "u1");
  EXPECT_EQ(r->AppCode, "APP2");
  EXPECT_EQ(r->UpstreamToken, "t2");
  EXPECT_EQ(r->ExpiresAt, kNow + 200);

  // An unknown previous hash makes a new row and leaves the others alone.
  ASSERT_FALSE(sessions_->PutRememberSession(std::string(64, '9'), std::string(64, '4'), "u4", "APP", "t4", kNow + 100));
  EXPECT_EQ(RuntimeCount("slot_remember_sessions"), 3);

  // Valid through its expiry second; read after it, the row is deleted.
  clock_.Set(kiln::Time::FromUnix(kNow + 100));
  EXPECT_TRUE(sessions_->RememberSession(h3).ok());
  clock_.Set(kiln::Time::FromUnix(kNow + 101));
  // The order of these two reads matters. The first reports the expiry and deletes the row, so the
  // same call then finds nothing.
  EXPECT_EQ(sessions_->RememberSession(h3).error().Text(), "持久登录会话已过期");
  EXPECT_TRUE(sessions_->RememberSession(h3).error().Is(db::ErrNoRows()));

  // h2 runs until kNow + 200, so this removes a session that is still valid.
  EXPECT_FALSE(sessions_->DeleteRememberSession(h2));
  EXPECT_TRUE(sessions_->RememberSession(h2).error().Is(db::ErrNoRows()));
  EXPECT_FALSE(sessions_->DeleteRememberSession(h2)) << "an unknown hash is success";
}

TEST_F(SessionsTest, ResetAllEndsLoginSessionsOnly) {
  ASSERT_FALSE(sessions_->PutSession("jti-1", "u1", "t1", kNow + 10));
  ASSERT_FALSE(sessions_->PutRememberSession("", std::string(64, 'a'), "u1", "APP", "t1", kNow + 10));
  // store_ has the runtime attached, so the reset reaches login sessions held in the session
  // instance.
  ASSERT_FALSE(store_->ResetAll());
  EXPECT_TRUE(sessions_->Session("jti-1").error().Is(db::ErrNoRows()));
  EXPECT_TRUE(sessions_->RememberSession(std::string(64, 'a')).ok());
}

TEST_F(StoreTest, WithoutARuntimeSessionsUseTheMainDatabase) {
  kiln::ManualClock clock(kiln::Time::FromUnix(kNow));
  // StoreTest leaves store_ without a runtime, unlike SessionsTest, so Count on the main database
  // sees the row.
  Sessions s(*store_, clock);
  ASSERT_FALSE(s.PutSession("jti-1", "u1", "t1", kNow + 10));
  EXPECT_EQ(Count("slot_sessions"), 1);
  EXPECT_TRUE(s.Session("jti-1").ok());
}

}  // namespace
}  // namespace slot::store
