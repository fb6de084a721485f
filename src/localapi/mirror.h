#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/sql_value.h"
#include "localapi/values.h"
#include "store/store.h"

namespace slot::localapi {

// Called with each record of a scan; the record is valid only during the call (move or copy what
// must outlive it). An error stops the scan and is returned unchanged.
using RecordVisitor = std::function<kiln::Error(RecordMap&)>;
// Called with the named fields of each record of a field scan, in the order named: the value each
// has in the record's export, null where the export has none. Valid only during the call.
using FieldsVisitor = std::function<kiln::Error(const std::vector<const Value*>&)>;

// The reads of the mirror that authorization, localization and the read routes make. The server
// reads through the mirror store; tests count or fail reads through their own implementation.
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

  // Every table's sync state, by table name in byte order.
  virtual kiln::Result<std::vector<store::State>> Tables() const = 0;
  // The table's sync state as stored; the no-rows error when it has none.
  virtual kiln::Result<store::State> ExistingState(std::string_view table) const = 0;
  // The synced collection of that name, whatever its status; the no-rows error when there is none.
  virtual kiln::Result<store::SyncCollection> SyncCollection(std::string_view table) const = 0;
  // Streams the public export of each record of an active collection matching the filter, in
  // sort order, one at a time; bound to `ctx`, whose cancellation stops the database statement
  // and the scan before the next record. `limit` <= 0 reads every row.
  virtual kiln::Error Scan(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                           const kiln::db::Params& params, std::string_view sort, int64_t limit,
                           const RecordVisitor& visit) const = 0;
  // As Scan, but hands over only the named fields of each record. This one takes them from each
  // export Scan hands over; a reader may read and decode only those columns.
  virtual kiln::Error ScanFields(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                                 const kiln::db::Params& params, std::string_view sort,
                                 const std::vector<std::string>& fields, const FieldsVisitor& visit) const;
  // As Scan, but only the records whose folded search text (searchFold of recordSearchText of the
  // export, hotels.h) holds `search`, already folded; an empty search passes every record. This
  // one searches each export Scan hands over; a reader may search its records before exporting.
  virtual kiln::Error ScanMatching(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                                   const kiln::db::Params& params, std::string_view sort, int64_t limit,
                                   std::string_view search, const RecordVisitor& visit) const;
  // The field names of the framework's collection of that name, in field order, whatever its
  // sync status; an error when the framework has no such collection. A reader that cannot tell
  // answers an error.
  virtual kiln::Result<std::vector<std::string>> FieldNames(std::string_view table) const;

  // A mirror for one request whose reads all see one committed state and stop once ctx ends; null
  // when this mirror has none to give (its own reads then serve the request, as in tests).
  virtual std::unique_ptr<MirrorReader> ForRequest(const kiln::Context& ctx) const {
    (void)ctx;
    return nullptr;
  }
};

// The mirror reads of one request: made on the handler's stack from the shared mirror, used for
// every read of the request, released when the handler returns.
//   RequestMirror mirror(deps.mirror, e.Ctx());
//   auto user = mirror->Get(kTableUsers, id);
class RequestMirror {
 public:
  RequestMirror(const MirrorReader& shared, const kiln::Context& ctx)
      : own_(shared.ForRequest(ctx)), mirror_(own_ ? *own_ : shared) {}
  const MirrorReader& operator*() const { return mirror_; }
  const MirrorReader* operator->() const { return &mirror_; }

 private:
  std::unique_ptr<MirrorReader> own_;
  const MirrorReader& mirror_;
};

}  // namespace slot::localapi
