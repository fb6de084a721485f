#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiln/core/env.h"
#include "kiln/core/result.h"

namespace slot::config {

// The one configuration record of the process, read once at start and never changed afterwards.
//
// ClientSecret, SessionKey and IoTServiceToken are secrets: the record is never logged or printed
// whole, and no error text of this package carries a secret.
struct Config {
  std::string File;          // absolute path of the configuration file in force
  std::string HTTPAddress;   // HTTP_ADDRESS
  std::string DataDir;       // SLOT_KL_DATA_DIR, absolute
  std::string QEVABaseURL;   // QEVA_BASE_URL, without surrounding white space and trailing "/"
  std::string ClientID;      // QEVA_CLIENT_ID
  std::string ClientSecret;  // the file named by QEVA_CLIENT_SECRET_FILE
  std::string SessionKey;    // 32 bytes, from the file named by SLOT_SESSION_KEY_FILE
  std::chrono::nanoseconds RequestTimeout{0};  // QEVA_REQUEST_TIMEOUT
  std::chrono::nanoseconds PollInterval{0};    // SYNC_POLL_INTERVAL
  int PageSize = 0;                            // SYNC_PAGE_SIZE
  std::int64_t MaxRequestSize = 0;             // SLOT_MAX_REQUEST_BYTES
  std::int64_t MaxResponseSize = 0;            // QEVA_MAX_RESPONSE_BYTES
  bool AllowInsecure = false;                  // QEVA_ALLOW_INSECURE_HTTP
  std::string LocalTablePrefix;                // SLOT_LOCAL_TABLE_PREFIX
  std::string IoTServiceToken;  // the optional file named by SLOT_IOT_SERVICE_TOKEN_FILE
};

// Carried by a refusal of Load or Validate that concerns one key: the key's name, so that the
// refusal can be logged with it as a field of its own. Never a value.
struct RefusedKey {
  std::string Key;
};
// The key a refusal names, or null when it concerns no single key.
const RefusedKey* RefusedKeyOf(const kiln::Error& err);

// The keys the configuration file can set; another key in the file is logged as a warning.
bool KnownKey(std::string_view key);

// The environment variable that holds the internal spa billing service token.
inline constexpr std::string_view kSPAServiceTokenKey = "SPA_BILLING_SERVICE_TOKEN";
// The spa bootstrap file, in the configuration directory.
inline constexpr std::string_view kSPAFileName = "spa-service.json";

// Builds the configuration. `flagPath` is the path given with --config (possibly empty). The
// sources, in order: the configuration file's lines go into `vars` for keys it does not hold at
// all; "spa-service.json" and "sso-bootstrap.json" put the internal service tokens into `vars`;
// the secret files; then the values of `vars`. A relative configuration path is taken against
// `workingDir`. The finished record is validated. Changes made to `vars` before a failure stay.
kiln::Result<Config> Load(std::string_view flagPath, kiln::Env& vars,
                          const std::filesystem::path& workingDir);
// The same on the process environment and the current working directory.
kiln::Result<Config> Load(std::string_view flagPath);

// Checks a finished record: the base URL, the client credentials, the limits, the local table
// prefix and the device service token, in this order; gives the first failure.
kiln::Error Validate(const Config& cfg);

// Applies "spa-service.json" of `configDir` to `vars`: without the file, a token already in the
// environment must be valid; with it, the file's token must be valid and must not differ from a
// non-empty token in the environment; the file is then restricted to its owner and its token set.
kiln::Error ApplySPA(kiln::Env& vars, const std::filesystem::path& configDir);

}  // namespace slot::config
