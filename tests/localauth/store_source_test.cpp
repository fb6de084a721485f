/*
 * Runs the verifier over the real mirror store instead of a fake one. The fixture applies three
 * login tables, a manifest and a key so that the token from Claims() is valid, and the tests then
 * change one thing in the token or the store. The last test sends the same tokens to a caching and
 * a cacheless verifier after each of a series of store changes and requires equal answers.
 */
#include "localauth/sources.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "kiln/db/collections.h"
#include "kiln/db/record_form.h"
#include "localauth/errors.h"
#include "localauth/fakes.h"
#include "localauth/verifier.h"
#include "sim/token.h"
#include "spastore/store.h"
#include "store/store_test_util.h"

namespace slot::localauth {
namespace {

namespace json = boost::json;
namespace db = kiln::db;
using store::testing::MakeSchema;

// The manual clock stands at this second and is not advanced, so tokens that expire at kNow + 60
// stay current throughout.
constexpr int64_t kNow = 1767225600;

// Builds the collection definition as JSON text and adds the version column after the given
// fields: the prefix users gives users_sync_ver. That last field is also what makes the comma
// after each earlier one valid. Names go in unescaped, so they must not contain quotes or
// backslashes.
std::string Definition(std::string_view id, std::string_view name, std::string_view prefix,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","type":"base","fields":[)";
  int n = 0;
  for (const auto& [f, type] : fields) {
    out += R"({"id":"f)" + std::to_string(n++) + R"(","name":")" + std::string(f) + R"(","type":")" + std::string(type) + R"("},)";
  }
  return out + R"({"id":"fv","name":")" + std::string(prefix) + R"(_sync_ver","type":"number"}]})";
}

// Copies the objects out, because the parsed document ends with this function.
std::vector<json::object> Records(std::string_view text) {
  std::vector<json::object> out;
  const json::value doc = json::parse(text);
  for (const auto& v : doc.as_array()) out.push_back(v.as_object());
  return out;
}

// Evaluates the expression once and prints the error's text on failure. ASSERT_FALSE leaves the
// enclosing function with a plain return, so the macro fits only functions and lambdas that return
// void.
#define ASSERT_PAGE(expr)                  \
  do {                                     \
    kiln::Error e_ = (expr);               \
    ASSERT_FALSE(e_) << e_.Text();         \
  } while (0)

// The verifier over the real mirror store: login tables applied as mirrored collections.
class MiniSite : public store::testing::StoreTest {
 protected:
  // The base class comes first because it provides store_. Schemas must be applied before pages
  // can fill their tables. The page versions 7 and 3 are the ones Claims() asks for, and the
  // manifest's issuer, terminal and app code match its iss, terminal_id and aud.
  void SetUp() override {
    StoreTest::SetUp();
    schemas_ = {
        MakeSchema("sys_auth_users", "pbc_users0000001",
                   Definition("pbc_users0000001", "sys_auth_users", "users",
                              {{"users_status", "text"}, {"users_auth_epoch", "number"},
                               {"users_initial_password_required", "bool"}})),
        MakeSchema("qeva_app_catalog", "pbc_catalog00001",
                   Definition("pbc_catalog00001", "qeva_app_catalog", "catalog",
                              {{"catalog_code", "text"}, {"catalog_status", "text"}})),
        MakeSchema("sys_auth_user_apps", "pbc_userapps0001",
                   Definition("pbc_userapps0001", "sys_auth_user_apps", "user_apps",
                              {{"user_apps_user", "text"}, {"user_apps_app", "text"}, {"user_apps_status", "text"},
                               {"user_apps_can_login", "bool"}})),
    };
    ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", schemas_));
    for (const auto& sc : schemas_) ASSERT_TRUE(store_->State(sc.Collection).ok());
    ASSERT_PAGE(store_->ApplyPage("sys_auth_users", 7, "", true, Records(R"([
        {"id":"u1","sync_version":7,"users_status":"active","users_auth_epoch":1000000,"users_initial_password_required":false}])")));
    ASSERT_PAGE(store_->ApplyPage("qeva_app_catalog", 2, "", true, Records(R"([
        {"id":"a1","sync_version":2,"catalog_code":"APP1","catalog_status":"active"}])")));
    // The row of u2 comes before that of u1, so code that took the first row without checking its
    // user would pick the wrong one. No row for u2 exists in sys_auth_users.
    ASSERT_PAGE(store_->ApplyPage("sys_auth_user_apps", 3, "", true, Records(R"([
        {"id":"ua2","sync_version":3,"user_apps_user":"u2","user_apps_app":"a1","user_apps_status":"active","user_apps_can_login":true},
        {"id":"ua1","sync_version":3,"user_apps_user":"u1","user_apps_app":"a1","user_apps_status":"active","user_apps_can_login":true}])")));
    ASSERT_FALSE(store_->PutMetaJSON("manifest", R"({"token_issuer":"iss","terminal_id":"t1","app_code":"APP1"})"));
    source_ = std::make_unique<StoreAuthSource>(*store_);
    keys_.Serve({&key_});
    VerifierOptions opts;
    opts.clock = &clock_;
    verifier_ = std::make_unique<Verifier>(keys_, *source_, opts);
  }

  // The baseline token, in agreement with what SetUp stores. Tests change a single claim, so that
  // a refusal can be traced to it.
  sim::AccessClaims Claims() {
    sim::AccessClaims c;
    c.auth_epoch = 1000000;
    c.iss = "iss";
    c.sub = "u1";
    c.aud = "APP1";
    c.terminal_id = "t1";
    c.jti = "j1";
    c.iat = kNow;
    c.exp = kNow + 60;
    c.authz_versions = {{"sys_auth_users", 7}, {"sys_auth_user_apps", 3}};
    return c;
  }
  kiln::Result<localauth::Claims> Verify(const sim::AccessClaims& c) {
    return verifier_->Verify(kiln::Context::Background(), sim::MakeAccessToken(c, key_));
  }

  // Kept after SetUp so that tests can apply a part of the schemas, or all of them again after a
  // reset.
  std::vector<upstream::CollectionSchema> schemas_;
  sim::SigningKey key_ = sim::SigningKey::Generate("k1");
  // The verifier keeps pointers or references to the clock, the keys and the source, so it is
  // declared after them and destroyed first.
  kiln::ManualClock clock_{kiln::Time::FromUnix(kNow)};
  testing::FakeKeys keys_;
  std::unique_ptr<StoreAuthSource> source_;
  std::unique_ptr<Verifier> verifier_;
};

TEST_F(MiniSite, VerifiesAgainstTheMirror) {
  auto got = Verify(Claims());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->AuthEpoch, 1000000) << "a stored epoch of one million reads as a number, not as \"1e+06\"";
  EXPECT_NE(store_->MetaJSON("jwks")->find("k1"), std::string::npos) << "the fetched key set is stored";

  auto c = Claims();
  // The mirror holds version 7 of the users, so a token that asks for 8 is refused as ahead of the
  // mirror, and the error names the table.
  c.authz_versions["sys_auth_users"] = 8;
  EXPECT_EQ(Verify(c).error().Text(), "AUTH_STATE_LAGGING:sys_auth_users");
  c = Claims();
  // The quotes must be treated as part of an id. The answer is then the ordinary one for an
  // unknown user, not a query error and not a match on u1.
  c.sub = "u1' OR '1'='1";
  EXPECT_EQ(Verify(c).error().Text(), "用户不存在或已停用");
}

// Applying the schemas without sys_auth_user_apps retires that table. The failure must count as an
// unavailable dependency, not as a verdict on the token, and the store's own text follows the
// fixed prefix.
TEST_F(MiniSite, RetiredLoginTableIsADependencyFailure) {
  ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", {schemas_[0], schemas_[1]}));
  auto got = Verify(Claims());
  EXPECT_TRUE(got.error().Is(ErrDependencyUnavailable())) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "authentication dependency unavailable: Collection未同步或已退役");
}

// After a full reset there is nothing to check against, which is again a dependency failure and
// not a refusal of the user.
TEST_F(MiniSite, NeverSyncedSlotIsADependencyFailure) {
  ASSERT_FALSE(store_->ResetAll());
  auto got = Verify(Claims());
  EXPECT_TRUE(got.error().Is(ErrDependencyUnavailable())) << got.error().Text();
}

// The same requests through a verifier with every cache (store and verified tokens) and through
// one that reads everything afresh and checks every signature give the same answers, across the
// changes that the caches must follow.
TEST_F(MiniSite, CachedAndFreshAnswersAgree) {
  // Declared in the order store, source, verifier, so that they are destroyed in the reverse order
  // and none outlives what it reads from.
  const store::Store fresh = store_->WithoutCaches();
  StoreAuthSource freshSource(fresh);
  VerifierOptions plain;
  plain.clock = &clock_;
  plain.verifiedTokens = 0;
  // Shares the key source and the clock with verifier_, so a difference in the answers can only
  // come from the caching.
  Verifier uncached(keys_, freshSource, plain);

  auto k2 = sim::SigningKey::Generate("k2");
  auto claimsWith = [&](std::function<void(sim::AccessClaims&)> f) {
    auto c = Claims();
    f(c);
    return c;
  };
  // Signed once and sent unchanged after each step, so the caching verifier meets strings it has
  // seen before. The second token asks for users version 8: it lags at the seeded 7 and no longer
  // does once 8 is applied. The last two are signed with k2, which is not served until the
  // rotation.
  const std::vector<std::string> tokens = {
      sim::MakeAccessToken(Claims(), key_),
      sim::MakeAccessToken(claimsWith([](auto& c) { c.authz_versions["sys_auth_users"] = 8; }), key_),
      sim::MakeAccessToken(claimsWith([](auto& c) { c.sub = "u2"; }), key_),
      sim::MakeAccessToken(claimsWith([](auto& c) { c.auth_epoch = 2000000; }), key_),
      sim::MakeAccessToken(claimsWith([](auto& c) { c.iss = "iss2"; }), key_),
      sim::MakeAccessToken(Claims(), k2),
      sim::MakeAccessToken(claimsWith([](auto& c) { c.jti = "j2"; }), k2),
  };
  // Changes what a later fetch would return and also hands the set to both verifiers at once. The
  // pointer from if_object points into set, which therefore has to live through both calls.
  auto applyKeys = [&](const sim::SigningKey& k) {
    keys_.Serve({&k});
    const auto set = json::parse(testing::FakeKeys::SetJson({&k}));
    ASSERT_FALSE(verifier_->ApplyKeys(set.if_object()));
    ASSERT_FALSE(uncached.ApplyKeys(set.if_object()));
  };
  // The row of u1 with a chosen status, epoch and version. Callers pass the same version to
  // ApplyPage, so row and page agree.
  auto user = [](std::string_view status, int64_t epoch, int64_t version) {
    return Records(R"([{"id":"u1","sync_version":)" + std::to_string(version) + R"(,"users_status":")" +
                   std::string(status) + R"(","users_auth_epoch":)" + std::to_string(epoch) +
                   R"(,"users_initial_password_required":false}])");
  };

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps build on each other and their order matters: versions climb from 7 to 10 until the
  // reset, and the tables and schemas must be gone before they are applied anew. After the reset
  // the users start at version 2 while the tokens ask for at least 7, so an answer remembered from
  // the old identity would show up as a difference.
  const Step steps[] = {
      {"as synced", [] {}},
      {"authorization version reached", [&] { ASSERT_PAGE(store_->ApplyPage("sys_auth_users", 8, "", true, user("active", 1000000, 8))); }},
      {"user deactivated", [&] { ASSERT_PAGE(store_->ApplyPage("sys_auth_users", 9, "", true, user("suspended", 1000000, 9))); }},
      {"user active again", [&] { ASSERT_PAGE(store_->ApplyPage("sys_auth_users", 10, "", true, user("active", 1000000, 10))); }},
      {"key rotated", [&] { applyKeys(k2); }},
      {"app right withdrawn", [&] {
         // Withdraws the right through the status alone, as user_apps_can_login stays true.
         ASSERT_PAGE(store_->ApplyPage("sys_auth_user_apps", 4, "", true, Records(R"([
             {"id":"ua1","sync_version":4,"user_apps_user":"u1","user_apps_app":"a1","user_apps_status":"inactive","user_apps_can_login":true}])")));
       }},
      {"identity reset", [&] {
         // Each verifier holds keys of its own, so clearing the store is not enough and both have
         // to be told.
         ASSERT_FALSE(store_->ResetAll());
         verifier_->ClearKeys();
         uncached.ClearKeys();
       }},
      {"synced anew under another identity", [&] {
         ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1", schemas_));
         for (const auto& sc : schemas_) ASSERT_TRUE(store_->State(sc.Collection).ok());
         ASSERT_PAGE(store_->ApplyPage("sys_auth_users", 2, "", true, user("active", 2000000, 2)));
         ASSERT_PAGE(store_->ApplyPage("qeva_app_catalog", 1, "", true, Records(R"([
             {"id":"a1","sync_version":1,"catalog_code":"APP1","catalog_status":"active"}])")));
         ASSERT_PAGE(store_->ApplyPage("sys_auth_user_apps", 1, "", true, Records(R"([
             {"id":"ua1","sync_version":1,"user_apps_user":"u1","user_apps_app":"a1","user_apps_status":"active","user_apps_can_login":true}])")));
         ASSERT_FALSE(store_->PutMetaJSON("manifest", R"({"token_issuer":"iss2","terminal_id":"t1","app_code":"APP1"})"));
         applyKeys(key_);
       }},
  };
  // Between the mirror's changes the database also takes writes that leave the commit caches
  // alone: spa commits and saves of an app's own records. Each change comes right after them (a
  // mirror write after a spa commit must still be seen), and more follow before the requests.
  ASSERT_FALSE(spastore::Ensure(store_->App()));
  const spastore::Store spa = spastore::Store::New(store_->App());
  db::Collection notes = db::Collection::NewBase("misc_notes");
  ASSERT_FALSE(db::SaveCollection(store_->App(), notes));
  auto notesCollection = db::FindCollectionByNameOrId(store_->App(), "misc_notes");
  ASSERT_TRUE(notesCollection.ok());
  int64_t spaVersion = 0;
  // Makes one spa commit and saves one empty note. The expected version must equal the number of
  // commits so far, so the counter moves on only after a success. The first run expects version 0,
  // stores the state {"n":0} and uses a key of 63 zeros and a 1. The count runs on across the
  // identity reset, so ResetAll must leave the spa data and the notes collection in place.
  auto sideWrites = [&] {
    spastore::Commit c;
    c.HotelID = "h1";
    c.RoomID = "r1";
    c.Key = fmt::format("{:064x}", spaVersion + 1);
    c.Digest = c.Key;
    c.ExpectedVersion = spaVersion;
    c.State = spastore::RawJson(fmt::format(R"({{"n":{}}})", spaVersion));
    c.Receipt = spastore::RawJson(R"({"ok":true})");
    c.Ledger = {spastore::RawJson(R"({"kind":"manual_recharge","seconds":60})")};
    c.Jobs.emplace();
    auto committed = spa.Commit(c);
    ASSERT_TRUE(committed.ok()) << committed.error().Text();
    ++spaVersion;
    db::RecordUpsert note{db::Record(*notesCollection)};
    ASSERT_FALSE(note.Load({}, {}));
    // Saved through the handle that does not count commits; an ordinary save could refresh the
    // caches and hide a stale answer.
    ASSERT_FALSE(note.Submit(store_->App().WithoutCommitCount(), kiln::Context::Background()));
  };
  // Taken after the spa tables and the notes collection are set up, so their own writes do not
  // affect the comparison.
  const uint64_t generation = store_->App().CommitGeneration();
  sideWrites();
  EXPECT_EQ(store_->App().CommitGeneration(), generation) << "the side writes must be the uncounted kind";

  int verified = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    sideWrites();
    step.change();
    sideWrites();
    for (size_t i = 0; i < tokens.size(); ++i) {
      for (int round = 0; round < 2; ++round) {  // the second round meets the remembered tokens
        SCOPED_TRACE(::testing::Message() << "token " << i << " round " << round);
        auto a = verifier_->VerifyCaller(kiln::Context::Background(), tokens[i]);
        auto b = uncached.VerifyCaller(kiln::Context::Background(), tokens[i]);
        // The message is built only when the two disagree, so it asks for the error of the one
        // that failed.
        ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b.error().Text() : a.error().Text());
        if (!a.ok()) {
          EXPECT_EQ(a.error().Text(), b.error().Text());
          // The class of the error is compared as well as its text, because a dependency failure
          // and a refusal are different outcomes for the caller.
          EXPECT_EQ(a.error().Is(ErrDependencyUnavailable()), b.error().Is(ErrDependencyUnavailable()));
          continue;
        }
        // Counts agreed acceptances. Without it, two verifiers that refused everything with the
        // same text would pass.
        ++verified;
        EXPECT_EQ(a->claims, b->claims);
        EXPECT_EQ(a->user, b->user);
      }
    }
  }
  EXPECT_GT(verified, 0) << "some steps must let tokens through, or the comparison shows nothing";
}

}  // namespace
}  // namespace slot::localauth
