#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/result.h"
#include "kiln/db/sql_value.h"
#include "localapi/values.h"

namespace slot::localapi {

// The reads of the mirror that authorization and localization make. The server reads through the
// mirror store; tests count or fail reads through their own implementation.
class MirrorReader {
 public:
  virtual ~MirrorReader() = default;

  // One record by id; the framework's no-rows error when there is none.
  virtual kiln::Result<RecordMap> Get(std::string_view table, std::string_view id) const = 0;
  // The records with these ids, by id; ids that match nothing are absent.
  virtual kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view table,
                                                                 const std::vector<std::string>& ids) const = 0;
  // The records matching a filter expression with "{:name}" parameters (empty: every record),
  // sorted by the sort expression.
  virtual kiln::Result<std::vector<RecordMap>> ListFiltered(std::string_view table, std::string_view filter,
                                                            std::string_view sort,
                                                            const kiln::db::Params& params) const = 0;
  // The app code of the stored manifest; an error when the manifest cannot be read.
  virtual kiln::Result<std::string> ManifestAppCode() const = 0;
};

}  // namespace slot::localapi
