/*
 * Reads synced tables for the local API straight from the store, through a snapshot held for one
 * request, or from the store's commit caches. The base reader's search and field scans are built
 * on its Scan, while StoreMirror turns this round: its Scan is a ScanMatching with no search.
 * StoreMirror's scans check that the collection is active before they touch a row. Visitors are
 * lent the same buffers for row after row, so they must copy what they keep beyond a call.
 */
#include "localapi/store_mirror.h"

#include <algorithm>
#include <optional>

#include "kiln/db/collections.h"
#include "localapi/hotels.h"
#include "localapi/record_scan.h"
#include "upstream/records.h"

namespace slot::localapi {

// The default for a reader that has no schema to ask: it fails for every table, so callers must be
// ready for an error until a reader overrides it.
kiln::Result<std::vector<std::string>> MirrorReader::FieldNames(std::string_view table) const {
  return kiln::Error::New("field names of " + std::string(table) + " unavailable");
}

// The search runs here on records Scan has already produced. Scan is not told of it, so limit
// bounds what Scan delivers, not the matches: with a limit of 10 and 3 matches among those ten,
// visit runs 3 times. A reader whose Scan calls ScanMatching must override this method too, or an
// empty search would recurse without end.
kiln::Error MirrorReader::ScanMatching(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                                       const kiln::db::Params& params, std::string_view sort, int64_t limit,
                                       std::string_view search, const RecordVisitor& visit) const {
  if (search.empty()) return Scan(ctx, table, filter, params, sort, limit, visit);
  RecordSearch searching{std::string(search)};
  // A record that misses returns an empty Error, which counts as success, so the scan goes on to
  // the next one.
  return Scan(ctx, table, filter, params, sort, limit,
              [&](RecordMap& r) -> kiln::Error { return searching.In(r) ? visit(r) : kiln::Error{}; });
}

kiln::Error MirrorReader::ScanFields(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                                     const kiln::db::Params& params, std::string_view sort,
                                     const std::vector<std::string>& fields, const FieldsVisitor& visit) const {
  // One pointer vector serves all rows. Its entries point into the current record and are null for
  // a field the record lacks, so they hold only during the visit call.
  std::vector<const Value*> values(fields.size());
  return Scan(ctx, table, filter, params, sort, 0, [&](RecordMap& r) -> kiln::Error {
    for (size_t i = 0; i < fields.size(); ++i) values[i] = fieldOf(r, fields[i]);
    return visit(values);
  });
}

kiln::Result<RecordMap> StoreMirror::Get(std::string_view table, std::string_view id) const {
  return store_.Get(table, id);
}

kiln::Result<std::map<std::string, RecordMap>> StoreMirror::GetMany(std::string_view table,
                                                                    const std::vector<std::string>& ids) const {
  return store_.GetMany(table, ids);
}

kiln::Result<std::vector<RecordMap>> StoreMirror::ListFiltered(std::string_view table, std::string_view filter,
                                                               std::string_view sort,
                                                               const kiln::db::Params& params) const {
  return store_.ListFiltered(table, filter, sort, params);
}

kiln::Result<std::string> StoreMirror::ManifestAppCode() const {
  auto m = store_.Manifest();
  if (!m.ok()) return m.error();
  return (*m)->Manifest.AppCode;
}

namespace {

// A StoreMirror over a snapshot it owns.
class SnapshotMirror final : public ForwardingMirror {
 public:
  // Members are initialised in the order of their declaration, so the snapshot is already in snap_
  // when Reads() is called on it. StoreMirror keeps only a reference to the store it is given;
  // swapping the two members would build reads_ over a snapshot not yet constructed.
  explicit SnapshotMirror(store::Snapshot snap) : snap_(std::move(snap)), reads_(snap_.Reads()) {}

 protected:
  const MirrorReader& inner() const override { return reads_; }

 private:
  store::Snapshot snap_;
  StoreMirror reads_;  // over snap_, declared after it
};

}  // namespace

std::unique_ptr<MirrorReader> StoreMirror::ForRequest(const kiln::Context& ctx) const {
  auto snap = store_.OpenSnapshot(ctx);
  // The reason for the failure is dropped here, and null is all the caller learns. On success the
  // caller owns the mirror and with it the snapshot, which lives exactly as long.
  if (!snap.ok()) return nullptr;
  return std::make_unique<SnapshotMirror>(std::move(*snap));
}

kiln::Result<std::vector<store::State>> StoreMirror::Tables() const { return store_.Tables(); }

kiln::Result<store::State> StoreMirror::ExistingState(std::string_view table) const {
  return store_.ExistingState(table);
}

kiln::Result<store::SyncCollection> StoreMirror::SyncCollection(std::string_view table) const {
  return store_.SyncCollection(table);
}

kiln::Error StoreMirror::Scan(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                              const kiln::db::Params& params, std::string_view sort, int64_t limit,
                              const RecordVisitor& visit) const {
  // The empty search leaves the row test unset, so plain scans share the status check and the
  // export path of ScanMatching.
  return ScanMatching(ctx, table, filter, params, sort, limit, {}, visit);
}

kiln::Error StoreMirror::ScanMatching(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                                      const kiln::db::Params& params, std::string_view sort, int64_t limit,
                                      std::string_view search, const RecordVisitor& visit) const {
  // A retired or unknown collection is unavailable to readers, as for the other reads.
  auto sc = store_.SyncCollection(table);
  // A failed lookup and an inactive collection give the same error, so a caller cannot tell them
  // apart.
  if (!sc.ok() || sc->Status != store::kCollectionActive) return store::ErrCollectionUnavailable();
  // Reused for each row to spare building a new map; visit gets a reference to it.
  RecordMap exported;
  std::optional<RecordSearch> searching;
  if (!search.empty()) searching.emplace(std::string(search));
  // Through the read handle, so a scan on a request's snapshot sees the snapshot's state, as its
  // other reads do.
  // A search reads each row in place first, so rows it misses are never decoded; a row whose
  // export only the built map gives is searched in that map.
  std::optional<bool> rowFound;
  // Stays empty without a search, so no row is tested before its export.
  kiln::db::RowTest keep;
  if (searching) {
    keep = [&](const kiln::db::CollectionPtr& c, const kiln::db::RowView& row,
               const std::vector<size_t>& columns) -> kiln::Result<bool> {
      auto found = searching->InRow(c, row, columns);
      if (!found.ok()) return found.error();
      rowFound = *found;
      // InRow has three answers: true keeps the row, false drops it before export, and no value
      // means the stored row cannot decide, so it is kept for now. rowFound carries the answer to
      // the visitor below, which relies on running for a row before the next row is tested.
      return !rowFound.has_value() || *rowFound;
    };
  }
  return scanRecords(ctx, store_.ReadDb(), table, filter, params, sort, limit, keep,
                     [&](kiln::db::Record& r) -> kiln::Error {
                       r.ExportInto(exported);
                       // Only an undecided row is searched again, in its exported map; one already
                       // found goes straight to visit.
                       if (searching && !rowFound.has_value() && !searching->In(exported)) return {};
                       return visit(exported);
                     });
}

// pick turns the wanted fields into the columns to decode, and each row's values are then put back
// in the order of fields. For {"collectionId", "name", "x"} with x hidden, only name is read: slot
// is {npos, 0, npos}, and visit gets the collection's id, decoded[0] and null.
kiln::Error StoreMirror::ScanFields(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                                    const kiln::db::Params& params, std::string_view sort,
                                    const std::vector<std::string>& fields, const FieldsVisitor& visit) const {
  auto sc = store_.SyncCollection(table);
  if (!sc.ok() || sc->Status != store::kCollectionActive) return store::ErrCollectionUnavailable();
  // Only the fields an export holds are read; the others stay null, as the export lacks them.
  // The export's collectionId and collectionName stand over any field of that name.
  Value collectionID;
  Value collectionName;
  // Holds pointers to the two locals above, which must therefore outlive the scan.
  std::vector<const Value*> fixed(fields.size(), nullptr);
  std::vector<size_t> slot(fields.size(), std::string::npos);
  auto pick = [&](const kiln::db::Collection& c) {
    collectionID = Value(c.id);
    collectionName = Value(c.name);
    std::vector<std::string> read;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == "collectionId" || fields[i] == "collectionName") {
        fixed[i] = fields[i] == "collectionId" ? &collectionID : &collectionName;
        continue;
      }
      const kiln::db::Field* f = c.FieldByName(fields[i]);
      // Leaving slot and fixed at their defaults is what makes an unknown or hidden field null.
      if (f == nullptr || f->hidden) continue;
      slot[i] = read.size();
      read.push_back(fields[i]);
    }
    // With no stored column wanted, as for {"collectionName"} alone, id is read so the column list
    // is not empty. No slot points at it, so visit never sees it.
    if (read.empty()) read.push_back("id");
    return read;
  };
  std::vector<const Value*> values(fields.size());
  // Through the read handle, so a scan on a request's snapshot sees the snapshot's state.
  return scanRecordFields(ctx, store_.ReadDb(), table, filter, params, sort, pick,
                          [&](std::vector<Value>& decoded) -> kiln::Error {
                            for (size_t i = 0; i < fields.size(); ++i) {
                              values[i] = slot[i] == std::string::npos ? fixed[i] : &decoded[slot[i]];
                            }
                            return visit(values);
                          });
}

// Unlike the scans, this does not look at the collection's status, and it lists hidden fields too,
// for which ScanFields gives null.
kiln::Result<std::vector<std::string>> StoreMirror::FieldNames(std::string_view table) const {
  auto c = kiln::db::FindCollectionByNameOrId(store_.App(), table);
  if (!c.ok()) return c.error();
  // Only by exact name: an id would name another table than the one asked for.
  if ((*c)->name != table) return kiln::Error::New("no collection " + std::string(table), kiln::ErrorKind::kNoRows);
  std::vector<std::string> out;
  out.reserve((*c)->fields.size());
  for (const auto& f : (*c)->fields) out.push_back(f.name);
  return out;
}

kiln::Result<RecordMap> CachedStoreMirror::Get(std::string_view table, std::string_view id) const {
  return *store_.RememberedGet(table, id);
}

kiln::Result<std::map<std::string, RecordMap>> CachedStoreMirror::GetMany(std::string_view table,
                                                                          const std::vector<std::string>& ids) const {
  return plain_.GetMany(table, ids);
}

kiln::Result<std::vector<RecordMap>> CachedStoreMirror::ListFiltered(std::string_view table, std::string_view filter,
                                                                     std::string_view sort,
                                                                     const kiln::db::Params& params) const {
  // CachedList holds the whole table by id, which is what an unfiltered read in id order returns.
  const bool whole = filter.empty() && (sort.empty() || sort == "+id") &&
                     std::find(wholeTables_.begin(), wholeTables_.end(), table) != wholeTables_.end();
  // A listed table with no filter and sort "" or "+id" comes from the cache; "-id", or a plain
  // "id", goes to the store.
  if (!whole) return plain_.ListFiltered(table, filter, sort, params);
  auto cached = store_.CachedList(table);
  // A cache failure is returned as it is, without trying the store instead.
  if (!cached.ok()) return cached.error();
  // Copies the whole list, so the caller may change its records without touching the cache; the
  // cost grows with the table.
  return **cached;
}

}  // namespace slot::localapi
