#pragma once

#include <system_error>

namespace kiln {

#ifdef _WIN32
// Replaces the access list of an open file or directory (a HANDLE opened with READ_CONTROL and
// WRITE_DAC) with a protected one that grants full control to the object's owner and to the
// account running this process (a service often runs under another account than the one that made
// the object), and nothing inherited from the folder above. With `inheritable` the two entries pass
// on to everything later created inside a directory. Returns the system's error, or none.
std::error_code RestrictToOwner(void* handle, bool inheritable);
#endif

}  // namespace kiln
