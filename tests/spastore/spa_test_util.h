#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/timefmt.h"
#include "kiln/db/db.h"
#include "spastore/internal.h"
#include "spastore/store.h"
#include "testing/temp_dir.h"

namespace slot::spastore::testing {

namespace db = kiln::db;

// A 64-digit key made of one repeated hex digit and a number, so tests can name many distinct keys.
inline std::string Key(int n, char fill = 'a') {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), fill) + s;
}

// A stay-account commit of a room with the given ledger entries and jobs.
inline Commit MakeCommit(std::string room, int keyN, int64_t expected, int ledger = 1,
                         std::vector<std::string> jobKeys = {}) {
  Commit c;
  c.HotelID = "h1";
  c.RoomID = std::move(room);
  c.Key = Key(keyN);
  c.Digest = Key(keyN, 'd');
  c.ExpectedVersion = expected;
  c.State = RawJson(R"({"balance":)" + std::to_string(keyN) + "}");
  c.Receipt = RawJson(R"({"kind":"charge","n":)" + std::to_string(keyN) + "}");
  for (int i = 0; i < ledger; ++i) {
    c.Ledger.push_back(RawJson(R"({"kind":"movement","i":)" + std::to_string(i) + "}"));
  }
  if (!jobKeys.empty()) {
    c.Jobs.emplace();
    for (auto& k : jobKeys) c.Jobs->push_back(Job{std::move(k), RawJson(R"({"kind":"valve_command","action":"open"})")});
  }
  return c;
}

// A bootstrapped database with the spa collections, a still clock and a store over both.
class SpaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::InstanceConfig cfg;
    // A fresh data directory on every call, so a table of cases can start over.
    cfg.dataDir = dir_.path() / ("data" + std::to_string(generation_++));
    instance_ = std::make_unique<db::Instance>(cfg);
    ASSERT_FALSE(instance_->Bootstrap()) << "bootstrap";
    db_ = instance_->Root();
    if (ensure_) {
      auto err = Ensure(db_);
      ASSERT_FALSE(err) << err.Text();
    }
  }
  void TearDown() override { instance_.reset(); }

  Store S() const { return Store::New(db_, clock_); }

  // Rows of a collection, or of one hotel and room of it.
  int64_t Count(std::string_view collection) const {
    auto row = db_.NewQuery("SELECT count(*) AS n FROM " + std::string(collection)).One();
    EXPECT_TRUE(row.ok()) << row.error().Text();
    return row.ok() ? row->Int("n") : -1;
  }
  int64_t Count(std::string_view collection, std::string_view hotel, std::string_view room) const {
    auto row = db_.NewQuery("SELECT count(*) AS n FROM " + std::string(collection) +
                            " WHERE hotel_id={:h} AND room_id={:r}")
                   .Bind("h", std::string(hotel))
                   .Bind("r", std::string(room))
                   .One();
    EXPECT_TRUE(row.ok()) << row.error().Text();
    return row.ok() ? row->Int("n") : -1;
  }

  ::slot::testing::TempDir dir_;
  bool ensure_ = true;
  int generation_ = 0;
  std::unique_ptr<db::Instance> instance_;
  db::Db db_;
  kiln::ManualClock clock_{kiln::Time::FromUnixMilli(1767225600000)};
};

}  // namespace slot::spastore::testing
