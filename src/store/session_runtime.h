#pragma once

#include <memory>

#include "kiln/core/result.h"
#include "kiln/db/db.h"

namespace slot::store {

// The marker row of the one-time copy.
inline constexpr std::string_view kSessionsCopyMarker = "sessions-v1";

// Opens the session database: a second instance on the main data directory's "session-runtime"
// subdirectory, bootstrapped but never serving. On its first start (no marker row) the three
// session tables are copied from the main database in one write transaction: the collections
// with the same names, ids, fields and indexes (not the access rules), and every row exactly as
// stored, sealed texts included. A failed copy leaves nothing behind and the next start retries;
// any failure after the bootstrap releases the session instance again.
kiln::Result<std::unique_ptr<kiln::db::Instance>> OpenSessionRuntime(const kiln::db::Instance& main);

}  // namespace slot::store
