/*
 * Builds the configuration record by layering the sources into one set of variables and then
 * reading each setting out of it. Values already in the environment win over the file's lines, and
 * defaults come last, for whatever is still blank. Relative secret files and a relative data
 * directory are taken against the configuration file's directory, not the working directory.
 * Numbers and durations that do not parse travel on as -1, so the helpers need no error path and
 * Validate makes the refusal.
 */
#include <array>
#include <limits>

#include "config/config.h"
#include "config/internal.h"
#include "kiln/core/parse.h"
#include "ssoconfig/bootstrap.h"
#include "ssoconfig/owner_file.h"

namespace slot::config {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A variable that is set but blank still counts as held for applyFile: with an empty HTTP_ADDRESS
// in the environment, the file's line is passed over and the default is used.
std::string env(const kiln::Env& vars, std::string_view name, std::string_view def) {
  const std::string raw = vars.Get(name);
  const std::string_view v = kiln::TrimSpace(raw);
  return std::string(v.empty() ? def : v);
}

std::int64_t integer(const kiln::Env& vars, std::string_view name, std::int64_t def) {
  const std::string raw = vars.Get(name);
  const std::string_view v = kiln::TrimSpace(raw);
  if (v.empty()) return def;
  kiln::Result<std::int64_t> n = kiln::ParseInt(v);
  return n.ok() ? *n : -1;
}

std::chrono::nanoseconds duration(const kiln::Env& vars, std::string_view name,
                                  std::chrono::nanoseconds def) {
  const std::string raw = vars.Get(name);
  const std::string_view v = kiln::TrimSpace(raw);
  if (v.empty()) return def;
  kiln::Result<std::chrono::nanoseconds> d = kiln::ParseDuration(v);
  return d.ok() ? *d : std::chrono::nanoseconds(-1);
}

bool boolean(const kiln::Env& vars, std::string_view name, bool def) {
  const std::string raw = vars.Get(name);
  const std::string_view v = kiln::TrimSpace(raw);
  if (v.empty()) return def;
  // Unlike a number, a bad boolean does not stop the start: "ture" for QEVA_ALLOW_INSECURE_HTTP
  // gives false.
  return kiln::ParseBool(v).value_or(def);
}

kiln::Result<Config> Load(std::string_view flagPath, kiln::Env& vars, const fs::path& workingDir) {
  fs::path file = resolvePath(flagPath, vars);
  if (!file.is_absolute()) file = workingDir / file;
  // Works on the text alone, without touching the disk: "../conf/slot.env" from "/srv/app" becomes
  // "/srv/conf/slot.env". It must precede parent_path, so that configDir is "/srv/conf".
  file = file.lexically_normal();
  const fs::path configDir = file.parent_path();

  // The file's lines go in first because they may supply the token ApplySPA compares and the
  // variables that name the secret files below.
  KILN_TRY(applyFile(file, vars));
  KILN_TRY(ApplySPA(vars, configDir));
  const std::array<std::string_view, 1> ssoKeys{ssoconfig::kServiceTokenKey};
  if (kiln::Result<bool> applied = ssoconfig::Apply(vars, configDir, ssoKeys); !applied.ok()) {
    return applied.error();
  }

  Config cfg;
  cfg.File = ssoconfig::PathToUTF8(file);
  kiln::Result<std::string> secret = readSecret(vars, configDir, "QEVA_CLIENT_SECRET_FILE");
  if (!secret.ok()) return secret.error();
  cfg.ClientSecret = std::move(*secret);

  kiln::Result<std::string> keyText = readSecret(vars, configDir, "SLOT_SESSION_KEY_FILE");
  if (!keyText.ok()) return keyText.error();
  // The key file holds Base64 text; only the decoded bytes enter the record.
  kiln::Result<std::string> key = decodeKey(*keyText);
  if (!key.ok()) return key.error();
  cfg.SessionKey = std::move(*key);

  kiln::Result<std::string> iot =
      readOptionalSecret(vars, configDir, "SLOT_IOT_SERVICE_TOKEN_FILE");
  if (!iot.ok()) return iot.error();
  cfg.IoTServiceToken = std::move(*iot);

  cfg.HTTPAddress = env(vars, "HTTP_ADDRESS", "127.0.0.1:8090");
  cfg.DataDir = env(vars, "SLOT_KL_DATA_DIR", "kl_data");
  std::string baseURL = env(vars, "QEVA_BASE_URL", "");
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  cfg.QEVABaseURL = std::move(baseURL);
  cfg.ClientID = env(vars, "QEVA_CLIENT_ID", "");
  cfg.RequestTimeout = duration(vars, "QEVA_REQUEST_TIMEOUT", 60s);
  cfg.PollInterval = duration(vars, "SYNC_POLL_INTERVAL", 10min);
  const std::int64_t pageSize = integer(vars, "SYNC_PAGE_SIZE", 20000);
  // A value outside int cannot be a valid page size; it is kept invalid rather than truncated.
  cfg.PageSize =
      pageSize < std::numeric_limits<int>::min() || pageSize > std::numeric_limits<int>::max()
          ? -1
          : static_cast<int>(pageSize);
  cfg.MaxRequestSize = integer(vars, "SLOT_MAX_REQUEST_BYTES", 41943040);
  cfg.MaxResponseSize = integer(vars, "QEVA_MAX_RESPONSE_BYTES", 33554432);
  cfg.AllowInsecure = boolean(vars, "QEVA_ALLOW_INSECURE_HTTP", false);
  cfg.LocalTablePrefix = env(vars, "SLOT_LOCAL_TABLE_PREFIX", "tav3_");

  // With "/srv/conf/slot.env" the default becomes "/srv/conf/kl_data"; an absolute directory is
  // kept as written.
  fs::path dataDir = ssoconfig::PathFromUTF8(cfg.DataDir);
  if (!dataDir.is_absolute()) {
    cfg.DataDir = ssoconfig::PathToUTF8((configDir / dataDir).lexically_normal());
  }

  // Comes last because it judges the final values, including any -1 left by the helpers.
  KILN_TRY(Validate(cfg));
  return cfg;
}

kiln::Result<Config> Load(std::string_view flagPath) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The error_code form reports a working directory that cannot be determined as a refusal instead
  // of throwing.
  if (ec) {
    return kiln::Error::New("getwd: " + ec.message(), kiln::ErrorKind::kIO);
  }
  return Load(flagPath, kiln::OsEnv(), cwd);
}

}  // namespace slot::config
