/*
 * Passes two memory controls straight to SQLite, where both act process-wide.
 */
#include "kiln/db/memory.h"

#include <sqlite3.h>

#include <limits>

namespace kiln::db {

void ReleaseMemory() { sqlite3_release_memory(std::numeric_limits<int>::max()); }

void SetSoftHeapLimit(int64_t bytes) { sqlite3_soft_heap_limit64(bytes); }

}  // namespace kiln::db
