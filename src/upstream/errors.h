#pragma once

#include <string>
#include <string_view>

#include "kiln/core/error.h"

namespace slot::upstream {

// An upstream reply whose status lies outside 200 to 299. Callers find it through any wrapping
// with `err.As<HTTPError>()` and read the status and the whole body.
struct HTTPError {
  int Status = 0;
  std::string Body;  // as read, at most the configured response limit
};

// "QEVA HTTP %d: %s" with the trimmed body; the text carries at most kHTTPErrorTextBody bytes of
// it (cut on a UTF-8 boundary) so that logs, stored states and reports stay bounded. The payload
// keeps the whole body.
kiln::Error MakeHTTPError(int status, std::string body);
inline constexpr size_t kHTTPErrorTextBody = 4096;

// Identities of the client's own failures.
const kiln::Error& ErrResponseTooLarge();  // "QEVA响应超过上限"
const kiln::Error& ErrFileTooLarge();      // "QEVA文件超过响应上限"
// Whether the error's text holds the oversize refusal's message anywhere, however it was wrapped
// or passed on: the sync pass halves its page size on that text, not only on the identity.
bool MentionsResponseTooLarge(const kiln::Error& err);
const kiln::Error& ErrInvalidRechargeResponse();  // "invalid recharge authorization response"
const kiln::Error& ErrInvalidRechargeItem();      // "invalid recharge authorization item"
const kiln::Error& ErrZantoOnly();          // "仅Zanto可使用空间命令"
const kiln::Error& ErrInvalidSpaceCommand();  // "空间命令无效"
const kiln::Error& ErrInvalidUpgradeRoute();  // "升级执行路由或应用来源无效"

// At most `max` bytes of `s`, cut so that no UTF-8 sequence is split.
std::string_view CutUTF8(std::string_view s, size_t max);

}  // namespace slot::upstream
