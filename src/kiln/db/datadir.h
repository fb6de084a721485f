#pragma once

#include <filesystem>
#include <memory>

#include "kiln/core/result.h"

namespace kiln::db {

// An exclusive, advisory lock on a file, held until destroyed. A second holder (another process,
// or another instance in this one) is refused at once rather than waiting.
class DirLock {
 public:
  static Result<std::unique_ptr<DirLock>> Acquire(const std::filesystem::path& file);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  DirLock() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Creates dir (and parents) when missing; on POSIX a directory it creates is private to the owner.
Error EnsurePrivateDir(const std::filesystem::path& dir);

}  // namespace kiln::db
