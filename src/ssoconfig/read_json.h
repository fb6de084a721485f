#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kiln/core/error.h"
#include "kiln/json/record.h"

namespace slot::ssoconfig {

// Largest bootstrap file accepted, in bytes.
inline constexpr std::uint64_t kMaxBootstrapFileBytes = 65536;

// Texts of the strict reader's own refusals.
inline constexpr std::string_view kMsgNotRegular = "SSO configuration must be a regular file";
inline constexpr std::string_view kMsgTooLarge = "SSO configuration is too large";
inline constexpr std::string_view kMsgInvalidJSON = "invalid SSO configuration JSON";
inline constexpr std::string_view kMsgTrailingData = "invalid trailing SSO configuration data";

// Decodes a file's text into a record; an error carries a kiln::json::DecodeError payload.
using Decoder = std::function<kiln::Error(std::string_view text)>;

// The strict reader of the bootstrap files: a regular file that is not a link, at most 65536
// bytes, holding exactly one JSON value that `decode` accepts, followed by nothing but white
// space. A leading UTF-8 byte-order mark is skipped, since editors on Windows write one.
//
// Errors: a missing file gives the file system's error with FileFault::kMissing as its payload
// (test with FaultOf); the other refusals give the texts above, or the file system's error.
kiln::Error ReadJSON(const std::filesystem::path& path, const Decoder& decode);

// ReadJSON into a record with kiln::json field descriptors: members the record does not declare
// are refused, names match exactly or else without regard to case, integers must be integral.
template <kiln::json::Record T>
kiln::Error ReadJSON(const std::filesystem::path& path, T& out) {
  return ReadJSON(path, [&](std::string_view text) {
    return kiln::json::DecodeInto(text, out, kiln::json::Mode::kStrict);
  });
}

}  // namespace slot::ssoconfig
