#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "config/config.h"
#include "config/internal.h"
#include "kiln/core/ascii.h"

namespace slot::config {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLimitsMsg = "超时、轮询、分页或响应上限配置无效";

// Paths of the upstream API are appended to the base URL, so a query or fragment would swallow
// them, and user-info would put credentials into every request line and error text.
bool validBaseURL(std::string_view text, bool allowInsecure) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(text);
  if (!u) return false;
  if (u->encoded_host().empty() || u->has_userinfo() || u->has_query() || u->has_fragment()) {
    return false;
  }
  const std::string_view scheme = u->scheme();
  return kiln::EqualFoldASCII(scheme, "https") || (allowInsecure && kiln::EqualFoldASCII(scheme, "http"));
}

bool validTablePrefix(const std::string& prefix) {
  static const RE2 pattern("^[a-z][a-z0-9_]{1,31}_$");
  if (!RE2::FullMatch(prefix, pattern)) return false;
  for (std::string_view reserved : {"qeva_", "sys_", "slot_"}) {
    if (std::string_view(prefix).starts_with(reserved)) return false;
  }
  return true;
}

}  // namespace

kiln::Error Validate(const Config& cfg) {
  if (!validBaseURL(cfg.QEVABaseURL, cfg.AllowInsecure)) {
    return refuse("QEVA_BASE_URL", "QEVA_BASE_URL必须是HTTPS地址；仅显式允许时可使用HTTP");
  }
  if (cfg.ClientID.empty() || cfg.ClientSecret.empty()) {
    return refuse(cfg.ClientID.empty() ? "QEVA_CLIENT_ID" : "QEVA_CLIENT_SECRET_FILE",
                  "QEVA数据终端客户端凭据不能为空");
  }
  // One message covers the limits; the key names the first one out of range.
  if (cfg.RequestTimeout <= 0ns) return refuse("QEVA_REQUEST_TIMEOUT", std::string(kLimitsMsg));
  if (cfg.PollInterval < 1min) return refuse("SYNC_POLL_INTERVAL", std::string(kLimitsMsg));
  if (cfg.PageSize < 1000 || cfg.PageSize > 20000) {
    return refuse("SYNC_PAGE_SIZE", std::string(kLimitsMsg));
  }
  if (cfg.MaxRequestSize < 1048576) return refuse("SLOT_MAX_REQUEST_BYTES", std::string(kLimitsMsg));
  if (cfg.MaxResponseSize < 1048576) {
    return refuse("QEVA_MAX_RESPONSE_BYTES", std::string(kLimitsMsg));
  }
  if (!validTablePrefix(cfg.LocalTablePrefix)) {
    return refuse("SLOT_LOCAL_TABLE_PREFIX", "SLOT_LOCAL_TABLE_PREFIX必须是独立的小写前缀并以_结尾");
  }
  if (!cfg.IoTServiceToken.empty() && cfg.IoTServiceToken.size() < 32) {
    return refuse("SLOT_IOT_SERVICE_TOKEN_FILE", "SLOT_IOT_SERVICE_TOKEN_FILE至少包含32个字符");
  }
  return {};
}

}  // namespace slot::config
