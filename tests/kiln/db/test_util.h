#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "kiln/db/db.h"

namespace kiln::db::testing {

// A fresh data directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kiln_db_test_" + std::to_string(rd()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
