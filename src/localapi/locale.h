#pragma once

#include <string>
#include <string_view>

#include "localapi/values.h"

namespace kiln::http {
class Request;
}

namespace slot::localapi {

// The canonical locale tags; any other tag is carried as the caller sent it and always falls back.
inline constexpr std::string_view kLocaleZhCN = "zh-CN";
inline constexpr std::string_view kLocaleZhTW = "zh-TW";
inline constexpr std::string_view kLocaleEnUS = "en-US";

// The caller's locale: the `locale` query parameter when it is not blank, else the first tag of
// "Accept-Language" (quality values ignored); normalized. No request gives "zh-CN".
std::string requestLocale(const kiln::http::Request* req);

// Maps the recognised spellings of the three canonical tags to them ("ZH_hant" is "zh-TW", "en"
// is "en-US", blank is "zh-CN"); any other tag comes back trimmed, as it was sent.
std::string normalizeLocale(std::string_view tag);

// One localized text with how it was found.
struct LocalizedText {
  std::string text;
  std::string requested;  // the requested locale, normalized
  std::string resolved;   // the locale the text came from; empty when there was none
  bool fallbackUsed = true;

  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// Chooses among a Simplified-Chinese, an English and a Traditional-Chinese text: the requested
// locale first, then "zh-CN", then "en-US". Blank texts count as absent.
LocalizedText resolveLocaleValues(std::string_view locale, std::string_view zhCN, std::string_view enUS,
                                  std::string_view zhTW);

// The field's plain text; empty for an empty name, a missing field or a null.
std::string fieldValue(const RecordMap& record, std::string_view name);

}  // namespace slot::localapi
