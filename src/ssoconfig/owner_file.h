#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiln/core/error.h"
#include "kiln/core/result.h"

namespace slot::ssoconfig {

// Why reading a file refused it. Carried as the payload of the error, so callers that word their
// own message (the secret files, the spa bootstrap file) can tell the cases apart.
enum class FileFault {
  kMissing,     // the directory entry does not exist
  kStat,        // the directory entry could not be examined
  kNotRegular,  // a link, a directory, a device or anything else that is not a plain file
  kTooLarge,    // more bytes than the caller allows
  kRead,        // opening or reading failed
};

// The fault of an error returned by ReadRegularFile, if it has one.
std::optional<FileFault> FaultOf(const kiln::Error& err);

// Reads a whole file that must be a regular file, never a link. The directory entry is examined
// without following links, and the file is opened so that a link swapped in after that check is
// refused too (O_NOFOLLOW on POSIX, the reparse point itself on Windows). With `maxBytes`, a file
// holding more bytes is refused with kTooLarge.
kiln::Result<std::string> ReadRegularFile(const std::filesystem::path& path,
                                          std::optional<std::uint64_t> maxBytes = std::nullopt);

// Restricts a regular, non-link file to its owner: mode 0600 on POSIX; on Windows a protected
// access list that grants full control to the file's owner and to the account running this
// process (a service often runs under another account than the one that wrote the file), and
// nothing inherited. The error text is the file system's, naming the path.
kiln::Error ProtectOwnerOnly(const std::filesystem::path& path);

// Paths travel as UTF-8 text; on Windows the narrow path constructors would use the ANSI code
// page instead.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathToUTF8(const std::filesystem::path& path);

}  // namespace slot::ssoconfig
