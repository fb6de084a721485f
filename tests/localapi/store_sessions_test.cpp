/*
 * Drives the login, refresh, logout and SSO state handlers over HTTP-style calls while their
 * sessions live in a real database. RealSessions builds the database and the session store, a Rig
 * is given that store, and the tests then compare replies with what the tables hold. In each test
 * the RealSessions object comes before the Rig, so the sessions outlive the handlers that use
 * them.
 */
#include "localapi/store_sessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "kiln/core/timefmt.h"
#include "kiln/db/db.h"
#include "localapi/login.h"
#include "login_harness.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace slot::localapi::testing {
namespace {

// The handlers over the real session database.
class RealSessions {
 public:
  // Builds from the bottom up: database, tables, store, sessions. The checks are EXPECT because
  // the ASSERT macros do not compile in a constructor.
  explicit RealSessions(const kiln::Clock& clock = kiln::SystemClock()) {
    kiln::db::InstanceConfig cfg;
    cfg.dataDir = dir_.path() / "data";
    instance_ = std::make_unique<kiln::db::Instance>(cfg);
    EXPECT_FALSE(instance_->Bootstrap());
    db_ = instance_->Root();
    EXPECT_FALSE(store::Ensure(db_));
    auto s = store::Store::New(db_, std::string(32, 'k'));
    EXPECT_TRUE(s.ok());
    store_ = std::make_unique<store::Store>(*s);
    sessions_ = std::make_unique<StoreSessions>(store::Sessions(*store_, clock));
  }
  // Takes things down in the reverse order of the constructor. The temporary directory is the
  // first member and so is removed last, after the database in it has been closed.
  ~RealSessions() {
    sessions_.reset();
    store_.reset();
    instance_.reset();
  }
  StoreSessions* Sessions() { return sessions_.get(); }

  // Every text stored in the table, to show what the database holds.
  std::string Dump(std::string_view table) {
    // Selects all columns, so a column added later is searched as well. An empty table gives an
    // empty string, which the logout test relies on.
    auto rows = db_.NewQuery("SELECT * FROM " + std::string(table)).All();
    EXPECT_TRUE(rows.ok());
    std::string out;
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      for (size_t i = 0; i < row.size(); ++i) out += row.Name(i) + "=" + row.At(i).AsText() + ";";
      out += "\n";
    }
    return out;
  }

 private:
  slot::testing::TempDir dir_;
  std::unique_ptr<kiln::db::Instance> instance_;
  kiln::db::Db db_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StoreSessions> sessions_;
};

std::string loginBody(bool remember) {
  return json::serialize(json::object{{"username", "alice"}, {"password", "secret-pass"}, {"remember_login", remember}});
}

TEST(StoreSessions, OnlyTheDigestAndSealedTokensAreStored) {
  RealSessions db;
  Rig h(4096, db.Sessions());
  auto r = h.PostJSON("/api/qeva/v1/auth/password", loginBody(true));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token(r.JSON().at("data").at("remember_token").as_string());
  const std::string access(r.JSON().at("data").at("token").as_string());
  auto claims = ParseUnverified(access);
  ASSERT_TRUE(claims.ok());
  // The access token's JWTID is the key of the stored session, so the session is found again from
  // nothing but the reply.
  auto session = db.Sessions()->Session(claims->JWTID);
  ASSERT_TRUE(session.ok()) << session.error().Text();
  EXPECT_EQ(session->UserID, kUser);

  const std::string remembered = db.Dump("slot_remember_sessions");
  // Comes first for a reason: finding the digest proves that the row exists, and without it the
  // two absence checks below would also pass on an empty table.
  EXPECT_NE(remembered.find(RememberTokenHash(token)), std::string::npos) << remembered;
  EXPECT_EQ(remembered.find(token), std::string::npos);
  // Session() returned this token in readable form, while the table must not contain that text.
  EXPECT_EQ(remembered.find(session->UpstreamToken), std::string::npos);
  EXPECT_EQ(db.Dump("slot_sessions").find(session->UpstreamToken), std::string::npos);
}

TEST(StoreSessions, RefreshRotatesOnceAndLogoutEndsTheChain) {
  RealSessions db;
  Rig h(4096, db.Sessions());
  auto login = h.PostJSON("/api/qeva/v1/auth/password", loginBody(true));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token(login.JSON().at("data").at("remember_token").as_string());

  // Two refreshes with one token, both answered by the upstream before either rotates.
  h.up.Handle("POST", "/api/qeva/v1/terminal/auth/refresh", [&h](const sim::Request&) {
    // The issued token and the jti in the reply are made from the same claims, so the two agree as
    // they would in a normal refresh.
    sim::AccessClaims c = h.up.ClaimsFor(kUser, kApp);
    return sim::Response::Data(json::serialize(json::object{
        {"access_token", h.up.IssueAccessToken(c)}, {"upstream_token", "ut_scripted"}, {"jti", c.jti}, {"expires_in", 60}}));
  });
  // Holds refresh calls at the upstream until Release. Both requests have then been accepted with
  // the old token, and the contest is over who rotates first.
  auto gate = h.up.Hold(sim::Endpoint::kRefresh);
  kiln::http::InProcessReply replies[2];
  std::thread threads[2];
  const std::string body = json::serialize(json::object{{"remember_token", token}});
  for (int i = 0; i < 2; ++i) {
    // Captures i by value because the loop changes it. Each thread writes its own element of
    // replies, and these are read only after the joins, so no lock is needed.
    threads[i] = std::thread([&, i] { replies[i] = h.PostJSON("/api/qeva/v1/auth/refresh", body); });
  }
  // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
  // ends the whole process.
  EXPECT_TRUE(gate->WaitArrived(2));
  gate->Release();
  for (auto& t : threads) t.join();
  std::string next;
  int expired = 0;
  // Exactly one reply has to win. With two successes expired stays 0, and with two refusals next
  // stays empty, so either outcome fails below.
  for (const auto& r : replies) {
    if (r.status == 200) {
      next = std::string(r.JSON().at("data").at("remember_token").as_string());
    } else if (Code(r) == "REMEMBER_SESSION_EXPIRED") {
      expired++;
    }
  }
  ASSERT_FALSE(next.empty()) << replies[0].body << replies[1].body;
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(db.Dump("slot_remember_sessions").find(RememberTokenHash(token)), std::string::npos);
  EXPECT_TRUE(db.Sessions()->FindRememberSession(RememberTokenHash(next)).ok());

  auto logout = h.PostJSON("/api/qeva/v1/auth/logout", json::serialize(json::object{{"remember_token", next}}));
  EXPECT_EQ(logout.status, 200);
  auto after = h.PostJSON("/api/qeva/v1/auth/refresh", json::serialize(json::object{{"remember_token", next}}));
  EXPECT_EQ(Code(after), "REMEMBER_SESSION_EXPIRED");
  // Logout leaves no row at all, neither for the current token nor for the one it replaced.
  EXPECT_TRUE(db.Dump("slot_remember_sessions").empty());
}

TEST(StoreSessions, SSOStates) {
  // A still clock: the lifetime limits are checked to the second, which a wall clock may cross
  // between the steps.
  const kiln::ManualClock clock;
  RealSessions db(clock);
  Rig h(4096, db.Sessions());
  const std::string key(64, 'b');
  const std::int64_t now = clock.Now().Unix();
  // The payload mixes a whole number, a fraction and a text, so that a change of number kind on
  // the way through storage can be noticed.
  auto state = [&](std::int64_t version, std::string k, std::int64_t expiresAt) {
    return R"({"kind":"identity","key":")" + k + R"(","payload":{"a":[1,2.5,"x"]},"expires_at":)" +
           std::to_string(expiresAt) + R"(,"version":)" + std::to_string(version) + "}";
  };
  struct Step {
    std::string op;
    std::string body;
    int status;
    std::string code;
    std::int64_t version;
  };
  // The steps share one key and must run in this order. A put names the version it expects: 0
  // creates version 1, a second 0 conflicts, and 1 leads to 2. Get leaves the state in place,
  // consume removes it, so the next consume finds nothing. The key is free again by then, so the
  // last puts are refused for their input and not for a conflict: a key of 63 characters, an
  // expiry 691201 seconds ahead, and an expiry equal to now.
  const Step steps[] = {
      {"state-put", state(0, key, now + 3600), 200, "", 1},
      {"state-put", state(0, key, now + 3600), 409, "STATE_CONFLICT", 0},
      {"state-put", state(1, key, now + 3600), 200, "", 2},
      {"state-get", state(0, key, 0), 200, "", 2},
      {"state-consume", state(0, key, 0), 200, "", 2},
      {"state-consume", state(0, key, 0), 404, "STATE_NOT_FOUND", 0},
      {"state-put", state(0, key.substr(1), now + 3600), 500, "STATE_FAILED", 0},
      {"state-put", state(0, key, now + 691201), 500, "STATE_FAILED", 0},
      {"state-put", state(0, key, now), 500, "STATE_FAILED", 0},
      {"state-foo", state(0, key, now + 3600), 500, "STATE_FAILED", 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op + " " + std::to_string(s.status));
    auto r = h.Do("POST", "/api/slot/internal/v1/sso/" + s.op, s.body,
                  {{"Authorization", "Bearer " + std::string(kServiceToken)}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, s.status) << r.body;
    EXPECT_EQ(Code(r), s.code);
    // The version in a refused step is a filler and is not compared.
    if (s.status != 200) {
      continue;
    }
    const json::value d = r.JSON().at("data");
    // Get and consume send version 0 yet expect 2, so the number has to come from the stored state
    // and not from the request.
    EXPECT_EQ(d.at("version"), s.version);
    EXPECT_EQ(d.at("payload").at("a").at(1), 2.5);
  }
}

}  // namespace
}  // namespace slot::localapi::testing
