/*
 * Reads small configuration files and narrows their access, refusing whatever is not a plain file.
 * ReadRegularFile looks at the directory entry first, then opens without following a link and
 * checks the opened object again, because the path may point elsewhere by then. ProtectOwnerOnly
 * needs no earlier call: it opens the path itself and checks and changes the file through that one
 * handle or descriptor. Failures of the reader carry a FileFault as payload, which FaultOf takes
 * out again, while those of ProtectOwnerOnly carry only text and a kind. Each step has a Windows
 * and a POSIX form behind the same two functions.
 */
#include "ssoconfig/owner_file.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "kiln/core/owner_acl.h"

#ifdef _WIN32
// windows.h must come before the other system headers.
#include <windows.h>
// Access lists.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace slot::ssoconfig {
namespace fs = std::filesystem;

namespace {

// The kind is derived from the fault, so the two cannot disagree; kStat and kRead keep the initial
// kIO. The fault itself goes in as payload, which is what FaultOf looks for.
kiln::Error faultError(FileFault fault, std::string text) {
  kiln::ErrorKind kind = kiln::ErrorKind::kIO;
  switch (fault) {
    case FileFault::kMissing:
      kind = kiln::ErrorKind::kNotFound;
      break;
    case FileFault::kNotRegular:
      kind = kiln::ErrorKind::kInvalid;
      break;
    case FileFault::kTooLarge:
      kind = kiln::ErrorKind::kTooLarge;
      break;
    case FileFault::kStat:
    case FileFault::kRead:
      break;
  }
  return kiln::Error::WithPayload(std::move(text), fault, kind);
}

std::string systemText(std::string_view op, const fs::path& path, const std::error_code& ec) {
  std::string text(op);
  text += ' ';
  text += PathToUTF8(path);
  text += ": ";
  text += ec.message();
  return text;
}

#ifdef _WIN32

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that is the value that
  // must not be closed.
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Opens the directory entry itself: a reparse point (link or junction) is opened as such and then
// refused, instead of being followed.
kiln::Result<bool> isPlainFile(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return kiln::Error::New(lastError().message());
  }
  // One of these bits is enough to refuse: a junction, for instance, has both the directory and
  // the reparse bit. The disk type test then rules out pipes and consoles, which the attributes
  // need not reveal.
  const DWORD refused =
      FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  return (info.FileAttributes & refused) == 0 && ::GetFileType(h) == FILE_TYPE_DISK;
}

#else

// Sole owner of a descriptor, closed on every return path; copying is deleted because two owners
// would close the same number twice. A negative value from a failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::error_code errnoCode(int e) { return {e, std::generic_category()}; }

// O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open; for a regular file
// it changes nothing.
int openNoFollow(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

#endif

}  // namespace

std::optional<FileFault> FaultOf(const kiln::Error& err) {
  if (const FileFault* f = err.As<FileFault>()) return *f;
  return std::nullopt;
}

// A path built from char8_t text is read as UTF-8 on every platform, which plain char does not
// promise. The bytes are copied one by one and not checked here.
fs::path PathFromUTF8(std::string_view text) {
  std::u8string u8(text.size(), u8'\0');
  for (std::size_t i = 0; i < text.size(); ++i) u8[i] = static_cast<char8_t>(text[i]);
  return fs::path(u8);
}

std::string PathToUTF8(const fs::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

kiln::Result<std::string> ReadRegularFile(const fs::path& path,
                                          std::optional<std::uint64_t> maxBytes) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // Tested before ec, because a missing entry may set ec as well and would then be reported as
  // kStat instead of kMissing.
  if (st.type() == fs::file_type::not_found) {
    return faultError(
        FileFault::kMissing,
        systemText("lstat", path,
                   ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (ec) return faultError(FileFault::kStat, systemText("lstat", path, ec));
  if (st.type() != fs::file_type::regular) {
    return faultError(FileFault::kNotRegular, PathToUTF8(path) + " is not a regular file");
  }

  std::string data;
  // Without maxBytes the limit is the largest 64-bit value, so the size tests below never fire.
  const std::uint64_t limit = maxBytes.value_or(UINT64_MAX);
  char buf[16384];
#ifdef _WIN32
  // Sharing read, write and delete keeps this open from clashing with a program that already has
  // the file open for writing.
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return faultError(FileFault::kRead, systemText("open", path, lastError()));
  kiln::Result<bool> plain = isPlainFile(h.get());
  if (!plain.ok()) {
    return faultError(FileFault::kStat, "stat " + PathToUTF8(path) + ": " + plain.error().Text());
  }
  if (!*plain) {
    return faultError(FileFault::kNotRegular, PathToUTF8(path) + " is not a regular file");
  }
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return faultError(FileFault::kRead, systemText("read", path, lastError()));
    }
    if (n == 0) break;
    data.append(buf, n);
    if (data.size() > limit) break;
  }
#else
  Fd fd(openNoFollow(path));
  if (fd.get() < 0) {
    // Saved at once, since building the error text may make calls that change errno.
    const int e = errno;
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link, so this is a
    // refusal of the file's type and not a read failure.
    if (e == ELOOP) {
      return faultError(FileFault::kNotRegular, PathToUTF8(path) + " is not a regular file");
    }
    return faultError(FileFault::kRead, systemText("open", path, errnoCode(e)));
  }
  struct stat fst {};
  // Asks about the descriptor, not the path, so the answer concerns the very file that will be
  // read.
  if (::fstat(fd.get(), &fst) != 0) {
    return faultError(FileFault::kStat, systemText("stat", path, errnoCode(errno)));
  }
  if (!S_ISREG(fst.st_mode)) {
    return faultError(FileFault::kNotRegular, PathToUTF8(path) + " is not a regular file");
  }
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return faultError(FileFault::kRead, systemText("read", path, errnoCode(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) break;
  }
#endif
  // The limit is held against bytes actually read, so a file that grows meanwhile is caught too.
  // With a limit of 65536, four full buffers of 16384 give exactly 65536 and pass; one more byte
  // in a fifth read ends the loop and is refused here.
  if (data.size() > limit) {
    return faultError(FileFault::kTooLarge, PathToUTF8(path) + " is too large");
  }
  return data;
}

#ifdef _WIN32

kiln::Error ProtectOwnerOnly(const fs::path& path) {
  auto fail = [&](const std::error_code& ec) {
    return kiln::Error::New(systemText("chmod", path, ec), kiln::ErrorKind::kIO);
  };
  // Asks only for the rights to read the security descriptor and to change the access list; the
  // file's contents are not opened for reading.
  Handle h(::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(lastError());
  kiln::Result<bool> plain = isPlainFile(h.get());
  if (!plain.ok()) return fail(lastError());
  if (!*plain) return fail(std::make_error_code(std::errc::operation_not_permitted));

  if (std::error_code ec = kiln::RestrictToOwner(h.get(), false)) return fail(ec);
  return {};
}

#else

kiln::Error ProtectOwnerOnly(const fs::path& path) {
  // Through a descriptor opened without following links, so the mode change lands on the file
  // that was checked and never on a link's target.
  Fd fd(openNoFollow(path));
  if (fd.get() < 0) {
    return kiln::Error::New(systemText("chmod", path, errnoCode(errno)), kiln::ErrorKind::kIO);
  }
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) {
    return kiln::Error::New(systemText("chmod", path, errnoCode(errno)), kiln::ErrorKind::kIO);
  }
  if (!S_ISREG(fst.st_mode)) {
    // The fstat call succeeded, so errno says nothing useful here and EPERM is supplied as the
    // reason.
    return kiln::Error::New(systemText("chmod", path, errnoCode(EPERM)), kiln::ErrorKind::kIO);
  }
  // Sets the whole mode rather than clearing bits: 0644 and 0700 both become 0600. Changing the
  // mode depends on owning the file, not on write access, so the read-only descriptor is enough.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    return kiln::Error::New(systemText("chmod", path, errnoCode(errno)), kiln::ErrorKind::kIO);
  }
  return {};
}

#endif

}  // namespace slot::ssoconfig
