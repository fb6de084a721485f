#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"

namespace kiln {

// A regular file opened for reading, closed when the object goes. Reads take an offset, so one
// open file serves any byte range without a shared position.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() { Close(); }

  // Opens path; a missing file, or anything that is not a regular file, fails with kNotFound,
  // any other failure with kIO.
  static Result<ReadOnlyFile> Open(const std::filesystem::path& path);

  bool IsOpen() const;
  // Size and modification time as they were when the file was opened.
  uint64_t Size() const { return size_; }
  Time ModTime() const { return mtime_; }

  // Reads up to n bytes at offset; returns how many were read (0 at the end of the file).
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const;
  void Close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  uint64_t size_ = 0;
  Time mtime_;
};

}  // namespace kiln
