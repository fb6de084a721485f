#include "kiln/db/datadir.h"

#include <fmt/format.h>

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kiln::db {

Result<std::unique_ptr<DirLock>> DirLock::Acquire(const std::filesystem::path& file) {
  std::unique_ptr<DirLock> lock(new DirLock());
#ifdef _WIN32
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::New("open data directory lock file", ErrorKind::kIO);
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    CloseHandle(h);
    return Error::New("data directory is in use by another process", ErrorKind::kConflict);
  }
  lock->handle_ = h;
#else
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::New(fmt::format("open data directory lock file: {}", std::generic_category().message(errno)),
                      ErrorKind::kIO);
  }
  // flock locks belong to the open file description, so a second instance inside this process is
  // refused just like another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Error::New("data directory is in use by another process", ErrorKind::kConflict);
  }
  lock->fd_ = fd;
#endif
  return lock;
}

DirLock::~DirLock() {
#ifdef _WIN32
  if (handle_) {
    OVERLAPPED ov{};
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &ov);
    CloseHandle(static_cast<HANDLE>(handle_));
  }
#else
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
#endif
}

Error EnsurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::New(fmt::format("create directory: {}", ec.message()), ErrorKind::kIO);
#ifndef _WIN32
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return Error::New(fmt::format("set directory permissions: {}", ec.message()), ErrorKind::kIO);
#endif
  return {};
}

}  // namespace kiln::db
