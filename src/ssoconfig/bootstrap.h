#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kiln/core/env.h"
#include "kiln/core/result.h"
#include "kiln/json/record.h"

namespace slot::ssoconfig {

// The environment variable that holds the internal single sign-on service token.
inline constexpr std::string_view kServiceTokenKey = "SLOT_SSO_SERVICE_TOKEN";
// The bootstrap file, in the configuration directory.
inline constexpr std::string_view kBootstrapFileName = "sso-bootstrap.json";

inline constexpr std::string_view kMsgInvalidVersionOrSettings =
    "invalid SSO bootstrap version or settings";
inline constexpr std::string_view kMsgInvalidSetting = "invalid SSO bootstrap setting";

// "sso-bootstrap.json": {"version": 1, "settings": {"SLOT_SSO_SERVICE_TOKEN": "..."}}.
struct Bootstrap {
  std::int64_t Version = 0;
  std::map<std::string, std::string> Settings;

  static constexpr auto JsonFields() {
    return kiln::json::Fields(kiln::json::Field("version", &Bootstrap::Version),
                              kiln::json::Field("settings", &Bootstrap::Settings));
  }
};

// Applies "sso-bootstrap.json" of `configDir` to `env`: checks the version and every setting (an
// allowed key, a value that is not blank, has no surrounding white space and no CR, LF or NUL, and
// does not conflict with a different non-empty value already in the environment), restricts the
// file to its owner and sets every entry exactly as written. Gives true when a file was applied,
// false when there is none. The file is restricted again at every start.
kiln::Result<bool> Apply(kiln::Env& env, const std::filesystem::path& configDir,
                         std::span<const std::string_view> allowedKeys);

}  // namespace slot::ssoconfig
