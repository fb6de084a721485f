/*
 * Takes a service token from a JSON file in the configuration directory and stores it in vars
 * under kSPAServiceTokenKey. ApplySPA checks the file's content, compares it with a token already
 * present and restricts access to the file before it sets the variable, so a refused file leaves
 * vars unchanged. A missing file is not an error in itself.
 */
#include <cstdint>

#include "config/config.h"
#include "config/internal.h"
#include "ssoconfig/owner_file.h"
#include "ssoconfig/read_json.h"

namespace slot::config {

namespace {

// "spa-service.json": {"version": 1, "service_token": "..."}.
struct SPAFile {
  // The defaults are themselves invalid, so a field that reading leaves untouched fails the check
  // in ApplySPA.
  std::int64_t Version = 0;
  std::string Token;

  static constexpr auto JsonFields() {
    return kiln::json::Fields(kiln::json::Field("version", &SPAFile::Version),
                              kiln::json::Field("service_token", &SPAFile::Token));
  }
};

// Ties a refusal to the token's variable. The callers pass fixed texts, so the token itself does
// not appear in the message.
kiln::Error invalid(std::string_view text) { return refuse(kSPAServiceTokenKey, std::string(text)); }

}  // namespace

bool validSPAToken(std::string_view token) {
  // Both bounds are inclusive and count bytes: 32 and 256 pass, 31 and 257 do not.
  if (token.size() < 32 || token.size() > 256) return false;
  // The explicit length 5 keeps the final NUL in the set; built from the literal alone, the view
  // would end before it.
  return token.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
}

kiln::Error ApplySPA(kiln::Env& vars, const std::filesystem::path& configDir) {
  const std::filesystem::path path = configDir / kSPAFileName;
  SPAFile file;
  if (kiln::Error err = ssoconfig::ReadJSON(path, file)) {
    if (ssoconfig::FaultOf(err) != ssoconfig::FileFault::kMissing) {
      return invalid("cannot read SPA service configuration");
    }
    // Without the file, a token put into the environment by other means must still be usable.
    const std::optional<std::string> current = vars.Lookup(kSPAServiceTokenKey);
    if (current && !current->empty() && !validSPAToken(*current)) {
      return invalid("invalid SPA service credential");
    }
    return {};
  }
  if (file.Version != 1 || !validSPAToken(file.Token)) {
    return invalid("invalid SPA service configuration");
  }
  const std::optional<std::string> current = vars.Lookup(kSPAServiceTokenKey);
  // An equal value is no conflict, so applying the same file twice succeeds. A different one is
  // kept, and the file loses.
  if (current && !current->empty() && *current != file.Token) {
    return refuse(kSPAServiceTokenKey, "SPA service configuration conflict; existing credential preserved",
                  kiln::ErrorKind::kConflict);
  }
  // Comes before Set, so a token whose file cannot be protected is not put into use.
  if (ssoconfig::ProtectOwnerOnly(path)) {
    return kiln::Error::New("cannot protect SPA service configuration", kiln::ErrorKind::kIO);
  }
  return vars.Set(kSPAServiceTokenKey, file.Token);
}

}  // namespace slot::config
