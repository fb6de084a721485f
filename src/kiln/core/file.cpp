/*
 * Opens regular files for reading at explicit offsets, with one implementation for Windows and one
 * for POSIX. Open hands the raw handle to a ReadOnlyFile before inspecting it, so a failed check
 * closes it through the destructor. Type, size and modification time are read from the open handle
 * and not from the path, so they describe the file actually opened.
 */
#include "kiln/core/file.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kiln {

// The source is left in its closed state, so its destructor does not close the handle that now
// belongs here. Its size and time stay as they were.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept
    :
#ifdef _WIN32
      handle_(std::exchange(o.handle_, nullptr)),
#else
      fd_(std::exchange(o.fd_, -1)),
#endif
      size_(o.size_),
      mtime_(o.mtime_) {
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  // Without this test, moving an object onto itself would close its own file.
  if (this != &o) {
    Close();
#ifdef _WIN32
    handle_ = std::exchange(o.handle_, nullptr);
#else
    fd_ = std::exchange(o.fd_, -1);
#endif
    size_ = o.size_;
    mtime_ = o.mtime_;
  }
  return *this;
}

#ifdef _WIN32

bool ReadOnlyFile::IsOpen() const { return handle_ != nullptr; }

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure is reported as INVALID_HANDLE_VALUE, not null, while this class uses null for closed.
  // Returning here keeps the failure value out of handle_.
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Opening a directory with these flags fails with access denied, so that code counts as not
    // found, as does a file the caller may not read.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_ACCESS_DENIED) {
      return Error::New("file not found", ErrorKind::kNotFound);
    }
    return Error::New(fmt::format("open file: error {}", code), ErrorKind::kIO);
  }
  ReadOnlyFile f;
  f.handle_ = h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return Error::New("stat file", ErrorKind::kIO);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::New("not a file", ErrorKind::kNotFound);
  f.size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // 100 ns ticks since 1601-01-01.
  const uint64_t ticks =
      (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // The constant is the 11644473600 seconds from 1601 to 1970 in 100 ns ticks. If 15000000 ticks
  // remain, the next line yields 1 second and 5000000 * 100 = 500000000 ns.
  const int64_t sinceUnix = static_cast<int64_t>(ticks) - 116444736000000000LL;
  f.mtime_ = Time::FromUnix(sinceUnix / 10000000, (sinceUnix % 10000000) * 100);
  return f;
}

Result<size_t> ReadOnlyFile::ReadAt(uint64_t offset, char* buf, size_t n) const {
  OVERLAPPED ov{};
  // The offset travels in two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // ReadFile counts in 32 bits, so one call is capped at 1 GiB. A short result therefore does not
  // mean the end of the file; only 0 does, for a nonzero n.
  const DWORD want = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
  if (!::ReadFile(static_cast<HANDLE>(handle_), buf, want, &got, &ov)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Error::New("read file", ErrorKind::kIO);
  }
  return static_cast<size_t>(got);
}

void ReadOnlyFile::Close() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

#else

namespace {
Error errnoError(std::string_view what, int code) {
  return Error::New(fmt::format("{}: {}", what, std::generic_category().message(code)), ErrorKind::kIO);
}
}  // namespace

bool ReadOnlyFile::IsOpen() const { return fd_ >= 0; }

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO planted under the path must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR || code == EACCES || code == ELOOP) {
      return Error::New("file not found", ErrorKind::kNotFound);
    }
    return errnoError("open file", code);
  }
  ReadOnlyFile f;
  f.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errnoError("stat file", errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file", ErrorKind::kNotFound);
  f.size_ = static_cast<uint64_t>(st.st_size);
  f.mtime_ = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return f;
}

Result<size_t> ReadOnlyFile::ReadAt(uint64_t offset, char* buf, size_t n) const {
  // A signal can interrupt pread before it transfers anything, in which case the same read is
  // repeated. Fewer than n bytes is a normal result, so callers needing all of them must loop.
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return errnoError("read file", errno);
  }
}

void ReadOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close, such as the destructor's, do nothing; the number may by
  // then belong to another file.
  fd_ = -1;
}

#endif

}  // namespace kiln
