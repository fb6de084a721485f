#pragma once

#include <string>
#include <vector>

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
  // Searches each stored record before it is exported: only matches are exported.
  kiln::Error ScanMatching(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                           const kiln::db::Params& params, std::string_view sort, int64_t limit,
                           std::string_view search, const RecordVisitor& visit) const override;
  kiln::Result<std::vector<std::string>> FieldNames(std::string_view table) const override;

 private:
  const store::Store& store_;
};

// The mirror as of the store's last commit, served from its commit caches where it can: records
// by id, and the whole of the tables named at construction (small ones only). Every other read
// goes to the store as StoreMirror's do. For checks that every request of a route repeats on the
// same few records; the caches answer as a fresh read would.
class CachedStoreMirror final : public MirrorReader {
 public:
  CachedStoreMirror(const store::Store& store, std::vector<std::string> wholeTables)
      : store_(store), plain_(store), wholeTables_(std::move(wholeTables)) {}

  kiln::Result<RecordMap> Get(std::string_view table, std::string_view id) const override;
  kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view table,
                                                         const std::vector<std::string>& ids) const override;
  kiln::Result<std::vector<RecordMap>> ListFiltered(std::string_view table, std::string_view filter,
                                                    std::string_view sort,
                                                    const kiln::db::Params& params) const override;
  kiln::Result<std::string> ManifestAppCode() const override { return plain_.ManifestAppCode(); }
  kiln::Result<std::vector<store::State>> Tables() const override { return plain_.Tables(); }
  kiln::Result<store::State> ExistingState(std::string_view table) const override {
    return plain_.ExistingState(table);
  }
  kiln::Result<store::SyncCollection> SyncCollection(std::string_view table) const override {
    return plain_.SyncCollection(table);
  }
  kiln::Error Scan(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                   const kiln::db::Params& params, std::string_view sort, int64_t limit,
                   const RecordVisitor& visit) const override {
    return plain_.Scan(ctx, table, filter, params, sort, limit, visit);
  }
  kiln::Result<std::vector<std::string>> FieldNames(std::string_view table) const override {
    return plain_.FieldNames(table);
  }

 private:
  const store::Store& store_;
  StoreMirror plain_;
  std::vector<std::string> wholeTables_;
};

}  // namespace slot::localapi
