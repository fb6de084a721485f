/*
 * Tests how the spa collections are created, upgraded and refused, each time on a real database
 * that starts without them. Ensure does the work, while ensureSchema called with false reports
 * that an upgrade is needed. Tests save a collection in some altered state first, then run Ensure
 * and compare the error text, the stored definition or the indexes SQLite holds. A statement hook
 * shows whether a run wrote anything.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kiln/db/collections.h"
#include "spa_test_util.h"

namespace slot::spastore::testing {
namespace {

class EnsureSchema : public SpaTest {
 protected:
  // Must happen in the constructor: gtest calls SetUp afterwards, and with ensure_ still true
  // SetUp would create the collections before the test body starts.
  EnsureSchema() { ensure_ = false; }

  // Every statement run while fn runs.
  std::vector<std::string> Statements(const std::function<void()>& fn) {
    // Guards the list in case statements are reported from more than one thread.
    std::mutex mu;
    std::vector<std::string> seen;
    // The hook refers to the locals mu and seen, so it has to be replaced by an empty one before
    // this method returns. The text is copied because the hook gets just a view of it.
    instance_->SetStatementHook([&](std::string_view sql) {
      std::lock_guard lock(mu);
      seen.emplace_back(sql);
    });
    fn();
    instance_->SetStatementHook({});
    return seen;
  }

  // Looks for an uppercase keyword anywhere in the text, so a read that merely contains one counts
  // as a write too. BEGIN is in the list so that opening a transaction is noticed even if nothing
  // follows.
  static bool IsWrite(std::string_view sql) {
    for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "BEGIN", "REPLACE"}) {
      if (sql.find(w) != std::string_view::npos) return true;
    }
    return false;
  }

  std::vector<std::string> IndexNames(std::string_view table) {
    std::vector<std::string> out;
    // Asks SQLite's own catalogue rather than the collection's stored definition, so an index that
    // was recorded but not built would be missed here. Names starting with sqlite_ belong to
    // SQLite itself, such as automatic key indexes. Sorting makes the result comparable with a
    // fixed list.
    auto rows = db_.NewQuery("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name={:t} AND name NOT LIKE 'sqlite_%' ORDER BY name")
                    .Bind("t", std::string(table))
                    .All();
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out.push_back(r.Text("name"));
    return out;
  }
};

TEST_F(EnsureSchema, CreatesTheEightCollectionsThenOnlyChecks) {
  // Has to come before Ensure, while the collections are still absent.
  ASSERT_EQ(ensureSchema(db_, false), errSchemaUpgradeRequired());
  auto err = Ensure(db_);
  ASSERT_FALSE(err) << err.Text();

  for (std::string_view name : kCollections) {
    SCOPED_TRACE(name);
    auto c = db::FindCollectionByNameOrId(db_, name);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE((*c)->IsBase());
    // Tests whether a rule is present, not what it says: an empty rule is present too, and the
    // refusal table below rejects it.
    EXPECT_FALSE((*c)->listRule || (*c)->viewRule || (*c)->createRule || (*c)->updateRule || (*c)->deleteRule);
    std::vector<std::string> fields;
    for (const auto& f : (*c)->fields) {
      fields.push_back(f.name);
      EXPECT_FALSE(f.hidden);
      if (f.name != "id") {
        EXPECT_FALSE(f.system);
      }
    }
    // Order counts, as whole vectors are compared. Jobs have 7 + 6 = 13 fields.
    std::vector<std::string> want{"id", "hotel_id", "room_id", "key", "payload", "version", "digest"};
    if (name == kJobs) {
      for (const char* f : {"lease_token", "lease_until", "due_at", "attempts", "done", "result"}) want.push_back(f);
    }
    EXPECT_EQ(fields, want);
    // Uniqueness spans hotel, room and key, so the same key may occur again in another room. The
    // text is compared exactly, blanks included.
    std::vector<std::string> indexes{"CREATE UNIQUE INDEX idx_" + std::string(name) + "_key ON " + std::string(name) +
                                     " (hotel_id,room_id,key)"};
    // The ledger also indexes expressions over its payload. SQLite can use such an index when a
    // query contains the same expression, and julianday makes times with different offsets
    // comparable: 16:00+08:00 and 08:00Z give the same number.
    if (name == kLedger) {
      indexes.push_back(
          "CREATE INDEX idx_misc_spa_ledger_point_time ON misc_spa_ledger "
          "(hotel_id,json_extract(payload,'$.kind'),julianday(json_extract(payload,'$.at')))");
      indexes.push_back(
          "CREATE INDEX idx_misc_spa_ledger_segment_end ON misc_spa_ledger "
          "(hotel_id,json_extract(payload,'$.kind'),julianday(json_extract(payload,'$.end')))");
    }
    EXPECT_EQ((*c)->indexes, indexes);
  }
  EXPECT_EQ(IndexNames(kLedger), (std::vector<std::string>{"idx_misc_spa_ledger_key", "idx_misc_spa_ledger_point_time",
                                                           "idx_misc_spa_ledger_segment_end"}));

  // Field rules as the store relies on them.
  auto jobs = db::FindCollectionByNameOrId(db_, kJobs);
  ASSERT_TRUE(jobs.ok());
  const auto* payload = (*jobs)->FieldByName("payload");
  EXPECT_TRUE(payload->required);
  // The same limit that validJSON applies, so a payload passing that check fits the field.
  EXPECT_EQ(payload->maxSize, 262144);
  EXPECT_EQ((*jobs)->FieldByName("result")->maxSize, 65536);
  EXPECT_EQ((*jobs)->FieldByName("hotel_id")->maxLength, 128);
  // Matches the 64 digits that isHexKey demands.
  EXPECT_EQ((*jobs)->FieldByName("key")->maxLength, 64);
  EXPECT_TRUE((*jobs)->FieldByName("version")->onlyInt);

  // Once everything is in place, a spa request's Ensure writes nothing.
  for (const auto& sql : Statements([&] {
         EXPECT_FALSE(Ensure(db_));
         EXPECT_FALSE(ensureSchema(db_, false));
       })) {
    EXPECT_FALSE(IsWrite(sql)) << sql;
  }
}

TEST_F(EnsureSchema, UpgradesALedgerWithOnlyItsUniqueIndex) {
  db::Collection ledger = spaCollection(kLedger);
  // The unique index comes first in the list, so cutting to one entry leaves just that one.
  ledger.indexes.resize(1);
  ASSERT_FALSE(db::SaveCollection(db_, ledger));
  ASSERT_FALSE(Ensure(db_));
  auto c = db::FindCollectionByNameOrId(db_, kLedger);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->indexes, spaCollection(kLedger).indexes);
  // An unchanged id shows that the collection was extended in place, not replaced by a new one.
  EXPECT_EQ((*c)->id, ledger.id);
  EXPECT_EQ(IndexNames(kLedger).size(), 3u);

  // Only the ledger upgrade was left: the check pass asks for it, nothing else.
  ASSERT_FALSE(Ensure(db_));
  // Loads the stored definition again, since Ensure has changed it. The first dereference opens
  // the result, the second follows the pointer inside.
  ledger = **db::FindCollectionByNameOrId(db_, kLedger);
  ledger.indexes.resize(1);
  ASSERT_FALSE(db::SaveCollection(db_, ledger));
  // The other collections exist by now, so the missing ledger indexes alone must trigger the
  // request.
  EXPECT_EQ(ensureSchema(db_, false), errSchemaUpgradeRequired());
  ASSERT_FALSE(Ensure(db_));
  EXPECT_EQ(IndexNames(kLedger).size(), 3u);
}

TEST_F(EnsureSchema, Refusals) {
  struct Case {
    std::string name;
    std::string_view collection;
    std::function<void(db::Collection&)> change;
    std::string want;  // "" when accepted
  };
  const std::string ledgerRefusal = "incompatible or public spa collection: misc_spa_ledger";
  // Each row alters one correct definition before it is saved. pop_back removes digest from an
  // ordinary collection but result from jobs, because those are their last fields. One blank after
  // a comma in the index text is enough for a refusal.
  const Case cases[] = {
      {"ledger indexes in another order", kLedger,
       [](db::Collection& c) { std::swap(c.indexes[1], c.indexes[2]); }, ledgerRefusal},
      {"ledger without its indexes", kLedger, [](db::Collection& c) { c.indexes.clear(); }, ledgerRefusal},
      {"ledger with an index of its own", kLedger,
       [](db::Collection& c) { c.indexes.push_back("CREATE INDEX idx_extra ON misc_spa_ledger (version)"); },
       ledgerRefusal},
      {"index text written otherwise", kJobs,
       [](db::Collection& c) { c.indexes[0] = "CREATE UNIQUE INDEX idx_misc_spa_jobs_key ON misc_spa_jobs (hotel_id, room_id, key)"; },
       "incompatible or public spa collection: misc_spa_jobs"},
      {"empty list rule", kOperations, [](db::Collection& c) { c.listRule = ""; },
       "incompatible or public spa collection: misc_spa_operations"},
      {"view rule", kStayAccounts, [](db::Collection& c) { c.viewRule = "@request.auth.id != ''"; },
       "incompatible or public spa collection: misc_spa_stay_accounts"},
      {"delete rule", kGrantAttempts, [](db::Collection& c) { c.deleteRule = ""; },
       "incompatible or public spa collection: misc_spa_grant_attempts"},
      {"version as text", kOperations,
       [](db::Collection& c) { c.FieldByName("version")->type = db::FieldType::kText; },
       "incompatible spa field: misc_spa_operations.version"},
      {"payload as text", kValveBindings,
       [](db::Collection& c) { c.FieldByName("payload")->type = db::FieldType::kText; },
       "incompatible spa field: misc_spa_valve_bindings.payload"},
      {"no digest", kPresenceObservations, [](db::Collection& c) { c.fields.pop_back(); },
       "incompatible spa field: misc_spa_presence_observations.digest"},
      {"done as number", kJobs, [](db::Collection& c) { c.FieldByName("done")->type = db::FieldType::kNumber; },
       "incompatible spa job field: done"},
      {"no result", kJobs, [](db::Collection& c) { c.fields.pop_back(); }, "incompatible spa job field: result"},
      {"other limits, flags and an extra field", kHotelSettings,
       [](db::Collection& c) {
         // Limits, required flags and additional fields are not grounds for refusal, so this row
         // expects no error.
         c.FieldByName("hotel_id")->maxLength = 10;
         c.FieldByName("payload")->required = false;
         db::Field extra;
         extra.id = "extra_note";
         extra.name = "note";
         c.fields.push_back(extra);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest prepares the fixture once per test, not per row. Closing the instance and calling
    // SetUp again gives the row a new data directory, so a collection saved by an earlier row
    // cannot affect it.
    TearDown();
    SetUp();
    db::Collection changed = spaCollection(c.collection);
    c.change(changed);
    ASSERT_FALSE(db::SaveCollection(db_, changed));
    kiln::Error err = Ensure(db_);
    // Success has an empty text, which is why accepted rows can use an empty want.
    EXPECT_EQ(err.Text(), c.want);
    // An incompatible collection is never repaired.
    if (!c.want.empty()) {
      EXPECT_EQ(Ensure(db_).Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace slot::spastore::testing
