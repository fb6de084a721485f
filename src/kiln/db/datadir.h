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

// Creates dir (and parents) when missing. On POSIX the directory, new or existing, and every level
// it creates are private to the owner (0700) whatever the umask.
Error EnsurePrivateDir(const std::filesystem::path& dir);

// On POSIX restricts a file to its owner (0600), creating it empty first when `create` is set; a
// missing file is left missing otherwise. Links are not followed.
Error EnsurePrivateFile(const std::filesystem::path& file, bool create);

}  // namespace kiln::db
