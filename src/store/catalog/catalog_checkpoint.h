#pragma once

// The runtime catalog checkpoint: the last published runtime catalog, kept in slot_meta as a header
// and chunks of entries so a restart can republish it before the first sync pass ends.

#include <cstdint>
#include <string>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/json/record.h"
#include "runtimecatalog/catalog.h"
#include "store/store.h"
#include "upstream/records.h"

namespace slot::store {

// Limits of the checkpoint.
inline constexpr size_t kCheckpointEntryLimit = 16777216;  // bytes of one entry's JSON text
inline constexpr size_t kCheckpointChunkLimit = 1048576;   // a chunk is closed before it would pass this
inline constexpr int64_t kCheckpointMaxChunks = 100000;

// Stored under "runtime_catalog_checkpoint".
struct runtimeCheckpoint {
  int64_t Format = 0;
  runtimecatalog::View View;  // without entries
  std::string Issuer;
  std::vector<upstream::Table> Tables;
  int64_t Chunks = 0;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("format", &runtimeCheckpoint::Format), j::Field("view", &runtimeCheckpoint::View),
                     j::Field("issuer", &runtimeCheckpoint::Issuer), j::Field("tables", &runtimeCheckpoint::Tables),
                     j::Field("chunks", &runtimeCheckpoint::Chunks));
  }
};

// Whether a runtime catalog table of `before` is missing from `after` or has another collection id
// there. Tables only `after` lists are no change.
bool RuntimeCatalogAssignmentChanged(const upstream::Manifest& before, const upstream::Manifest& after);

// Deletes the checkpoint and every chunk in one statement. The chunk keys are matched as an exact
// prefix (a key range), so no other key is touched.
Error ClearRuntimeCatalog(const Store& s);
// The same statement on a given handle (inside a caller's transaction).
Error ClearRuntimeCatalog(const kiln::db::Db& db);

// Replaces the checkpoint with the view in one transaction; on any error the previous checkpoint
// stays. Entries that carry their encoded text are stored without encoding them again. The commit
// leaves the write-ahead log unchecked: the caller runs App().CheckpointWal() once it can spend the
// time (otherwise the next commit does).
Error SaveRuntimeCatalog(const Store& s, const runtimecatalog::View& view);

// The checkpointed catalog when it was taken under the stored manifest's source, terminal, app,
// issuer and catalog table assignment; "runtime catalog checkpoint authority changed" otherwise,
// the no-rows error without a checkpoint, a chunk's error when one is missing or unreadable.
Result<runtimecatalog::View> LoadRuntimeCatalog(const Store& s);

}  // namespace slot::store
