#include "ssoconfig/bootstrap.h"

#include <fmt/format.h>

#include <algorithm>

#include "kiln/core/parse.h"
#include "ssoconfig/owner_file.h"
#include "ssoconfig/read_json.h"

namespace slot::ssoconfig {

namespace {

// A token with surrounding white space could never equal a bearer value, so it is refused
// instead of being stored as a credential nobody can present.
bool validSetting(std::string_view value) {
  if (value.empty() || kiln::TrimSpace(value) != value) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

kiln::Result<bool> Apply(kiln::Env& env, const std::filesystem::path& configDir,
                         std::span<const std::string_view> allowedKeys) {
  const std::filesystem::path path = configDir / kBootstrapFileName;
  Bootstrap boot;
  if (kiln::Error err = ReadJSON(path, boot)) {
    if (FaultOf(err) == FileFault::kMissing) return false;
    return err;
  }
  if (boot.Version != 1 || boot.Settings.empty()) {
    return kiln::Error::New(std::string(kMsgInvalidVersionOrSettings), kiln::ErrorKind::kInvalid);
  }
  // The map is ordered, so the first failure reported is the same at every start.
  for (const auto& [key, value] : boot.Settings) {
    const bool allowed =
        std::find(allowedKeys.begin(), allowedKeys.end(), key) != allowedKeys.end();
    if (!allowed || !validSetting(value)) {
      return kiln::Error::New(std::string(kMsgInvalidSetting), kiln::ErrorKind::kInvalid);
    }
    const std::optional<std::string> current = env.Lookup(key);
    if (current && !current->empty() && *current != value) {
      return kiln::Error::New(
          fmt::format("SSO configuration conflict for {}; existing value preserved", key),
          kiln::ErrorKind::kConflict);
    }
  }
  KILN_TRY(ProtectOwnerOnly(path));
  for (const auto& [key, value] : boot.Settings) {
    KILN_TRY(env.Set(key, value));
  }
  return true;
}

}  // namespace slot::ssoconfig
