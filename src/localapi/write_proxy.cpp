#include "localapi/write_proxy.h"

#include <array>
#include <optional>
#include <string>

#include "kiln/http/event.h"
#include "localapi/api.h"
#include "localapi/claims.h"
#include "localapi/envelope.h"
#include "localapi/request_id.h"
#include "upstream/client.h"
#include "upstream/paths.h"

namespace slot::localapi {

namespace {

const kiln::Error& errBadPath() {
  static const kiln::Error& e = kiln::Error::Immortal("请求路径无效", kiln::ErrorKind::kInvalid);
  return e;
}

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The headers of an upstream write reply that reach the caller, in the order they are applied.
constexpr std::array<std::string_view, 7> kRelayedHeaders = {
    "Content-Type", "X-Request-ID", "X-QEVA-Request-ID", "X-QEVA-Sync-State",
    "X-QEVA-Sync-Version", "Retry-After", "Location"};

}  // namespace

kiln::Error CheckProxyPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return errBadPath();
  std::string decoded;
  std::string segment;
  auto endSegment = [&]() -> bool {
    bool ok = !segment.empty() && segment != "." && segment != "..";
    segment.clear();
    return ok;
  };
  for (size_t i = 1; i <= rawPath.size(); ++i) {
    if (i == rawPath.size() || rawPath[i] == '/') {
      if (!endSegment()) return errBadPath();
      if (i < rawPath.size()) decoded += '/';
      continue;
    }
    char c = rawPath[i];
    if (c == '%') {
      if (i + 2 >= rawPath.size()) return errBadPath();
      auto hi = hexDigit(rawPath[i + 1]);
      auto lo = hexDigit(rawPath[i + 2]);
      if (!hi || !lo) return errBadPath();
      c = static_cast<char>(*hi * 16 + *lo);
      // An escaped "/" would make one segment here and two upstream.
      if (c == '/') return errBadPath();
      i += 2;
    }
    if (c == '\\' || control(static_cast<unsigned char>(c))) return errBadPath();
    segment += c;
    decoded += c;
  }
  std::string full = "/" + decoded;
  if (full.size() <= upstream::kAPIPrefix.size() || full.compare(0, upstream::kAPIPrefix.size(), upstream::kAPIPrefix) != 0) {
    return errBadPath();
  }
  return {};
}

kiln::Error API::ProxyWrite(kiln::http::RequestEvent& e) {
  auto caller = claims(e, *d_.verifier, [this] { d_.replica->Trigger(); });
  if (!caller) return authFail(e, caller.error());
  auto session = d_.sessions->Session(caller->JWTID);
  if (!session) return fail(e, 401, "SESSION_NOT_FOUND", "登录会话不存在或已过期");
  if (session->UserID != caller->Subject) return fail(e, 401, "SESSION_INVALID", "登录会话与用户不匹配");
  auto body = e.ReadBody(d_.maxBody > 0 ? d_.maxBody : kiln::http::kMaxBodyBytes);
  if (!body) return fail(e, 413, "REQUEST_TOO_LARGE", "请求体超过限制");
  const std::string_view rawPath = e.Request().RawPath();
  if (CheckProxyPath(rawPath)) return fail(e, 400, "INVALID_PATH", "请求路径无效");

  upstream::ProxyRequest req;
  req.Token = session->UpstreamToken;
  req.Source = caller->Audience;
  req.ContentType = std::string(e.Request().Header("Content-Type"));
  req.IdempotencyKey = std::string(e.Request().Header("Idempotency-Key"));
  req.RequestID = requestIDFor(e);
  req.Body = std::move(*body);
  auto res = d_.client->Proxy(e.Ctx(), e.Request().Method(), rawPath, e.Request().RawQuery(), req);
  if (!res) return fail(e, 502, "QEVA_WRITE_FAILED", res.error().Text());

  auto& out = e.Response().Header();
  for (std::string_view name : kRelayedHeaders) {
    auto v = res->Header.Get(name);
    // A value the reply cannot carry is dropped rather than failing the relayed write.
    if (v && !v->empty()) (void)out.Set(name, *v);
  }
  const int status = res->Status;
  kiln::Error err = e.Response().Send(status, std::move(res->Body));
  // The slot never applies a write itself; the change comes back through the mirror.
  if (status >= 200 && status <= 299) d_.replica->Trigger();
  return err;
}

kiln::Error API::HardDeleteRefusal(kiln::http::RequestEvent& e) {
  auto caller = claims(e, *d_.verifier, [this] { d_.replica->Trigger(); });
  if (!caller) return authFail(e, caller.error());
  return fail(e, 403, "QEVA_HARD_DELETE_FORBIDDEN",
                     "QEVA数据禁止硬删除，请通过PATCH修改归档状态或软删除字段");
}

}  // namespace slot::localapi
