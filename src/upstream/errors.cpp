/*
 * Builds the errors this client returns. An HTTP failure gets a fresh error with a shortened text
 * and the full body as payload, while the fixed failures are long-lived objects handed out by
 * reference. The oversize message is one constant, used both to create its error and to recognise
 * it later by text.
 */
#include "upstream/errors.h"

#include <fmt/format.h>

#include "kiln/core/ascii.h"

namespace slot::upstream {

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // `s[n]` is in bounds because `s` is longer than `max`. For "aé" (61 C3 A9) and `max` 2, A9
  // steps back to C3, leaving "a".
  size_t n = max;
  // Step back over continuation bytes so the cut falls before the start of a sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

kiln::Error MakeHTTPError(int status, std::string body) {
  std::string text = fmt::format("QEVA HTTP {}: {}", status, CutUTF8(kiln::TrimASCII(body), kHTTPErrorTextBody));
  // The body is moved only here, after the text above has read it.
  return kiln::Error::WithPayload(std::move(text), HTTPError{status, std::move(body)});
}

#define SLOT_UPSTREAM_ERROR(fn, text, kind)            \
  const kiln::Error& fn() {                            \
    static const kiln::Error& e = kiln::Error::Immortal(text, kind); \
    return e;                                          \
  }

namespace {
constexpr std::string_view kResponseTooLarge = "QEVA响应超过上限";
}  // namespace

SLOT_UPSTREAM_ERROR(ErrResponseTooLarge, std::string(kResponseTooLarge), kiln::ErrorKind::kTooLarge)
SLOT_UPSTREAM_ERROR(ErrFileTooLarge, "QEVA文件超过响应上限", kiln::ErrorKind::kTooLarge)
SLOT_UPSTREAM_ERROR(ErrInvalidRechargeResponse, "invalid recharge authorization response", kiln::ErrorKind::kInvalid)
SLOT_UPSTREAM_ERROR(ErrInvalidRechargeItem, "invalid recharge authorization item", kiln::ErrorKind::kInvalid)
SLOT_UPSTREAM_ERROR(ErrZantoOnly, "仅Zanto可使用空间命令", kiln::ErrorKind::kInvalid)
SLOT_UPSTREAM_ERROR(ErrInvalidSpaceCommand, "空间命令无效", kiln::ErrorKind::kInvalid)
SLOT_UPSTREAM_ERROR(ErrInvalidUpgradeRoute, "升级执行路由或应用来源无效", kiln::ErrorKind::kInvalid)

#undef SLOT_UPSTREAM_ERROR

bool MentionsResponseTooLarge(const kiln::Error& err) {
  return err && err.Text().find(kResponseTooLarge) != std::string::npos;
}

}  // namespace slot::upstream
