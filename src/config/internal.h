#pragma once

// Steps of Load, visible to the package's tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiln/core/env.h"
#include "kiln/core/result.h"

namespace slot::config {

// The configuration file's path before it is made absolute: the --config path, else
// SLOT_CONFIG_FILE, else APP_CONFIG_DIR joined with "slot.env", else "config/slot.env".
std::filesystem::path resolvePath(std::string_view flagPath, const kiln::Env& vars);

// A refusal with the given text that carries `key` as its RefusedKey.
kiln::Error refuse(std::string_view key, std::string text,
                   kiln::ErrorKind kind = kiln::ErrorKind::kInvalid);

// Puts the file's KEY=VALUE lines into `vars` for keys it does not hold at all. A key that is not
// KnownKey is still put, and logged as a warning with the file and line number.
kiln::Error applyFile(const std::filesystem::path& file, kiln::Env& vars);

// 32 to 256 bytes, none of them a blank, tab, CR, LF or NUL.
bool validSPAToken(std::string_view token);

// The trimmed content of the regular, non-link file named by the variable `name` (relative to
// `configDir`); refused when the variable is empty, the file is not such a file, or its trimmed
// content is empty.
kiln::Result<std::string> readSecret(const kiln::Env& vars, const std::filesystem::path& configDir,
                                     std::string_view name);
// The same, except that an empty or unset variable gives the empty text.
kiln::Result<std::string> readOptionalSecret(const kiln::Env& vars,
                                             const std::filesystem::path& configDir,
                                             std::string_view name);

// The session key's 32 bytes from strict standard Base64 with padding.
kiln::Result<std::string> decodeKey(std::string_view text);

// Values of the environment, trimmed; empty gives `def`. A number or duration that does not parse
// gives -1, which Validate refuses; a boolean that does not parse gives `def`.
std::string env(const kiln::Env& vars, std::string_view name, std::string_view def);
std::int64_t integer(const kiln::Env& vars, std::string_view name, std::int64_t def);
std::chrono::nanoseconds duration(const kiln::Env& vars, std::string_view name,
                                  std::chrono::nanoseconds def);
bool boolean(const kiln::Env& vars, std::string_view name, bool def);

}  // namespace slot::config
