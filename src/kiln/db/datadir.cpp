/*
 * Keeps a data directory to one running instance and private to its owner. DirLock holds an
 * operating system lock on a file for as long as the object lives, and a second attempt fails at
 * once instead of waiting. The two Ensure functions create what is missing and tighten what
 * already exists. Windows relies on an access list inherited from the directory, other systems on
 * mode bits set for each directory and file.
 */
#include "kiln/db/datadir.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "kiln/core/owner_acl.h"

namespace kiln::db {
namespace {

Error inUse(const std::filesystem::path& lockFile) {
  const std::u8string dir = lockFile.parent_path().u8string();
  return Error::New(fmt::format("data directory {} is in use by another process",
                                std::string(dir.begin(), dir.end())),
                    ErrorKind::kConflict);
}

}  // namespace

Result<std::unique_ptr<DirLock>> DirLock::Acquire(const std::filesystem::path& file) {
  std::unique_ptr<DirLock> lock(new DirLock());
#ifdef _WIN32
  // Sharing is allowed on open, so a second instance gets as far as the lock call and receives the
  // clear "in use" answer rather than an open error.
  HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::New("open data directory lock file", ErrorKind::kIO);
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    CloseHandle(h);
    return inUse(file);
  }
  // Stored only once the lock is held, so the destructor of a failed attempt has nothing to
  // release.
  lock->handle_ = h;
#else
  // O_CLOEXEC keeps the descriptor out of programs started later, which could otherwise hold the
  // lock after this process has ended.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::New(fmt::format("open data directory lock file: {}", std::generic_category().message(errno)),
                      ErrorKind::kIO);
  }
  // flock locks belong to the open file description, so a second instance inside this process is
  // refused just like another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return inUse(file);
  }
  lock->fd_ = fd;
#endif
  return lock;
}

// The lock file itself stays on disk. If it were deleted, two processes could each lock a
// different file of the same name.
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

namespace {

Error systemError(std::string_view what, const std::filesystem::path& path, int code) {
  return Error::New(fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(code)),
                    ErrorKind::kIO);
}

}  // namespace

Error EnsurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
#ifdef _WIN32
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::New(fmt::format("create directory: {}", ec.message()), ErrorKind::kIO);
  }
  // The owner-only access list passes on to every file and folder made inside, the databases too.
  HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::New("open data directory to protect it", ErrorKind::kIO);
  std::error_code aclErr = RestrictToOwner(h, true);
  CloseHandle(h);
  if (aclErr) return Error::New(fmt::format("protect directory: {}", aclErr.message()), ErrorKind::kIO);
#else
  // Each missing level is made private as it is made, so no moment leaves it open to others.
  std::vector<std::filesystem::path> missing;
  // Walks up to the first level that exists. For /a/b/c with only /a present it collects /a/b/c
  // and then /a/b, which the next loop creates in reverse, parents first.
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of the root is the root itself, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the level in the meantime, so EEXIST passes; the stat below
    // still checks that the result is a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return systemError("create directory", *it, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("create directory", dir, errno);
  if (!S_ISDIR(st.st_mode)) return systemError("create directory", dir, ENOTDIR);
  // An existing directory too: one made earlier under a looser umask, or by the framework before
  // the databases were opened.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return systemError("set directory permissions", dir, errno);
  }
#endif
  return {};
}

Error EnsurePrivateFile(const std::filesystem::path& file, bool create) {
#ifdef _WIN32
  (void)file;
  (void)create;
  // Nothing to do, as files inherit the access list that EnsurePrivateDir puts on the directory.
  return {};
#else
  // O_NOFOLLOW makes the open fail on a symbolic link, so the mode of a file elsewhere is not
  // changed through it.
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) {
    // Without create, a file that does not exist yet has nothing to protect and counts as success.
    if (!create && errno == ENOENT) return {};
    return systemError("open", file, errno);
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // The mode given to open applies only to a file it creates, so an existing one with 0644 is
  // corrected here. Working on the descriptor keeps the check and the change on the same file.
  if (rc == 0 && (st.st_mode & 07777) != 0600) rc = ::fchmod(fd, 0600);
  // Saved before close, which may overwrite errno.
  int code = errno;
  ::close(fd);
  if (rc != 0) return systemError("set file permissions", file, code);
  return {};
#endif
}

}  // namespace kiln::db
