/*
 * Runs scanRecords against a database bootstrapped in a temporary directory. SetUp stores one
 * collection with three room records, and the scan helper returns the room numbers its visitor
 * received, in visit order. The tests check filters, sorting and limits, then a scan ended early
 * by a visitor error or a cancelled context, and last which filters are refused.
 */
#include "localapi/record_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "testing/temp_dir.h"

namespace slot::localapi {
namespace {

namespace db = kiln::db;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::InstanceConfig cfg;
    cfg.dataDir = dir_.path() / "data";
    instance_ = std::make_unique<db::Instance>(cfg);
    // A kiln::Error tests true when it holds a failure, so ASSERT_FALSE means the step succeeded.
    ASSERT_FALSE(instance_->Bootstrap());
    db_ = instance_->Root();
    db::Collection c = db::Collection::NewBase("qeva_space_rooms");
    db::Field no;
    no.name = "rooms_no";
    no.id = "f_no";
    db::Field secret;
    secret.name = "rooms_secret";
    secret.id = "f_secret";
    secret.hidden = true;
    c.fields.push_back(no);
    c.fields.push_back(secret);
    ASSERT_FALSE(db::SaveCollection(db_, c));
    // Stored out of order, so a result sorted by number cannot be plain insertion order.
    for (const char* n : {"103", "101", "102"}) {
      db::Record r(*db::FindCollectionByNameOrId(db_, "qeva_space_rooms"));
      ASSERT_TRUE(r.Set("rooms_no", db::Value(n)).ok());
      ASSERT_TRUE(r.Set("rooms_secret", db::Value(std::string("s") + n)).ok());
      ASSERT_FALSE(db::SaveRecord(db_, r));
    }
  }

  // Overwrites *err on each call, so one variable can serve several scans and holds the last
  // outcome.
  std::vector<std::string> scan(const kiln::Context& ctx, std::string_view filter, const db::Params& params,
                                std::string_view sort, int64_t limit, kiln::Error* err) {
    std::vector<std::string> out;
    *err = scanRecords(ctx, db_, "qeva_space_rooms", filter, params, sort, limit, [&](db::Record& r) {
      out.push_back(r.GetString("rooms_no"));
      return kiln::Error();
    });
    return out;
  }

  // Declared before instance_ so that it is destroyed later: the directory outlives the database
  // kept in it.
  slot::testing::TempDir dir_;
  std::unique_ptr<db::Instance> instance_;
  db::Db db_;
};

TEST_F(ScanTest, FilterSortLimit) {
  struct Case {
    std::string name;
    std::string filter;
    db::Params params;
    std::string sort;
    int64_t limit;
    std::vector<std::string> want;
  };
  // Secrets are "s" plus the room number, so sorting them descending puts s103 first and a limit
  // of 1 leaves 103. A limit of 0 returns all rows.
  const Case cases[] = {
      {"all, limit 0", "", {}, "+rooms_no", 0, {"101", "102", "103"}},
      {"descending with limit", "", {}, "-rooms_no", 2, {"103", "102"}},
      {"hidden field in the filter", "rooms_secret={:s}", {{"s", "s102"}}, "", 0, {"102"}},
      {"hidden field in the sort", "", {}, "-rooms_secret", 1, {"103"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiln::Error err;
    EXPECT_EQ(scan(kiln::Context::Background(), c.filter, c.params, c.sort, c.limit, &err), c.want);
    EXPECT_FALSE(err) << err.Text();
  }
}

TEST_F(ScanTest, VisitErrorIsReturnedUnchanged) {
  const kiln::Error stop = kiln::Error::New("stop here");
  int visits = 0;
  kiln::Error err = scanRecords(kiln::Context::Background(), db_, "qeva_space_rooms", "", {}, "+rooms_no", 0,
                                [&](db::Record&) {
                                  ++visits;
                                  return stop;
                                });
  EXPECT_TRUE(err == stop);
  EXPECT_EQ(visits, 1);
}

TEST_F(ScanTest, CancelledRequestStopsBeforeTheNextRow) {
  auto [ctx, cancel] = kiln::Context::Background().WithCancel();
  int visits = 0;
  // The visitor cancels the context yet returns no error, so the cancellation error has to come
  // from scanRecords itself.
  kiln::Error err = scanRecords(ctx, db_, "qeva_space_rooms", "", {}, "+rooms_no", 0, [&, c = cancel](db::Record&) {
    ++visits;
    c();
    return kiln::Error();
  });
  EXPECT_TRUE(err.Is(kiln::ErrCanceled())) << err.Text();
  EXPECT_EQ(visits, 1);
}

TEST_F(ScanTest, RefusesFiltersOverTwoHundredComparisons) {
  // Joins n comparisons with n-1 ors: 2 gives rooms_no='x' || rooms_no='x'.
  auto filterOf = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += (i ? " || " : "") + std::string("rooms_no='x'");
    return f;
  };
  kiln::Error err;
  scan(kiln::Context::Background(), filterOf(200), {}, "", 0, &err);
  EXPECT_FALSE(err) << err.Text();
  scan(kiln::Context::Background(), filterOf(201), {}, "", 0, &err);
  EXPECT_TRUE(err);
  scan(kiln::Context::Background(), "nosuch='x'", {}, "", 0, &err);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace slot::localapi
