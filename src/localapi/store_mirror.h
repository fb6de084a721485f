#pragma once

#include "localapi/mirror.h"
#include "store/store.h"

namespace slot::localapi {

// The mirror as the store serves it: only active synced collections are read.
class StoreMirror final : public MirrorReader {
 public:
  explicit StoreMirror(const store::Store& store) : store_(store) {}

  kiln::Result<RecordMap> Get(std::string_view table, std::string_view id) const override;
  kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view table,
                                                         const std::vector<std::string>& ids) const override;
  kiln::Result<std::vector<RecordMap>> ListFiltered(std::string_view table, std::string_view filter,
                                                    std::string_view sort,
                                                    const kiln::db::Params& params) const override;
  kiln::Result<std::string> ManifestAppCode() const override;
  // Reads through one read snapshot of the store; null (reads go directly) when none can open.
  std::unique_ptr<MirrorReader> ForRequest(const kiln::Context& ctx) const override;
  kiln::Result<std::vector<store::State>> Tables() const override;
  kiln::Result<store::State> ExistingState(std::string_view table) const override;
  kiln::Result<store::SyncCollection> SyncCollection(std::string_view table) const override;
  kiln::Error Scan(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                   const kiln::db::Params& params, std::string_view sort, int64_t limit,
                   const RecordVisitor& visit) const override;
  kiln::Result<std::vector<std::string>> FieldNames(std::string_view table) const override;

 private:
  const store::Store& store_;
};

}  // namespace slot::localapi
