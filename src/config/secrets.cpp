/*
 * Loads secrets that are configured indirectly: a variable holds the path of a file, and the
 * trimmed content of that file is the secret. readSecret and readOptionalSecret differ only in
 * what a blank variable means, and both then go through readSecretFile. decodeKey is a separate
 * step that turns Base64 text into a 32-byte key.
 */
#include <fmt/format.h>

#include "config/config.h"
#include "config/internal.h"
#include "kiln/core/base64.h"
#include "kiln/core/parse.h"
#include "ssoconfig/owner_file.h"

namespace slot::config {
namespace fs = std::filesystem;

namespace {

// Reads the secret named by `name`, whose trimmed value `value` is not empty. Messages name the
// variable only, never the path's content.
kiln::Result<std::string> readSecretFile(const fs::path& configDir, std::string_view name,
                                         std::string_view value) {
  fs::path path = ssoconfig::PathFromUTF8(value);
  // A relative path counts from configDir, not the working directory, and ".." is resolved on the
  // text alone: "../keys/a" under /etc/slot becomes /etc/keys/a.
  if (path.is_relative()) path = (configDir / path).lexically_normal();
  kiln::Result<std::string> data = ssoconfig::ReadRegularFile(path);
  if (!data.ok()) {
    // An error without a file fault counts as kRead, so it takes the default branch and reaches
    // the caller unchanged.
    switch (ssoconfig::FaultOf(data.error()).value_or(ssoconfig::FileFault::kRead)) {
      case ssoconfig::FileFault::kMissing:
      case ssoconfig::FileFault::kStat:
      case ssoconfig::FileFault::kNotRegular:
        return refuse(name, fmt::format("{}必须指向普通非链接文件", name));
      default:
        return data.error();
    }
  }
  const std::string_view secret = kiln::TrimSpace(*data);
  if (secret.empty()) {
    return refuse(name, fmt::format("{}为空", name));
  }
  return std::string(secret);
}

}  // namespace

kiln::Result<std::string> readSecret(const kiln::Env& vars, const fs::path& configDir,
                                     std::string_view name) {
  const std::string raw = vars.Get(name);
  // value is a view into raw, so raw must stay alive until readSecretFile returns.
  const std::string_view value = kiln::TrimSpace(raw);
  if (value.empty()) {
    return refuse(name, fmt::format("{}不能为空", name));
  }
  return readSecretFile(configDir, name, value);
}

kiln::Result<std::string> readOptionalSecret(const kiln::Env& vars, const fs::path& configDir,
                                             std::string_view name) {
  const std::string raw = vars.Get(name);
  const std::string_view value = kiln::TrimSpace(raw);
  // Blank is a success with an empty string. A variable that does name a file gets the same strict
  // checks as a required one.
  if (value.empty()) return std::string();
  return readSecretFile(configDir, name, value);
}

kiln::Result<std::string> decodeKey(std::string_view text) {
  kiln::Result<std::string> key = kiln::Base64StdDecode(text);
  // 32 bytes are exactly 44 characters of Base64, the last being "=". The decoder refuses white
  // space, so text must arrive trimmed.
  if (!key.ok() || key->size() != 32) {
    return refuse("SLOT_SESSION_KEY_FILE", "SLOT_SESSION_KEY_FILE必须包含32字节随机密钥的Base64文本");
  }
  return key;
}

}  // namespace slot::config
