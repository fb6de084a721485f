#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace slot::store {

// Counters of one page application, for the timing log and for tests.
struct PageStats {
  int64_t records = 0;
  int64_t written = 0;
  int64_t skipped = 0;
};

// A record file that the mirror lacks.
struct FileRef {
  std::string Collection;  // the table name as the caller gave it (used in the download path)
  std::string RecordID;
  std::string Filename;
  std::string StorageKey;  // local collection id "/" record id "/" file name

  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// The file names one field value holds: a list's elements (texts as they are, others in their
// default text form), a non-empty text as one name, nothing otherwise.
std::vector<std::string> fileNames(const boost::json::value* v);

}  // namespace slot::store
