/*
 * Stores record files in folders below one root, each addressed by a slash-separated key. Keys go
 * through resolve, which checks every segment before a path reaches the disk. File operations need
 * exactly three segments, while DeletePrefix takes one or two and so cannot name the root itself.
 * Upload writes and flushes a temporary file, renames it over the target and then flushes the
 * folder, in that order. The object holds only the root path and takes no locks.
 */
#include "kiln/db/filesystem.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "kiln/core/random.h"
#include "kiln/core/utf8.h"
#include "kiln/db/datadir.h"

namespace kiln::db {

namespace {

Error invalidKey(std::string_view why) { return Error::New(fmt::format("invalid storage key: {}", why), ErrorKind::kInvalid); }

// Going through char8_t marks the bytes as UTF-8; a path built from plain chars would be read in
// the local code page on Windows.
std::filesystem::path fromUtf8(std::string_view s) {
  std::u8string u(s.begin(), s.end());
  return std::filesystem::path(u);
}

// Only the part before the first dot counts, without trailing blanks and with ASCII letters
// raised: "com1 .txt" becomes "COM1" and is reserved.
bool isReservedDeviceName(std::string_view s) {
  std::string base(s.substr(0, s.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$") {
    return true;
  }
  // The length test lets longer names such as "COM10" through.
  if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

#ifdef _WIN32

// CREATE_NEW fails when the name already exists, and share mode 0 keeps others from opening the
// file during the write. After a failed write the partial file remains for the caller to remove.
Error writeDurably(const std::filesystem::path& file, std::string_view data) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::New("create file", ErrorKind::kIO);
  bool ok = true;
  for (size_t off = 0; ok && off < data.size();) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB; 2.5 GiB needs
    // at least three calls.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    ok = ::WriteFile(h, data.data() + off, want, &n, nullptr) != 0;
    off += n;
  }
  ok = ok && ::FlushFileBuffers(h) != 0;
  ::CloseHandle(h);
  if (!ok) return Error::New("write file", ErrorKind::kIO);
  return {};
}

// A rename on Windows is recorded by the file system's journal; there is no directory to flush.
Error syncDir(const std::filesystem::path&) { return {}; }

#else

// Takes the code as an argument because a close in between may overwrite errno.
Error errnoError(std::string_view what, int code) {
  return Error::New(fmt::format("{}: {}", what, std::generic_category().message(code)), ErrorKind::kIO);
}

Error writeDurably(const std::filesystem::path& file, std::string_view data) {
  // O_EXCL refuses a name that already exists, even as a link, and 0600 limits the file to its
  // owner.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError("create file", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // Interrupted before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return errnoError("write file", code);
    }
    // write may accept fewer bytes than asked; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return errnoError("sync file", code);
  }
  // close can still report a delayed write error, so its result counts as well.
  if (::close(fd) != 0) return errnoError("close file", errno);
  return {};
}

// Flushing a file does not cover its name in the folder, so after a rename the folder needs an
// fsync of its own.
Error syncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open folder", errno);
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0) return errnoError("sync folder", code);
  return {};
}

#endif

}  // namespace

Error ValidateStorageSegment(std::string_view s) {
  if (s.empty()) return invalidKey("empty name");
  if (s == "." || s == "..") return invalidKey("dot name");
  // Counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
  if (s.size() > 255) return invalidKey("name too long");
  if (!ValidUTF8(s)) return invalidKey("name is not UTF-8");
  // Unsigned, so the bytes of multi-byte characters are 0x80 and up; as signed chars they could be
  // negative and pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return invalidKey("control character");
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return invalidKey("reserved character");
      default:
        break;
    }
  }
  // Windows drops trailing dots and blanks, so "a." and "a" would name the same file there.
  if (s.back() == '.' || s.back() == ' ') return invalidKey("trailing dot or blank");
  if (isReservedDeviceName(s)) return invalidKey("reserved device name");
  return {};
}

Result<Filesystem> Filesystem::Open(const Db& db) {
  if (!db.Valid()) return Error::New("database is not open", ErrorKind::kDependencyUnavailable);
  return Filesystem(db.StorageRoot());
}

// The key is split at every slash, and an empty piece is an error, so a leading, doubled or
// trailing slash fails, as does an empty key.
Result<std::filesystem::path> Filesystem::resolve(std::string_view key, size_t minSegments, size_t maxSegments) const {
  std::filesystem::path p = root_;
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Checked before it is appended, since appending an absolute path would replace the root
    // instead of extending it.
    KILN_TRY(ValidateStorageSegment(seg));
    p /= fromUtf8(seg);
    ++count;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count < minSegments || count > maxSegments) return invalidKey("wrong number of segments");
  // Belt and braces: the validated segments cannot leave the root, and this keeps it so.
  auto rel = p.lexically_normal().lexically_relative(root_.lexically_normal());
  // This compares path text only and does not look at the disk, so links go unnoticed here;
  // OpenFile looks for them.
  if (rel.empty() || *rel.begin() == "..") return invalidKey("outside the storage root");
  return p;
}

// Says nothing about whether the file exists.
Result<std::filesystem::path> Filesystem::PathOf(std::string_view key) const { return resolve(key, 3, 3); }

Result<ReadOnlyFile> Filesystem::OpenFile(std::string_view key) const {
  auto p = resolve(key, 3, 3);
  if (!p.ok()) return p.error();
  auto file = ReadOnlyFile::Open(*p);
  if (!file.ok()) return file.error();
  // The names are checked, and cannot climb out; a link planted inside the storage still could.
  // Only the three levels below the root are the storage's own: the root itself may be a link.
  std::filesystem::path level = *p;
  // Visits the file, its record folder and its collection folder. symlink_status describes a link
  // itself, where status would follow it.
  for (int i = 0; i < 3; ++i, level = level.parent_path()) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(level, ec);
    if (ec || st.type() == std::filesystem::file_type::symlink) {
      return Error::New("stored file is reached through a link", ErrorKind::kNotFound);
    }
  }
  return file;
}

Result<bool> Filesystem::Exists(std::string_view key) const {
  auto p = resolve(key, 3, 3);
  if (!p.ok()) return p.error();
  std::error_code ec;
  // A folder under the key counts as not existing.
  bool exists = std::filesystem::is_regular_file(*p, ec);
  // A missing file can arrive as an error code and simply means false; other errors, such as
  // denied access, are reported.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New(fmt::format("check stored file: {}", ec.message()), ErrorKind::kIO);
  }
  return exists;
}

// Replaces a file already stored under the key.
Error Filesystem::Upload(std::string_view data, std::string_view key) const {
  auto p = resolve(key, 3, 3);
  if (!p.ok()) return p.error();
  if (Error err = EnsurePrivateDir(p->parent_path())) return Wrap("create storage folder", err);
  // A random name keeps two uploads to one key from sharing a temporary file; the later rename
  // wins.
  auto suffix = RandomString(10, kIdAlphabet);
  if (!suffix.ok()) return suffix.error();
  // In the target's own folder, because a rename does not work across file systems.
  std::filesystem::path tmp = p->parent_path() / fromUtf8(".upload-" + *suffix + ".tmp");
  // The bytes reach the disk before the rename makes them the stored file, and the rename itself
  // before the upload is reported done: a crash leaves the old file or the new one, never an empty
  // or torn one under the key.
  if (Error err = writeDurably(tmp, data)) {
    // A failed clean-up is ignored so that the write error is the one reported.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Wrap("write stored file", err);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, *p, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return Error::New(fmt::format("store file: {}", ec.message()), ErrorKind::kIO);
  }
  // The new file is already in place here, so an error means the rename may not survive a crash,
  // not that the old file is still there.
  if (Error err = syncDir(p->parent_path())) return Wrap("store file", err);
  return {};
}

// Loads the whole file into memory. Binary mode keeps the bytes as stored, where text mode would
// change line ends on Windows.
Result<std::string> Filesystem::Read(std::string_view key) const {
  auto p = resolve(key, 3, 3);
  if (!p.ok()) return p.error();
  std::ifstream in(*p, std::ios::binary);
  if (!in) return Error::New("stored file not found", ErrorKind::kNotFound);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

Error Filesystem::Delete(std::string_view key) const {
  auto p = resolve(key, 3, 3);
  if (!p.ok()) return p.error();
  std::error_code ec;
  // Removing a file that is not there is no error, so a delete can be repeated.
  std::filesystem::remove(*p, ec);
  if (ec) return Error::New(fmt::format("delete stored file: {}", ec.message()), ErrorKind::kIO);
  return {};
}

// An empty prefix or a full file key is refused by the segment count or the name check.
Error Filesystem::DeletePrefix(std::string_view prefix) const {
  auto p = resolve(prefix, 1, 2);
  if (!p.ok()) return p.error();
  std::error_code ec;
  // Deletes entry by entry, so an error can leave the folder partly emptied. A folder that does
  // not exist counts as success.
  std::filesystem::remove_all(*p, ec);
  if (ec) return Error::New(fmt::format("delete storage folder: {}", ec.message()), ErrorKind::kIO);
  return {};
}

}  // namespace kiln::db
