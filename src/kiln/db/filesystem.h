#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/file.h"
#include "kiln/core/result.h"
#include "kiln/db/db.h"

namespace kiln::db {

// Whether s may name a storage folder or file: not empty, not "." or "..", at most 255 bytes of
// valid UTF-8, no "/", "\", control characters or any of : * ? " < > |, no trailing dot or blank,
// and not a reserved device name of Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or without
// an extension). The same rule holds on every system, so a data directory moves between them.
Error ValidateStorageSegment(std::string_view s);

// Record file storage under <dataDir>/storage, keyed "collectionId/recordId/fileName".
class Filesystem {
 public:
  explicit Filesystem(std::filesystem::path root) : root_(std::move(root)) {}
  // The storage of the instance db belongs to.
  static Result<Filesystem> Open(const Db& db);

  Result<bool> Exists(std::string_view key) const;
  // Writes to a temporary file in the target folder and renames it into place, so a reader never
  // sees a partial file.
  Error Upload(std::string_view data, std::string_view key) const;
  Result<std::string> Read(std::string_view key) const;
  Error Delete(std::string_view key) const;
  // Deletes a record's folder ("collectionId/recordId") or a collection's ("collectionId").
  Error DeletePrefix(std::string_view prefix) const;
  // The file's path for serving; the key is validated.
  Result<std::filesystem::path> PathOf(std::string_view key) const;
  // Opens a stored file for serving. A key that is not valid, a file that is missing or not a
  // regular file, and one reached through a link below the root (which could lead anywhere) fail
  // with kInvalid or kNotFound; a file that cannot be read fails with kIO.
  Result<ReadOnlyFile> OpenFile(std::string_view key) const;
  Error Close() { return {}; }

  const std::filesystem::path& Root() const { return root_; }

 private:
  Result<std::filesystem::path> resolve(std::string_view key, size_t minSegments, size_t maxSegments) const;
  std::filesystem::path root_;
};

}  // namespace kiln::db
