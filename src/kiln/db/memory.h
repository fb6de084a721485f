#pragma once

#include <cstdint>

namespace kiln::db {

// The storage engine's memory, shared by every database of the process.

// Gives back as much of the engine's cache memory as it can, in every connection.
void ReleaseMemory();
// A soft cap on the engine's heap: past it, the engine frees cache pages before it grows. It never
// fails an allocation.
void SetSoftHeapLimit(int64_t bytes);

}  // namespace kiln::db
