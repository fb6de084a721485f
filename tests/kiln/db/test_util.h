#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "kiln/db/db.h"
#include "testing/temp_dir.h"

namespace kiln::db::testing {

// A fresh data directory removed at the end of the test.
using TempDir = ::slot::testing::TempDir;

// A bootstrapped instance on a fresh data directory.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstanceConfig cfg;
    cfg.dataDir = dir_.path() / "data";
    instance_ = std::make_unique<Instance>(cfg);
    ASSERT_FALSE(instance_->Bootstrap()) << "bootstrap";
    db_ = instance_->Root();
  }
  void TearDown() override { instance_.reset(); }

  TempDir dir_;
  std::unique_ptr<Instance> instance_;
  Db db_;
};

}  // namespace kiln::db::testing
