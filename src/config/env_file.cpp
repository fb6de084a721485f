#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "config/config.h"
#include "config/internal.h"
#include "kiln/core/log.h"
#include "kiln/core/parse.h"
#include "ssoconfig/bootstrap.h"
#include "ssoconfig/owner_file.h"

namespace slot::config {
namespace fs = std::filesystem;

namespace {

// A line, without its LF, must stay below this size: the file is read through a buffer of
// 65536 bytes that has to hold the line together with its line break.
constexpr std::size_t kLineBuffer = 65536;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForRead(const fs::path& path) {
#ifdef _WIN32
  std::FILE* f = nullptr;
  if (const errno_t rc = ::_wfopen_s(&f, path.c_str(), L"rb"); rc != 0) {
    errno = rc;
    return File(nullptr);
  }
  return File(f);
#else
  return File(std::fopen(path.c_str(), "rb"));
#endif
}

kiln::Error readError(std::string_view op, const fs::path& path, int err) {
  return kiln::Wrap(
      "读取配置文件",
      kiln::Error::New(fmt::format("{} {}: {}", op, ssoconfig::PathToUTF8(path),
                                   std::error_code(err, std::generic_category()).message()),
                       kiln::ErrorKind::kIO));
}

// Every key Load reads, the two service tokens, and the proxy variables the HTTP client follows.
constexpr std::array<std::string_view, 24> kKnownKeys{
    "HTTP_ADDRESS",
    "SLOT_KL_DATA_DIR",
    "QEVA_BASE_URL",
    "QEVA_CLIENT_ID",
    "QEVA_CLIENT_SECRET_FILE",
    "SLOT_SESSION_KEY_FILE",
    "SLOT_IOT_SERVICE_TOKEN_FILE",
    "QEVA_REQUEST_TIMEOUT",
    "SYNC_POLL_INTERVAL",
    "SYNC_PAGE_SIZE",
    "SLOT_MAX_REQUEST_BYTES",
    "QEVA_MAX_RESPONSE_BYTES",
    "QEVA_ALLOW_INSECURE_HTTP",
    "SLOT_LOCAL_TABLE_PREFIX",
    kSPAServiceTokenKey,
    ssoconfig::kServiceTokenKey,
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "no_proxy",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "NO_PROXY",
};

kiln::Error applyLine(std::string_view line, int number, const fs::path& file, kiln::Env& vars) {
  const std::string_view trimmed = kiln::TrimSpace(line);
  if (trimmed.empty() || trimmed.front() == '#') return {};
  const std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) {
    return kiln::Error::New(fmt::format("配置第{}行格式无效", number), kiln::ErrorKind::kInvalid);
  }
  const std::string_view key = kiln::TrimSpace(trimmed.substr(0, eq));
  const std::string_view value = kiln::TrimSpace(trimmed.substr(eq + 1));
  // A misspelt key would otherwise be dropped without a trace; the slot still starts.
  if (!key.empty() && !KnownKey(key)) {
    kiln::log::Warn("configuration file holds an unknown setting",
                    {{"key", key}, {"line", number}, {"file", ssoconfig::PathToUTF8(file)}});
  }
  // An empty name can never be set in a real environment; like any other failure to set a
  // variable, it is passed over.
  if (key.empty() || vars.Lookup(key).has_value()) return {};
  (void)vars.Set(key, value);
  return {};
}

}  // namespace

bool KnownKey(std::string_view key) {
  for (std::string_view k : kKnownKeys) {
    if (k == key) return true;
  }
  return false;
}

const RefusedKey* RefusedKeyOf(const kiln::Error& err) { return err.As<RefusedKey>(); }

kiln::Error refuse(std::string_view key, std::string text, kiln::ErrorKind kind) {
  return kiln::Error::WithPayload(std::move(text), RefusedKey{std::string(key)}, kind);
}

fs::path resolvePath(std::string_view flagPath, const kiln::Env& vars) {
  if (std::string_view p = kiln::TrimSpace(flagPath); !p.empty()) {
    return ssoconfig::PathFromUTF8(p);
  }
  const std::string file = vars.Get("SLOT_CONFIG_FILE");
  if (std::string_view p = kiln::TrimSpace(file); !p.empty()) return ssoconfig::PathFromUTF8(p);
  const std::string dir = vars.Get("APP_CONFIG_DIR");
  if (std::string_view p = kiln::TrimSpace(dir); !p.empty()) {
    return ssoconfig::PathFromUTF8(p) / "slot.env";
  }
  return fs::path("config") / "slot.env";
}

kiln::Error applyFile(const fs::path& file, kiln::Env& vars) {
  File f = openForRead(file);
  if (!f) return readError("open", file, errno);

  std::string line;
  int number = 0;
  bool first = true;
  char buf[16384];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) {
      if (std::ferror(f.get())) return readError("read", file, errno);
      break;
    }
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (line.size() + piece.size() >= kLineBuffer) {
        return kiln::Error::New(fmt::format("配置第{}行过长", number + 1),
                                kiln::ErrorKind::kInvalid);
      }
      line.append(piece);
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      ++number;
      std::string_view text = line;
      // A file saved by a Windows editor starts with a byte-order mark, which would otherwise
      // become part of the first key and silently lose that setting.
      if (first && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      first = false;
      KILN_TRY(applyLine(text, number, file, vars));
      line.clear();
    }
  }
  if (!line.empty()) {
    ++number;
    std::string_view text = line;
    if (first && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    KILN_TRY(applyLine(text, number, file, vars));
  }
  return {};
}

}  // namespace slot::config
