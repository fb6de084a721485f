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
  // Reads and decodes only the named columns.
  kiln::Error ScanFields(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                         const kiln::db::Params& params, std::string_view sort, const std::vector<std::string>& fields,
                         const FieldsVisitor& visit) const override;
  // Searches each stored record before it is exported: only matches are exported.
  kiln::Error ScanMatching(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                           const kiln::db::Params& params, std::string_view sort, int64_t limit,
                           std::string_view search, const RecordVisitor& visit) const override;
  kiln::Result<std::vector<std::string>> FieldNames(std::string_view table) const override;

 private:
  const store::Store& store_;
};

// A mirror that hands every read to another one; a wrapper overrides only the reads it serves
// itself (a new read of the mirror is then forwarded by every wrapper at once). ForRequest is not
// forwarded: a wrapper gives no request mirror of its own unless it says so.
class ForwardingMirror : public MirrorReader {
 public:
  kiln::Result<RecordMap> Get(std::string_view table, std::string_view id) const override {
    return inner().Get(table, id);
  }
  kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view table,
                                                         const std::vector<std::string>& ids) const override {
    return inner().GetMany(table, ids);
  }
  kiln::Result<std::vector<RecordMap>> ListFiltered(std::string_view table, std::string_view filter,
                                                    std::string_view sort,
                                                    const kiln::db::Params& params) const override {
    return inner().ListFiltered(table, filter, sort, params);
  }
  kiln::Result<std::string> ManifestAppCode() const override { return inner().ManifestAppCode(); }
  kiln::Result<std::vector<store::State>> Tables() const override { return inner().Tables(); }
  kiln::Result<store::State> ExistingState(std::string_view table) const override {
    return inner().ExistingState(table);
  }
  kiln::Result<store::SyncCollection> SyncCollection(std::string_view table) const override {
    return inner().SyncCollection(table);
  }
  kiln::Error Scan(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                   const kiln::db::Params& params, std::string_view sort, int64_t limit,
                   const RecordVisitor& visit) const override {
    return inner().Scan(ctx, table, filter, params, sort, limit, visit);
  }
  kiln::Error ScanFields(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                         const kiln::db::Params& params, std::string_view sort, const std::vector<std::string>& fields,
                         const FieldsVisitor& visit) const override {
    return inner().ScanFields(ctx, table, filter, params, sort, fields, visit);
  }
  kiln::Error ScanMatching(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                           const kiln::db::Params& params, std::string_view sort, int64_t limit,
                           std::string_view search, const RecordVisitor& visit) const override {
    return inner().ScanMatching(ctx, table, filter, params, sort, limit, search, visit);
  }
  kiln::Result<std::vector<std::string>> FieldNames(std::string_view table) const override {
    return inner().FieldNames(table);
  }

 protected:
  virtual const MirrorReader& inner() const = 0;
};

// The mirror as of the store's last commit, served from its commit caches where it can: records
// by id, and the whole of the tables named at construction (small ones only). Every other read
// goes to the store as StoreMirror's do. For checks that every request of a route repeats on the
// same few records; the caches answer as a fresh read would.
class CachedStoreMirror final : public ForwardingMirror {
 public:
  CachedStoreMirror(const store::Store& store, std::vector<std::string> wholeTables)
      : store_(store), plain_(store), wholeTables_(std::move(wholeTables)) {}

  kiln::Result<RecordMap> Get(std::string_view table, std::string_view id) const override;
  kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view table,
                                                         const std::vector<std::string>& ids) const override;
  kiln::Result<std::vector<RecordMap>> ListFiltered(std::string_view table, std::string_view filter,
                                                    std::string_view sort,
                                                    const kiln::db::Params& params) const override;

 protected:
  const MirrorReader& inner() const override { return plain_; }

 private:
  const store::Store& store_;
  StoreMirror plain_;
  std::vector<std::string> wholeTables_;
};

}  // namespace slot::localapi
